// Stop and upload of an audio recording: the command stops the recorder,
// answers the finished files' paths at once, and hands the system-sound
// (loopback) file to two detached tasks, the storage upload and the summary
// upload, each reporting once with an event. Nothing is journaled, retried
// or deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dispatch/dispatch.h"

namespace qxr::audio {

// Files below this size are not sent for a summary (500 KiB).
inline constexpr std::uint64_t kMinSummarizeBytes = 512000;

// The too-small failure text for a file of `size` bytes, or none when the
// file is large enough.
std::optional<std::string> too_small_text(std::uint64_t size);

// The remote name for the storage upload: `file_name` unless absent or
// blank, else the file's own name when it is valid UTF-8, else
// "recording.wav".
std::string upload_name(const std::optional<std::string>& file_name,
                        const std::filesystem::path& file);

// The command's body.
Handler stop_and_upload_handler();

}  // namespace qxr::audio
