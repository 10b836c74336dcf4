// The caption tap's mixer on in-memory queues: sums, clamping, short
// queues, rounds per tick, the queue cap, the chunk lines and silence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/caption_tap.h"
#include "fixtures/time_scale.h"

namespace qxr::audio {
namespace {

std::vector<std::uint8_t> samples_bytes(const std::vector<std::int16_t>& s) {
  std::vector<std::uint8_t> out;
  for (auto v : s) {
    auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::vector<std::int16_t> chunk_samples(const Json& payload) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(
        static_cast<std::uint16_t>(payload[i].get<int>() | (payload[i + 1].get<int>() << 8))));
  return out;
}

struct Recorded : EventSink {
  std::mutex m;
  std::vector<Json> chunks;
  Status emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(m);
    EXPECT_EQ(name, "system-audio-pcm");
    chunks.push_back(payload);
    return {};
  }
};

TEST(CaptionMixer, OneTickOverInMemoryQueues) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::int16_t>> queues;  // samples in each queue
    std::size_t chunks;
    std::vector<std::int16_t> first;  // the first chunk's leading samples
    std::size_t left;                 // bytes left in the first queue
  };
  auto repeat = [](std::size_t n, std::int16_t v) { return std::vector<std::int16_t>(n, v); };
  std::vector<std::int16_t> ramp;
  for (int i = 0; i < 1600; ++i) ramp.push_back(static_cast<std::int16_t>(i * 20 - 16000));
  const Case cases[] = {
      {"one queue, one chunk: the samples as captured", {ramp}, 1, ramp, 0},
      {"two loud queues clamp high",
       {repeat(1600, 30000), repeat(1600, 30000)},
       1,
       repeat(1600, 32767),
       0},
      {"two loud queues clamp low",
       {repeat(1600, -30000), repeat(1600, -30000)},
       1,
       repeat(1600, -32768),
       0},
      {"sums within range", {repeat(1600, 1000), repeat(1600, -250)}, 1, repeat(1600, 750), 0},
      {"a short queue ends in silence", {repeat(500, 1234)}, 1, repeat(500, 1234), 0},
      {"6400 bytes: two chunks", {repeat(3200, 7)}, 2, repeat(1600, 7), 0},
      {"64000 bytes: twenty chunks", {repeat(32000, 9)}, 20, repeat(1600, 9), 0},
      {"more than twenty chunks wait for the next tick",
       {repeat(33600, 9)},
       20,
       repeat(1600, 9),
       3200},
      {"no data: no chunk", {{}, {}}, 0, {}, 0},
      {"a lone odd byte is no sample", {}, 0, {}, 0},
  };
  for (auto& c : cases) {
    auto sink = std::make_shared<Recorded>();
    AppHandle app(sink, std::make_shared<ManagedState>());
    SharedQueues queues;
    std::shared_ptr<PcmQueue> first;
    for (std::size_t i = 0; i < c.queues.size(); ++i) {
      auto q = std::make_shared<PcmQueue>();
      auto bytes = samples_bytes(c.queues[i]);
      q->lock()->assign(bytes.begin(), bytes.end());
      (*queues.lock())["q" + std::to_string(i)] = q;
      if (i == 0) first = q;
    }
    if (c.queues.empty()) {  // one byte only
      first = std::make_shared<PcmQueue>();
      first->lock()->push_back(0x7F);
      (*queues.lock())["odd"] = first;
    }
    std::uint64_t counter = 0;
    int n = run_rounds(app, queues, counter);
    EXPECT_EQ(static_cast<std::size_t>(n), c.chunks) << c.what;
    ASSERT_EQ(sink->chunks.size(), c.chunks) << c.what;
    for (auto& chunk : sink->chunks) EXPECT_EQ(chunk.size(), kChunkBytes) << c.what;
    if (c.chunks > 0) {
      auto got = chunk_samples(sink->chunks[0]);
      std::vector<std::int16_t> head(got.begin(), got.begin() + c.first.size());
      EXPECT_EQ(head, c.first) << c.what;
      for (std::size_t i = c.first.size(); i < got.size(); ++i) {
        ASSERT_EQ(got[i], 0) << c.what << " at " << i;
      }
    }
    if (first && !c.queues.empty()) {
      EXPECT_EQ(first->lock()->size(), c.left) << c.what;
    }
  }
}

TEST(CaptionMixer, QueueCapDropsTheOldestSamples) {
  std::deque<std::uint8_t> queue(63990, 1);
  std::deque<std::uint8_t> local;
  for (int i = 0; i < 20; ++i) local.push_back(static_cast<std::uint8_t>(100 + i));
  append_capped(queue, local);
  EXPECT_TRUE(local.empty());
  ASSERT_EQ(queue.size(), kQueueCap);
  EXPECT_EQ(queue.back(), 119);
  EXPECT_EQ(queue[kQueueCap - 20], 100);
  EXPECT_EQ(queue.front(), 1);
}

TEST(CaptionMixer, ChunkLinesForTheFirstAndEveryHundredth) {
  auto sink = std::make_shared<Recorded>();
  AppHandle app(sink, std::make_shared<ManagedState>());
  SharedQueues queues;
  auto q = std::make_shared<PcmQueue>();
  (*queues.lock())["a"] = q;
  std::uint64_t counter = 0;
  ::testing::internal::CaptureStderr();
  for (int tick = 0; tick < 10; ++tick) {  // 10 ticks of 20 chunks
    q->lock()->assign(kQueueCap, 0);
    run_rounds(app, queues, counter);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(counter, 200u);
  EXPECT_EQ(err,
            "\U0001F3A7 caption tap (linux): emitted mixed chunk #1 (3200 bytes)\n"
            "\U0001F3A7 caption tap (linux): emitted mixed chunk #100 (3200 bytes)\n"
            "\U0001F3A7 caption tap (linux): emitted mixed chunk #200 (3200 bytes)\n");
}

// The mixer's sleep: what ends it and what it answers. Each case has one
// helper thread that acts while the sleep may be on.
TEST(CaptionMixer, TheBellEndsTheMixersSleepOnARingOrTheStop) {
  using Clock = MixerBell::Clock;
  const auto rung_at = Clock::time_point(std::chrono::seconds(12345));
  enum class Helper { None, RingsUntilWoken, RingsFirst, Stops };
  struct Case {
    const char* what;
    bool busy;
    Helper helper;
    std::optional<Clock::time_point> answer;
    bool runs_out;  // the sleep lasts to its end
  };
  const Case cases[] = {
      {"something queued: no sleep", true, Helper::None, Clock::time_point::min(), false},
      {"a ring while asleep", false, Helper::RingsUntilWoken, rung_at, false},
      {"a ring while awake is not kept", false, Helper::RingsFirst, std::nullopt, true},
      {"the stop", false, Helper::Stops, std::nullopt, false},
      {"nothing comes", false, Helper::None, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MixerBell bell;
    std::atomic<bool> stop{false}, woken{false};
    if (c.helper == Helper::RingsFirst) bell.ring(rung_at);
    std::thread helper([&] {
      if (c.helper == Helper::RingsUntilWoken) {
        while (!woken.load()) {
          bell.ring(rung_at);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } else if (c.helper == Helper::Stops) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        bell.wake();
      }
    });
    // Long enough that a sleep ended early is told from one that ran out.
    const auto limit = c.runs_out ? std::chrono::milliseconds(200) : std::chrono::seconds(30);
    const auto until = Clock::now() + limit;
    auto answer = bell.sleep([&] { return c.busy; }, until, stop);
    const bool ran_out = Clock::now() >= until;
    woken = true;
    helper.join();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(ran_out, c.runs_out);
  }
}

// A pump that queues and rings just as the mixer goes to sleep, over and
// over: every sleep ends with the ring or sees what was queued, never at
// its time limit (a ring lost between the mixer's look at the queues and
// its sleep). As many rounds as 2 s allow, at most 20,000 (under a second
// on an idle machine; a loaded one hands over far more slowly).
TEST(CaptionMixer, NoRingIsLostAsTheMixerFallsAsleep) {
  MixerBell bell;
  std::atomic<bool> stop{false};
  std::atomic<int> queued{0};
  constexpr int kRounds = 20000;
  const auto end = MixerBell::Clock::now() + std::chrono::seconds(2);
  std::thread pump([&] {
    for (int i = 0; i < kRounds && !stop.load(); ++i) {
      while (queued.load() != 0 && !stop.load()) std::this_thread::yield();
      queued = 1;
      bell.ring(MixerBell::Clock::now());
    }
  });
  int lost = 0;
  int rounds = 0;
  for (; rounds < kRounds && lost == 0 && MixerBell::Clock::now() < end; ++rounds) {
    auto answer =
        bell.sleep([&] { return queued.load() != 0; },
                   MixerBell::Clock::now() + testing::scaled(std::chrono::seconds(2)), stop);
    if (!answer) ++lost;
    queued = 0;
  }
  stop = true;
  bell.wake();
  pump.join();
  EXPECT_EQ(lost, 0) << "after " << rounds << " rounds";
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace qxr::audio
