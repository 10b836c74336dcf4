// The tap that streams the machine's sound to the page for live captions.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"

namespace qxr::audio {

struct CaptionTap {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  rt::Mutex<std::vector<rt::Thread>> pumps;
  // Render endpoint id to the bytes its pump has captured and the mixer not yet taken.
  std::shared_ptr<rt::Mutex<std::map<std::string, std::deque<std::uint8_t>>>> queues =
      std::make_shared<rt::Mutex<std::map<std::string, std::deque<std::uint8_t>>>>();
  rt::Mutex<std::optional<rt::Thread>> mixer;
};

}  // namespace qxr::audio
