// WAV files of 32-bit IEEE float samples: RIFF WAVE with a
// WAVE_FORMAT_EXTENSIBLE format chunk (float sub-format, 32 valid bits),
// written by libsndfile. The header is written when the file is created and
// brought up to date about once a second while samples arrive, so a file
// cut short by a crash opens with what was written up to then; finalize
// fills in the sizes and closes the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/result.h"

namespace qxr::audio {

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

class WavWriter {
 public:
  // Creates (or truncates) the file and writes its header. Fails with
  // libsndfile's description.
  static Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path, WavSpec spec);
  // Finalizes a writer that was not finalized, ignoring failures.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends one sample. Samples reach the file through an 8192-byte buffer;
  // a failed write of the buffer fails the sample that filled it.
  Status write_sample(float sample);
  // Appends samples in order; each failure is skipped, the next sample
  // follows. Answers how many were appended.
  std::size_t write_samples(std::span<const float> samples);
  // Writes the buffer and the header's sizes, then closes the file.
  Status finalize();

  // How often the header is brought up to date while writing.
  static constexpr std::chrono::milliseconds kHeaderInterval{1000};

 private:
  WavWriter(void* file, std::uint16_t channels)
      : file_(file), channels_(channels), capacity_(buffer_.size() / channels * channels) {}
  Status flush();
  void maybe_update_header();

  void* file_;  // SNDFILE*
  std::array<float, 8192 / sizeof(float)> buffer_{};
  std::size_t channels_;
  std::size_t capacity_;  // whole frames only
  std::size_t used_ = 0;
  std::chrono::steady_clock::time_point header_written_ = std::chrono::steady_clock::now();
};

}  // namespace qxr::audio
