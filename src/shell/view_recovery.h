// What follows the end of the webview's web process (a crash, or the system
// ending it for memory): the page is reloaded a few times a minute at most;
// past that a plain page says that the view stopped and offers a reload.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace qxr::shell {

// Automatic reloads allowed in any 60 seconds.
inline constexpr int kReloadsPerMinute = 3;

class ReloadBudget {
 public:
  // Whether a reload may happen at `now_us` (a monotonic clock, in
  // microseconds); a reload allowed is counted.
  bool take(std::int64_t now_us);

 private:
  std::deque<std::int64_t> recent_;  // times of the reloads of the last minute
};

// The page shown once the budget is spent; its link loads `reload_uri`.
std::string stopped_page(std::string_view reload_uri);

}  // namespace qxr::shell
