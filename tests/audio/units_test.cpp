// Tables without a sound server: sample conversion, the sound threshold,
// silence, file names, levels, the WAV writer, device listing and
// detection, and the recording path rules.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>

#include <fmt/format.h>

#include "audio/devices.h"
#include "audio/dual_recorder.h"
#include "audio/recorder.h"
#include "audio/recording_paths.h"
#include "audio/wav_writer.h"
#include "fake_host.h"
#include "fixtures/files.h"
#include "fixtures/small_disk.h"
#include "fixtures/temp_dir.h"
#include "platform/known_folders.h"
#include "recordings/paths.h"

namespace qxr::audio {
namespace {

namespace fs = std::filesystem;
using platform::AudioConfig;
using platform::InputDeviceEntry;

// Integer samples are scaled to floats with no clamp. A signed 16-bit value is divided by 32767,
// so 32767 maps to exactly 1 and -32768 to about -1.00003. An unsigned value v maps to v / 65535 *
// 2 - 1, so 0 gives -1 and 65535 gives 1.
TEST(SampleConversion, IntegerFormatsMapToFloatsUnclamped) {
  struct Case {
    std::string label;
    float got;
    float want;
  };
  const std::vector<Case> cases = {
      {"i16 max", sample_from_i16(32767), 1.0f},
      {"i16 min", sample_from_i16(-32768), -32768.0f / 32767.0f},
      {"i16 zero", sample_from_i16(0), 0.0f},
      {"u16 zero", sample_from_u16(0), -1.0f},
      {"u16 max", sample_from_u16(65535), 1.0f},
      {"u16 mid", sample_from_u16(32768), 32768.0f / 65535.0f * 2.0f - 1.0f},
  };
  // The comparison is exact, so each wanted value is written as the same float expression rather
  // than a rounded literal.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
  // The scale is 32767, not 32768, so the most negative input falls just below -1 and stays there.
  EXPECT_LT(sample_from_i16(-32768), -1.0f);
  // The unsigned midpoint is 32767.5, so 32768 lands one half-step above zero (about 0.0000153)
  // instead of on it.
  EXPECT_NEAR(sample_from_u16(32768), 0.0000153, 1e-7);
}

// A buffer counts as sound only when its peak magnitude is strictly above kSoundThreshold. A
// magnitude of 0.001 stays silent while 0.0011 of either sign counts. A buffer of only NaNs does
// not count, but a NaN among real samples does not hide a 0.5. An empty buffer is silent.
TEST(SoundThreshold, OnlyAbsoluteValuesAboveTheThresholdCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> buffer;
    bool sound;
  };
  const std::vector<Case> cases = {
      {{0.001f, -0.001f}, false}, {{0.0011f}, true},         {{-0.0011f}, true},
      {{nan, nan}, false},        {{0.0f, nan, 0.5f}, true}, {{}, false},
  };
  // The cases are labelled by index because float vectors print poorly in failure messages.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(peak_of(cases[i].buffer) > kSoundThreshold, cases[i].sound) << "case " << i;
  // silence_ms gives the time since the last sound: 25000 - 10000 = 15000.
  EXPECT_EQ(silence_ms(15000, 0), 15000u);
  EXPECT_EQ(silence_ms(25000, 10000), 15000u);
  // When the last sound is later than now, the result is 0 rather than a wrapped unsigned
  // difference.
  EXPECT_EQ(silence_ms(100, 200), 0u);
}

// The mic and loopback files go in the output's folder, named after its stem plus "_mic.wav" or
// "_loopback.wav". Only the last extension is dropped, and a name without one is used whole. A
// name like ".wav" is all stem. When no usable stem exists, as at the root or with a name that is
// not valid UTF-8, the stem becomes "recording". A bare file name gets "./" as its folder.
TEST(DualPaths, DerivedFromTheOutputPathsStem) {
  struct Case {
    std::string output;
    std::string mic, loopback;
  };
  const std::vector<Case> cases = {
      {"/r/meeting.wav", "/r/meeting_mic.wav", "/r/meeting_loopback.wav"},
      {"/r/a.b.wav", "/r/a.b_mic.wav", "/r/a.b_loopback.wav"},
      {"/r/meeting", "/r/meeting_mic.wav", "/r/meeting_loopback.wav"},
      {"/r/.wav", "/r/.wav_mic.wav", "/r/.wav_loopback.wav"},
      // A separator at the end names no component: the stem is the last
      // name before it, in the folder above.
      {"/r/meeting/", "/r/meeting_mic.wav", "/r/meeting_loopback.wav"},
      {"/r/meeting//", "/r/meeting_mic.wav", "/r/meeting_loopback.wav"},
      {"/r/", "/r_mic.wav", "/r_loopback.wav"},
      {"/", "/recording_mic.wav", "/recording_loopback.wav"},
      {"/r/\xff\xfe.wav", "/r/recording_mic.wav", "/r/recording_loopback.wav"},
      {"take.wav", "./take_mic.wav", "./take_loopback.wav"},
  };
  for (const auto& c : cases) {
    // The structured binding takes both paths from the returned pair in one call.
    auto [mic, loopback] = dual_paths_for(c.output);
    EXPECT_EQ(mic, fs::path(c.mic)) << c.output;
    EXPECT_EQ(loopback, fs::path(c.loopback)) << c.output;
  }
}

// Level JSON uses the shortest text that reads back as the same float, with ".0" kept on whole
// values. NaN and both infinities become null, since JSON has no literal for them.
TEST(Levels, AnsweredAsShortestFloatOrNull) {
  struct Case {
    float level;
    std::string json;
  };
  const std::vector<Case> cases = {
      {0.0f, "0.0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {-0.25f, "-0.25"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_json(c.level).dump(), c.json) << c.level;
  // record(level, n) keeps the last level as current and the largest so far as max, and adds n to
  // samples_processed. Here 10 + 5 + 1 = 16. zero() clears all three.
  RecorderLevels levels;
  levels.record(0.25f, 10);
  levels.record(0.75f, 5);
  levels.record(0.5f, 1);
  EXPECT_EQ(levels.current(), 0.5f);
  EXPECT_EQ(levels.max(), 0.75f);
  EXPECT_EQ(levels.samples_processed.load(), 16u);
  levels.zero();
  EXPECT_EQ(levels.current(), 0.0f);
  EXPECT_EQ(levels.max(), 0.0f);
  EXPECT_EQ(levels.samples_processed.load(), 0u);
}

TEST(RecorderErrors, DisplayTexts) {
  using K = RecorderErrorKind;
  // NoDevices takes no detail. Every other kind shown prefixes its own phrase to the detail after
  // a colon.
  EXPECT_EQ(recorder_error(K::NoDevices).message(), "No audio devices found");
  EXPECT_EQ(recorder_error(K::RecordingStartFailed, "Already recording").message(),
            "Failed to start recording: Already recording");
  EXPECT_EQ(recorder_error(K::RecordingStopFailed, "x").message(), "Failed to stop recording: x");
  EXPECT_EQ(recorder_error(K::DirectoryCreationFailed, "x").message(),
            "Failed to create directory: x");
  EXPECT_EQ(recorder_error(K::InvalidPath, "x").message(), "Invalid path: x");
  EXPECT_EQ(recorder_error(K::PathNotWritable, "x").message(), "Path not writable: x");
  // The timestamp text must have exactly this shape, with both fields as plain decimal integers.
  EXPECT_TRUE(std::regex_match(system_time_debug(),
                               std::regex(R"(SystemTime \{ tv_sec: \d+, tv_nsec: \d+ \})")));
}

// The bytes of the file as written so far.
std::string bytes_of(const fs::path& p) {
  return testing::read_file(p);
}

// Its first `n` bytes.
std::string bytes_of(const fs::path& p, std::size_t n) {
  // The file is read in binary mode. The string is then cut to gcount, so a file shorter than n
  // yields fewer bytes rather than trailing NULs.
  std::ifstream in(p, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Where the chunk `id` of a RIFF header begins, or npos.
std::size_t chunk_at(const std::string& b, std::string_view id) {
  // The walk starts at 12 to skip "RIFF", the 4-byte size and "WAVE". Each chunk has a 4-byte id
  // and a 4-byte size, then its body plus one pad byte when the size is odd. With a 40-byte format
  // chunk at 12, the next chunk starts at 12 + 8 + 40 = 60. The loop stops once fewer than 8 bytes
  // remain.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, id) == 0) return at;
    at += 8 + size + (size & 1);
  }
  return std::string::npos;
}

// memcpy avoids an unaligned read. The value comes out in host byte order, which matches the
// file's little-endian fields on a little-endian host.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Each channel count gets a fresh file. The header is checked byte by byte, then samples are
// written, the writer is finalized, and libsndfile reads the file back.
TEST(WavWriter, ExtensibleFloatHeaderAndSizes) {
  testing::TempDir dir;
  for (std::uint16_t channels : {1, 2, 3}) {
    SCOPED_TRACE(channels);
    auto path = dir / ("t" + std::to_string(channels) + ".wav");
    // The old contents are longer than anything the writer produces, so any leftover byte would
    // show up in the size checks.
    testing::write_file(path, std::string(100000, 'x'));  // truncated on create
    auto writer = WavWriter::create(path, {channels, 44100});
    ASSERT_TRUE(writer) << writer.error().message();
    std::string header = bytes_of(path);
    // At least the 12-byte RIFF header and the 48-byte format chunk must already be on disk.
    ASSERT_GE(header.size(), 72u);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(header.substr(8, 4), "WAVE");
    std::size_t fmt = chunk_at(header, "fmt ");
    ASSERT_NE(fmt, std::string::npos);
    // A 40-byte format chunk is the 16-byte base, a 2-byte extension size and the 22-byte
    // extension. That fixes the offsets read below: tag at 8, channels at 10, rate at 12, bits at
    // 22, extension size at 24, valid bits at 26, mask at 28 and subformat at 32.
    EXPECT_EQ(u32_at(header, fmt + 4), 40u);  // format chunk size
    std::uint16_t tag, ch, bits, cb, valid;
    std::memcpy(&tag, header.data() + fmt + 8, 2);
    std::memcpy(&ch, header.data() + fmt + 10, 2);
    std::memcpy(&bits, header.data() + fmt + 22, 2);
    std::memcpy(&cb, header.data() + fmt + 24, 2);
    std::memcpy(&valid, header.data() + fmt + 26, 2);
    // 0xFFFE is the extensible format tag, under which the subformat identifier decides the sample
    // type.
    EXPECT_EQ(tag, 0xFFFE);
    EXPECT_EQ(ch, channels);
    EXPECT_EQ(u32_at(header, fmt + 12), 44100u);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(cb, 22);
    EXPECT_EQ(valid, 32);
    // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    const unsigned char guid[16] = {0x03, 0, 0, 0,    0, 0,    0x10, 0,
                                    0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
    EXPECT_EQ(std::memcmp(header.data() + fmt + 32, guid, 16), 0);
    std::size_t data = chunk_at(header, "data");
    ASSERT_NE(data, std::string::npos);
    // Before any sample the data size is 0 and the RIFF size covers exactly the header, so the
    // file already parses.
    EXPECT_EQ(u32_at(header, data + 4), 0u);
    EXPECT_EQ(u32_at(header, 4), header.size() - 8);

    // Writes stay in the 8192-byte buffer until it fills.
    std::size_t before = bytes_of(path).size();
    // Values i / 100000 are all distinct, so a swapped or misplaced sample fails the final
    // comparison.
    std::vector<float> samples(channels * 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1e5f;
    // 100 floats are 400 bytes, well under the buffer, so the file size on disk must not change.
    EXPECT_EQ((*writer)->write_samples(std::span<const float>(samples.data(), 100)), 100u);
    EXPECT_EQ(bytes_of(path).size(), before);
    (*writer)->write_samples(std::span<const float>(samples).subspan(100));
    // The remaining samples reach the file here, together with the final sizes.
    ASSERT_TRUE((*writer)->finalize());
    ASSERT_TRUE((*writer)->finalize());  // once only
    // After finalizing, further writes are refused.
    EXPECT_FALSE((*writer)->write_sample(1.0f));

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, channels);
    // frames counts samples per channel, so it is 1000 for every channel count.
    EXPECT_EQ(info.frames, 1000);
    std::vector<float> back(samples.size());
    EXPECT_EQ(sf_readf_float(f, back.data(), 1000), 1000);
    sf_close(f);
    // Samples are stored as 32-bit floats, so they read back bit for bit.
    EXPECT_EQ(back, samples);
  }
}

// A file that grows past 4 GiB keeps 64-bit sizes (RF64) and reads back
// whole; below that, the header's 32-bit sizes follow the writes. The long
// stretch is a hole, so the test writes a few kilobytes.
TEST(WavWriter, AFilePastFourGibReadsBackWhole) {
  // The probe appends a 64Mi-frame mono hole, which is 256 MiB of float data. If the file then
  // occupies more than 16 MiB of blocks (st_blocks counts 512-byte units), the file system stores
  // no holes and the test is skipped.
  testing::TempDir dir;
  {
    // Only on a file system with holes.
    auto probe = dir / "probe";
    auto w = WavWriter::create(probe, {1, 8000});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->append_silence_hole(64u << 20));
    ASSERT_TRUE((*w)->write_sample(1.0f));
    ASSERT_TRUE((*w)->finalize());
    struct stat st {};
    ASSERT_EQ(::stat(probe.c_str(), &st), 0);
    if (st.st_blocks * 512 > (16 << 20)) GTEST_SKIP() << "no sparse files here";
  }
  auto path = dir / "long.wav";
  // The third argument is the header interval, so header sizes are rewritten after each write.
  auto writer = WavWriter::create(path, {2, 48000}, std::chrono::milliseconds(0));
  ASSERT_TRUE(writer);
  // The head and tail use different values, so reading either end back shows which stretch it came
  // from.
  const std::vector<float> head(2 * 1000, 0.25f), tail(2 * 1000, 0.5f);
  EXPECT_EQ((*writer)->write_samples(head), head.size());
  ASSERT_TRUE((*writer)->write_sample(0.0f));  // fills no buffer: nothing written yet
  // One sample of a stereo frame is pending, so a hole would shift the channels and is refused.
  // The next write_sample completes the frame.
  EXPECT_FALSE((*writer)->append_silence_hole(1)) << "a frame is only partly written";
  ASSERT_TRUE((*writer)->write_sample(0.0f));
  // Below 4 GiB the header's sizes follow every write (interval 0 here).
  std::vector<float> more(2048 * 2, 0.25f);
  (*writer)->write_samples(more);
  // The 2048 stereo frames are 16384 bytes, more than the buffer, so data has reached the disk and
  // the sizes below describe real bytes.
  std::string small = bytes_of(path);
  ASSERT_EQ(small.substr(0, 4), "RIFF");
  std::size_t data = chunk_at(small, "data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(u32_at(small, 4), small.size() - 8);
  EXPECT_EQ(u32_at(small, data + 4), small.size() - data - 8);
  std::size_t fact = chunk_at(small, "fact");
  ASSERT_NE(fact, std::string::npos);
  // The fact chunk counts frames: data bytes divided by 8, which is 2 channels times 4 bytes.
  EXPECT_EQ(u32_at(small, fact + 8), (small.size() - data - 8) / 8);

  // 4,400,000,000 bytes of silence: 3 h 49 min of 48 kHz stereo.
  const std::uint64_t hole = 4'400'000'000ull / 8;
  ASSERT_TRUE((*writer)->append_silence_hole(hole));
  EXPECT_EQ((*writer)->write_samples(more), more.size());
  // The header of a file still open says RF64 once it is past 4 GiB.
  EXPECT_EQ(bytes_of(path, 4), "RF64");
  (*writer)->write_samples(tail);
  ASSERT_TRUE((*writer)->finalize());

  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // The total is 1000 head frames, 1 frame from the two single samples, 2048, the hole, 2048, then
  // 1000 tail frames.
  const sf_count_t written = 1000 + 1 + 2048 + static_cast<sf_count_t>(hole) + 2048 + 1000;
  EXPECT_EQ(info.frames, written);
  EXPECT_EQ(info.channels, 2);
  std::vector<float> back(2 * 1000);
  // The seek lands past the 4 GiB mark, so the tail is found only if the 64-bit sizes are right.
  ASSERT_EQ(sf_seek(f, written - 1000, SEEK_SET), written - 1000);
  EXPECT_EQ(sf_readf_float(f, back.data(), 1000), 1000);
  EXPECT_EQ(back, tail);
  ASSERT_EQ(sf_seek(f, 0, SEEK_SET), 0);
  EXPECT_EQ(sf_readf_float(f, back.data(), 1000), 1000);
  EXPECT_EQ(back, head);
  sf_close(f);
}

// The format chunk's channel mask names the speakers it was given, when
// they are as many as the channels; otherwise libsndfile's mask for the
// count stays.
TEST(WavWriter, ChannelMaskNamesTheSpeakers) {
  // The third field of the format is the speaker mask. It is written only when its bit count
  // equals the channel count; otherwise, as with six speakers for two channels, the default for
  // the count is written.
  testing::TempDir dir;
  struct Case {
    std::uint16_t channels;
    std::uint32_t given, written;
  };
  const std::vector<Case> cases = {
      {6, 0x3F, 0x3F},    // 5.1: FL FR FC LFE BL BR
      {6, 0x60F, 0x60F},  // 5.1 with side speakers
      {8, 0x63F, 0x63F},  // 7.1
      {1, 0x4, 0x4},      // mono as the front centre
      {2, 0x3F, 0x3},     // six speakers for two channels: the default
      {2, 0, 0x3},
  };
  for (const auto& c : cases) {
    // The channel count and the mask in hex give each case its own file.
    auto path = dir / fmt::format("m{}-{:x}.wav", c.channels, c.given);
    auto writer = WavWriter::create(path, {c.channels, 48000, c.given});
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->finalize());
    std::string header = bytes_of(path);
    std::size_t fmt = chunk_at(header, "fmt ");
    ASSERT_NE(fmt, std::string::npos);
    // The mask sits at offset 28 of the format chunk, after the 2-byte valid-bits field.
    EXPECT_EQ(u32_at(header, fmt + 28), c.written) << c.channels << " " << c.given;
  }
}

// The file is opened without following a link at its name, and only when
// it is a regular file; nothing outside is touched.
TEST(WavWriter, RefusesALinkAndAnythingButARegularFile) {
  testing::TempDir dir;
  auto target = dir / "precious.txt";
  testing::write_file(target, "keep me");
  fs::create_symlink(target, dir / "link.wav");
  // A symbolic link at the name is refused, and the message carries the path as given.
  auto linked = WavWriter::create(dir / "link.wav", {2, 48000});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "Output path is a symbolic link: " + (dir / "link.wav").string());
  // The link's target keeps its contents, so creation neither truncated nor wrote through the
  // link.
  EXPECT_EQ(testing::read_file(target), "keep me");
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  // A FIFO exists at the name but is not a regular file, so it is refused as well.
  auto fifo = WavWriter::create(dir / "fifo.wav", {2, 48000});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "Output path is not a regular file: " + (dir / "fifo.wav").string());
}

TEST(WavWriter, HeaderCountsWhatWasWrittenWhileStillOpen) {
  testing::TempDir dir;
  auto path = dir / "live.wav";
  auto writer = WavWriter::create(path, {2, 48000});
  ASSERT_TRUE(writer);
  // 96000 samples of stereo are 48000 frames, one second at 48 kHz.
  std::vector<float> second(96000, 0.25f);
  (*writer)->write_samples(second);
  // The wait passes kHeaderInterval, so the next write rewrites the header to count at least the
  // first second.
  std::this_thread::sleep_for(WavWriter::kHeaderInterval + std::chrono::milliseconds(50));
  (*writer)->write_samples(second);
  // Not finalized: the copy opens with at least the first second.
  auto copy = dir / "copy.wav";
  // The copy is taken while the writer is still open and unfinalized. libsndfile must accept it
  // with a frame count between one and two seconds, depending on how far the header has caught up.
  fs::copy_file(path, copy);
  SF_INFO info{};
  SNDFILE* f = sf_open(copy.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_GE(info.frames, 48000);
  EXPECT_LE(info.frames, 96000);
  // A writer dropped unfinalized is finalized.
  writer->reset();
  f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, 96000);
}

// A disk that fills mid-file, with frames of three channels (a page of the
// disk ends inside one): the file ends at the last whole frame that reached
// it, holding the ramp exactly as written up to there, and nothing later is
// appended, even once there is room again.
TEST(WavWriter, AFailedWriteEndsTheFileAtTheLastWholeFrame) {
  testing::TempDir dir;
  // The mounted file system holds 256 KiB, so the writer runs out of space after a few dozen
  // writes.
  testing::SmallDisk disk(dir / "disk", 256u << 10);
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  auto path = disk.path() / "full.wav";
  auto writer = WavWriter::create(path, {3, 48000});
  ASSERT_TRUE(writer) << writer.error().message();
  disk.fill(3 * 4096);  // the file's page and three more: the last frame is cut
  auto ramp = [](std::size_t at, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(at + k) / 1e6f;
    return out;
  };
  std::size_t next = 0;
  // Each write is 999 samples, 333 three-channel frames, of a ramp whose value is its position.
  // The 3,000,000 cap ends the loop if no failure ever comes.
  while (!(*writer)->failure() && next < 3'000'000) {
    (*writer)->write_samples(ramp(next, 999));
    next += 999;
  }
  ASSERT_TRUE((*writer)->failure());
  // The failure keeps the system's text with its error number.
  EXPECT_EQ(*(*writer)->failure(), "No space left on device (os error 28)");
  const std::uint64_t kept = (*writer)->samples_in_file();
  // Only whole frames are counted as kept, even though the disk filled inside one.
  EXPECT_EQ(kept % 3, 0u);
  EXPECT_GT(kept, 0u);
  // Once a write has failed, every later write, sample and hole is refused even with space free
  // again, and the kept count does not move.
  disk.empty();
  EXPECT_EQ((*writer)->write_samples(ramp(next, 999)), 0u);
  EXPECT_FALSE((*writer)->write_sample(1.0f));
  EXPECT_FALSE((*writer)->append_silence_hole(1));
  EXPECT_EQ((*writer)->samples_in_file(), kept);
  // Finalizing still succeeds and writes sizes that match the kept samples.
  EXPECT_TRUE((*writer)->finalize());

  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.channels, 3);
  ASSERT_EQ(static_cast<std::uint64_t>(info.frames) * 3, kept);
  std::vector<float> back(kept);
  EXPECT_EQ(sf_readf_float(f, back.data(), info.frames), info.frames);
  sf_close(f);
  // The file holds exactly the first kept values of the ramp, so nothing was skipped or repeated
  // before the cut.
  EXPECT_EQ(back, ramp(0, kept));
  std::string bytes = bytes_of(path);
  std::size_t data = chunk_at(bytes, "data");
  ASSERT_NE(data, std::string::npos);
  // The data size is kept * 4 bytes, and the file ends right after the data, with no partial frame
  // or later bytes.
  EXPECT_EQ(u32_at(bytes, data + 4), kept * 4);
  EXPECT_EQ(bytes.size(), data + 8 + kept * 4);
}

TEST(WavWriter, CreationFailsWithTheLibrarysDescription) {
  // The folder does not exist, so opening fails. Only a non-empty message is required, since its
  // text comes from the library.
  auto writer = WavWriter::create("/nonexistent-folder/x.wav", {1, 8000});
  ASSERT_FALSE(writer);
  EXPECT_FALSE(writer.error().message().empty());
}

// A negative configs makes listing this device's configurations fail. Otherwise it gets that many
// identical stereo 48 kHz configurations, so zero means none.
InputDeviceEntry entry(std::string id, std::optional<std::string> name, int configs = 1) {
  InputDeviceEntry e;
  e.device = platform::AudioDevice{std::move(id), std::move(name), {}};
  if (configs < 0) {
    e.configs = Err("cannot list");
  } else {
    e.configs = std::vector<AudioConfig>(static_cast<std::size_t>(configs), AudioConfig{2, 48000});
  }
  return e;
}

TEST(Devices, ListingIndexesDevicesWithInputConfigurations) {
  testing::FakeHost host;
  // Indexes count only the devices whose configurations listed with at least one entry, in host
  // order: Mic A 0, the unnamed one 1, Mic C 2. The device with no configs and the unlistable one
  // get no index. The unnamed one takes an index but is not listed.
  host.devices = std::vector<InputDeviceEntry>{entry("a", "Mic A"), entry("none", "No configs", 0),
                                               entry("b", std::nullopt),
                                               entry("err", "Unlistable", -1), entry("c", "Mic C")};
  ::testing::internal::CaptureStdout();
  auto list = list_input_devices(host);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<AudioDevice>{{"Mic A", 0}, {"Mic C", 2}}));
  EXPECT_EQ(out,
            "Getting audio devices...\n  [0] Mic A\n  [2] Mic C\nNumber of input devices: 2\n");
  // The JSON has exactly the keys name and index, in that order.
  EXPECT_EQ(device_json((*list)[1]).dump(), R"({"name":"Mic C","index":2})");

  host.devices = std::vector<InputDeviceEntry>{entry("none", "No configs", 0)};
  ::testing::internal::CaptureStdout();
  list = list_input_devices(host);
  out = ::testing::internal::GetCapturedStdout();
  // A host with no usable input device gives NoDevices, after printing a count of 0.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "No audio devices found");
  EXPECT_EQ(out, "Getting audio devices...\nNumber of input devices: 0\n");

  // A connection failure is returned with the host's own message unchanged.
  host.connect_error = "Could not connect to the sound server: Connection refused";
  list = list_input_devices(host);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), *host.connect_error);
}

// A preferred name matches as a Unicode case-insensitive substring. An empty preference matches
// the first device. A preference that matches nothing falls through to the system-device search,
// then to the fallback search, then to the first device with a warning.
TEST(Devices, DetectionOrder) {
  struct Case {
    std::string label;
    std::vector<AudioDevice> devices;
    std::optional<std::string> preferred;
    std::uint64_t want;
    std::string line;  // a line the detection prints
  };
  const std::vector<Case> cases = {
      {"preferred name, any case",
       {{"Microphone (USB)", 0}, {"Stereo Mix (Realtek Audio)", 1}},
       "STEREO",
       1,
       "✓ Using preferred audio device: Stereo Mix (Realtek Audio) at index 1"},
      {"unmatched preference falls through",
       {{"Microphone (USB)", 0}, {"CABLE Output (VB-Audio Virtual Cable)", 1}},
       "Nothing",
       1,
       "✓ Found system audio device: CABLE Output (VB-Audio Virtual Cable) at index 1"},
      {"empty preference matches the first",
       {{"Line 1 (Virtual Cable)", 0}, {"Stereo Mix", 1}},
       "",
       0,
       "✓ Using preferred audio device: Line 1 (Virtual Cable) at index 0"},
      {"device order before list order",
       {{"Default Audio Device", 0}, {"BlackHole 2ch", 1}},
       std::nullopt,
       0,
       "✓ Found system audio device: Default Audio Device at index 0"},
      {"fallback keyword",
       {{"Microphone (USB)", 0}},
       std::nullopt,
       0,
       "✓ Found fallback audio device: Microphone (USB) at index 0"},
      {"Unicode lower-casing",
       {{"Zażółć", 0}, {"ÉCOUTE SOUND", 3}},
       "écoute",
       3,
       "✓ Using preferred audio device: ÉCOUTE SOUND at index 3"},
      {"nothing matches",
       {{"Line 1 (Virtual Cable)", 0}},
       std::nullopt,
       0,
       "⚠️  Warning: No system audio device found, using first available: Line 1 (Virtual "
       "Cable) "
       "at index 0"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // The devices are only searched, so the returned device is one of the given entries.
    AudioDevice got = detect_system_audio_device(c.devices, c.preferred);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.index, c.want) << c.label;
    EXPECT_NE(out.find(c.line + "\n"), std::string::npos) << c.label << "\n" << out;
    // The detection banner is printed in every case except a preferred-name match.
    bool preferred_hit = c.line.rfind("✓ Using preferred", 0) == 0;
    EXPECT_EQ(out.find("=== AUDIO DEVICE DETECTION ===") == std::string::npos, preferred_hit)
        << c.label;
  }
}

// The folder lookups return whatever the test put in dl and docs. Profile and roaming data are
// always absent, and temp is always /tmp.
class FixedFolders final : public platform::KnownFolders {
 public:
  std::optional<fs::path> dl, docs;
  std::optional<fs::path> downloads() override { return dl; }
  std::optional<fs::path> documents() override { return docs; }
  std::optional<fs::path> profile() override { return std::nullopt; }
  std::optional<fs::path> roaming_app_data() override { return std::nullopt; }
  fs::path temp() override { return "/tmp"; }
};

class RecordingPaths : public ::testing::Test {
 protected:
  // Each call installs a new lookup object, which replaces the previous one for all later path
  // queries.
  void use(std::optional<fs::path> dl, std::optional<fs::path> docs) {
    auto f = std::make_unique<FixedFolders>();
    f->dl = std::move(dl);
    f->docs = std::move(docs);
    platform::set_known_folders(std::move(f));
  }
  // Clearing the override keeps later tests from seeing this test's folders.
  void TearDown() override { platform::set_known_folders(nullptr); }
  testing::TempDir dir_;
};

TEST_F(RecordingPaths, FolderChoiceCreatesNothing) {
  use(dir_ / "dl", dir_ / "docs");
  // Downloads is tried first, then Documents, then "./recordings". The path is only computed, so
  // no folder appears.
  EXPECT_EQ(recordings::default_recordings_dir(), dir_ / "dl" / "QuorvellaAI" / "Recordings");
  EXPECT_FALSE(fs::exists(dir_ / "dl"));
  use(std::nullopt, dir_ / "docs");
  EXPECT_EQ(recordings::default_recordings_dir(), dir_ / "docs" / "QuorvellaAI" / "Recordings");
  use(std::nullopt, std::nullopt);
  EXPECT_EQ(recordings::default_recordings_dir(), fs::path("./recordings"));
}

TEST_F(RecordingPaths, PreparedPathsAndRefusals) {
  use(dir_ / "dl", std::nullopt);
  const fs::path rec = dir_ / "dl" / "QuorvellaAI" / "Recordings";
  // Any ".." is refused, even inside a name like "a..b.wav", as are absolute paths, drive-letter
  // and backslash forms, network shares and a bare root. The message quotes the input.
  for (std::string unsafe : {"a..b.wav", "../x.wav", "take..2.wav", "C:\\x.wav", "C:x.wav",
                             "\\x.wav", "/x.wav", "\\\\server\\share\\x.wav", "/"}) {
    auto got = resolve_recording_path(unsafe);
    ASSERT_FALSE(got) << unsafe;
    EXPECT_EQ(got.error().message(), "Unsafe recording path: " + unsafe);
  }
  EXPECT_FALSE(fs::exists(rec));  // refused before anything is created
  // A nested relative path creates its parent folders but not the file. The writability probe in
  // the last folder leaves no file behind.
  auto nested = resolve_recording_path("meetings/2025/take.wav");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(*nested, rec / "meetings/2025/take.wav");
  EXPECT_TRUE(fs::is_directory(rec / "meetings" / "2025"));
  EXPECT_FALSE(fs::exists(*nested));
  EXPECT_FALSE(fs::exists(rec / "meetings" / "2025" / ".write_test"));
  // A NUL is refused, before anything is created.
  const std::string nul = std::string("sub") + '\0' + "/x.wav";
  // An embedded NUL gets "Invalid path" and is caught before "sub" is created.
  auto with_nul = resolve_recording_path(nul);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().message(), "Invalid path: " + nul);
  EXPECT_FALSE(fs::exists(rec / "sub"));
  auto empty = resolve_recording_path("");
  // An empty name resolves to the recordings folder itself, with a trailing separator.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->string(), rec.string() + "/");
}

TEST_F(RecordingPaths, FolderFailures) {
  // The recordings folder exists as a file.
  use(dir_ / "dl", std::nullopt);
  // A plain file sits where the recordings folder belongs.
  fs::create_directories(dir_ / "dl" / "QuorvellaAI");
  testing::write_file(dir_ / "dl" / "QuorvellaAI" / "Recordings", "not a folder");
  const std::string rec = (dir_ / "dl" / "QuorvellaAI" / "Recordings").string();
  auto as_file = default_recording_path("wav");
  ASSERT_FALSE(as_file);
  EXPECT_EQ(as_file.error().message(), "Invalid path: Path is not a directory: " + rec);
  // resolve_recording_path reports the same folder error as default_recording_path.
  EXPECT_EQ(resolve_recording_path("x.wav").error().message(), as_file.error().message());

  // Not creatable, not writable.
  Status created = ensure_writable_dir("/proc/qxr-no/such");
  // The prefix is checked because the system's reason follows it. The outer and inner texts both
  // mention creation, as the error kind wraps the function's own message.
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message().rfind(
                "Failed to create directory: Failed to create directory /proc/qxr-no/such: ", 0),
            0u)
      << created.error().message();
  // The folder exists but refuses writes, which reports permission denied with error 13.
  Status writable = ensure_writable_dir("/sys/kernel");
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().message(),
            "Path not writable: Directory is not writable: /sys/kernel - Permission denied (os "
            "error 13)");
}

TEST(RecordingFileNames, UtcStampAndLowerCasedFormat) {
  std::regex stamp(R"(recording_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.)");
  struct Case {
    std::string format, ending;
  };
  using namespace std::string_literals;
  // A NUL is kept with what follows it: the format is used as given.
  for (const auto& c : std::vector<Case>{
           {"MP3", ".mp3"}, {"", "."}, {"WäV", ".wäv"}, {"A\0B"s, ".a\0b"s}, {"\0Ä"s, ".\0ä"s}}) {
    // The name is "recording_", a timestamp, a dot and the lower-cased format. An empty format
    // leaves a bare dot, non-ASCII letters are lower-cased too, and a NUL stays where it was.
    std::string name = generate_recording_filename(c.format);
    EXPECT_TRUE(name.ends_with(c.ending)) << name;
    EXPECT_TRUE(std::regex_search(name, stamp)) << name;
  }
  // UTC whatever the zone.
  setenv("TZ", "Pacific/Kiritimati", 1);
  // The zone is set far from UTC, so a stamp in local time would differ from the UTC hour checked
  // below.
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char want[32];
  std::strftime(want, sizeof want, "recording_%Y-%m-%d_%H", &utc);
  // Only the date and hour are compared, so a minute change between the two clock reads does not
  // matter.
  EXPECT_EQ(generate_recording_filename("wav").rfind(want, 0), 0u);
  // Restoring the zone keeps later tests in the process from running under it.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qxr::audio
