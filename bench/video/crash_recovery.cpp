// Crash recovery: a recording streamed through the sink of the headless
// driver is killed (SIGKILL) at 20 random moments; a fresh driver's
// reconcile pass salvages each. Prints, per kill, the seconds recorded (the
// picture in the bytes the sink had accepted), the seconds recovered and the
// manifest entry the kill left, then the worst case. Exits 1 when a
// recovery lost more than one flush interval (3 s).
//
//   bench_crash_recovery [KILLS] [SEED]
//
// Files go to fresh folders under $QXR_BENCH_DIR (default /var/tmp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "../figure.h"
#include "video/ffmpeg.h"
#include "video/manifest.h"
#include "video/support.h"

namespace {

namespace fs = std::filesystem;
using namespace qxr;
using namespace std::chrono_literals;

constexpr double kSourceSeconds = 20;
constexpr double kFlushInterval = 3;

double video_seconds(const fs::path& file) {
  return video::probe_stream_duration("/usr/bin/ffmpeg", file, "0:v:0").value_or(0);
}

struct Outcome {
  double kill_at = 0, recorded = 0, recovered = 0;
  std::string manifest;
};

Outcome one_kill(const std::string& source, double kill_at) {
  testing::PrivateHome home;
  Outcome o;
  o.kill_at = kill_at;
  // The page's recorder sends a chunk about every 100 ms, at the file's own rate.
  const std::size_t chunk = static_cast<std::size_t>(source.size() / kSourceSeconds / 10);
  const fs::path chunk_file = home.root() / "chunk";
  std::size_t sent = 0;
  {
    testing::Driver recorder(home.env());
    recorder.call(
        testing::cmd("start_recording_sink", {{"filename", "crash"},
                                              {"mime", "video/webm;codecs=vp9,opus"},
                                              {"storageApiBaseUrl", "https://localhost:1"}}));
    auto began = std::chrono::steady_clock::now();
    auto until = began + std::chrono::duration<double>(kill_at);
    while (std::chrono::steady_clock::now() < until && sent < source.size()) {
      testing::write_file(chunk_file, source.substr(sent, chunk));
      recorder.call(testing::bytes_cmd("append_recording_sink", chunk_file));
      sent += std::min(chunk, source.size() - sent);
      std::this_thread::sleep_until(began + 100ms * (sent / chunk));
    }
    recorder.kill_hard();
  }
  const fs::path prefix = home.root() / "accepted.webm";
  testing::write_file(prefix, source.substr(0, sent));
  o.recorded = video_seconds(prefix);
  auto entries = video::parse_manifest(testing::read_file(home.manifest()));
  if (entries && entries->size() == 1) {
    o.manifest = std::string(video::state_json_text((*entries)[0].state)) + ", " +
                 std::to_string((*entries)[0].bytes) + " bytes flushed";
  } else {
    o.manifest = entries ? std::to_string(entries->size()) + " entries" : "unreadable";
  }
  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  testing::Driver fresh(env);
  auto reply = fresh.call(testing::cmd("reconcile_recordings"));
  fresh.finish();
  if (reply["ok"].is_array() && reply["ok"].size() == 1)
    o.recovered = video_seconds(reply["ok"][0]["output_path"].get<std::string>());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 20;
  const unsigned seed =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::random_device{}();
  const char* base = std::getenv("QXR_BENCH_DIR");
  setenv("TMPDIR", base != nullptr ? base : "/var/tmp", 1);

  testing::PrivateHome media;
  const fs::path source_file = media.root() / "source.webm";
  testing::make_segment(source_file, {320, 240, kSourceSeconds, kSourceSeconds});
  const std::string source = testing::read_file(source_file);

  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.5, 12.0);
  std::printf("crash recovery: %d kills, seed %u\n", kills, seed);
  Outcome worst;
  double worst_loss = -1;
  for (int i = 0; i < kills; ++i) {
    Outcome o = one_kill(source, moment(random));
    double loss = o.recorded - o.recovered;
    std::printf(
        "kill %2d at %5.2fs: recorded %5.2fs, recovered %5.2fs, lost %5.2fs; manifest: %s\n", i + 1,
        o.kill_at, o.recorded, o.recovered, loss, o.manifest.c_str());
    std::fflush(stdout);
    if (loss > worst_loss) {
      worst_loss = loss;
      worst = o;
    }
  }
  std::printf("worst: kill at %.2fs lost %.2fs of %.2fs (limit %.1fs)\n", worst.kill_at, worst_loss,
              worst.recorded, kFlushInterval);
  bench::figure("crash recovery, worst loss s", bench::fmt("%.2f", worst_loss),
                "<= " + bench::fmt("%.1f", kFlushInterval), worst_loss <= kFlushInterval);
  return worst_loss <= kFlushInterval ? 0 : 1;
}
