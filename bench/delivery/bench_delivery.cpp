// The delivery, measured on loopback.
//
//   upload:  a 1 GiB file through upload_to_storage (in a child process)
//            against `curl -T` of the same file to a signed link of the same
//            store, a store that reads as fast as it can (fast_store.h), in
//            interleaved pairs after one uncounted round of each; the
//            throughput of both sides, the median of the pairs' ratios, the
//            CPU time and the peak resident memory of each side, the
//            store's own CPU share and the machine's load
//   (the other cases use the fake back end of the tests)
//   refusal: one upload_to_storage (in a child process) whose PUT is
//            answered 500 with a 256 MiB body; the child's peak resident
//            memory (its failure text goes to standard error)
//   report:  one error report (in a child process) to a receiver whose
//            answer says it is 4 GiB long and never ends; the child's peak
//            resident memory against one to a receiver that answers "{}"
//   journal: one journal upsert on a 100-entry journal, flushes included
//            (median of repetitions)
//
// Files go to a fresh folder under $QXR_BENCH_DIR (default /var/tmp).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../figure.h"
#include "auth/fakes.h"
#include "core/http.h"
#include "core/process.h"
#include "fast_store.h"
#include "fixtures/fake_backend.h"
#include "fixtures/report_receiver.h"
#include "net/upload_http.h"
#include "services/upload.h"
#include "services/upload_journal.h"
#include "telemetry/report_client.h"

namespace {

namespace fs = std::filesystem;
using namespace qxr;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kUploadBytes = 1ULL << 30;

fs::path bench_dir() {
  const char* base = std::getenv("QXR_BENCH_DIR");
  fs::path dir = fs::path(base != nullptr && *base != '\0' ? base : "/var/tmp") /
                 ("qxr-bench-delivery." + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void write_file_of(const fs::path& path, std::uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4099);
  for (std::uint64_t left = bytes; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= n;
  }
  ::fsync(fd);
  ::close(fd);
}

struct Side {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  long peak_kib = 0;
  int exit_code = -1;
};

// Runs `argv` to its end; its wall time, CPU time and peak resident memory.
Side run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Side side;
  side.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  side.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  side.peak_kib = usage.ru_maxrss;
  side.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return side;
}

// The machine's load averages (1, 5 and 15 minutes), as /proc/loadavg
// gives them.
std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char text[64] = {};
  double one = 0, five = 0, fifteen = 0;
  if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3)
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
  std::fclose(f);
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The child side: one upload_to_storage of FILE to BASE trusting CA.
int upload_child(const std::string& file, const std::string& base, const std::string& ca) {
  net::set_upload_client_hook([ca](http::ClientOptions& o) { o.extra_ca_file = ca; });
  auth::SharedAuthState session(
      auth::AuthState{"bench-token", std::nullopt, std::nullopt, std::nullopt});
  auto r = services::upload_to_storage(session, file, base, std::nullopt);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.failure().message.c_str());
    return 1;
  }
  return 0;
}

// Rounds of the upload comparison, each a pair of one upload of ours and
// one of curl's, in alternating order: on a machine shared with other work,
// a pair sees about the same load on both sides.
constexpr int kUploadRounds = 7;

void compare_uploads(const std::string& self) {
  bench::FastStore store;
  fs::path dir = bench_dir();
  fs::path file = dir / "upload.bin";
  write_file_of(file, kUploadBytes);
  const std::string ca = store.ca_file().string();
  auto ours = [&] {
    return run_measured({self, "--upload", file.string(), store.service_url(), ca});
  };
  auto curl = [&] {
    return run_measured({"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", ca, "-H",
                         "Content-Type: application/octet-stream", "-T", file.string(),
                         store.signed_link("curl.bin")});
  };
  auto mib_s = [](const Side& s) {
    return static_cast<double>(kUploadBytes) / (1 << 20) / s.seconds;
  };
  ours();
  curl();  // warm-up rounds, not counted
  const std::uint64_t read_before = store.bytes_read();
  const auto handler_before = store.handler_time();
  const auto cpu_before = store.handler_cpu();
  std::printf("upload of %llu MiB to a loopback store that reads as fast as it can, %d rounds\n",
              static_cast<unsigned long long>(kUploadBytes >> 20), kUploadRounds);
  std::printf("  load average before: %s\n", load_average().c_str());
  std::vector<double> ratios, ours_rates, curl_rates;
  long ours_peak = 0, curl_peak = 0;
  double ours_cpu = 0, curl_cpu = 0;
  for (int round = 0; round < kUploadRounds; ++round) {
    Side o, c;
    if (round % 2 == 0) {
      o = ours();
      c = curl();
    } else {
      c = curl();
      o = ours();
    }
    if (o.exit_code != 0 || c.exit_code != 0) {
      std::printf("upload: a side failed (ours %d, curl %d)\n", o.exit_code, c.exit_code);
      bench::figure("upload throughput, ratio to curl", "failed", ">= 0.9", false);
      fs::remove_all(dir);
      return;
    }
    ratios.push_back(mib_s(o) / mib_s(c));
    ours_rates.push_back(mib_s(o));
    curl_rates.push_back(mib_s(c));
    ours_peak = std::max(ours_peak, o.peak_kib);
    curl_peak = std::max(curl_peak, c.peak_kib);
    ours_cpu += o.cpu_seconds;
    curl_cpu += c.cpu_seconds;
    std::printf(
        "  round %d (%s first): upload_to_storage %7.1f MiB/s (CPU %.2f s), curl -T %7.1f MiB/s "
        "(CPU %.2f s), ratio %.3f; load %s\n",
        round + 1, round % 2 == 0 ? "ours" : "curl", mib_s(o), o.cpu_seconds, mib_s(c),
        c.cpu_seconds, ratios.back(), load_average().c_str());
  }
  const double store_secs =
      std::chrono::duration<double>(store.handler_time() - handler_before).count();
  const double store_cpu = std::chrono::duration<double>(store.handler_cpu() - cpu_before).count();
  const double ratio = median(ratios);
  const double above = (ours_peak - curl_peak) / 1024.0;
  std::printf("  median upload_to_storage %.1f MiB/s, curl -T %.1f MiB/s\n", median(ours_rates),
              median(curl_rates));
  std::printf("  mean CPU per upload: upload_to_storage %.2f s, curl -T %.2f s\n",
              ours_cpu / kUploadRounds, curl_cpu / kUploadRounds);
  std::printf("  peak RSS: upload_to_storage %.1f MiB, curl -T %.1f MiB\n", ours_peak / 1024.0,
              curl_peak / 1024.0);
  std::printf(
      "  store: %.0f MiB read, its PUT threads busy on CPU %.0f%% of the time they ran (%.1f of "
      "%.1f s)\n",
      static_cast<double>(store.bytes_read() - read_before) / (1 << 20),
      store_secs > 0 ? 100 * store_cpu / store_secs : 0.0, store_cpu, store_secs);
  std::printf("  load average after: %s\n", load_average().c_str());
  std::printf(
      "  throughput ratio (median of the pairs) %.3f (target >= 0.9); memory above curl %.1f MiB "
      "(target <= 64)\n",
      ratio, above);
  bench::figure("upload throughput, ratio to curl", bench::fmt("%.3f", ratio), ">= 0.9",
                ratio >= 0.9);
  bench::figure("upload memory above curl, MiB", bench::fmt("%.1f", above), "<= 64", above <= 64);
  std::fflush(stdout);
  fs::remove_all(dir);
}

// A PUT refused with a body of 256 MiB: only the first MiB is read, and the
// failure text quotes 500 characters of it.
void refused_upload(const std::string& self) {
  constexpr std::uint64_t kBody = 256ULL << 20;
  testing::FakeBackend backend;
  backend.settings({{"discard", true}});
  backend.script(
      "put",
      Json::array({{{"status", 500}, {"body", "storage is down. "}, {"body_bytes", kBody}}}));
  fs::path dir = bench_dir();
  fs::path file = dir / "small.bin";
  write_file_of(file, 1 << 20);
  Side side = run_measured(
      {self, "--upload", file.string(), backend.service_url(), backend.ca_file().string()});
  const double peak_mib = side.peak_kib / 1024.0;
  std::printf("refused upload with a %llu MiB error body: peak RSS %.1f MiB (exit %d)\n",
              static_cast<unsigned long long>(kBody >> 20), peak_mib, side.exit_code);
  bench::figure("peak memory of a refused upload with a 256 MiB reply, MiB",
                bench::fmt("%.1f", peak_mib), "<= 64", side.exit_code == 1 && peak_mib <= 64);
  fs::remove_all(dir);
}

// The child side: one report to DSN trusting CA, sent before it exits.
int report_child(const std::string& dsn, const std::string& ca) {
  report::ClientOptions options;
  options.dsn = dsn;
  options.release = "bench@1";
  options.extra_ca_file = ca;
  auto guard = report::init(std::move(options));
  if (!guard) return 1;
  report::Event event;
  event.message = "bench report";
  event.level = "error";
  report::capture_event(std::move(event));
  return report::flush(std::chrono::seconds(10)) ? 0 : 1;
}

// A report whose receiver answers without end: a few KiB of the answer are
// read.
void endless_report_reply(const std::string& self) {
  auto measure = [&](std::uint64_t reply_bytes) {
    testing::ReportReceiver receiver(reply_bytes);
    return run_measured({self, "--report", receiver.dsn(), receiver.ca()});
  };
  Side plain = measure(0);
  Side endless = measure(std::uint64_t{4} << 30);
  const double peak_mib = endless.peak_kib / 1024.0;
  std::printf(
      "error report answered with an endless 4 GiB reply: peak RSS %.1f MiB (exit %d); with a "
      "\"{}\" reply %.1f MiB\n",
      peak_mib, endless.exit_code, plain.peak_kib / 1024.0);
  bench::figure("peak memory of an error report with an endless reply, MiB",
                bench::fmt("%.1f", peak_mib), "<= 64", endless.exit_code == 0 && peak_mib <= 64);
}

void BM_JournalUpsert(benchmark::State& state) {
  fs::path dir = bench_dir();
  testing::ScopedKnownFolders folders(dir);
  std::vector<services::PendingUpload> entries;
  for (int i = 0; i < 100; ++i) {
    services::PendingUpload e;
    e.mp4_path =
        "/home/user/Downloads/QuorvellaAI/Recordings/meeting-" + std::to_string(i) + ".mp4";
    e.output_filename = "meeting-" + std::to_string(i) + ".mp4";
    e.storage_api_base_url = "https://api.quorvella.ai";
    e.summarize_api_base_url = "https://api.quorvella.ai";
    e.created_at = "2026-12-15T08:00:00.125+00:00";
    if (!services::journal_upsert(e)) state.SkipWithError("journal write failed");
    entries.push_back(e);
  }
  std::size_t next = 0;
  for (auto _ : state) (void)services::journal_upsert(entries[next++ % entries.size()]);
  fs::remove_all(dir);
}
BENCHMARK(BM_JournalUpsert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);  // mean, median and deviation of the repetitions

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--upload")
    return upload_child(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--report") return report_child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  compare_uploads(fs::read_symlink("/proc/self/exe").string());
  refused_upload(fs::read_symlink("/proc/self/exe").string());
  endless_report_reply(fs::read_symlink("/proc/self/exe").string());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
