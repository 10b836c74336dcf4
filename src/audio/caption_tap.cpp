#include "audio/caption_tap.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

#include <fmt/format.h>

namespace qxr::audio {
namespace {

using namespace std::chrono_literals;
using platform::RenderEndpoint;

constexpr auto kTick = 100ms;
constexpr int kReenumerateTicks = 50;
constexpr auto kPumpWait = 50ms;
constexpr auto kStopPause = 20ms;
constexpr std::size_t kLocalReserve = 12800;
// The start runs inline in the dispatcher: its connect and its query share
// this bound. Each re-enumeration of the mixer (its connect and its query)
// has it too.
constexpr auto kServerBound = 5s;

// Every line goes to standard error in one write.
void line(const std::string& text) {
  std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}
void say(const std::string& text) {
  line("\U0001F3A7 caption tap (linux): " + text);
}
void warn(const std::string& text) {
  line("\u26A0\uFE0F  caption tap (linux): " + text);
}

void remove_queue(SharedQueues& queues, const std::string& id) {
  auto map = queues.lock();
  if (map.poisoned()) return;
  map->erase(id);
}

// What the tap's threads share with its stop.
struct Signals {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<platform::WakeFd> stop_wake;
  std::shared_ptr<MixerBell> bell;
  explicit Signals(const CaptionTap& tap)
      : stop_flag(tap.stop_flag), stop_wake(tap.stop_wake), bell(tap.bell) {}
  platform::RenderCancel cancel() const { return {stop_flag.get(), stop_wake->fd()}; }
};

Status run_pump(const std::string& id, const std::string& name, PcmQueue& queue,
                const Signals& signals) {
  const std::atomic<bool>& stop_flag = *signals.stop_flag;
  // A stop also ends the waits of a pump that is still starting; a start
  // cut short that way is a stop, not a failure.
  auto opened = platform::open_render_capture(id, signals.cancel());
  if (!opened) {
    if (stop_flag.load()) return {};
    return std::move(opened).error();
  }
  auto capture = std::move(opened).value();
  say("pumping " + name);
  std::deque<std::uint8_t> local;
  local.resize(kLocalReserve);  // deque has no reserve; grow once, then empty
  local.clear();
  for (;;) {
    if (stop_flag.load()) {
      if (auto s = capture->stop(); !s) warn(s.error().message());
      std::this_thread::sleep_for(kStopPause);
      return {};
    }
    QXR_TRY_STATUS(capture->read(local, kPumpWait));
    if (local.empty()) continue;
    // Sound in a queue that held none may find the mixer asleep.
    std::optional<MixerBell::Clock::time_point> first;
    {
      auto q = queue.lock();
      if (q.poisoned()) continue;  // the bytes wait in the local buffer
      if (q->size() < 2) first = MixerBell::Clock::now();
      append_capped(*q, local);
    }
    if (first) signals.bell->ring(*first);
  }
}

void spawn_pump(RenderEndpoint endpoint, const std::shared_ptr<SharedQueues>& queues,
                const Signals& signals, const std::shared_ptr<PumpHandles>& pump_handles) {
  auto queue = std::make_shared<PcmQueue>();
  {
    auto map = queues->lock();
    if (map.poisoned() || map->count(endpoint.id)) return;
    (*map)[endpoint.id] = queue;
  }
  std::string id = endpoint.id;
  Pump pump;
  auto thread = rt::Thread::spawn("caption-tap-pump", [endpoint = std::move(endpoint), queue,
                                                       signals, queues, ended = pump.ended]() {
    auto result = run_pump(endpoint.id, endpoint.name, *queue, signals);
    if (!result)
      warn(fmt::format("pump for {} exited: {}", endpoint.name, result.error().message()));
    remove_queue(*queues, endpoint.id);
    ended->store(true);
    // A sleeping mixer joins it at its next tick.
    signals.bell->ring(MixerBell::Clock::now());
  });
  if (!thread) {
    warn("spawn pump failed: " + thread.error().message());
    remove_queue(*queues, id);
    return;
  }
  pump.thread = std::move(thread).value();
  auto handles = pump_handles->lock();
  if (handles.poisoned()) return;  // runs on unjoined
  handles->push_back(std::move(pump));
}

// One enumeration on a connection of its own, so that a server that went
// away and came back is found again. A stop ends its waits on the server,
// so that the mixer joins at once even when the server has stalled.
Result<std::vector<RenderEndpoint>> enumerate_fresh(const Signals& signals) {
  auto deadline = platform::RenderClock::now() + kServerBound;
  QXR_TRY(auto session, platform::connect_render_session(deadline, signals.cancel()));
  return session->enumerate(deadline);
}

bool any_pump_ended(PumpHandles& pumps) {
  auto list = pumps.lock();
  if (list.poisoned()) return false;
  return std::any_of(list->begin(), list->end(), [](const Pump& p) { return p.ended->load(); });
}

// Ticks every 100 ms, re-enumerating at every 50th. A tick with nothing
// queued emits nothing, so while every queue is empty the mixer sleeps
// through the ticks up to the next re-enumeration's, until a pump rings;
// it then goes on at the first tick after the ring, the tick at which a
// mixer that never slept would have found that sound.
void run_mixer(const AppHandle& app, const std::shared_ptr<SharedQueues>& queues,
               const Signals& signals, const std::shared_ptr<PumpHandles>& pump_handles) {
  const std::atomic<bool>& stop_flag = *signals.stop_flag;
  MixerBell& bell = *signals.bell;
  std::uint64_t chunks = 0;
  std::uint64_t ticks = 0;
  auto deadline = std::chrono::steady_clock::now();
  while (!stop_flag.load()) {
    deadline += kTick;
    ++ticks;
    auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      deadline = std::chrono::steady_clock::now();
    } else {
      if (ticks % kReenumerateTicks != 0) {
        const auto due = deadline + (kReenumerateTicks - ticks % kReenumerateTicks) * kTick;
        auto since =
            bell.sleep([&] { return anything_queued(*queues) || any_pump_ended(*pump_handles); },
                       due, stop_flag);
        if (stop_flag.load()) break;
        for (auto from = since.value_or(due); deadline < from && ticks % kReenumerateTicks != 0;) {
          deadline += kTick;
          ++ticks;
        }
      }
      bell.wait_until(deadline, stop_flag);
      if (stop_flag.load()) break;
    }
    run_rounds(app, *queues, chunks);
    join_ended_pumps(*pump_handles);
    if (ticks % kReenumerateTicks != 0) continue;
    auto endpoints = enumerate_fresh(signals);
    if (!endpoints) {
      // A wait ended by the stop is no failure.
      if (!stop_flag.load()) warn("re-enumeration failed: " + endpoints.error().message());
      continue;
    }
    for (auto& e : *endpoints) {
      bool known;
      {
        auto map = queues->lock();
        if (map.poisoned()) continue;
        known = map->count(e.id) != 0;
      }
      if (known) continue;
      say("new endpoint appeared \u2014 " + e.name);
      spawn_pump(e, queues, signals, pump_handles);
    }
  }
}

}  // namespace

void MixerBell::ring(Clock::time_point at) {
  if (!asleep_.load()) return;
  {
    std::lock_guard lock(m_);
    if (!rung_) rung_ = at;
  }
  cv_.notify_all();
}

void MixerBell::wake() {
  { std::lock_guard lock(m_); }
  cv_.notify_all();
}

std::optional<MixerBell::Clock::time_point> MixerBell::sleep(const std::function<bool()>& busy,
                                                             Clock::time_point until,
                                                             const std::atomic<bool>& stop) {
  {
    std::lock_guard lock(m_);
    rung_.reset();
  }
  // Listening first: a pump that queues after `busy()` looked sees the
  // bell asleep and rings.
  asleep_.store(true);
  std::optional<Clock::time_point> rung;
  if (busy()) {
    rung = Clock::time_point::min();
  } else {
    std::unique_lock lock(m_);
    cv_.wait_until(lock, until, [&] { return rung_.has_value() || stop.load(); });
    rung = rung_;
  }
  asleep_.store(false);
  return rung;
}

void MixerBell::wait_until(Clock::time_point until, const std::atomic<bool>& stop) {
  std::unique_lock lock(m_);
  cv_.wait_until(lock, until, [&] { return stop.load(); });
}

bool anything_queued(SharedQueues& queues) {
  auto map = queues.lock();
  if (map.poisoned()) return false;
  for (auto& [id, queue] : *map) {
    auto q = queue->lock();
    if (!q.poisoned() && q->size() >= 2) return true;
  }
  return false;
}

RoundResult mix_round(QueueMap& queues, std::array<std::int32_t, kChunkSamples>& mix) {
  RoundResult r;
  mix.fill(0);
  for (auto& [id, queue] : queues) {
    auto q = queue->lock();
    if (q.poisoned()) continue;
    std::size_t n = q->size();
    std::size_t k = std::min(n, kChunkBytes) / 2;
    for (std::size_t i = 0; i < k; ++i) {
      std::uint8_t lo = q->front();
      q->pop_front();
      std::uint8_t hi = q->front();
      q->pop_front();
      mix[i] += static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    if (n >= 2) r.had_data = true;
    if (n - 2 * k >= kChunkBytes) r.more = true;
  }
  return r;
}

std::vector<std::uint8_t> build_chunk(const std::array<std::int32_t, kChunkSamples>& mix) {
  std::vector<std::uint8_t> chunk;
  chunk.reserve(kChunkBytes);
  for (std::int32_t v : mix) {
    auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(v, -32768, 32767)));
    chunk.push_back(static_cast<std::uint8_t>(s & 0xFF));
    chunk.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return chunk;
}

void append_capped(std::deque<std::uint8_t>& queue, std::deque<std::uint8_t>& local) {
  queue.insert(queue.end(), local.begin(), local.end());
  local.clear();
  while (queue.size() > kQueueCap) {
    queue.pop_front();
    queue.pop_front();
  }
}

void join_ended_pumps(PumpHandles& pumps) {
  std::vector<Pump> ended;
  {
    auto list = pumps.lock();
    if (list.poisoned()) return;
    auto live =
        std::partition(list->begin(), list->end(), [](const Pump& p) { return !p.ended->load(); });
    ended.assign(std::make_move_iterator(live), std::make_move_iterator(list->end()));
    list->erase(live, list->end());
  }
  // Each body has returned but for its last store: the joins are quick.
  for (auto& p : ended)
    if (p.thread.joinable()) p.thread.join();
}

int run_rounds(const AppHandle& app, SharedQueues& queues, std::uint64_t& chunk_counter) {
  std::array<std::int32_t, kChunkSamples> mix{};
  int emitted = 0;
  for (int round = 0; round < kRoundsPerTick; ++round) {
    RoundResult r;
    {
      auto map = queues.lock();
      if (map.poisoned()) break;
      r = mix_round(*map, mix);
    }
    if (!r.had_data) break;
    auto chunk = build_chunk(mix);
    ++chunk_counter;
    if (chunk_counter == 1 || chunk_counter % 100 == 0)
      say(fmt::format("emitted mixed chunk #{} ({} bytes)", chunk_counter, chunk.size()));
    ++emitted;
    if (auto s = app.emit("system-audio-pcm", Json(std::move(chunk))); !s)
      warn("emit failed: " + s.error().message());
    if (!r.more) break;
  }
  return emitted;
}

Status start_caption_tap(const AppHandle& app) {
  auto tap = app.state<CaptionTap>();
  if (!tap) return Err("CaptionTap state not registered");
  auto mixer = tap->mixer_handle.lock();
  if (mixer.poisoned()) return Err("CaptionTap mixer lock poisoned");
  if (mixer->has_value()) return {};
  auto deadline = platform::RenderClock::now() + kServerBound;
  QXR_TRY(auto session, platform::connect_render_session(deadline));
  QXR_TRY(auto endpoints, session->enumerate(deadline));
  session.reset();
  if (endpoints.empty()) return Err("No active render endpoints to tap");
  for (auto& e : endpoints) say(fmt::format("endpoint = {} [{}]", e.name, e.id));
  tap->stop_flag->store(false);
  tap->stop_wake->lower();
  {
    auto map = tap->queues->lock();
    if (map.poisoned()) return Err("CaptionTap queues lock poisoned");
    map->clear();
  }
  const Signals signals(*tap);
  for (auto& e : endpoints) spawn_pump(e, tap->queues, signals, tap->pump_handles);
  auto thread = rt::Thread::spawn(
      "caption-tap-mixer", [app, queues = tap->queues, signals, pumps = tap->pump_handles]() {
        run_mixer(app, queues, signals, pumps);
      });
  if (!thread) return Err("Spawn caption tap mixer failed: " + thread.error().message());
  *mixer = std::move(thread).value();
  return {};
}

Status CaptionTap::stop() {
  stop_flag->store(true);
  stop_wake->raise();
  bell->wake();
  std::optional<rt::Thread> mixer;
  {
    auto slot = mixer_handle.lock();
    if (slot.poisoned()) return Err("CaptionTap mixer lock poisoned");
    mixer = std::move(*slot);
    slot->reset();
  }
  if (mixer && mixer->joinable()) mixer->join();
  std::vector<Pump> pumps;
  {
    auto list = pump_handles->lock();
    if (list.poisoned()) return Err("CaptionTap pumps lock poisoned");
    pumps = std::move(*list);
    list->clear();
  }
  for (auto& p : pumps)
    if (p.thread.joinable()) p.thread.join();
  {
    auto map = queues->lock();
    if (!map.poisoned()) map->clear();
  }
  say("stopped");
  return {};
}

CaptionTap::~CaptionTap() {
  (void)stop();
}

void register_caption_tap_commands(Dispatcher& dispatcher) {
  dispatcher.handle("start_caption_tap", [](Call& call) -> Result<Json> {
    QXR_TRY_STATUS(start_caption_tap(call.app));
    return Json(nullptr);
  });
  dispatcher.handle("stop_caption_tap", [](Call& call) -> Result<Json> {
    auto tap = call.app.state<CaptionTap>();
    if (!tap) return Err("CaptionTap state not registered");
    QXR_TRY_STATUS(tap->stop());
    return Json(nullptr);
  });
}

}  // namespace qxr::audio
