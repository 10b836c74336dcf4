// WAV files of 32-bit IEEE float samples: a WAVE_FORMAT_EXTENSIBLE format
// chunk (float sub-format, 32 valid bits), written by libsndfile as RF64
// with its fall-back to plain RIFF WAVE: a file below 4 GiB is RIFF WAVE
// (with a JUNK chunk holding the room an RF64 size chunk needs), a file
// that grows past it becomes RF64 with 64-bit sizes, so it reads back whole.
// The header is written when the file is created and brought up to date
// about once a second while samples arrive, so a file cut short by a crash
// opens with what was written up to then; finalize fills in the sizes and
// closes the file. A write that fails (a full disk) ends the file there:
// what reached it stays, in whole frames under a header that counts them,
// and nothing later is appended, so the file never jumps over lost time.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"

namespace qxr::audio {

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The speakers of the channels in order, as a WAVE channel mask (bit 0
  // front left, bit 1 front right, bit 2 front centre, bit 3 LFE, ...); 0,
  // or a mask that does not name `channels` speakers, leaves libsndfile's
  // mask for the channel count.
  std::uint32_t channel_mask = 0;
};

class WavWriter {
 public:
  // How often the header is brought up to date while writing.
  static constexpr std::chrono::milliseconds kHeaderInterval{1000};

  // Creates (or truncates) the file and writes its header. The file is
  // opened without following a symbolic link ("Output path is a symbolic
  // link: {}") and must be a regular file; other failures carry the
  // system's or libsndfile's description; a file that was opened but could
  // not be given its header is removed. `header_interval` is shortened only
  // by tests.
  static Result<std::unique_ptr<WavWriter>> create(
      const std::filesystem::path& path, WavSpec spec,
      std::chrono::milliseconds header_interval = kHeaderInterval);
  // Finalizes a writer that was not finalized, ignoring failures.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends one sample. Samples reach the file through an 8192-byte buffer;
  // a failed write of the buffer fails the sample that filled it, and every
  // sample after it (see failure()).
  Status write_sample(float sample);
  // Appends samples in order, until a write fails. Answers how many were
  // appended.
  std::size_t write_samples(std::span<const float> samples);
  // Samples in the file so far (a hole's included; not those still in the
  // buffer).
  std::uint64_t samples_in_file() const { return frames_in_file_ * channels_; }
  // The system's description of the write that failed; from then on the
  // writer appends nothing and finalize closes the file as it was.
  const std::optional<std::string>& failure() const { return failure_; }
  // Appends `frames` frames of silence without writing them: the file gets
  // a hole, which reads back as zeros. Lets tests and benchmarks make a
  // long recording quickly.
  Status append_silence_hole(std::uint64_t frames);
  // Writes the buffer and the header's sizes, then closes the file.
  Status finalize();
  // Closes the file without finishing it and removes it, when the path
  // still names the file this writer made (a start that cannot go on).
  void discard();

 private:
  WavWriter(std::filesystem::path path, void* file, int fd, off_t data_end, std::uint16_t channels,
            std::chrono::milliseconds header_interval)
      : path_(std::move(path)),
        file_(file),
        fd_(fd),
        data_end_(data_end),
        channels_(channels),
        capacity_(buffer_.size() / channels * channels),
        header_interval_(header_interval) {}
  Status flush();
  // Ends the file at the last whole frame written and keeps `text`.
  void fail(std::string text);

  std::filesystem::path path_;
  void* file_;  // SNDFILE*, which owns fd_
  int fd_;
  off_t data_end_;  // where the next frame goes in the file
  std::uint64_t frames_in_file_ = 0;
  std::optional<std::string> failure_;
  std::array<float, 8192 / sizeof(float)> buffer_{};
  std::size_t channels_;
  std::size_t capacity_;  // whole frames only
  std::size_t used_ = 0;
  std::chrono::milliseconds header_interval_;
  std::chrono::steady_clock::time_point header_written_ = std::chrono::steady_clock::now();
};

}  // namespace qxr::audio
