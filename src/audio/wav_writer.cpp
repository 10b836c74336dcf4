#include "audio/wav_writer.h"

#include <sndfile.h>

#include <algorithm>
#include <string>

namespace qxr::audio {
namespace {

SNDFILE* handle(void* f) {
  return static_cast<SNDFILE*>(f);
}

std::string describe(SNDFILE* file) {
  return sf_strerror(file);
}

}  // namespace

Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path,
                                                     WavSpec spec) {
  if (spec.channels == 0) return Err("A WAV file needs at least one channel");
  SF_INFO info{};
  info.samplerate = static_cast<int>(spec.sample_rate);
  info.channels = spec.channels;
  info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return Err(describe(nullptr));
  // No PEAK chunk: the header is the format chunk, the fact chunk and the
  // data chunk.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  return std::unique_ptr<WavWriter>(new WavWriter(file, spec.channels));
}

WavWriter::~WavWriter() {
  (void)finalize();
}

Status WavWriter::write_sample(float sample) {
  if (file_ == nullptr) return Err("The WAV file is already finalized");
  buffer_[used_++] = sample;
  if (used_ == capacity_) return flush();
  return {};
}

std::size_t WavWriter::write_samples(std::span<const float> samples) {
  if (file_ == nullptr) return 0;
  std::size_t written = 0;
  while (!samples.empty()) {
    // Whole runs into the buffer; a failed write of a full buffer loses the
    // samples that filled it, as one sample at a time would.
    std::size_t n = std::min(capacity_ - used_, samples.size());
    std::copy_n(samples.data(), n, buffer_.data() + used_);
    used_ += n;
    samples = samples.subspan(n);
    if (used_ < capacity_) {
      written += n;
      break;
    }
    std::size_t in_buffer = used_;
    if (flush()) {
      written += n;
    } else {
      written -= std::min(written, in_buffer - n);
    }
  }
  return written;
}

Status WavWriter::flush() {
  // Whole frames only; the rest of a frame waits for its other samples (and
  // a frame cut short at the end is left out of the file).
  std::size_t whole = used_ / channels_ * channels_;
  if (whole == 0) return {};
  auto count = static_cast<sf_count_t>(whole);
  sf_count_t done = sf_write_float(handle(file_), buffer_.data(), count);
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(whole),
            buffer_.begin() + static_cast<std::ptrdiff_t>(used_), buffer_.begin());
  used_ -= whole;
  if (done != count) return Err(describe(handle(file_)));
  auto now = std::chrono::steady_clock::now();
  if (now - header_written_ >= kHeaderInterval) {
    header_written_ = now;
    sf_command(handle(file_), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }
  return {};
}

Status WavWriter::finalize() {
  if (file_ == nullptr) return {};
  Status flushed = flush();
  int closed = sf_close(handle(file_));
  file_ = nullptr;
  if (!flushed) return flushed;
  if (closed != 0) return Err(sf_error_number(closed));
  return {};
}

}  // namespace qxr::audio
