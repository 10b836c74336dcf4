// File names that the writers of recording files derive from another name
// (a lock file, a salvage copy, a join's part files), kept within the
// length that a file name may have.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qxr::recordings {

// The longest file name, one path component, in bytes (NAME_MAX of the
// usual Linux file systems).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `stem` followed by `suffix`, unchanged when that fits in kMaxFileNameBytes.
// Otherwise the stem is cut at a character boundary and "~" with 16 hex
// digits of a hash of the whole name (FNV-1a, 64 bits) goes between it and
// the suffix: two long names that begin alike stay apart, and the same name
// gives the same result in every process. `suffix` is short (a few dozen
// bytes).
std::string bounded_file_name(std::string_view stem, std::string_view suffix);

}  // namespace qxr::recordings
