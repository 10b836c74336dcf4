// bench_wav_4gib: writes a real 4.4 GB WAV file (48 kHz stereo float, a
// tone, every sample written, no holes) through the recorder's WavWriter in
// callback-sized buffers of 50 ms, then reads it back with libsndfile and
// prints the write rate, the time of the slowest buffer, the header kind and
// whether every frame came back. Target: the frames read equal the frames
// written and the slowest buffer stays far below its 50 ms of sound.
//
// The file goes to QXR_BENCH_DIR (default: the temporary folder) and is
// deleted at the end; it needs 4.4 GB of free space.
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/wav_writer.h"

int main() {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const char* dir_env = std::getenv("QXR_BENCH_DIR");
  fs::path dir = dir_env != nullptr ? fs::path(dir_env) : fs::temp_directory_path();
  fs::path path = dir / "bench_wav_4gib.wav";
  const std::uint64_t target_bytes = 4'400'000'000ull;
  const std::size_t frames_per_buffer = 2400;  // 50 ms at 48 kHz
  auto writer = qxr::audio::WavWriter::create(path, {2, 48000, 0x3});
  if (!writer) {
    std::fprintf(stderr, "create failed: %s\n", writer.error().message().c_str());
    return 1;
  }
  std::vector<float> buffer(frames_per_buffer * 2);
  std::uint64_t frames = 0;
  double slowest_ms = 0;
  auto start = Clock::now();
  while (frames * 8 < target_bytes) {
    for (std::size_t i = 0; i < frames_per_buffer; ++i) {
      float v = 0.25f * static_cast<float>(std::sin(2 * 3.14159265 * 440.0 *
                                                    static_cast<double>(frames + i) / 48000.0));
      buffer[2 * i] = v;
      buffer[2 * i + 1] = -v;
    }
    auto t0 = Clock::now();
    if ((*writer)->write_samples(buffer) != buffer.size()) {
      std::fprintf(stderr, "write failed at frame %llu\n", static_cast<unsigned long long>(frames));
      return 1;
    }
    slowest_ms =
        std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    frames += frames_per_buffer;
  }
  if (!(*writer)->finalize()) return 1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char kind[5] = {};
  std::ifstream(path, std::ios::binary).read(kind, 4);
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  long long read_frames = f != nullptr ? static_cast<long long>(info.frames) : -1;
  if (f != nullptr) sf_close(f);
  std::printf("file bytes: %llu (%s header)\n",
              static_cast<unsigned long long>(fs::file_size(path)), kind);
  std::printf("write: %.1f s, %.0f MB/s, slowest 50 ms buffer %.2f ms\n", seconds,
              static_cast<double>(frames * 8) / seconds / 1e6, slowest_ms);
  std::printf("frames written %llu, read back %lld: %s\n", static_cast<unsigned long long>(frames),
              read_frames, read_frames == static_cast<long long>(frames) ? "whole" : "SHORT");
  fs::remove(path);
  return read_frames == static_cast<long long>(frames) ? 0 : 1;
}
