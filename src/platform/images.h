// Decoding image files (PNG, JPEG, ICO, ...) into 8-bit RGBA pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace qxr::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

Result<RgbaImage> decode_image(const std::vector<std::uint8_t>& bytes);

}  // namespace qxr::platform
