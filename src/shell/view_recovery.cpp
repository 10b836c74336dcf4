/*
 * Reloads the webview a limited number of times and builds the page shown once that limit is
 * spent. ReloadBudget keeps a sliding one-minute window of allowed reload times. stopped_page is
 * the fallback, and its link points back at the given URI.
 */
#include "shell/view_recovery.h"

#include <glib.h>

namespace qxr::shell {

// Refused attempts are not recorded. With three reloads at 0 s, 10 s and 20 s, a call at 30 s
// returns false. At 60 s the 0 s entry has aged out (60 − 0 ≥ 60 s), so that call is allowed.
bool ReloadBudget::take(std::int64_t now_us) {
  constexpr std::int64_t kMinute = 60'000'000;
  while (!recent_.empty() && now_us - recent_.front() >= kMinute) recent_.pop_front();
  if (recent_.size() >= static_cast<std::size_t>(kReloadsPerMinute)) return false;
  recent_.push_back(now_us);
  return true;
}

std::string stopped_page(std::string_view reload_uri) {
  // Escaping turns &, <, > and quotes in the URI into entities, so they cannot end the href
  // attribute early; the result is released with g_free below.
  gchar* uri = g_markup_escape_text(reload_uri.data(), static_cast<gssize>(reload_uri.size()));
  // The policy lets the page load nothing and run no script; only the inline style applies.
  std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Quorvella AI</title>
<style>body { font-family: sans-serif; margin: 4em auto; max-width: 32em; text-align: center; }</style>
</head>
<body>
<h1>The view stopped</h1>
<p>The window's content ended unexpectedly several times in a short while, so it was not started again.</p>
<p><a href=")" + std::string(uri) +
                     R"(">Reload</a></p>
</body>
</html>
)";
  g_free(uri);
  return page;
}

}  // namespace qxr::shell
