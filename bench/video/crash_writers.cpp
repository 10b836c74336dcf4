// Writers killed mid-write: the dual combine of a capture, the salvage of a
// reconcile pass and the page's join of a meeting's segments, in turn, each
// killed (SIGKILL) at a random moment of its run, then a fresh driver's
// reconcile pass, round after round in one home, as a crash loop would run
// them. Prints per round what the kill and the next pass left, then the
// figures: bytes in the recordings folder that nothing names after the last
// round (a file neither the journal nor the manifest names), recordings
// delivered other than once, and deliveries without the sound that their
// recording had. Exits 1 when any of them is not 0.
//
//   bench_crash_writers [ROUNDS] [SEED]
//
// Files go to fresh folders under $QXR_BENCH_DIR (default /var/tmp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../figure.h"
#include "core/process.h"
#include "services/upload_journal.h"
#include "video/ffmpeg.h"
#include "video/manifest.h"
#include "video/support.h"

namespace {

namespace fs = std::filesystem;
using namespace qxr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
constexpr double kSeconds = 4;

void ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = process::run(kFfmpeg, full, {process::Stdio::Null, process::Stdio::Pipe});
  if (!out || out->exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", out ? out->err.c_str() : "not run");
    std::exit(2);
  }
}

video::RecordingEntry listed(const fs::path& raw, const std::string& mime,
                             const std::string& group = "", std::uint32_t index = 0) {
  video::RecordingEntry e;
  e.raw_path = raw.native();
  e.mime = mime;
  e.state = video::RecordingState::Captured;
  e.storage_api_base_url = "https://localhost:1";
  e.started_at = "2026-03-02T10:00:00+00:00";
  e.updated_at = e.started_at;
  e.group_id = group.empty() ? raw.string() : group;
  e.segment_index = index;
  return e;
}

std::vector<services::PendingUpload> journal() {
  std::lock_guard lock(services::journal_lock());
  return services::load_journal();
}

// The inputs of one round's writer and the call that starts it.
struct Writer {
  std::string kind;
  Json call;
};

Writer prepare(int round, const fs::path& rec, const fs::path& media) {
  const std::string tag = "r" + std::to_string(round);
  switch (round % 3) {
    case 0: {
      // A screen share without sound of its own, and the meeting's WAVs.
      const fs::path raw = rec / (tag + ".webm");
      fs::copy_file(media / "share.webm", raw);
      fs::copy_file(media / "mic.wav", rec / (tag + "_mic.wav"));
      fs::copy_file(media / "loopback.wav", rec / (tag + "_loopback.wav"));
      video::manifest_upsert(listed(raw, "video/webm;codecs=vp8"));
      return {"dual combine",
              testing::cmd("combine_dual_audio_video_and_upload",
                           {{"videoPath", raw.string()},
                            {"micPath", (rec / (tag + "_mic.wav")).string()},
                            {"loopbackPath", (rec / (tag + "_loopback.wav")).string()},
                            {"outputFilename", tag + ".mp4"},
                            {"storageApiBaseUrl", "https://localhost:1"}})};
    }
    case 1: {
      const fs::path raw = rec / (tag + ".webm");
      fs::copy_file(media / "capture.webm", raw);
      video::manifest_upsert(listed(raw, "video/webm;codecs=vp8,opus"));
      return {"salvage", testing::cmd("reconcile_recordings")};
    }
    default: {
      std::vector<std::string> segments;
      for (std::uint32_t i = 0; i < 2; ++i) {
        const fs::path segment = rec / fmt::format("{}-{}.mp4", tag, i);
        fs::copy_file(media / fmt::format("segment-{}.mp4", i), segment);
        video::manifest_upsert(listed(segment, "video/mp4", tag, i));
        segments.push_back(segment.string());
      }
      return {"page join",
              testing::cmd("concat_recording_segments",
                           {{"segmentPaths", segments}, {"outputFilename", tag + "-joined.mp4"}})};
    }
  }
}

// The bytes of the files in `rec` that neither the journal nor the manifest
// names (a capture's combine names its sound files), with their names.
std::pair<std::uintmax_t, std::string> unnamed(const fs::path& rec) {
  std::set<std::string> named;
  for (const auto& e : journal()) named.insert(e.mp4_path);
  for (const auto& e : video::manifest_snapshot()) {
    named.insert(e.raw_path);
    if (e.combine) named.insert(e.combine->sound.begin(), e.combine->sound.end());
  }
  std::uintmax_t bytes = 0;
  std::string names;
  std::error_code ec;
  for (fs::directory_iterator it(rec, ec), end; !ec && it != end; it.increment(ec)) {
    if (named.count(it->path().string()) > 0) continue;
    bytes += it->is_regular_file() ? it->file_size() : 0;
    names += " " + it->path().filename().string();
  }
  return {bytes, names};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const unsigned seed =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::random_device{}();
  const char* base = std::getenv("QXR_BENCH_DIR");
  setenv("TMPDIR", base != nullptr ? base : "/var/tmp", 1);

  testing::PrivateHome home;
  const fs::path rec = home.recordings();
  const fs::path media = home.root() / "media";
  fs::create_directories(rec);
  fs::create_directories(media);
  const std::string noise = "nullsrc=s=480x270:r=15,geq=random(1)*255:128:128";
  const std::string seconds = fmt::format("{}", kSeconds);
  ffmpeg_make({"-f", "lavfi", "-i", noise, "-t", seconds, "-c:v", "libvpx", "-deadline", "realtime",
               "-cpu-used", "8", "-b:v", "2M", (media / "share.webm").string()});
  ffmpeg_make({"-f",
               "lavfi",
               "-i",
               noise,
               "-f",
               "lavfi",
               "-i",
               "sine=f=220:r=48000",
               "-t",
               seconds,
               "-c:v",
               "libvpx",
               "-deadline",
               "realtime",
               "-cpu-used",
               "8",
               "-b:v",
               "2M",
               "-c:a",
               "libopus",
               (media / "capture.webm").string()});
  ffmpeg_make({"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", seconds, "-ac", "1", "-c:a",
               "pcm_s16le", (media / "mic.wav").string()});
  ffmpeg_make({"-f", "lavfi", "-i", "sine=f=660:r=48000", "-t", seconds, "-ac", "2", "-c:a",
               "pcm_s16le", (media / "loopback.wav").string()});
  testing::make_segment(media / "segment-0.mp4", {480, 270, kSeconds + 2, kSeconds + 2});
  testing::make_segment(media / "segment-1.mp4", {320, 180, kSeconds, kSeconds});

  auto env = home.env();
  env["QXR_VIDEO_ENCODER"] = "x264";
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.0, 1.0);
  std::printf("crash loop of writers: %d rounds, seed %u\n", rounds, seed);
  // The run time of each kind, from its first round, which is not killed.
  std::map<std::string, double> run_seconds;
  int twice = 0, soundless = 0;
  std::uintmax_t left = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t journaled_before = journal().size();
    Writer writer = prepare(round, rec, media);
    const bool calibrating = run_seconds.count(writer.kind) == 0;
    double kill_at = 0;
    {
      testing::Driver d(env);
      // The kill falls within the writer's run, not within the driver's
      // start: a driver killed before it took the call leaves what a
      // meeting whose page never asked for the writer leaves.
      d.call(testing::cmd("get_default_recordings_directory"));
      const auto began = Clock::now();
      d.send(writer.call);
      if (calibrating) {
        d.reply();
        run_seconds[writer.kind] = std::chrono::duration<double>(Clock::now() - began).count();
      } else {
        kill_at = moment(random) * run_seconds[writer.kind];
        const auto until = began + std::chrono::duration<double>(kill_at);
        while (Clock::now() < until) d.pump(5ms);
        d.kill_hard();
      }
    }
    testing::Driver next(env);
    next.call(testing::cmd("reconcile_recordings"));
    next.finish();
    const auto delivered = journal();
    const std::size_t added = delivered.size() - journaled_before;
    if (added != 1) ++twice;
    for (std::size_t i = journaled_before; i < delivered.size(); ++i)
      if (!video::probe_stream_duration(kFfmpeg, delivered[i].mp4_path, "0:a:0")) ++soundless;
    auto [bytes, names] = unnamed(rec);
    left = bytes;
    if (calibrating) {
      std::printf("round %2d %-12s ran %.2fs uninterrupted: %zu delivered, %ju bytes unnamed%s\n",
                  round + 1, writer.kind.c_str(), run_seconds[writer.kind], added, bytes,
                  names.c_str());
    } else {
      std::printf("round %2d %-12s killed at %.2fs: %zu delivered, %ju bytes unnamed%s\n",
                  round + 1, writer.kind.c_str(), kill_at, added, bytes, names.c_str());
    }
    std::fflush(stdout);
  }
  bench::figure("writer crash loop, bytes left unnamed", std::to_string(left), "0", left == 0);
  bench::figure("writer crash loop, recordings not delivered once", std::to_string(twice), "0",
                twice == 0);
  bench::figure("writer crash loop, deliveries without their sound", std::to_string(soundless), "0",
                soundless == 0);
  return left == 0 && twice == 0 && soundless == 0 ? 0 : 1;
}
