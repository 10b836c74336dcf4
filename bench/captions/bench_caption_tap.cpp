// The caption tap over 60 s against the running sound server (the default
// output): twelve rounds of a 3 s tone and 2 s of silence, played with
// pacat. Prints the chunks per second while a tone plays, the delay from
// starting a tone to the first chunk that carries it, the CPU time of the
// tap: every thread of the process but the main one (the tap's own and
// libpulse's, from the start on), plus the start itself, and the wake-ups
// of those threads (voluntary context switches, which do not depend on the
// machine's load) a second per pump, the mixer's own (as its thread counts
// them) set apart. Each live thread's CPU time and wake-ups are printed by
// name, and the load average with the figures.
//
//   bench_caption_tap [seconds]     (default 60)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../figure.h"
#include "../usage.h"
#include "audio/caption_tap.h"
#include "core/process.h"

namespace {

using namespace qxr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Chunks : EventSink {
  std::mutex m;
  std::vector<std::pair<Clock::time_point, bool>> seen;  // time, carries sound
  Status emit(std::string_view, const Json& payload) override {
    double sum = 0;
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
      auto v = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(payload[i].get<int>() | (payload[i + 1].get<int>() << 8)));
      sum += double(v) * v;
    }
    bool loud = std::sqrt(sum / 1600) > 1000;
    std::lock_guard lock(m);
    seen.emplace_back(Clock::now(), loud);
    return {};
  }
};

// The /proc/self/task entries of the live threads whose name begins with
// `name` (the system keeps 15 bytes of a name).
std::vector<fs::path> threads_named(const std::string& name) {
  std::vector<fs::path> out;
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    if (seen.rfind(name.substr(0, 15), 0) == 0) out.push_back(t.path());
  }
  return out;
}

// The wake-ups so far of the thread whose /proc/self/task entry is `task`.
long wakeups_of(const fs::path& task) {
  std::ifstream status(task / "status");
  const std::string field = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

// Prints the CPU time and the wake-ups of each live thread but the calling
// one, by name.
void print_threads() {
  long tick = sysconf(_SC_CLK_TCK);
  std::string self = std::to_string(gettid());
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    if (t.path().filename() == self) continue;
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(t.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    std::printf("  thread %s: %.3f s, %ld wake-ups\n", name.c_str(),
                double(utime + stime) / double(tick), wakeups_of(t.path()));
  }
}

fs::path write_tone(const fs::path& dir, double seconds) {
  fs::path p = dir / "tone.raw";
  std::ofstream out(p, std::ios::binary);
  const int rate = 48000;
  for (int i = 0; i < int(seconds * rate); ++i) {
    auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * i / rate));
    out.put(char(v & 0xFF)).put(char((v >> 8) & 0xFF));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  double total = argc > 1 ? std::atof(argv[1]) : 60;
  int rounds = std::max(1, int(total / 5));
  fs::path dir = fs::temp_directory_path() / fmt::format("qxr-bench-tap-{}", getpid());
  fs::create_directories(dir);
  fs::path tone = write_tone(dir, 3);
  auto pacat = process::find_in_path("pacat");
  if (!pacat) {
    std::fprintf(stderr, "pacat not found\n");
    return 1;
  }

  auto sink = std::make_shared<Chunks>();
  auto state = std::make_shared<ManagedState>();
  state->manage(std::make_shared<audio::CaptionTap>());
  AppHandle app(sink, state);
  // The main thread only runs the start (as the dispatcher would) and the
  // players; every other thread of the process is the tap's, libpulse's
  // included, and those that have ended still count.
  const std::string load_before = bench::load_average();
  double all_before = bench::cpu_seconds(RUSAGE_SELF);
  long woken_before = bench::wakeups(RUSAGE_SELF);
  auto started = Clock::now();
  auto start = audio::start_caption_tap(app);
  double main_before = bench::cpu_seconds(RUSAGE_THREAD);  // the start's own time counts
  long main_woken_before = bench::wakeups(RUSAGE_THREAD);
  if (auto& s = start; !s) {
    std::fprintf(stderr, "start failed: %s\n", s.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto begin = Clock::now();
  std::vector<std::pair<Clock::time_point, Clock::time_point>> tones;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto child = process::spawn(*pacat, {"--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                         "--latency-msec=10", tone.string()});
    if (child) (void)child->wait();
    tones.emplace_back(t0, Clock::now());
    std::this_thread::sleep_until(t0 + std::chrono::seconds(5));
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  double measured = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = (bench::cpu_seconds(RUSAGE_SELF) - all_before) -
               (bench::cpu_seconds(RUSAGE_THREAD) - main_before);
  long woken = (bench::wakeups(RUSAGE_SELF) - woken_before) -
               (bench::wakeups(RUSAGE_THREAD) - main_woken_before);
  const int pumps = static_cast<int>(threads_named("caption-tap-pump").size());
  long mixer_woken = 0;
  for (const auto& task : threads_named("caption-tap-mixer")) mixer_woken += wakeups_of(task);
  print_threads();
  (void)state->get<audio::CaptionTap>()->stop();

  std::vector<double> delays;
  std::size_t in_tone = 0;
  double tone_seconds = 0;
  {
    std::lock_guard lock(sink->m);
    for (auto& [start, end] : tones) {
      tone_seconds += std::chrono::duration<double>(end - start).count();
      bool found = false;
      for (auto& [t, loud] : sink->seen) {
        if (t < start) continue;
        if (t <= end) ++in_tone;
        if (!found && loud) {
          delays.push_back(std::chrono::duration<double, std::milli>(t - start).count());
          found = true;
        }
        if (t > end) break;
      }
    }
  }
  std::sort(delays.begin(), delays.end());
  std::printf("caption tap over %.1f s, %d tones of 3 s\n", elapsed, rounds);
  const double chunk_rate = tone_seconds > 0 ? double(in_tone) / tone_seconds : 0.0;
  std::printf("chunks per second while a tone plays: %.2f (goal 10)\n", chunk_rate);
  bench::figure("caption chunks per second in a tone", bench::fmt("%.2f", chunk_rate), "10",
                chunk_rate >= 9.5 && chunk_rate <= 10.5);
  bench::figure("tone start to first chunk, median ms",
                delays.empty() ? "none" : bench::fmt("%.1f", delays[delays.size() / 2]), "< 150",
                !delays.empty() && delays[delays.size() / 2] < 150);
  if (!delays.empty())
    std::printf("tone start to first chunk carrying it: median %.1f ms, max %.1f ms (goal < 150)\n",
                delays[delays.size() / 2], delays.back());
  else
    std::printf("tone start to first chunk carrying it: no tone arrived\n");
  std::printf(
      "CPU time of the tap (every thread it started, and its start): %.3f s over %.1f s, "
      "%.3f%% of one core (goal < 1%%)\n",
      cpu, measured, 100.0 * cpu / measured);
  bench::figure("caption tap CPU, % of one core", bench::fmt("%.3f", 100.0 * cpu / measured), "< 1",
                100.0 * cpu / measured < 1);
  const double mixer_rate = static_cast<double>(mixer_woken) / measured;
  const double per_pump =
      pumps > 0 ? (static_cast<double>(woken) / measured - mixer_rate) / pumps : 0.0;
  std::printf(
      "wake-ups of the tap: %ld in %.1f s, %d pumps: %.1f a second per pump besides the "
      "mixer's %.1f (target <= 40); load average %s before, %s after\n",
      woken, measured, pumps, per_pump, mixer_rate, load_before.c_str(),
      bench::load_average().c_str());
  bench::figure("caption tap wake-ups a second per pump", bench::fmt("%.1f", per_pump), "<= 40",
                pumps > 0 && per_pump <= 40);
  fs::remove_all(dir);
  return 0;
}
