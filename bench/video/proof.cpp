// The cost of the proof that a writer's output plays, beside the writer's
// own work, measured in process with the real FFmpeg:
//
//   join:   two H.264/AAC segments of MINUTES each (320x240, 30 fps), joined
//           with join_segments; the writer is the same part and concat runs
//           of plain FFmpeg, the measuring before it the segment probes,
//           and the proof what join_segments spends beyond both
//   copy:   the stream-copy combine of a 20 s VP9/Opus capture against
//           plain FFmpeg with the same remux, in interleaved pairs; the
//           proof is the difference
//
//   bench_proof [MINUTES]      (default 40)
//
// Files go to a fresh folder under $QXR_BENCH_DIR (default /var/tmp), which
// serves as the home folder, and are removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../figure.h"
#include "core/process.h"
#include "quiet_stdout.h"
#include "recordings/claim.h"
#include "video/ffmpeg.h"
#include "video/media_recorder.h"
#include "video/segment_join.h"
#include "video/support.h"

namespace {

namespace fs = std::filesystem;
using namespace qxr;
using bench::QuietStdout;
using Clock = std::chrono::steady_clock;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void run_plain(const std::vector<std::string>& args) {
  auto out = process::run(kFfmpeg, args, {process::Stdio::Null, process::Stdio::Pipe});
  if (!out || out->exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", out ? out->err.c_str() : "not started");
    std::exit(2);
  }
}

void bench_join(const fs::path& rec, double minutes) {
  const std::vector<fs::path> segments = {rec / "seg-0.mp4", rec / "seg-1.mp4"};
  auto began = Clock::now();
  for (const auto& s : segments)
    testing::make_segment(s, {320, 240, minutes * 60, minutes * 60, 30});
  std::printf("made 2 segments of %.0f min in %.1f s\n", minutes, seconds_since(began));

  // The measuring the join does before it writes.
  began = Clock::now();
  std::vector<video::SegmentProbe> probes;
  for (const auto& s : segments) probes.push_back(video::probe_segment(kFfmpeg, s, nullptr));
  const double probing = seconds_since(began);

  // The writer alone: the same part and concat runs.
  const fs::path plain = rec / "plain.mp4";
  began = Clock::now();
  const auto plans = video::plan_join_parts(probes);
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    parts.push_back(video::join_part_path(plain, i));
    run_plain(video::join_part_args(segments[i], parts.back(), plans[i]));
  }
  const fs::path list = video::join_list_path(plain);
  testing::write_file(list, video::build_concat_list(parts));
  run_plain({"-v", "error", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy",
             "-movflags", "+faststart", "-y", plain.string()});
  const double writing = seconds_since(began);
  for (const auto& p : parts) fs::remove(p);
  fs::remove(list);
  fs::remove(plain);

  const fs::path output = rec / "joined.mp4";
  auto claim = recordings::claim_output(output);
  if (!claim) std::exit(2);
  began = Clock::now();
  Result<double> joined = Err("");
  {
    QuietStdout quiet;
    joined = video::join_segments(kFfmpeg, segments, output, *claim, nullptr);
  }
  const double total = seconds_since(began);
  if (!joined) {
    std::fprintf(stderr, "join refused: %s\n", joined.error().message().c_str());
    std::exit(1);
  }
  const double proof = std::max(0.0, total - probing - writing);
  std::printf(
      "join of 2 x %.0f min: %.1f s in all, segment probes %.1f s, writer %.1f s, proof %.1f s "
      "(%.2f of the writer's time)\n",
      minutes, total, probing, writing, proof, proof / writing);
  bench::figure("join 2x" + bench::fmt("%.0f", minutes) + " min: writer, s",
                bench::fmt("%.1f", writing), "-", true);
  // It reads the parts and the joined file once, as the writer does, and
  // decodes a few seconds: a full decode costs many times the writer.
  bench::figure("join 2x" + bench::fmt("%.0f", minutes) + " min: proof, s",
                bench::fmt("%.1f", proof), "< 2 x writer", proof < 2 * writing);
  fs::remove(output);
}

void bench_copy(const fs::path& rec) {
  const fs::path capture = rec / "capture.webm";
  testing::make_segment(capture, {320, 240, 20, 20, 30});
  AppHandle app(nullptr, std::make_shared<ManagedState>());
  std::vector<double> ours, plain;
  for (int pair = 0; pair < 7; ++pair) {
    auto began = Clock::now();
    {
      QuietStdout quiet;
      auto r = video::combine_recording_files(
          app, {capture.string(), capture.string(), "combined", 20.0, true});
      if (!r) {
        std::fprintf(stderr, "combine failed: %s\n", r.error().message().c_str());
        std::exit(1);
      }
    }
    ours.push_back(seconds_since(began));
    began = Clock::now();
    run_plain({"-nostats", "-progress", "pipe:1", "-i", capture.string(), "-c", "copy", "-movflags",
               "+faststart", "-y", (rec / "plain.mp4").string()});
    plain.push_back(seconds_since(began));
  }
  const double writer = median(plain);
  const double proof = std::max(0.0, median(ours) - writer);
  std::printf(
      "stream-copy combine of a 20 s capture: ours %.3f s, plain remux %.3f s, proof %.3f s "
      "(medians of 7 pairs)\n",
      median(ours), writer, proof);
  bench::figure("copy combine 20 s: writer, s", bench::fmt("%.3f", writer), "-", true);
  // Three short FFmpeg runs (the capture's and the output's packets, a
  // decode of each stream's end) beside the writer's one.
  bench::figure("copy combine 20 s: proof, s", bench::fmt("%.3f", proof), "< 4 x writer",
                proof < 4 * writer);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 40;
  const char* base = std::getenv("QXR_BENCH_DIR");
  std::string pattern = std::string(base ? base : "/var/tmp") + "/qxr-bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path home = pattern;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  const fs::path rec = home / "Downloads/QuorvellaAI/Recordings";
  fs::create_directories(rec);
  bench_copy(rec);
  bench_join(rec, minutes);
  fs::remove_all(home);
  return 0;
}
