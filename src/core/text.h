// Text helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qxr::text {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8, with each ill-formed sequence (its maximal invalid
// subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text, by the lossy conversion.
std::string path_text(const std::filesystem::path& path);

// The system error text: the operating system's message, " (os error ", the
// code in decimal and ")". For example "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// `s` without Unicode white space (the White_Space property) at both ends.
std::string_view trim_unicode(std::string_view s);
// `s` without ASCII blanks (space, tab, line feed, form feed, carriage return) at both ends.
std::string_view trim_ascii(std::string_view s);

// The lines of `text`, without their ends ("\n" or "\r\n"); a last empty
// line (after a final line end) is not one. The lines point into `text`,
// so a temporary string cannot be split: keep it in a variable first.
std::vector<std::string_view> split_lines(std::string_view text);
std::vector<std::string_view> split_lines(std::string&& text) = delete;

}  // namespace qxr::text
