#include "telemetry/file_writer.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <vector>

#include "core/text.h"

namespace qxr::log {
namespace {

// True when `name` is PREFIX.YYYY-MM-DD.SUFFIX.
bool is_dated_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  std::size_t want = prefix.size() + 1 + 10 + 1 + suffix.size();
  if (name.size() != want) return false;
  if (name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '.') return false;
  std::string_view date = name.substr(prefix.size() + 1, 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return name[prefix.size() + 11] == '.' && name.substr(prefix.size() + 12) == suffix;
}

}  // namespace

Result<std::unique_ptr<DailyFileSink>> DailyFileSink::open(std::filesystem::path folder,
                                                           std::string prefix, std::string suffix,
                                                           std::size_t keep) {
  std::unique_ptr<DailyFileSink> sink(
      new DailyFileSink(std::move(folder), std::move(prefix), std::move(suffix), keep));
  QXR_TRY_STATUS(sink->roll(time::utc_date(time::now())));
  return sink;
}

DailyFileSink::~DailyFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string DailyFileSink::file_name(std::string_view date) const {
  return prefix_ + "." + std::string(date) + "." + suffix_;
}

Status DailyFileSink::roll(const std::string& date) {
  auto path = folder_ / file_name(date);
  std::FILE* next = std::fopen(path.c_str(), "ae");
  if (next == nullptr) {
    return Err("failed to open log file " + text::path_text(path) + ": " +
               text::os_error_text(errno));
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = next;
  date_ = date;
  prune();
  return {};
}

void DailyFileSink::prune() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_dated_name(name, prefix_, suffix_)) names.push_back(std::move(name));
  }
  // The open file counts towards `keep` but is never deleted, even when
  // files dated after it (a clock that ran ahead) make it the oldest.
  // (prune runs only after roll has opened it.)
  std::erase(names, file_name(date_));
  const std::size_t others = keep_ > 0 ? keep_ - 1 : 0;
  if (names.size() <= others) return;
  // ISO dates sort by time: the oldest names come first.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + others < names.size(); ++i) {
    std::filesystem::remove(folder_ / names[i], ec);
    if (ec) {
      std::fprintf(stderr, "log writer: failed to delete old log file %s: %s\n", names[i].c_str(),
                   ec.message().c_str());
    }
  }
}

void DailyFileSink::write(time::TimePoint t, std::string_view line) {
  std::string date = time::utc_date(t);
  if (date != date_) {
    if (auto status = roll(date); !status) {
      // Keep writing to the old file rather than lose the lines; try again
      // with the next line.
      std::fprintf(stderr, "log writer: %s\n", status.error().message().c_str());
    }
  }
  if (file_ != nullptr) std::fwrite(line.data(), 1, line.size(), file_);
}

void DailyFileSink::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  // The thread names itself before its body runs: once the body has begun,
  // the name is in place.
  std::promise<void> begun;
  auto begun_future = begun.get_future();
  auto thread = rt::Thread::spawn("log-writer", [this, &begun] {
    begun.set_value();
    run();
  });
  if (!thread) {
    started_ = Err("cannot start the log writer thread: " + thread.error().message());
    std::lock_guard lock(m_);
    stop_ = true;  // every line is dropped
    return;
  }
  thread_ = std::move(*thread);
  begun_future.wait();
}

BackgroundWriter::~BackgroundWriter() {
  stop();
}

void BackgroundWriter::stop() {
  std::call_once(joined_, [this] {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();  // nothing to wait for when it never started
  });
}

bool BackgroundWriter::push(time::TimePoint t, std::string line) {
  {
    std::lock_guard lock(m_);
    if (pending_ >= capacity_ || stop_) {
      ++dropped_;
      return false;
    }
    items_.push_back({t, std::move(line)});
    ++pending_;
  }
  cv_.notify_one();
  return true;
}

std::size_t BackgroundWriter::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

void BackgroundWriter::run() {
  std::deque<Item> batch;
  while (true) {
    bool stopping;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stop_ || !items_.empty(); });
      // Take the whole queue so that callers never wait while the sink writes.
      batch.swap(items_);
      stopping = stop_;
    }
    for (const auto& item : batch) sink_->write(item.time, item.line);
    {
      // Lines count against the capacity until they are written.
      std::lock_guard lock(m_);
      pending_ -= batch.size();
    }
    batch.clear();
    sink_->flush();
    if (stopping) {
      std::lock_guard lock(m_);
      if (items_.empty()) return;
    }
  }
}

}  // namespace qxr::log
