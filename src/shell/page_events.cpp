#include "shell/page_events.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cctype>

namespace qxr::shell {

const char* const kReceiverScript = R"JS((() => {
  const subscribers = [];
  Object.defineProperty(window, "__qxrEvents", {
    value: Object.freeze({
      deliver(batch) {
        for (const [event, payload] of batch)
          for (const s of subscribers) {
            try { s(event, payload); } catch (e) { console.error(e); }
          }
      },
      subscribe(fn) { subscribers.push(fn); },
    }),
  });
})();)JS";

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

Status PageEvents::emit(std::string_view name, const Json& payload) {
  std::string text = json::compact(payload);
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    queue_.emplace_back(std::string(name), std::move(text));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule)
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<PageEvents*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  return {};
}

void PageEvents::unlisten(const std::string& event, std::int64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

void PageEvents::drain() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(m_);
    batch.swap(queue_);
    scheduled_ = false;
  }
  if (view_ == nullptr) return;
  std::string script = "window.__qxrEvents&&window.__qxrEvents.deliver([";
  bool any = false;
  for (const auto& [name, payload] : batch) {
    if (!listeners_.contains(name)) continue;
    script += any ? ",[" : "[";
    script += json::compact(Json(name));
    script += ",";
    script += payload;
    script += "]";
    any = true;
  }
  if (!any) return;
  script += "]);";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace qxr::shell
