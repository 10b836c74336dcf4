// The process environment at start-up: the optional .env file and the
// hardware-encode switch. Both run before any other thread exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxr {

// The assignments of a .env text, in file order, up to (not including) the
// first line that does not parse. `lookup` answers variables referenced as
// $NAME or ${NAME} that the file has not set itself.
using EnvLookup = std::optional<std::string> (*)(const std::string&);
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text,
                                                              EnvLookup lookup);

// The first ".env" in `dir` or its nearest ancestor that has one. A file that
// is not trusted (it or its folder belongs to another user than the current
// one or root, or either is writable by group or others, or the file is a
// symbolic link) is ignored, and the search ends there.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& dir);

// Loads the .env of the working directory or its nearest ancestor. Variables
// already set (with valid UTF-8 values) keep their values. Every failure is
// ignored without a message.
void load_dotenv();

// The browser-arguments text after the hardware-encode switch, or nothing
// when it stays as it is. `old` is the current value (empty when unset).
std::optional<std::string> browser_arguments_with_switch(std::string_view old);

// Applies QXR_DISABLE_HW_VIDEO_ENCODE: when it is exactly "1", adds the flag
// to WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS (printing the notice when it does)
// and ranks GStreamer's hardware H.264 encoders out of the web process, so
// the page's media recorder encodes in software.
void apply_hardware_encode_switch();

inline constexpr std::string_view kDisableHwEncodeFlag = "--disable-accelerated-video-encode";

}  // namespace qxr
