/*
 * Carries events to the page. Any thread adds Queued entries under m_ and schedules one idle
 * callback, which runs drain on the main loop. drain takes a Delivery (a batch of small events, or
 * one large event) from next_delivery, turns its next part into a script with next_script and
 * evaluates it. evaluated, called with the answer, finishes the delivery once its last part has
 * run, then drains again. Bytes leave queued_bytes_ through release, which also returns the
 * producers' wakers that are now due, and page_changed drops everything meant for the old page;
 * wakers and `taken` callbacks run outside the lock.
 */
#include "shell/page_events.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <fmt/format.h>

namespace qxr::shell {

// The frozen object is defined without writable or configurable, so the page cannot replace it.
// `parts` and `made` hold one large event between evaluations, which depends on the sender sending
// only one large event at a time. A subscriber that throws is logged and does not stop the others.
const char* const kReceiverScript = R"JS((() => {
  const subscribers = [];
  let parts = [];
  let made = [];
  const deliver = (batch) => {
    for (const [event, payload] of batch)
      for (const s of subscribers) {
        try { s(event, payload); } catch (e) { console.error(e); }
      }
  };
  Object.defineProperty(window, "__qxrEvents", {
    value: Object.freeze({
      deliver,
      // A large payload comes as pieces of its JSON text, then its event.
      part(text) { parts.push(text); },
      finish(event) {
        const text = parts.join("");
        parts = [];
        deliver([[event, JSON.parse(text)]]);
      },
      // A large byte array comes as arrays of its values, then its event
      // with the rest of the payload.
      bytes(values) {
        for (let i = 0; i < values.length; i++) made.push(values[i]);
      },
      finishBytes(event, payload, key) {
        payload[key] = made;
        made = [];
        deliver([[event, payload]]);
      },
      subscribe(fn) { subscribers.push(fn); },
    }),
  });
})();)JS";

// Each byte is read as unsigned char, which keeps isalnum's argument in range: "app:ready" passes,
// while "a b" fails on its space.
bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// At most four characters per byte, three digits and a comma: bytes 0x00 0xff give "0,255".
void append_byte_values(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() * 4);
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned char>(bytes[i]));
    out.append(digits, end.ptr);
  }
}

namespace {

// The guard makes each script do nothing in a page where kReceiverScript never ran, rather than
// throw.
constexpr const char* kReceiver = "window.__qxrEvents&&window.__qxrEvents.";

// The longest start of `text` from `at` of at most `most` bytes that ends
// between two UTF-8 characters (at least one character).
std::size_t piece_length(std::string_view text, std::size_t at, std::size_t most) {
  // Needs at < text.size(). For "aé" (61 C3 A9) with at 0 and most 2, the cut would land on A9, a
  // continuation byte, so it backs off to 1. For a 4-byte character with most 2, cut reaches 0 and
  // n grows to cover all 4 bytes.
  std::size_t n = std::min(most, text.size() - at);
  if (at + n == text.size()) return n;
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[at + cut]) & 0xc0) == 0x80) --cut;
  if (cut > 0) return cut;
  // A character longer than `most`: it goes whole.
  while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xc0) == 0x80) ++n;
  return n;
}

}  // namespace

// The text is serialized before the lock is taken. The bound is checked against what is already
// queued, so the last event accepted may carry the count past kQueueBound. The event is stamped
// with the current page.
Status PageEvents::emit(std::string_view name, const Json& payload) {
  std::string text = json::compact(payload);
  {
    std::lock_guard lock(m_);
    if (queued_bytes_ >= kQueueBound)
      return Err(fmt::format("event {} dropped: {} bytes of events already wait for the page", name,
                             queued_bytes_));
    Queued q;
    q.name = std::string(name);
    q.payload = std::move(text);
    q.page = page_.load();
    queued_bytes_ += q.size();
    queue_.push_back(std::move(q));
  }
  // schedule takes m_ itself, and std::mutex is not recursive, so it is called after the lock is
  // released.
  schedule();
  return {};
}

// No bound check here: emit_text and emit_bytes producers limit themselves through room_or_wake.
void PageEvents::push(Queued q) {
  {
    std::lock_guard lock(m_);
    queued_bytes_ += q.size();
    queue_.push_back(std::move(q));
  }
  schedule();
}

void PageEvents::emit_text(std::string_view name, std::string payload, std::uint64_t page,
                           std::function<void()> taken) {
  Queued q;
  q.name = std::string(name);
  q.payload = std::move(payload);
  q.page = page;
  q.taken = std::move(taken);
  push(std::move(q));
}

void PageEvents::emit_bytes(std::string_view name, std::string payload, std::string key,
                            std::string bytes, std::uint64_t page, std::function<void()> taken) {
  Queued q;
  q.name = std::string(name);
  q.payload = std::move(payload);
  q.key = std::move(key);
  q.bytes = std::move(bytes);
  q.page = page;
  q.taken = std::move(taken);
  push(std::move(q));
}

// The check and the storing of the waker happen under one lock, so a release in between cannot
// miss it.
bool PageEvents::room_or_wake(std::function<void()> wake) {
  std::lock_guard lock(m_);
  if (queued_bytes_ < kRoomBytes) return true;
  wakers_.push_back(std::move(wake));
  return false;
}

void PageEvents::schedule() {
  {
    std::lock_guard lock(m_);
    // At most one idle source is pending at a time. The callback clears the flag before draining,
    // so an emit during drain schedules a fresh one.
    if (scheduled_) return;
    scheduled_ = true;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* events = static_cast<PageEvents*>(self);
        {
          std::lock_guard lock(events->m_);
          events->scheduled_ = false;
        }
        events->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// An event name with no ids left is removed, so listeners_.contains(name) means at least one
// listener.
void PageEvents::unlisten(const std::string& event, std::int64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

// The wakers fire only at half of kRoomBytes (4 MiB): a drop from 9 to 5 MiB wakes no one, and a
// drop to 4 MiB wakes all of them at once. The caller runs them after the lock is released.
std::vector<std::function<void()>> PageEvents::release(std::size_t bytes) {
  std::vector<std::function<void()>> due;
  std::lock_guard lock(m_);
  queued_bytes_ -= bytes;
  if (queued_bytes_ <= kRoomBytes / 2) due.swap(wakers_);
  return due;
}

// Raising page_ under the lock makes next_delivery drop any event stamped with the old page.
// Increasing evaluation_ makes evaluated ignore the answer still on its way. Clearing in_flight_
// lets the next drain send at once.
void PageEvents::page_changed() {
  listeners_.clear();
  std::deque<Queued> dropped;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(m_);
    page_.fetch_add(1);
    dropped.swap(queue_);
  }
  for (const auto& q : dropped) bytes += q.size();
  // The evaluation on its way, if any, ran in the page that left or runs
  // in one that has no part of it; its answer is not waited for.
  if (delivery_) {
    bytes += delivery_->bytes;
    for (auto& q : delivery_->events) dropped.push_back(std::move(q));
    delivery_.reset();
  }
  in_flight_ = false;
  ++evaluation_;
  for (auto& wake : release(bytes)) wake();
  for (auto& q : dropped)
    if (q.taken) q.taken();
}

// Stale events, and events with no view or no listener, are dropped and their bytes counted. The
// first event is always taken. With 40 KiB and then 30 KiB of payload, the second would make 70
// KiB, over kBatchBytes, so the batch stops. A large event stops the batch before it, or goes
// alone.
std::optional<PageEvents::Delivery> PageEvents::next_delivery(std::vector<Queued>& dropped,
                                                              std::size_t& dropped_bytes) {
  std::lock_guard lock(m_);
  const std::uint64_t page = page_.load();
  Delivery d;
  while (!queue_.empty()) {
    Queued& front = queue_.front();
    if (front.page != page || view_ == nullptr || !listeners_.contains(front.name)) {
      dropped_bytes += front.size();
      dropped.push_back(std::move(front));
      queue_.pop_front();
      continue;
    }
    const bool large = front.large();
    if (!d.events.empty() && (large || d.bytes + front.size() > kBatchBytes)) break;
    d.bytes += front.size();
    d.large = large;
    d.events.push_back(std::move(front));
    queue_.pop_front();
    if (large) break;
  }
  if (d.events.empty()) return std::nullopt;
  return d;
}

// Small events go in one deliver call of [name, payload] pairs, with each payload spliced in as
// raw JSON text. A large event advances d.sent by one piece per call. Its last piece carries
// finish or finishBytes in the same script.
bool PageEvents::next_script(Delivery& d, std::string& script) {
  if (!d.large) {
    script = std::string(kReceiver) + "deliver([";
    bool first = true;
    for (const auto& q : d.events) {
      script += first ? "[" : ",[";
      script += json::compact(Json(q.name));
      script += ",";
      script += q.payload;
      script += "]";
      first = false;
    }
    script += "]);";
    return true;
  }
  const Queued& q = d.events.front();
  if (!q.key.empty()) {
    // An empty byte string still takes one evaluation: bytes([]) followed by finishBytes.
    const std::size_t n = std::min(kBytesPiece, q.bytes.size() - d.sent);
    script = std::string(kReceiver) + "bytes([";
    append_byte_values(script, std::string_view(q.bytes).substr(d.sent, n));
    script += "]);";
    d.sent += n;
    if (d.sent < q.bytes.size()) return false;
    script += std::string(kReceiver) + "finishBytes(" + json::compact(Json(q.name)) + "," +
              q.payload + "," + json::compact(Json(q.key)) + ");";
    return true;
  }
  const std::string& text = q.payload;
  const std::size_t n = piece_length(text, d.sent, kPieceBytes);
  script = std::string(kReceiver) + "part(" + json::compact(Json(text.substr(d.sent, n))) + ");";
  d.sent += n;
  if (d.sent < text.size()) return false;
  script += std::string(kReceiver) + "finish(" + json::compact(Json(d.events.front().name)) + ");";
  return true;
}

// delivery_ outlives one evaluation while a large event is under way, so a new delivery is taken
// only when none is pending. Dropped events are released and their `taken` called before the next
// script is sent.
void PageEvents::drain() {
  if (in_flight_) return;  // its answer drains again
  std::vector<Queued> dropped;
  std::size_t dropped_bytes = 0;
  if (!delivery_) delivery_ = next_delivery(dropped, dropped_bytes);
  if (dropped_bytes > 0)
    for (auto& wake : release(dropped_bytes)) wake();
  for (auto& q : dropped)
    if (q.taken) q.taken();
  if (!delivery_) return;
  std::string script;
  const bool last = next_script(*delivery_, script);
  in_flight_ = true;
  struct Evaluation {
    PageEvents* events;
    std::uint64_t number;
    bool last;
  };
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // The unique_ptr frees the Evaluation box whatever the outcome.
        std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
        // The script's value (or failure) is of no interest: the page ran
        // it, or went.
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) g_object_unref(value);
        g_clear_error(&error);
        e->events->evaluated(e->number, e->last);
      },
      new Evaluation{this, ++evaluation_, last});
}

// A number other than the latest comes from an evaluation dropped by page_changed. A delivery's
// bytes are released only after its last piece has run, so a large event counts against the queue
// until the page has all of it.
void PageEvents::evaluated(std::uint64_t number, bool last) {
  if (number != evaluation_) return;  // dropped with its page
  in_flight_ = false;
  if (last && delivery_) {
    Delivery done = std::move(*delivery_);
    delivery_.reset();
    for (auto& wake : release(done.bytes)) wake();
    for (auto& q : done.events)
      if (q.taken) q.taken();
  }
  // Sends the next piece or the next delivery.
  drain();
}

}  // namespace qxr::shell
