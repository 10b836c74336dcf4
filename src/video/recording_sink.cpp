/*
 * Keeps at most one capture per process in a global slot. Start claims and locks the file, lists
 * it in the manifest as recording and spawns a writer thread; appends hand byte chunks to that
 * thread through an unbounded channel; finalize or abort sends one last message and waits on a
 * one-shot reply. Only the writer writes, fsyncs and updates progress, so appends never wait on
 * the disk. The first write failure stops further writes and is returned by the next append and by
 * finalize.
 */
#include "video/recording_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "recordings/paths.h"
#include "telemetry/console.h"
#include "telemetry/log.h"
#include "video/file_io.h"
#include "video/manifest.h"
#include "video/output_claim.h"

namespace qxr::video {

using recordings::check_output_not_input;
using recordings::recording_output_path;
using telemetry::err_line;
using telemetry::out_line;

namespace {

namespace fs = std::filesystem;
constexpr const char* kLogTarget = "app_lib::video::recording_sink";

// The writer's answer to a finalize: the file's text path and the bytes it wrote.
struct FinalizeReply {
  std::string path;
  std::uint64_t bytes = 0;
};

struct ChunkMessage {
  Bytes bytes;
};
struct FinalizeMessage {
  rt::OneShotSender<Result<FinalizeReply>> reply;
};
struct AbortMessage {
  bool delete_file = false;
  rt::OneShotSender<bool> reply;
};
using SinkMessage = std::variant<ChunkMessage, FinalizeMessage, AbortMessage>;

// The writer channel: unbounded, first in first out, any number of senders,
// the writer as its only receiver. Sending fails once the writer has ended;
// the writer learns when every sender is gone.
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<SinkMessage>> items;
  // The live SinkSender count; zero tells the receiver no message can come anymore.
  std::size_t senders = 0;
  // False once the receiver is destroyed; from then on every send fails.
  bool receiver_alive = true;
};

class SinkSender {
 public:
  // Each constructed or copied sender adds one to the count; a moved-from sender holds no state,
  // so its destructor does not subtract again.
  explicit SinkSender(std::shared_ptr<ChannelState> s) : s_(std::move(s)) { add(); }
  SinkSender(const SinkSender& o) : s_(o.s_) { add(); }
  SinkSender(SinkSender&& o) noexcept = default;
  SinkSender& operator=(const SinkSender&) = delete;
  SinkSender& operator=(SinkSender&&) = delete;
  ~SinkSender() { reset(); }

  bool send(SinkMessage message) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->m);
      // A message sent after the writer has ended is dropped here, and the caller reports the
      // writer gone.
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::make_unique<SinkMessage>(std::move(message)));
    }
    s_->cv.notify_one();
    return true;
  }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->m);
      // The last sender wakes the receiver so recv can return none.
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

 private:
  void add() {
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<ChannelState> s_;
};

class SinkReceiver {
 public:
  explicit SinkReceiver(std::shared_ptr<ChannelState> s) : s_(std::move(s)) {}
  SinkReceiver(SinkReceiver&&) noexcept = default;
  ~SinkReceiver() {
    if (!s_) return;
    // Declared before the guard, so the queued messages (and any reply senders in them) are
    // destroyed after the lock is released.
    std::deque<std::unique_ptr<SinkMessage>> dropped;
    std::lock_guard lock(s_->m);
    s_->receiver_alive = false;
    dropped.swap(s_->items);
  }
  // The next message, or none once every sender is gone and nothing is queued.
  std::unique_ptr<SinkMessage> recv() {
    std::unique_lock lock(s_->m);
    // Queued messages are still delivered after the last sender is gone; none is returned only
    // when the queue is empty too.
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (s_->items.empty()) return nullptr;
    auto m = std::move(s_->items.front());
    s_->items.pop_front();
    return m;
  }

 private:
  std::shared_ptr<ChannelState> s_;
};

// The writer's first failure; later ones are printed but not kept.
struct FailureCell {
  std::mutex m;
  std::optional<std::string> text;
  std::optional<std::string> get() {
    std::lock_guard lock(m);
    return text;
  }
};

struct ActiveSink {
  SinkSender sender;
  fs::path raw_path;
  std::shared_ptr<FailureCell> failure;
  // Bytes handed to the writer so far, counted when queued, not when written.
  std::shared_ptr<std::atomic<std::uint64_t>> accepted;
  rt::Thread writer;
  std::uint64_t id = 0;           // tells this sink from a later one in the slot
  recordings::OutputClaim claim;  // the raw file's name, until the recording ends
};

// ACTIVE_SINK. std::mutex stays usable after a holder failed.
std::mutex g_slot_lock;
// Read and changed only under g_slot_lock.
std::optional<ActiveSink> g_slot;
std::uint64_t g_next_id = 1;

// Every failure is printed and logged; only the first is kept.
void record_sink_failure(FailureCell& cell, const std::string& text) {
  err_line("[recording_sink] " + text);
  QXR_LOG(log::Level::Error, kLogTarget, text);
  std::lock_guard lock(cell.m);
  if (!cell.text) cell.text = text;
}

// The failure of a capture whose file was removed (its folder with it) or
// replaced while it was written: its bytes are lost, and the manifest entry
// stays "recording" with what was flushed before.
std::string lost_text(const std::string& path_text) {
  return "Capture file is no longer at its path: " + path_text;
}

void run_sink_writer(int fd, fs::path raw_path, SinkReceiver receiver,
                     std::shared_ptr<FailureCell> failure) {
  const std::string path_text = text::path_text(raw_path);
  std::uint64_t written = 0;
  auto last_flush = std::chrono::steady_clock::now();
  for (;;) {
    auto message = receiver.recv();
    if (!message) {
      std::string line = fmt::format(
          "writer channel closed without finalize; leaving {} for reconcile", path_text);
      err_line("[recording_sink] " + line);
      QXR_LOG(log::Level::Error, kLogTarget, line);
      break;
    }
    if (auto* chunk = std::get_if<ChunkMessage>(&*message)) {
      // After a failure, chunks are dropped unwritten, so the file keeps only the bytes before it.
      if (failure->get()) continue;
      if (auto e = write_all(fd, chunk->bytes.data(), chunk->bytes.size())) {
        record_sink_failure(*failure, "Capture append failed: " + *e);
        continue;
      }
      written += chunk->bytes.size();
      auto now = std::chrono::steady_clock::now();
      // Flushes at most every 3 seconds and only when a chunk arrives: chunks at 0 s, 2 s and 4 s
      // flush at 4 s; an idle capture waits for the next chunk or finalize.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - last_flush).count() >= 3) {
        if (!recordings::still_at_path(fd, raw_path)) {
          record_sink_failure(*failure, lost_text(path_text));
        } else if (::fsync(fd) != 0) {
          record_sink_failure(*failure, "Capture fsync failed: " + text::os_error_text(errno));
        } else {
          last_flush = std::chrono::steady_clock::now();
          // Progress is recorded only after the fsync, so the manifest's byte count never exceeds
          // what is on the disk.
          manifest_update_progress(raw_path.native(), RecordingState::Recording, written);
        }
      }
      continue;
    }
    if (auto* finalize = std::get_if<FinalizeMessage>(&*message)) {
      // A last check before answering, so a file removed after the last flush is still reported.
      if (!failure->get() && !recordings::still_at_path(fd, raw_path))
        record_sink_failure(*failure, lost_text(path_text));
      // A failed finalize leaves the manifest entry in the recording state with its last flushed
      // count.
      if (auto stored = failure->get()) {
        finalize->reply.send(Err(*stored));
      } else if (::fsync(fd) != 0) {
        finalize->reply.send(Err("Capture final fsync failed: " + text::os_error_text(errno)));
      } else {
        // The entry turns Captured only after the final fsync succeeds.
        manifest_update_progress(raw_path.native(), RecordingState::Captured, written);
        out_line(fmt::format("[recording_sink] finalized: {} ({} bytes)", path_text, written));
        finalize->reply.send(FinalizeReply{path_text, written});
      }
      break;
    }
    auto& abort = std::get<AbortMessage>(*message);
    // An abort removes the manifest entry whether or not the file is deleted; a failed unlink is
    // only logged and the abort still answers true.
    manifest_remove(raw_path.native());
    if (abort.delete_file && ::unlink(raw_path.c_str()) != 0) {
      std::string line = "abort cleanup failed: " + text::os_error_text(errno);
      err_line("[recording_sink] " + line);
      QXR_LOG(log::Level::Error, kLogTarget, line);
    }
    abort.reply.send(true);
    break;
  }
  ::close(fd);
}

}  // namespace

Result<Json> start_recording_sink(Call& call) {
  Args args(call);
  QXR_TRY(auto filename, args.req<std::string>("filename"));
  QXR_TRY(auto mime, args.req<std::string>("mime"));
  QXR_TRY(auto storage, args.req<std::string>("storageApiBaseUrl"));
  QXR_TRY(auto summarize, args.opt<std::string>("summarizeApiBaseUrl"));
  QXR_TRY(auto group_id, args.opt<std::string>("groupId"));
  QXR_TRY(auto segment_index, args.opt<std::uint32_t>("segmentIndex"));

  // The slot lock is held for the whole start, so two starts cannot both pass the empty-slot
  // check.
  std::lock_guard lock(g_slot_lock);
  if (g_slot)
    return Err(
        fmt::format("A recording sink is already active: {}", text::path_text(g_slot->raw_path)));
  // A mime starting with "video/mp4" gives an mp4 file; any other gives webm.
  const char* extension = mime.starts_with("video/mp4") ? "mp4" : "webm";
  QXR_TRY(fs::path path, recording_output_path(filename, extension));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Err(fmt::format("Failed to create recordings dir: {}", text::os_error_text(ec.value())));
  // A symbolic link standing at the capture's name is refused rather than
  // followed: the capture would land (and be deleted) wherever it points.
  // The file is emptied only once this sink holds its lock: a file that
  // another process is recording stays as it is.
  // The name is this sink's until the recording ends; a pending recording
  // at it (journaled, or a capture the manifest still lists) is refused
  // before anything is opened.
  QXR_TRY(recordings::OutputClaim claim, claim_recording_output(path));
  QXR_TRY(const int fd, open_recording_for_write(path, O_CREAT,
                                                 fmt::format("Failed to open capture file {}: ",
                                                             text::path_text(path))));
  if (!try_lock_recording(fd)) {
    // errno is read before close, which may change it.
    const int error = errno;
    ::close(fd);
    return Err(fmt::format("Failed to open capture file {}: {}", text::path_text(path),
                           error == EWOULDBLOCK ? std::string("it is being recorded or recovered")
                                                : text::os_error_text(error)));
  }
  if (::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return Err(fmt::format("Failed to open capture file {}: {}", text::path_text(path),
                           text::os_error_text(error)));
  }

  const std::string path_text = text::path_text(path);
  const std::string now = time::format_rfc3339(time::now());
  RecordingEntry entry;
  entry.raw_path = path.native();
  entry.mime = mime;
  entry.state = RecordingState::Recording;
  entry.storage_api_base_url = storage;
  entry.summarize_api_base_url = summarize;
  entry.bytes = 0;
  entry.started_at = now;
  entry.updated_at = now;
  // Without a groupId the capture is its own group, named by its path; the segment index defaults
  // to 0.
  entry.group_id = group_id ? *group_id : path_text;
  entry.segment_index = segment_index.value_or(0);
  manifest_upsert(entry);
  out_line("[recording_sink] started: " + path_text);

  auto channel = std::make_shared<ChannelState>();
  SinkSender sender(channel);
  auto failure = std::make_shared<FailureCell>();
  auto writer = rt::Thread::spawn(
      "recording-sink-writer",
      [fd, path, receiver = std::make_shared<SinkReceiver>(channel), failure]() mutable {
        run_sink_writer(fd, path, std::move(*receiver), failure);
      },
      1 << 20);
  if (!writer) {
    ::close(fd);
    return Err("Failed to start capture writer thread: " + writer.error().message());
  }
  // The slot is filled only once the thread runs; each sink takes the next id.
  g_slot.emplace(ActiveSink{std::move(sender), path, failure,
                            std::make_shared<std::atomic<std::uint64_t>>(0),
                            std::move(writer).value(), g_next_id++, std::move(claim)});
  Json result = Json::object();
  result["path"] = path_text;
  return result;
}

Result<Json> append_recording_sink(Call& call) {
  if (!call.body.is_bytes()) return Err("append_recording_sink expects a raw byte body");
  std::lock_guard lock(g_slot_lock);
  if (!g_slot) return Err("No active recording sink");
  // A stored writer failure is returned before queueing, so the caller learns of it at its next
  // append.
  if (auto stored = g_slot->failure->get()) return Err(*stored);
  std::size_t size = call.body.bytes().size();
  if (!g_slot->sender.send(ChunkMessage{std::move(call.body.bytes())}))
    return Err("Capture writer thread is gone");
  // fetch_add returns the count before this chunk: 1000 bytes accepted, then a 500-byte chunk
  // answers 1500.
  return Json(g_slot->accepted->fetch_add(size) + size);
}

Result<Json> finalize_recording_sink(Call&) {
  std::optional<SinkSender> sender;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(g_slot_lock);
    if (!g_slot) return Err("No active recording sink");
    // The sender is copied so the lock is released before the wait; appends and aborts run
    // meanwhile.
    sender.emplace(g_slot->sender);
    id = g_slot->id;
  }
  auto [reply_tx, reply_rx] = rt::oneshot<Result<FinalizeReply>>();
  if (!sender->send(FinalizeMessage{std::move(reply_tx)}))
    return Err("Capture writer thread is gone");
  // The copy is dropped at once so it does not outlive the request in the channel's sender count.
  sender.reset();

  std::optional<Result<FinalizeReply>> reply;
  try {
    reply = rt::run_blocking([rx = std::move(reply_rx)]() mutable { return rx.recv(); });
  } catch (...) {
    return Err("Finalize task failed: " + rt::task_failure_text(std::current_exception()));
  }
  // None when the writer ended without answering, as when an abort was queued first.
  if (!reply) return Err("Capture writer stopped before finalizing");
  // On either failure the sink stays in the slot; only an abort clears it, and its message then
  // fails to send, so the abort does the clean-up itself.
  if (!*reply) return Err(reply->error().message());

  {
    // An abort and a new start may have replaced this sink meanwhile: only
    // this finalize's own sink leaves the slot.
    std::lock_guard lock(g_slot_lock);
    if (g_slot && g_slot->id == id) {
      ActiveSink done = std::move(*g_slot);
      g_slot.reset();
      // The writer has already answered and ends after closing its file, so this join only waits
      // for that.
      done.writer.join();
    }
  }
  Json result = Json::object();
  result["path"] = (*reply)->path;
  result["bytes"] = (*reply)->bytes;
  return result;
}

Result<Json> abort_recording_sink(Call& call) {
  QXR_TRY(bool delete_file, Args(call).req<bool>("deleteFile"));
  std::optional<ActiveSink> sink;
  {
    std::lock_guard lock(g_slot_lock);
    if (!g_slot) return Json();
    // The sink leaves the slot before its writer is told, so a new start can proceed at once.
    sink.emplace(std::move(*g_slot));
    g_slot.reset();
  }
  auto [reply_tx, reply_rx] = rt::oneshot<bool>();
  // Sending fails when the writer has already ended, such as after a finalize.
  bool sent = sink->sender.send(AbortMessage{delete_file, std::move(reply_tx)});
  sink->sender.reset();
  try {
    rt::run_blocking([&, rx = std::move(reply_rx)]() mutable {
      if (sent) {
        bool answered = rx.recv().has_value();
        sink->writer.join();
        // A finalize queued before this abort ends the writer, which then
        // drops the abort unanswered: the clean-up is still this call's.
        if (answered) return;
      }
      // Reached when the writer never answered: the entry is removed here and the file unlinked,
      // its error ignored.
      manifest_remove(sink->raw_path.native());
      if (delete_file) ::unlink(sink->raw_path.c_str());
    });
  } catch (...) {
    return Err("Abort task failed: " + rt::task_failure_text(std::current_exception()));
  }
  return Json();
}

Status check_not_recording(const fs::path& output) {
  std::vector<fs::path> recorded;
  if (auto active = active_sink_path()) recorded.push_back(*active);
  // Refuses an output that is this process's active capture, or any file a sink is recording.
  if (!check_output_not_input(output, recorded, "") || is_being_recorded(output))
    return Err(
        fmt::format("Output path is the recording in progress: {}", text::path_text(output)));
  return {};
}

std::optional<fs::path> active_sink_path() {
  std::lock_guard lock(g_slot_lock);
  if (!g_slot) return std::nullopt;
  // A copy of the path, taken under the lock.
  return g_slot->raw_path;
}

}  // namespace qxr::video
