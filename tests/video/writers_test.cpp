// The writers of recording files (the combines, the joins, the salvage of
// recovery) as a crash, a second writer or a power cut finds them, through
// qxr-drive and the real FFmpeg: the inputs are held for the whole write,
// what a writer killed mid-write left is removed by the next pass, every
// output is on the disk before a source goes, an interrupted combine keeps
// the meeting's sound, and paths are kept as the bytes the system gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"
#include "core/text.h"
#include "fixtures/wait.h"
#include "services/upload_journal.h"
#include "video/ffmpeg.h"
#include "video/manifest.h"
#include "video/support.h"

namespace qxr::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bytes_cmd;
using testing::cmd;
using testing::Driver;
using testing::PrivateHome;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const std::string kStorage = "https://localhost:1";
// A capture long and large enough that its writers are still at work for a
// moment after their output appears, small enough for the suite's time.
constexpr double kSeconds = 4;
constexpr unsigned kWidth = 480, kHeight = 270;

void ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = process::run(kFfmpeg, full, {process::Stdio::Null, process::Stdio::Pipe});
  if (!out || out->exit_code != 0)
    throw std::runtime_error("ffmpeg failed: " + (out ? out->err : out.error().message()));
}

// A capture as a browser's recorder writes it (VP8 and Opus in WebM), of
// pictures of noise so that its encode takes a few seconds; a screen share
// may have no sound of its own.
fs::path capture(const fs::path& path, double seconds, bool sound, unsigned width = kWidth,
                 unsigned height = kHeight) {
  fs::create_directories(path.parent_path());
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      fmt::format("nullsrc=s={}x{}:r=15,geq=random(1)*255:128:128", width, height)};
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=220:r=48000"});
  args.insert(args.end(), {"-t", fmt::format("{}", seconds), "-c:v", "libvpx", "-deadline",
                           "realtime", "-cpu-used", "8", "-b:v", "2M"});
  if (sound) args.insert(args.end(), {"-c:a", "libopus"});
  args.push_back(path.string());
  ffmpeg_make(args);
  return path;
}

// A WAV as the audio recorder writes it: 16-bit PCM at 48 kHz, one channel
// for the microphone, two for the loopback.
fs::path wav(const fs::path& path, double seconds, unsigned channels, unsigned frequency) {
  fs::create_directories(path.parent_path());
  ffmpeg_make({"-f", "lavfi", "-i", fmt::format("sine=f={}:r=48000", frequency), "-t",
               fmt::format("{}", seconds), "-ac", std::to_string(channels), "-c:a", "pcm_s16le",
               path.string()});
  return path;
}

// The entry the sink leaves for a capture it finalized.
RecordingEntry captured_entry(const fs::path& raw) {
  RecordingEntry e;
  e.raw_path = raw.native();
  e.mime = "video/webm;codecs=vp8,opus";
  e.state = RecordingState::Captured;
  e.storage_api_base_url = kStorage;
  e.started_at = "2026-03-02T10:00:00+00:00";
  e.updated_at = e.started_at;
  e.group_id = text::path_text(raw);
  return e;
}

// Part `index` of the page's segment group `group`.
RecordingEntry segment_entry(const fs::path& part, const std::string& group, std::uint32_t index) {
  RecordingEntry e = captured_entry(part);
  e.mime = "video/mp4";
  e.group_id = group;
  e.segment_index = index;
  return e;
}

std::vector<services::PendingUpload> journal() {
  std::lock_guard lock(services::journal_lock());
  return services::load_journal();
}

std::vector<RecordingEntry> manifest() {
  return manifest_snapshot();
}

// Every name in `dir`, hidden ones included, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// Waits until `reached` holds, reading the driver's output meanwhile.
template <class Predicate>
bool wait_while_running(Driver& d, Predicate reached, std::chrono::milliseconds bound = 120s) {
  return testing::wait_for_state(
      [&] {
        d.pump(std::chrono::milliseconds(1));
        return reached();
      },
      bound, 2ms);
}

std::map<std::string, std::string> x264_env(const PrivateHome& home) {
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  return env;
}

std::vector<std::string> console_with(Driver& d, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : d.console())
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

std::vector<std::string> stderr_with(Driver& d, const std::string& prefix) {
  std::vector<std::string> out;
  const std::string err = d.stderr_text();
  for (auto line : text::split_lines(err))
    if (line.starts_with(prefix)) out.emplace_back(line);
  return out;
}

// ---------------------------------------------------------------------------
// Paths as bytes

// A home whose folder is named in Latin-1 ("café", the é one byte that is no
// UTF-8): the manifest keeps the capture's bytes, a combine finds the files
// the sink and the page name by their text, and recovery salvages a capture
// cut off by a crash.
TEST(PathsAsBytes, AHomeNamedInAnotherEncodingIsRecordedCombinedAndRecovered) {
  PrivateHome home(std::string("caf\xe9"));
  const fs::path rec = home.recordings();
  ASSERT_FALSE(text::is_valid_utf8(rec.native()));
  const fs::path source = capture(home.root() / "media" / "source.webm", 2, true);
  const fs::path sound = wav(home.root() / "media" / "mic.wav", 2, 1, 440);
  Driver d(x264_env(home));
  auto start = [&](const std::string& name) {
    return d.call(cmd("start_recording_sink", {{"filename", name},
                                               {"mime", "video/webm;codecs=vp8,opus"},
                                               {"storageApiBaseUrl", kStorage}}));
  };

  Json started = start("whole");
  const fs::path whole = rec / "whole.webm";
  ASSERT_EQ(started["ok"]["path"], text::path_text(whole)) << started;
  ASSERT_TRUE(d.call(bytes_cmd("append_recording_sink", source)).contains("ok"));
  Json finalized = d.call(cmd("finalize_recording_sink"));
  ASSERT_TRUE(finalized.contains("ok")) << finalized;
  auto entries = manifest();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].raw_path, whole.native()) << "the manifest keeps the path's bytes";
  fs::copy_file(sound, rec / "whole.wav");
  Json combined = d.call(
      cmd("combine_audio_video_and_upload", {{"videoPath", finalized["ok"]["path"]},
                                             {"audioPath", text::path_text(rec / "whole.wav")},
                                             {"outputFilename", "whole.mp4"},
                                             {"storageApiBaseUrl", kStorage}}));
  ASSERT_TRUE(combined.contains("ok")) << combined;
  EXPECT_EQ(combined["ok"]["localFilePath"], text::path_text(rec / "whole.mp4"));
  EXPECT_GT(size_of(rec / "whole.mp4"), 0u);
  EXPECT_FALSE(fs::exists(whole));
  EXPECT_FALSE(fs::exists(rec / "whole.wav"));
  EXPECT_TRUE(manifest().empty()) << "the capture's entry went with it";

  ASSERT_TRUE(start("cut").contains("ok"));
  ASSERT_TRUE(d.call(bytes_cmd("append_recording_sink", source)).contains("ok"));
  ASSERT_TRUE(wait_while_running(d, [&] { return size_of(rec / "cut.webm") == size_of(source); }));
  d.kill_hard();

  Driver fresh(x264_env(home));
  Json reply = fresh.call(cmd("reconcile_recordings"));
  ASSERT_EQ(reply["ok"].size(), 1u) << reply << fresh.stderr_text();
  EXPECT_EQ(reply["ok"][0]["raw_path"], text::path_text(rec / "cut.webm"));
  EXPECT_EQ(reply["ok"][0]["output_path"], text::path_text(rec / "recovered-cut.mp4"));
  EXPECT_EQ(reply["ok"][0]["bytes"], size_of(rec / "recovered-cut.mp4"));
  EXPECT_GT(size_of(rec / "recovered-cut.mp4"), 0u);
  EXPECT_FALSE(fs::exists(rec / "cut.webm"));
  EXPECT_TRUE(manifest().empty());
  EXPECT_EQ(fresh.finish(), 0);
  std::set<std::string> journaled;
  for (const auto& e : journal()) journaled.insert(e.mp4_path);
  EXPECT_EQ(journaled, (std::set<std::string>{text::path_text(rec / "whole.mp4"),
                                              text::path_text(rec / "recovered-cut.mp4")}));
}

// ---------------------------------------------------------------------------
// Durable before destruction

// One line of strace's record of a driver: the calls that make an output
// durable and the ones that remove a source.
struct Trace {
  std::vector<std::string> lines;

  explicit Trace(const fs::path& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The first line at or after `from` holding the call `call` on `path`
  // (an fd strace names by its path, or a quoted path); lines.size() when none.
  std::size_t find(const std::string& call, const fs::path& path, std::size_t from = 0) const {
    const std::string as_fd = "<" + path.string() + ">";
    const std::string quoted = "\"" + path.string() + "\"";
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      const auto at = l.find(call + "(");
      if (at == std::string::npos) continue;
      const std::string rest = l.substr(at);
      if (rest.find(as_fd) != std::string::npos || rest.find(quoted) != std::string::npos) return i;
    }
    return lines.size();
  }
  // The first removal of `path`.
  std::size_t removal(const fs::path& path) const {
    return std::min(find("unlink", path), find("unlinkat", path));
  }
};

// Each writer, traced by strace, flushes its output and then the output's
// folder before it removes the first of its sources: a power cut after a
// removal cannot leave neither.
TEST(WritersDurable, EachOutputAndItsFolderReachTheDiskBeforeASourceGoes) {
  auto strace = process::find_in_path("strace");
  ASSERT_TRUE(strace) << "strace is one of the test packages (scripts/install-deps)";
  PrivateHome home;
  const fs::path rec = home.recordings();
  const fs::path media = home.root() / "media";
  const fs::path webm = capture(media / "capture.webm", 2, true, 320, 240);
  const fs::path mic_wav = wav(media / "mic.wav", 2, 1, 440);
  const fs::path loop_wav = wav(media / "loop.wav", 2, 2, 660);
  auto copy = [&](const fs::path& from, const std::string& name) {
    fs::create_directories(rec);
    fs::copy_file(from, rec / name, fs::copy_options::overwrite_existing);
    return rec / name;
  };
  auto segment = [&](const std::string& name) {
    testing::make_segment(rec / name, {160, 120, 2, 2});
    return rec / name;
  };

  struct Source {
    fs::path file;
    fs::path output;  // what must be on the disk before it goes
  };
  struct Case {
    std::string name;
    Json call;
    std::vector<Source> sources;
  };
  std::vector<Case> cases;
  {
    const fs::path v = copy(webm, "c.webm"), a = copy(mic_wav, "c.wav");
    cases.push_back({"combine and upload",
                     cmd("combine_audio_video_and_upload", {{"videoPath", v.string()},
                                                            {"audioPath", a.string()},
                                                            {"outputFilename", "c.mp4"},
                                                            {"storageApiBaseUrl", kStorage}}),
                     {{v, rec / "c.mp4"}, {a, rec / "c.mp4"}}});
  }
  {
    const fs::path v = copy(webm, "d.webm"), m = copy(mic_wav, "d_mic.wav"),
                   l = copy(loop_wav, "d_loopback.wav");
    cases.push_back({"dual combine",
                     cmd("combine_dual_audio_video_and_upload", {{"videoPath", v.string()},
                                                                 {"micPath", m.string()},
                                                                 {"loopbackPath", l.string()},
                                                                 {"outputFilename", "d.mp4"},
                                                                 {"storageApiBaseUrl", kStorage}}),
                     {{v, rec / "d.mp4"}, {m, rec / "d.mp4"}, {l, rec / "d.mp4"}}});
  }
  {
    const fs::path s0 = segment("p-0.mp4"), s1 = segment("p-1.mp4");
    cases.push_back({"page join",
                     cmd("concat_recording_segments", {{"segmentPaths", {s0.string(), s1.string()}},
                                                       {"outputFilename", "p.mp4"}}),
                     {{s0, rec / "p.mp4"}, {s1, rec / "p.mp4"}}});
  }
  {
    // A capture salvaged, and a segment group rejoined and then salvaged.
    const fs::path raw = copy(webm, "s.webm");
    manifest_upsert(captured_entry(raw));
    std::vector<fs::path> group = {segment("g-0.mp4"), segment("g-1.mp4")};
    for (std::uint32_t i = 0; i < 2; ++i) manifest_upsert(segment_entry(group[i], "g", i));
    const fs::path rejoined = rec / "rejoined-g-0.mp4";
    cases.push_back({"recovery",
                     cmd("reconcile_recordings"),
                     {{raw, rec / "recovered-s.mp4"},
                      {group[0], rejoined},
                      {group[1], rejoined},
                      {rejoined, rec / "recovered-rejoined-g-0.mp4"}}});
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path log = home.root() / ("trace-" + std::to_string(i));
    auto env = x264_env(home);
    // LeakSanitizer cannot stop the program's threads under a tracer, and
    // ends the program instead of checking.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    Driver d(env, {}, {},
             {strace->string(), "-f", "-qq", "-y", "-s", "4096", "--seccomp-bpf", "-e",
              "trace=fsync,fdatasync,unlink,unlinkat", "-o", log.string()});
    Json reply = d.call(c.call);
    ASSERT_TRUE(reply.contains("ok")) << c.name << reply;
    EXPECT_EQ(d.finish(), 0) << c.name;
    const Trace trace(log);
    for (const auto& s : c.sources) {
      const std::size_t removed = trace.removal(s.file);
      ASSERT_LT(removed, trace.lines.size()) << c.name << ": " << s.file << " is removed";
      const std::size_t synced = trace.find("fsync", s.output);
      EXPECT_LT(synced, removed) << c.name << ": " << s.output << " is flushed before " << s.file
                                 << " goes";
      const std::size_t folder = trace.find("fsync", s.output.parent_path(), synced);
      EXPECT_LT(folder, removed) << c.name << ": the folder of " << s.output
                                 << " is flushed before " << s.file << " goes";
    }
  }
}

// ---------------------------------------------------------------------------
// One delivery per recording

// A combine of a capture, or a page's join of segments, that is still
// writing when a recovery pass comes (the page reloaded, another window):
// the pass leaves its inputs alone, and the recording is delivered once.
TEST(OneDelivery, AWriterAtWorkWhenARecoveryPassComesIsDeliveredOnce) {
  {
    PrivateHome home;
    const fs::path rec = home.recordings();
    const fs::path raw = capture(rec / "meeting.webm", kSeconds, true);
    const fs::path audio = wav(rec / "meeting.wav", kSeconds, 1, 440);
    manifest_upsert(captured_entry(raw));
    Driver combiner(x264_env(home)), reloaded(x264_env(home));
    combiner.send(cmd("combine_audio_video_and_upload", {{"videoPath", raw.string()},
                                                         {"audioPath", audio.string()},
                                                         {"outputFilename", "meeting.mp4"},
                                                         {"storageApiBaseUrl", kStorage}}));
    ASSERT_TRUE(wait_while_running(combiner, [&] { return size_of(rec / "meeting.mp4") > 0; }));
    Json passed = reloaded.call(cmd("reconcile_recordings"));
    EXPECT_EQ(json::compact(passed), R"({"ok":[]})") << "the capture is the combine's";
    Json combined = combiner.reply();
    ASSERT_TRUE(combined.contains("ok")) << combined;
    EXPECT_EQ(combiner.finish(), 0);
    EXPECT_EQ(reloaded.finish(), 0);
    auto journaled = journal();
    ASSERT_EQ(journaled.size(), 1u);
    EXPECT_EQ(journaled[0].mp4_path, (rec / "meeting.mp4").string());
    EXPECT_EQ(names_in(rec), std::vector<std::string>{"meeting.mp4"});
    EXPECT_TRUE(manifest().empty());
  }
  {
    // Segments of two sizes: the smaller one is encoded to the larger one's,
    // which takes a while.
    PrivateHome home;
    const fs::path rec = home.recordings();
    std::vector<fs::path> segments = {rec / "part-0.mp4", rec / "part-1.mp4"};
    testing::make_segment(segments[0], {kWidth, kHeight, kSeconds + 2, kSeconds + 2});
    testing::make_segment(segments[1], {320, 180, kSeconds, kSeconds});
    for (std::uint32_t i = 0; i < 2; ++i) manifest_upsert(segment_entry(segments[i], "meeting", i));
    Driver joiner(x264_env(home)), reloaded(x264_env(home));
    joiner.send(cmd("concat_recording_segments",
                    {{"segmentPaths", {segments[0].string(), segments[1].string()}},
                     {"outputFilename", "joined.mp4"}}));
    ASSERT_TRUE(wait_while_running(joiner, [&] { return size_of(rec / "joined.part1.mp4") > 0; }));
    Json passed = reloaded.call(cmd("reconcile_recordings"));
    EXPECT_EQ(json::compact(passed), R"({"ok":[]})") << "the segments are the join's";
    Json joined = joiner.reply();
    ASSERT_TRUE(joined.contains("ok")) << joined;
    EXPECT_EQ(joiner.finish(), 0);
    EXPECT_EQ(reloaded.finish(), 0);
    EXPECT_EQ(names_in(rec), std::vector<std::string>{"joined.mp4"}) << "no second join";
    auto listed = manifest();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].raw_path, (rec / "joined.mp4").string());
    EXPECT_TRUE(journal().empty());
  }
}

// ---------------------------------------------------------------------------
// Nothing left behind by an interrupted writer

// A writer killed while it writes its output: the next pass removes what it
// left and keeps every input; what the pass then makes takes the first name.
TEST(InterruptedWriters, WhatAWriterKilledMidWriteLeftIsRemovedByTheNextPass) {
  struct Case {
    std::string name;
    std::function<Json(const fs::path& rec)> prepare;  // makes the inputs, answers the call
    std::string written;                               // the file seen growing before the kill
    std::vector<std::string> after;                    // the folder after the next pass
    std::size_t recovered;                             // recordings the next pass delivers
  };
  const std::vector<Case> cases = {
      {"salvage",
       [](const fs::path& rec) {
         manifest_upsert(captured_entry(capture(rec / "cap.webm", kSeconds, true)));
         return cmd("reconcile_recordings");
       },
       "recovered-cap.mp4",
       {"recovered-cap.mp4"},
       1},
      {"combine",
       [](const fs::path& rec) {
         capture(rec / "cap.webm", kSeconds, true);
         wav(rec / "cap.wav", kSeconds, 1, 440);
         return cmd("combine_audio_video", {{"videoPath", (rec / "cap.webm").string()},
                                            {"audioPath", (rec / "cap.wav").string()},
                                            {"outputFilename", "out.mp4"}});
       },
       "out.mp4",
       {"cap.wav", "cap.webm"},
       0},
      {"page join",
       [](const fs::path& rec) {
         testing::make_segment(rec / "s-0.mp4", {kWidth, kHeight, kSeconds + 2, kSeconds + 2});
         testing::make_segment(rec / "s-1.mp4", {320, 180, kSeconds, kSeconds});
         return cmd("concat_recording_segments",
                    {{"segmentPaths", {(rec / "s-0.mp4").string(), (rec / "s-1.mp4").string()}},
                     {"outputFilename", "joined.mp4"}});
       },
       "joined.part1.mp4",
       {"s-0.mp4", "s-1.mp4"},
       0},
  };
  for (const auto& c : cases) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    fs::create_directories(rec);
    const Json call = c.prepare(rec);
    {
      Driver writer(x264_env(home));
      writer.send(call);
      ASSERT_TRUE(wait_while_running(writer, [&] { return size_of(rec / c.written) > 0; }))
          << c.name;
      writer.kill_hard();
    }
    Driver next(x264_env(home));
    Json reply = next.call(cmd("reconcile_recordings"));
    EXPECT_EQ(next.finish(), 0) << c.name;
    ASSERT_EQ(reply["ok"].size(), c.recovered) << c.name << reply << next.stderr_text();
    EXPECT_EQ(names_in(rec), c.after) << c.name;
    EXPECT_FALSE(console_with(next, "[reconcile] removing the unfinished ").empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// An interrupted combine keeps the meeting's sound

// A dual combine killed while it mixes or encodes: the next pass makes the
// recording again from the capture and the two WAV files, and delivers it
// with their sound (the capture, a screen share, has none of its own); the
// WAVs, the mix and the unfinished output go.
TEST(InterruptedCombine, ADualCombineCutOffIsMadeAgainWithItsSound) {
  for (const std::string kill_at : {"mix", "encode"}) {
    PrivateHome home;
    const fs::path rec = home.recordings();
    const fs::path raw = capture(rec / "meeting.webm", kSeconds, false);
    const fs::path mic = wav(rec / "meeting_mic.wav", kSeconds, 1, 440);
    const fs::path loopback = wav(rec / "meeting_loopback.wav", kSeconds, 2, 660);
    manifest_upsert(captured_entry(raw));
    {
      Driver combiner(x264_env(home));
      combiner.send(cmd("combine_dual_audio_video_and_upload", {{"videoPath", raw.string()},
                                                                {"micPath", mic.string()},
                                                                {"loopbackPath", loopback.string()},
                                                                {"outputFilename", "meeting.mp4"},
                                                                {"storageApiBaseUrl", kStorage}}));
      ASSERT_TRUE(wait_while_running(combiner, [&] {
        if (kill_at == "encode") return size_of(rec / "meeting.mp4") > 0;
        for (const auto& name : names_in(rec))
          if (name.starts_with("mixed-")) return true;
        return false;
      })) << kill_at;
      combiner.kill_hard();
    }
    Driver next(x264_env(home));
    Json reply = next.call(cmd("reconcile_recordings"));
    EXPECT_EQ(next.finish(), 0);
    ASSERT_EQ(reply["ok"].size(), 1u) << kill_at << reply << next.stderr_text();
    const fs::path out = rec / "recovered-meeting.mp4";
    EXPECT_EQ(reply["ok"][0]["output_path"], out.string()) << kill_at;
    const auto sound = probe_stream_duration(kFfmpeg, out, "0:a:0");
    ASSERT_TRUE(sound) << kill_at << ": the recording carries the meeting's sound";
    EXPECT_NEAR(*sound, kSeconds, 0.5) << kill_at;
    EXPECT_NEAR(probe_stream_duration(kFfmpeg, out, "0:v:0").value_or(0), kSeconds, 0.5) << kill_at;
    EXPECT_EQ(names_in(rec), std::vector<std::string>{"recovered-meeting.mp4"})
        << kill_at << ": the capture, the WAVs, the mix and the unfinished output are gone";
    EXPECT_TRUE(manifest().empty()) << kill_at;
    auto journaled = journal();
    ASSERT_EQ(journaled.size(), 1u) << kill_at;
    EXPECT_EQ(journaled[0].mp4_path, out.string()) << kill_at;
  }
}

// An interrupted combine whose sound is no longer all there delivers
// nothing and keeps the capture and the sound that is left, named in its
// line; one that had journaled its recording before the interruption is not
// delivered a second time, and what it had still to remove goes.
TEST(InterruptedCombine, WithoutItsSoundNothingIsDeliveredAndAJournaledOneOnlyOnce) {
  PrivateHome home;
  const fs::path rec = home.recordings();
  const fs::path media = home.root() / "media";
  const fs::path webm = capture(media / "cap.webm", 2, false, 320, 240);
  const fs::path mic_wav = wav(media / "mic.wav", 2, 1, 440);
  for (const char* name : {"lost.webm", "done.webm"}) {
    fs::create_directories(rec);
    fs::copy_file(webm, rec / name);
  }
  for (const char* name : {"lost_mic.wav", "done_mic.wav"}) fs::copy_file(mic_wav, rec / name);
  RecordingEntry lost = captured_entry(rec / "lost.webm");
  lost.combine =
      CombineIntent{(rec / "lost.mp4").native(),
                    {(rec / "lost_mic.wav").native(), (rec / "lost_loopback.wav").native()}};
  manifest_upsert(lost);
  // Cut off after its journal entry, before it removed its sources.
  ffmpeg_make({"-i", webm.string(), "-i", mic_wav.string(), "-c:v", "libx264", "-preset",
               "ultrafast", "-c:a", "aac", (rec / "done.mp4").string()});
  RecordingEntry done = captured_entry(rec / "done.webm");
  done.combine = CombineIntent{(rec / "done.mp4").native(), {(rec / "done_mic.wav").native()}};
  manifest_upsert(done);
  services::PendingUpload pending;
  pending.mp4_path = (rec / "done.mp4").string();
  pending.output_filename = "done.mp4";
  pending.storage_api_base_url = kStorage;
  pending.summary_required = false;
  pending.created_at = "2026-03-02T10:05:00+00:00";
  ASSERT_TRUE(services::journal_upsert(pending));

  Driver d(x264_env(home));
  Json reply = d.call(cmd("reconcile_recordings"));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(json::compact(reply), R"({"ok":[]})") << d.stderr_text();
  EXPECT_EQ(names_in(rec), (std::vector<std::string>{"done.mp4", "lost.webm", "lost_mic.wav"}));
  auto listed = manifest();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], lost) << "the capture whose sound is missing stays listed";
  EXPECT_EQ(
      stderr_with(d, "[reconcile] the sound of an interrupted combine is missing"),
      std::vector<std::string>{"[reconcile] the sound of an interrupted combine is missing (" +
                               (rec / "lost_loopback.wav").string() + "); keeping " +
                               (rec / "lost.webm").string() +
                               " and its sound files: " + (rec / "lost_mic.wav").string() + ", " +
                               (rec / "lost_loopback.wav").string()});
  auto journaled = journal();
  ASSERT_EQ(journaled.size(), 1u) << "delivered once";
  EXPECT_EQ(journaled[0].mp4_path, (rec / "done.mp4").string());
}

}  // namespace
}  // namespace qxr::video
