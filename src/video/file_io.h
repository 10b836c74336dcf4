// Small file writes shared by the video commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qxr::video {

// Writes all `size` bytes to `fd`, repeating interrupted writes. The
// system's error text on failure ("failed to write whole buffer" when a
// write accepts no bytes); the bytes before the failure stay written.
std::optional<std::string> write_all(int fd, const void* data, std::size_t size);

}  // namespace qxr::video
