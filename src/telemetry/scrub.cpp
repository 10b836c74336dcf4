#include "telemetry/scrub.h"

#include <fmt/format.h>

#include "core/build_config.h"

namespace qxr::report {
namespace {

void scrub_text(std::string& text) {
  if (is_sensitive_text(text)) text = kScrubbed;
}

void scrub_text(std::optional<std::string>& text) {
  if (text) scrub_text(*text);
}

}  // namespace

const std::string& release_name() {
  static const std::string name = fmt::format("{}@{}", "QuorvellaAI", build::kVersion);
  return name;
}

bool is_sensitive_text(std::string_view t) {
  return t.size() > 500 || t.find("\\Recordings\\") != std::string_view::npos ||
         t.find("/Recordings/") != std::string_view::npos || t.ends_with(".mp4") ||
         t.ends_with(".wav") || t.find("gladia-audio-") != std::string_view::npos ||
         t.starts_with("Bearer ");
}

void scrub_value(Json& value) {
  if (value.is_string()) {
    if (is_sensitive_text(value.get_ref<const std::string&>())) value = std::string(kScrubbed);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) scrub_value(item);
  }
}

Event scrub_event(Event event) {
  event.tags["source"] = "backend";
  scrub_text(event.message);
  for (auto& item : event.extra) scrub_value(item);
  for (auto& crumb : event.breadcrumbs) {
    scrub_text(crumb.message);
    for (auto& item : crumb.data) scrub_value(item);
  }
  for (auto& [key, value] : event.tags) {
    if (value != "backend") scrub_text(value);
  }
  return event;
}

}  // namespace qxr::report
