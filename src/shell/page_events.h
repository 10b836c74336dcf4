// Events to the page: queued from any thread, drained in order by one idle
// callback on the window thread, which hands the batch to the page's
// receiving end with one script evaluation.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "dispatch/app_handle.h"

typedef struct _WebKitWebView WebKitWebView;

namespace qxr::shell {

// The script the shell injects into the page: the receiving end that the
// page's API module subscribes to.
extern const char* const kReceiverScript;

class PageEvents final : public EventSink {
 public:
  // Queues one event; the page gets it from the window thread.
  Status emit(std::string_view name, const Json& payload) override;

  // Window thread only: the webview that receives, and the page's
  // listeners (events nobody listens to are dropped when drained).
  void attach(WebKitWebView* view) { view_ = view; }
  void listen(const std::string& event, std::int64_t id) { listeners_[event][id] = true; }
  void unlisten(const std::string& event, std::int64_t id);
  void forget_listeners() { listeners_.clear(); }
  // Delivers everything queued so far.
  void drain();

 private:
  // Guards queue_ and scheduled_; taken alone.
  std::mutex m_;
  std::deque<std::pair<std::string, std::string>> queue_;  // name, payload JSON
  bool scheduled_ = false;
  // Window thread only.
  WebKitWebView* view_ = nullptr;
  std::map<std::string, std::map<std::int64_t, bool>> listeners_;
};

// Whether `name` is a valid event name: letters, digits, '-', '/', ':', '_'.
bool is_event_name(std::string_view name);

}  // namespace qxr::shell
