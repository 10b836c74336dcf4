// The tap that streams the machine's sound to the page for live captions:
// one pump thread per output device moves its sound (16 kHz mono signed
// 16-bit) into that device's queue, and a mixer thread drains the queues
// every 100 ms, mixes them and emits "system-audio-pcm" chunks of 3200 bytes.
// Threads with nothing to do sleep: a pump whose output plays nothing until
// the server has news of it, the mixer while every queue is empty.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "dispatch/dispatch.h"
#include "platform/render_endpoints.h"

namespace qxr::audio {

inline constexpr std::size_t kChunkSamples = 1600;
inline constexpr std::size_t kChunkBytes = 3200;
inline constexpr std::size_t kQueueCap = 64000;
inline constexpr int kRoundsPerTick = 20;

using PcmQueue = rt::Mutex<std::deque<std::uint8_t>>;
using QueueMap = std::unordered_map<std::string, std::shared_ptr<PcmQueue>>;
using SharedQueues = rt::Mutex<QueueMap>;
// A pump's thread and the flag its body sets as the last thing it does, so
// that a pump that ended (its device gone, the server restarted) is joined
// at once rather than at the stop.
struct Pump {
  rt::Thread thread;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};
using PumpHandles = rt::Mutex<std::vector<Pump>>;

// How the mixer sleeps while it has nothing to mix. A pump rings once it
// has appended to a queue that held no whole sample, and once it has
// ended; a ring wakes the mixer only while it sleeps, and costs one atomic
// load otherwise. The stop wakes every wait of the mixer.
class MixerBell {
 public:
  using Clock = std::chrono::steady_clock;
  // A pump's ring; `at` is when its sound was queued (or it ended).
  void ring(Clock::time_point at);
  // Ends the mixer's sleep or wait; `stop` (as the mixer passes it) is set
  // first.
  void wake();
  // Unless `busy()` holds once the bell listens (something queued, a pump
  // ended), sleeps until a ring, `until` or `stop`. Answers the time of the
  // first ring, Clock::time_point::min() when `busy()` held, and nothing
  // when the sleep ran out or was stopped.
  std::optional<Clock::time_point> sleep(const std::function<bool()>& busy, Clock::time_point until,
                                         const std::atomic<bool>& stop);
  // Waits until `until` or `stop`; rings do not end it.
  void wait_until(Clock::time_point until, const std::atomic<bool>& stop);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> asleep_{false};
  std::optional<Clock::time_point> rung_;  // under m_
};

struct CaptionTap {
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Readable once the stop has set the flag: every pump's and the mixer's
  // connection polls it, so their waits on the server end at once.
  std::shared_ptr<platform::WakeFd> stop_wake = std::make_shared<platform::WakeFd>();
  std::shared_ptr<MixerBell> bell = std::make_shared<MixerBell>();
  std::shared_ptr<PumpHandles> pump_handles = std::make_shared<PumpHandles>();
  std::shared_ptr<SharedQueues> queues = std::make_shared<SharedQueues>();
  rt::Mutex<std::optional<rt::Thread>> mixer_handle;

  CaptionTap() = default;
  CaptionTap(const CaptionTap&) = delete;
  CaptionTap& operator=(const CaptionTap&) = delete;
  // Stops the tap; the result is ignored.
  ~CaptionTap();

  // Sets the stop flag (and wakes every wait of the tap), joins the mixer
  // and every pump and clears the map.
  Status stop();
};

// The body of start_caption_tap: starts the tap found in `app`'s state
// unless it runs already.
Status start_caption_tap(const AppHandle& app);

// One mixing round over every queue of `queues` (held by the caller): takes
// up to 1600 samples from the front of each and adds them into `mix`.
struct RoundResult {
  bool had_data = false;  // some queue held a whole sample
  bool more = false;      // some queue still holds a whole chunk
};
RoundResult mix_round(QueueMap& queues, std::array<std::int32_t, kChunkSamples>& mix);
// The chunk of a round: each entry clamped to 16 bits, little-endian.
std::vector<std::uint8_t> build_chunk(const std::array<std::int32_t, kChunkSamples>& mix);
// Moves `local` to the back of `queue`, then trims the oldest bytes (2 at a
// time) down to the 64000-byte cap.
void append_capped(std::deque<std::uint8_t>& queue, std::deque<std::uint8_t>& local);
// Whether some queue of `queues` holds a whole sample (what a round mixes).
bool anything_queued(SharedQueues& queues);
// Emits every chunk of one tick (at most 20 rounds); answers how many.
// `chunk_counter` counts from 1 across the run for the chunk lines.
int run_rounds(const AppHandle& app, SharedQueues& queues, std::uint64_t& chunk_counter);
// Joins and drops every pump that has ended; the others stay.
void join_ended_pumps(PumpHandles& pumps);

void register_caption_tap_commands(Dispatcher& dispatcher);

}  // namespace qxr::audio
