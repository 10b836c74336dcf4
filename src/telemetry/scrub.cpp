#include "telemetry/scrub.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/build_config.h"

namespace qxr::report {
namespace {

void scrub_text(std::string& text) {
  if (is_sensitive_text(text)) {
    text = kScrubbed;
  } else if (text.size() >= 7) {
    text = without_bearer_values(std::move(text));
  }
}

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character of a bearer credential (RFC 6750's b64token).
bool is_token_char(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool starts_with_bearer(std::string_view text, std::size_t at) {
  static constexpr std::string_view kWord = "bearer";
  if (text.size() - at < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return at == 0 || !is_alnum(static_cast<unsigned char>(text[at - 1]));
}

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), kScrubbed);
    at += kScrubbed.size();
  }
}

std::string percent_encoded(std::string_view s, const char* digits, bool plus_for_space) {
  std::string out;
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus_for_space) {
      out.push_back('+');
    } else {
      out += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return out;
}

// The forms in which a reply may quote `secret`.
std::vector<std::string> quoted_forms(const std::string& secret) {
  std::vector<std::string> forms = {secret};
  try {
    for (bool ascii : {false, true}) {
      std::string json = Json(secret).dump(-1, ' ', ascii);
      json = json.substr(1, json.size() - 2);
      forms.push_back(json);
      std::string slashes;
      for (char c : json) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
      forms.push_back(slashes);
    }
  } catch (const std::exception&) {
    // Not valid UTF-8: no JSON text holds it as it is.
  }
  for (bool plus : {false, true}) {
    forms.push_back(percent_encoded(secret, "0123456789ABCDEF", plus));
    forms.push_back(percent_encoded(secret, "0123456789abcdef", plus));
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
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

std::string without_bearer_values(std::string text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!starts_with_bearer(text, at)) continue;
    std::size_t value = at + 6;
    std::size_t blanks = value;
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    if (blanks == value) continue;
    std::size_t end = blanks;
    while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) ++end;
    while (end < text.size() && text[end] == '=') ++end;
    if (end == blanks) continue;
    text.replace(blanks, end - blanks, kScrubbed);
    at = blanks + kScrubbed.size() - 1;
  }
  return text;
}

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that no secret is cut by a shorter one inside it.
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.size() < kMinSecretChars) continue;
    for (auto& form : quoted_forms(secret)) forms.push_back(std::move(form));
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& form : forms) replace_all(text, form);
  return without_bearer_values(std::move(text));
}

void scrub_value(Json& value) {
  if (value.is_string()) {
    scrub_text(value.get_ref<std::string&>());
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
