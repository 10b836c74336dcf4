// CRC32C (Castagnoli), the checksum a store names for the objects it keeps:
// with the CPU's CRC32 instruction where it has one (SSE4.2, found at run
// time), with a table sliced eight ways otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxr::services::crc32c {

// The CRC32C of the bytes fed so far (0 for none) continued over `data`:
// extend(extend(0, a), b) is the CRC32C of a followed by b.
std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t size);

// The two ways extend() computes it. The instruction's may only be called
// when has_instruction() holds.
bool has_instruction();
std::uint32_t extend_with_instruction(std::uint32_t crc, const void* data, std::size_t size);
std::uint32_t extend_with_table(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace qxr::services::crc32c
