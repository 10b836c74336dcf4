// The log file output: a daily rolling file named by the UTC date, and the
// background writer that feeds it through a bounded queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "core/time.h"

namespace qxr::log {

// Where the background writer puts its lines. Only the writer's thread calls it.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one line (it ends with a line break) logged at `time`.
  virtual void write(time::TimePoint time, std::string_view line) = 0;
  virtual void flush() = 0;
};

// "PREFIX.YYYY-MM-DD.SUFFIX" files in one folder, one per UTC day, the
// newest `keep` kept. A new file starts with the first line of a new day;
// the files beyond `keep` are deleted then.
class DailyFileSink final : public LineSink {
 public:
  // Opens (appending) today's file and prunes old ones. Fails when the file
  // cannot be opened.
  static Result<std::unique_ptr<DailyFileSink>> open(std::filesystem::path folder,
                                                     std::string prefix, std::string suffix,
                                                     std::size_t keep);
  ~DailyFileSink() override;

  void write(time::TimePoint time, std::string_view line) override;
  void flush() override;

  // The file name for a UTC date "YYYY-MM-DD".
  std::string file_name(std::string_view date) const;

 private:
  DailyFileSink(std::filesystem::path folder, std::string prefix, std::string suffix,
                std::size_t keep)
      : folder_(std::move(folder)),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)),
        keep_(keep) {}
  Status roll(const std::string& date);
  void prune();

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  std::size_t keep_;
  std::string date_;  // the date of the open file
  std::FILE* file_ = nullptr;
};

// A background thread that writes queued lines to a sink. `push` never
// waits for the sink: when `capacity` lines are queued, further lines are
// dropped until the writer catches up.
class BackgroundWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  // Starts the thread, named "log-writer" once this returns. A thread that
  // cannot be started leaves the writer stopped: `started` says why, and
  // every line is dropped.
  explicit BackgroundWriter(std::unique_ptr<LineSink> sink,
                            std::size_t capacity = kDefaultCapacity);
  // Nothing, or why the thread could not be started.
  const Status& started() const { return started_; }
  // Stops the writer (as `stop`).
  ~BackgroundWriter();
  // Writes what is queued, flushes the sink and stops the thread; later
  // lines are dropped. Safe to call more than once.
  void stop();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues a line; false when it was dropped.
  bool push(time::TimePoint time, std::string line);
  // Lines dropped so far because the queue was full.
  std::size_t dropped() const;

 private:
  struct Item {
    time::TimePoint time;
    std::string line;
  };
  void run();

  std::unique_ptr<LineSink> sink_;
  std::size_t capacity_;
  mutable std::mutex m_;  // guards items_, pending_, stop_, dropped_
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::size_t pending_ = 0;  // lines queued or taken by the writer, not yet written
  bool stop_ = false;
  std::once_flag joined_;
  std::size_t dropped_ = 0;
  Status started_;
  rt::Thread thread_;
};

}  // namespace qxr::log
