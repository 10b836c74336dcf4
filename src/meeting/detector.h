// The meeting detector's state.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "core/runtime.h"

namespace qxr::meeting {

struct MeetingDetector {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  rt::Mutex<std::optional<rt::Thread>> thread;
};

}  // namespace qxr::meeting
