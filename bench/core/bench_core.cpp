// Core costs the rest of the program builds on:
// - one dispatch of a small task command, from the call to its reply, as the
//   page sees it (the reply is awaited on a condition variable);
// - strict reading of a 100-entry array shaped like the upload journal;
// - strict reading of an IPC body of 100,000 keys (about 1 MB, the shape a
//   typed array takes when a page sends it without turning it into a list)
//   and of a body nested as deep as the reader allows (each under 50 ms).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "dispatch/dispatch.h"

namespace qxr {
namespace {

// Hands a single completion from the reply callback to the benchmark loop. It is reusable because
// wait() clears the flag.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void wait() {
    std::unique_lock lock(m);
    // The predicate covers a wake() that arrives before wait() as well as spurious wake-ups.
    cv.wait(lock, [&] { return done; });
    done = false;
  }
  void wake() {
    {
      std::lock_guard lock(m);
      // The flag is set under the lock, so a waiter checking the predicate cannot miss it.
      done = true;
    }
    cv.notify_one();
  }
};

// Times one dispatch, from the call to the reply's callback, waiting on the Waiter.
void BM_DispatchTaskCommand(benchmark::State& state) {
  Dispatcher dispatcher;
  dispatcher.handle("get_access_token_expiry", [](Call& call) -> Result<Json> {
    QXR_TRY(auto v, Args(call).opt<std::int64_t>("expiresAt"));
    // The body is an empty object, so expiresAt is absent and the reply is a null Json.
    return v ? Json(*v) : Json();
  });
  // No event sink, since the handler emits nothing.
  AppHandle app(nullptr, std::make_shared<ManagedState>());
  Waiter waiter;
  Json body = Json::object();
  // Each iteration builds a fresh Reply and waits for it, so only one call is in flight at a time.
  for (auto _ : state) {
    Reply reply([&waiter](Result<Json> r) {
      benchmark::DoNotOptimize(r);
      waiter.wake();
    });
    dispatcher.dispatch(Call{"get_access_token_expiry", body, std::move(reply), app});
    waiter.wait();
  }
}
// Real time is used because the reply may come from another thread, whose work the main thread's
// CPU time would miss.
BENCHMARK(BM_DispatchTaskCommand)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// One hundred entries, pretty-printed, so whitespace is part of the read cost.
std::string journal_text() {
  Json entries = Json::array();
  for (int i = 0; i < 100; ++i) {
    Json e = Json::object();
    e["id"] = "upl_" + std::to_string(1000000 + i);
    e["file_path"] =
        "/home/user/Downloads/QuorvellaAI/Recordings/recording-" + std::to_string(i) + ".mp4";
    e["file_name"] = "recording-" + std::to_string(i) + ".mp4";
    e["content_type"] = "video/mp4";
    e["size_bytes"] = 104857600 + i * 4096;
    e["storage_api_base_url"] = "https://api.quorvella.ai/storage";
    // Every third entry has a null URL, and every second entry a null last_error, so both the
    // present and absent paths of opt are read.
    e["summarize_api_base_url"] = i % 3 == 0 ? Json() : Json("https://api.quorvella.ai/summary");
    e["tracking_key"] = "trk-" + std::to_string(i * 7919);
    e["attempts"] = i % 5;
    e["terminal_failures"] = i % 2;
    e["summarize"] = i % 2 == 0;
    e["storage_done"] = i % 4 == 0;
    e["last_error"] = i % 2 == 0 ? Json() : Json("HTTP 503 Service Unavailable");
    e["created_at"] = "2026-12-14T08:30:00.125+00:00";
    e["duration_seconds"] = 1834.25 + i;
    entries.push_back(std::move(e));
  }
  return json::pretty(entries);
}

struct Entry {
  std::string id, file_path, file_name, content_type;
  std::uint64_t size_bytes;
  std::string storage_api_base_url;
  std::optional<std::string> summarize_api_base_url;
  std::string tracking_key;
  std::uint32_t attempts, terminal_failures;
  bool summarize, storage_done;
  std::optional<std::string> last_error;
  std::string created_at;
  double duration_seconds;
};

// Parses, requires an array, then reads each element with required and optional keys. The first
// failing element returns its error, and the entries read so far are dropped.
Result<std::vector<Entry>> read_journal(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_array()) return Err(json::mismatch(*parsed, "a sequence"));
  std::vector<Entry> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto e = json::read_object(item, "struct JournalEntry", [](const json::ObjectReader& r) {
      Entry e;
      e.id = r.req<std::string>("id");
      e.file_path = r.req<std::string>("file_path");
      e.file_name = r.req<std::string>("file_name");
      e.content_type = r.req<std::string>("content_type");
      e.size_bytes = r.req<std::uint64_t>("size_bytes");
      e.storage_api_base_url = r.req<std::string>("storage_api_base_url");
      e.summarize_api_base_url = r.opt<std::string>("summarize_api_base_url");
      e.tracking_key = r.req<std::string>("tracking_key");
      e.attempts = r.req<std::uint32_t>("attempts");
      e.terminal_failures = r.req<std::uint32_t>("terminal_failures");
      e.summarize = r.req<bool>("summarize");
      e.storage_done = r.req<bool>("storage_done");
      e.last_error = r.opt<std::string>("last_error");
      e.created_at = r.req<std::string>("created_at");
      e.duration_seconds = r.req<double>("duration_seconds");
      return e;
    });
    if (!e) return std::move(e).error();
    out.push_back(std::move(e).value());
  }
  return out;
}

void BM_ReadJournal100(benchmark::State& state) {
  const std::string text = journal_text();
  for (auto _ : state) {
    auto entries = read_journal(text);
    // Marks the run as failed if the text stops reading or yields other than 100 entries.
    if (!entries || entries->size() != 100) state.SkipWithError("journal did not read");
    benchmark::DoNotOptimize(entries);
  }
  // Bytes processed is iterations times the text length, which gives a throughput figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJournal100)->Repetitions(5)->ReportAggregatesOnly(true);

// {"0":137,"1":42,...}: what JSON.stringify makes of a Uint8Array.
std::string typed_array_body(int keys) {
  // For example, 3 keys give {"0":0,"1":37,"2":74}.
  std::string text = "{";
  for (int i = 0; i < keys; ++i)
    text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string((i * 37) % 256);
  return text + "}";
}

void BM_ParseWideBody(benchmark::State& state) {
  const std::string text = typed_array_body(100000);
  for (auto _ : state) {
    auto parsed = json::parse(text);
    // Fails the run unless all 100,000 keys come back as members.
    if (!parsed || parsed->size() != 100000) state.SkipWithError("wide body did not read");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["body_bytes"] = static_cast<double>(text.size());
  state.SetLabel("< 50 ms");  // the target, for the table of scripts/bench
}
BENCHMARK(BM_ParseWideBody)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ParseDeepestBody(benchmark::State& state) {
  std::string text;
  // Even steps open an object with key k and odd steps open an array; the closers mirror them in
  // reverse. With a depth of 4 the text is {"k":[{"k":[1]}]}.
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) text += i % 2 ? "[" : "{\"k\":";
  text += "1";
  for (std::size_t i = json::kMaxDepth; i-- > 0;) text += i % 2 ? "]" : "}";
  for (auto _ : state) {
    auto parsed = json::parse(text);
    if (!parsed) state.SkipWithError("deepest body did not read");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel("< 50 ms");
}
BENCHMARK(BM_ParseDeepestBody)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxr

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
