// The video recordings folder and the checks every media command applies to
// the paths and file names the page sends.
//
// Two recordings roots exist: the video recordings folder and the audio
// recordings folder (default_recordings_dir). A path is allowed when
// it lies inside either, compared component by component on the resolved
// real path. Every refusal quotes the caller's text as sent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qxr::recordings {

// The audio recordings folder: Downloads/QuorvellaAI/Recordings, else
// Documents/QuorvellaAI/Recordings, else the relative "./recordings". Creates
// nothing and never fails.
std::filesystem::path default_recordings_dir();

// Downloads/QuorvellaAI/Recordings, with Downloads from the known folders or
// else $HOME/Downloads. "Could not find home directory" when neither is known.
// Creates nothing.
Result<std::filesystem::path> video_recordings_dir();

// The folder above, created with its parents when nothing exists there.
Result<std::filesystem::path> ensure_video_recordings_dir();

// ensure_video_recordings_dir for a command whose failure text is `prefix`
// followed by the reason once: the system's text when the creation failed,
// "Could not find home directory" when there is no folder to create.
Result<std::filesystem::path> ensure_recordings_dir_for(std::string_view prefix);

// The resolved real path of an existing file or folder, or none.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when `root`'s components are the leading components of `path`.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether an already canonical path lies inside one of the recordings roots.
// Creates the video recordings folder on the way.
bool is_in_recordings_dir(const std::filesystem::path& canonical);

// The path that a text names, as the page or the upload journal sends it:
// paths reach them as their text form (text::path_text), in which a byte
// that is not valid UTF-8 (a home folder named in another encoding) became
// U+FFFD, so that the text names another file or none. A text that begins
// with the text form of such a recordings root (as the known folders name
// it, or resolved), followed by "/" or its end, is that root's own bytes
// followed by the rest of the text; any other text is the path of its
// bytes. Every file of ours lies in a root, so each of their texts leads
// back to it.
std::filesystem::path path_from_text(std::string_view text);

// An existing regular file inside the roots, in canonical form; the text
// is read with path_from_text.
Result<std::filesystem::path> validate_recording_input(std::string_view text);
// The same for a path known as its bytes (a manifest entry's); the refusals
// quote its text form.
Result<std::filesystem::path> validate_recording_path(const std::filesystem::path& path);
// Each text checked in order; the first refusal is the result.
Result<std::vector<std::filesystem::path>> validate_recording_inputs(
    const std::vector<std::string>& texts);

// A path whose folder exists inside the roots; answers the text unchanged.
Result<std::string> validate_recording_output_path(std::string_view text);

// Fails with `message` (one "{}" for the output path) when `output`, with
// its folder resolved through symbolic links, is one of `inputs`.
Status check_output_not_input(const std::filesystem::path& output,
                              const std::vector<std::filesystem::path>& inputs,
                              const char* message);
// Whether the open file `fd` is still the file at `path`: not removed (its
// link count) and not replaced there (the path's inode).
bool still_at_path(int fd, const std::filesystem::path& path);
// Whether a writer may write `output`: nothing stands at the name, or a
// regular file that is not a link does. "Output path is a symbolic link: {}"
// for a symbolic link, "Output path is not a regular file: {}" for anything
// else (a FIFO, whose open would wait for a reader, a folder, a device, a
// file with other hard links, which a write would change there too).
Status check_output_file(const std::filesystem::path& output);

// A plain file name from the page as a path in the video recordings folder,
// with its extension set to `extension` (without the dot). Creates nothing.
Result<std::filesystem::path> recording_output_path(std::string_view file_name,
                                                    std::string_view extension);

}  // namespace qxr::recordings
