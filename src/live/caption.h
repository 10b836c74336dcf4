// The native live-caption status service; absent until a caption command
// creates it.
#pragma once

#include <optional>

#include "core/runtime.h"

namespace qxr::live {

struct LiveCaptionService {};

using SharedLiveCaptionService = rt::Mutex<std::optional<LiveCaptionService>>;

}  // namespace qxr::live
