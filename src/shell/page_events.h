// Events to the page: queued from any thread, drained in order on the window
// thread, which hands them to the page's receiving end by script
// evaluation, one evaluation at a time: the next one leaves only once the
// page has run the one before, so what waits for the page waits here, in a
// queue of bounded size, never in the web process.
//
// A batch carries small events up to kBatchBytes of payload text; a payload
// larger than kPieceBytes travels alone, in pieces of that size that the
// receiving end joins and parses once the last one came, and a large byte
// array in pieces of kBytesPiece values that the page makes into arrays one
// at a time and joins at the end: no single evaluation holds the window
// thread, or the page, for the whole of a large event.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/app_handle.h"

typedef struct _WebKitWebView WebKitWebView;

namespace qxr::shell {

// The script the shell injects into the page: the receiving end that the
// page's API module subscribes to.
extern const char* const kReceiverScript;

class PageEvents final : public EventSink {
 public:
  // Payload text of the small events one evaluation carries at most.
  static constexpr std::size_t kBatchBytes = 64 << 10;
  // A payload above this travels alone, in pieces of at most this size.
  static constexpr std::size_t kPieceBytes = 1 << 20;
  // The values of one piece of a byte array (emit_bytes).
  static constexpr std::size_t kBytesPiece = 64 << 10;
  // Payload text queued (or on its way) past which `emit` refuses events.
  static constexpr std::size_t kQueueBound = 64 << 20;
  // Producers that wait for room (`room_or_wake`) find none from this much
  // queued text on, and are woken once the queue is back at half of it.
  static constexpr std::size_t kRoomBytes = 8 << 20;

  // Queues one event for the page now in the window. Refused, and dropped,
  // while kQueueBound bytes or more wait for the page.
  Status emit(std::string_view name, const Json& payload) override;

  // Queues one event whose payload is JSON text, made for the page `page`
  // (page() when its producer started): dropped when another page is in
  // the window by the time it would be delivered. Never refused: the
  // producer bounds what it has queued, counting each event until `taken`
  // is called (on the window thread) once the page has run it or it was
  // dropped, and pausing while room_or_wake finds no room.
  void emit_text(std::string_view name, std::string payload, std::uint64_t page,
                 std::function<void()> taken);
  // As emit_text, for a payload whose member `key` is the array of the
  // values of `bytes`: `payload` is the JSON text of the object without it.
  void emit_bytes(std::string_view name, std::string payload, std::string key, std::string bytes,
                  std::uint64_t page, std::function<void()> taken);

  // Whether less than kRoomBytes of payload text waits for the page; when
  // not, `wake` is called once (on the window thread) when the queue is
  // back at half of it.
  bool room_or_wake(std::function<void()> wake);

  // The page in the window: a number that grows each time a new page
  // commits. From any thread.
  std::uint64_t page() const { return page_.load(); }

  // Window thread only: the webview that receives, and the page's
  // listeners (events nobody listens to are dropped when drained).
  void attach(WebKitWebView* view) { view_ = view; }
  void listen(const std::string& event, std::int64_t id) { listeners_[event][id] = true; }
  void unlisten(const std::string& event, std::int64_t id);
  // A new page has committed: its predecessor's listeners are forgotten and
  // everything queued for it is dropped.
  void page_changed();
  // Sends the next evaluation, unless one is on its way to the page.
  void drain();

 private:
  struct Queued {
    std::string name;
    std::string payload;  // JSON text; with `key`, of the object without it
    std::string key;      // the member that holds `bytes`, or empty
    std::string bytes;
    std::uint64_t page = 0;
    std::function<void()> taken;  // may be empty
    std::size_t size() const { return payload.size() + bytes.size(); }
    bool large() const { return !key.empty() || payload.size() > kPieceBytes; }
  };
  void push(Queued q);
  // What the evaluation on its way to the page carries: a batch of small
  // events, or one large event of which `sent` bytes have gone.
  struct Delivery {
    std::vector<Queued> events;
    std::size_t bytes = 0;
    bool large = false;
    std::size_t sent = 0;
  };

  // Takes the next delivery from the queue, dropping events of another
  // page or without listener into `dropped`.
  std::optional<Delivery> next_delivery(std::vector<Queued>& dropped, std::size_t& dropped_bytes);
  // The script of the delivery's next evaluation; true when it is its last.
  bool next_script(Delivery& d, std::string& script);
  // Counts `bytes` as taken by the page; the wakers now due.
  std::vector<std::function<void()>> release(std::size_t bytes);
  void schedule();
  // The page has run evaluation `number`; `last` when it ended its delivery.
  void evaluated(std::uint64_t number, bool last);

  // Guards queue_, queued_bytes_, wakers_ and scheduled_; taken alone.
  std::mutex m_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;  // payload text queued or on its way
  std::vector<std::function<void()>> wakers_;
  bool scheduled_ = false;
  std::atomic<std::uint64_t> page_{1};
  // Window thread only.
  WebKitWebView* view_ = nullptr;
  std::map<std::string, std::map<std::int64_t, bool>> listeners_;
  std::optional<Delivery> delivery_;  // on its way, or a large one under way
  bool in_flight_ = false;            // an evaluation has not answered yet
  std::uint64_t evaluation_ = 0;  // counts evaluations; a late answer of a dropped one is ignored
};

// Whether `name` is a valid event name: letters, digits, '-', '/', ':', '_'.
bool is_event_name(std::string_view name);

// Appends the values of `bytes` as JSON numbers, comma separated.
void append_byte_values(std::string& out, std::string_view bytes);

}  // namespace qxr::shell
