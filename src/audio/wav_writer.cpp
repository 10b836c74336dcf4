#include "audio/wav_writer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "recordings/paths.h"

namespace qxr::audio {
namespace {

SNDFILE* handle(void* f) {
  return static_cast<SNDFILE*>(f);
}

std::string describe(SNDFILE* file) {
  return sf_strerror(file);
}

// libsndfile's speaker of each WAVE channel-mask bit, in bit order.
constexpr int kMaskSpeakers[] = {
    SF_CHANNEL_MAP_LEFT,
    SF_CHANNEL_MAP_RIGHT,
    SF_CHANNEL_MAP_CENTER,
    SF_CHANNEL_MAP_LFE,
    SF_CHANNEL_MAP_REAR_LEFT,
    SF_CHANNEL_MAP_REAR_RIGHT,
    SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
    SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
    SF_CHANNEL_MAP_REAR_CENTER,
    SF_CHANNEL_MAP_SIDE_LEFT,
    SF_CHANNEL_MAP_SIDE_RIGHT,
    SF_CHANNEL_MAP_TOP_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_LEFT,
    SF_CHANNEL_MAP_TOP_FRONT_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
    SF_CHANNEL_MAP_TOP_REAR_LEFT,
    SF_CHANNEL_MAP_TOP_REAR_CENTER,
    SF_CHANNEL_MAP_TOP_REAR_RIGHT,
};

// The speakers of `mask` in bit order; empty unless they are exactly
// `channels`.
std::vector<int> speakers_of(std::uint32_t mask, std::size_t channels) {
  std::vector<int> out;
  for (std::size_t bit = 0; bit < std::size(kMaskSpeakers); ++bit)
    if ((mask >> bit) & 1u) out.push_back(kMaskSpeakers[bit]);
  if (out.size() != channels || (mask >> std::size(kMaskSpeakers)) != 0) out.clear();
  return out;
}

// The file, created or truncated, opened for writing without following a
// link at its name and only when it is a regular file (a FIFO would block
// the writer, a device would take the samples).
Result<int> open_regular(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP)
      return Err(fmt::format("Output path is a symbolic link: {}", text::path_text(path)));
    return Err(text::os_error_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(fmt::format("Output path is not a regular file: {}", text::path_text(path)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return Err(text::os_error_text(err));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path,
                                                     WavSpec spec,
                                                     std::chrono::milliseconds header_interval) {
  if (spec.channels == 0) return Err("A WAV file needs at least one channel");
  QXR_TRY(int fd, open_regular(path));
  SF_INFO info{};
  info.samplerate = static_cast<int>(spec.sample_rate);
  info.channels = spec.channels;
  info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) {
    // The header could not be written (a full disk): the empty file it
    // leaves is no WAV file at all.
    std::string why = describe(nullptr);
    ::close(fd);
    ::unlink(path.c_str());
    return Err(why);
  }
  // RIFF WAVE until the file passes 4 GiB, RF64 from then on.
  sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  if (auto speakers = speakers_of(spec.channel_mask, spec.channels); !speakers.empty())
    sf_command(file, SFC_SET_CHANNEL_MAP_INFO, speakers.data(),
               static_cast<int>(speakers.size() * sizeof(int)));
  sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  off_t data_start = ::lseek(fd, 0, SEEK_CUR);
  return std::unique_ptr<WavWriter>(
      new WavWriter(path, file, fd, data_start, spec.channels, header_interval));
}

WavWriter::~WavWriter() {
  (void)finalize();
}

Status WavWriter::write_sample(float sample) {
  if (file_ == nullptr) return Err("The WAV file is already finalized");
  if (failure_) return Err(*failure_);
  buffer_[used_++] = sample;
  if (used_ == capacity_) return flush();
  return {};
}

std::size_t WavWriter::write_samples(std::span<const float> samples) {
  if (file_ == nullptr || failure_) return 0;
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
    // A failed write loses the buffer, these samples with it.
    if (!flush()) return written;
    written += n;
  }
  return written;
}

Status WavWriter::append_silence_hole(std::uint64_t frames) {
  if (file_ == nullptr) return Err("The WAV file is already finalized");
  if (failure_) return Err(*failure_);
  // Frames still in the buffer go first; a part frame waits, so the hole
  // starts on a frame boundary only when none is pending.
  if (used_ % channels_ != 0) return Err("A frame is only partly written");
  QXR_TRY_STATUS(flush());
  auto bytes = static_cast<off_t>(frames * channels_ * sizeof(float));
  off_t end = ::lseek(fd_, bytes, SEEK_CUR);
  if (end < 0) return Err(text::os_error_text(errno));
  data_end_ = end;
  frames_in_file_ += frames;
  return {};
}

void WavWriter::fail(std::string text) {
  // A short write may leave part of a frame (or of a sample) behind it.
  if (::ftruncate(fd_, data_end_) == 0) ::lseek(fd_, data_end_, SEEK_SET);
  used_ = 0;
  failure_ = std::move(text);
}

Status WavWriter::flush() {
  // Whole frames only; the rest of a frame waits for its other samples (and
  // a frame cut short at the end is left out of the file).
  std::size_t whole = used_ / channels_ * channels_;
  if (whole == 0) return {};
  auto count = static_cast<sf_count_t>(whole);
  errno = 0;
  sf_count_t done = sf_write_float(handle(file_), buffer_.data(), count);
  int err = errno;
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(whole),
            buffer_.begin() + static_cast<std::ptrdiff_t>(used_), buffer_.begin());
  used_ -= whole;
  auto frames = static_cast<std::uint64_t>(std::max<sf_count_t>(done, 0)) / channels_;
  frames_in_file_ += frames;
  data_end_ += static_cast<off_t>(frames * channels_ * sizeof(float));
  if (done != count) {
    fail(err != 0 ? text::os_error_text(err) : describe(handle(file_)));
    return Err(*failure_);
  }
  auto now = std::chrono::steady_clock::now();
  if (now - header_written_ >= header_interval_) {
    header_written_ = now;
    sf_command(handle(file_), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }
  return {};
}

void WavWriter::discard() {
  if (file_ == nullptr) return;
  if (recordings::still_at_path(fd_, path_)) ::unlink(path_.c_str());
  sf_close(handle(file_));
  file_ = nullptr;
  fd_ = -1;
}

Status WavWriter::finalize() {
  if (file_ == nullptr) return {};
  Status flushed = failure_ ? Status() : flush();
  int closed = sf_close(handle(file_));
  file_ = nullptr;
  fd_ = -1;
  if (!flushed) return flushed;
  if (closed != 0) return Err(sf_error_number(closed));
  return {};
}

}  // namespace qxr::audio
