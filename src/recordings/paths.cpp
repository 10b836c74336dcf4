/*
 * Decides which paths recording commands may read and write. Inputs must resolve to regular files
 * under one of the recordings roots; an output must have an existing parent inside them; a bare
 * file name becomes a path in the video recordings folder. The roots come from the known folders:
 * Downloads, or else the profile's Downloads, and a default that falls back to Documents and then
 * "./recordings". Checks compare canonical paths, with links resolved, against canonical roots,
 * and the descriptor checks let writers confirm that a name still refers to the file they opened.
 */
#include "recordings/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "core/text.h"
#include "platform/known_folders.h"

namespace qxr::recordings {
namespace {

namespace fs = std::filesystem;

// Backslash counts too, so a name written with Windows separators is refused as more than one
// component.
bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// "C:" and "C:name": a drive, or a path relative to a drive's current
// folder, which Windows reads as a component of its own.
bool begins_with_drive_designation(std::string_view name) {
  // Only ASCII letters match: "C:" and "c:clip" do, "1:x" does not.
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// C0, DEL, and C1 (U+0080 to U+009F, the two bytes C2 80 to C2 9F in UTF-8).
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // A C2 byte at the very end has no following byte and is not counted.
    if (c == 0xc2 && i + 1 < name.size()) {
      unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The plain name that `file_name` stands for: one ordinary component, with
// any separators at its end dropped. None when it is anything else.
std::optional<std::string> plain_name(std::string_view file_name) {
  // Any "..", even inside a name such as "a..b", is refused.
  if (file_name.empty() || file_name.find("..") != std::string_view::npos) return std::nullopt;
  if (has_control_character(file_name)) return std::nullopt;
  // A leading separator is a root, a component of its own.
  if (is_separator(file_name.front())) return std::nullopt;
  std::string_view name = file_name;
  while (!name.empty() && is_separator(name.back())) name.remove_suffix(1);
  for (char c : name)
    if (is_separator(c)) return std::nullopt;
  // For example, "clip//" has become "clip" by now, while "./" trims to "." and is refused.
  if (name == "." || begins_with_drive_designation(name)) return std::nullopt;
  return std::string(name);
}

// `name` with the text after its last dot (one that is not its first
// character) replaced by `extension`, or with a dot and `extension` added.
std::string with_extension(const std::string& name, std::string_view extension) {
  auto dot = name.rfind('.');
  // "clip" becomes "clip.mp4" and ".hidden" becomes ".hidden.mp4", while "a.b.wav" becomes
  // "a.b.mp4".
  if (dot == std::string::npos || dot == 0) return name + "." + std::string(extension);
  return name.substr(0, dot + 1) + std::string(extension);
}

// The recordings roots, built anew for every test.
std::vector<fs::path> recordings_roots() {
  std::vector<fs::path> roots;
  if (auto dir = video_recordings_dir()) {
    std::error_code ec;
    // Created first because canonical_path resolves only existing paths; on failure the root is
    // just left out.
    fs::create_directories(*dir, ec);
    if (auto c = canonical_path(*dir)) roots.push_back(*c);
  }
  if (auto c = canonical_path(default_recordings_dir())) {
    // The default root is added unless it resolves to the same folder as the video root.
    if (roots.empty() || roots.front() != *c) roots.push_back(*c);
  }
  return roots;
}

}  // namespace

fs::path default_recordings_dir() {
  auto& folders = platform::known_folders();
  if (auto downloads = folders.downloads()) return *downloads / "QuorvellaAI" / "Recordings";
  if (auto documents = folders.documents()) return *documents / "QuorvellaAI" / "Recordings";
  return fs::path("./recordings");
}

Result<fs::path> video_recordings_dir() {
  auto& folders = platform::known_folders();
  std::optional<fs::path> downloads = folders.downloads();
  // Unlike the default folder, this falls back to the profile's Downloads and fails only when
  // there is no profile.
  if (!downloads) {
    auto profile = folders.profile();
    if (!profile) return Err("Could not find home directory");
    downloads = *profile / "Downloads";
  }
  return *downloads / "QuorvellaAI" / "Recordings";
}

Result<fs::path> ensure_video_recordings_dir() {
  QXR_TRY(fs::path dir, video_recordings_dir());
  std::error_code ec;
  // An existing path is returned as it is, without creating or printing anything.
  if (fs::exists(dir, ec)) return dir;
  fs::create_directories(dir, ec);
  if (ec)
    return Err(
        fmt::format("Failed to create recordings directory: {}", text::os_error_text(ec.value())));
  std::string line = fmt::format("Created recordings directory: {}\n", text::path_text(dir));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return dir;
}

Result<fs::path> ensure_recordings_dir_for(std::string_view prefix) {
  auto dir = ensure_video_recordings_dir();
  if (dir) return dir;
  std::string reason = dir.error().message();
  const std::string_view created = "Failed to create recordings directory: ";
  // Strips only the creation prefix, so that the caller's prefix takes its place; "Could not find
  // home directory" is kept whole.
  if (reason.starts_with(created)) reason.erase(0, created.size());
  return Err(std::string(prefix) + reason);
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Compares whole components, so "/a/bc" is not within "/a/b", and a path shorter than the root
  // is not within it.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_in_recordings_dir(const fs::path& canonical) {
  for (const auto& root : recordings_roots())
    if (path_within(canonical, root)) return true;
  return false;
}

fs::path path_from_text(std::string_view text) {
  std::vector<fs::path> roots;
  if (auto dir = video_recordings_dir()) roots.push_back(*dir);
  roots.push_back(default_recordings_dir());
  // named is fixed before the loop because push_back grows the vector; each canonical form is
  // added after the named ones.
  for (std::size_t i = 0, named = roots.size(); i < named; ++i)
    if (auto c = canonical_path(roots[i])) roots.push_back(*c);
  for (const auto& root : roots) {
    const std::string shown = text::path_text(root);
    // A root whose shown text is its native text needs no translation; otherwise the text must
    // begin with the shown form.
    if (shown == root.native() || !text.starts_with(shown)) continue;
    const std::string_view rest = text.substr(shown.size());
    // The match must end at a component, so "/x/Recordings2" is not read as under "/x/Recordings".
    if (rest.empty() || rest.front() == '/') return fs::path(root.native() + std::string(rest));
  }
  return fs::path(std::string(text));
}

namespace {

Result<fs::path> validate_input(const fs::path& path, std::string_view shown) {
  auto c = canonical_path(path);
  if (!c) return Err(fmt::format("Recording input not found: {}", shown));
  std::error_code ec;
  // A folder, or a file outside every root, gets the same message, which names the text as the
  // user gave it.
  if (fs::is_regular_file(*c, ec) && is_in_recordings_dir(*c)) return *c;
  return Err(fmt::format("Recording input is not an allowed file: {}", shown));
}

}  // namespace

Result<fs::path> validate_recording_input(std::string_view text) {
  return validate_input(path_from_text(text), text);
}

Result<fs::path> validate_recording_path(const fs::path& path) {
  return validate_input(path, text::path_text(path));
}

Result<std::vector<fs::path>> validate_recording_inputs(const std::vector<std::string>& texts) {
  std::vector<fs::path> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    // The first input that fails ends the loop with its own error.
    QXR_TRY(fs::path p, validate_recording_input(t));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> validate_recording_output_path(std::string_view text) {
  if (text.find("..") != std::string_view::npos)
    return Err(fmt::format("Unsafe recording output path: {}", text));
  // Separators at the end name no component of their own.
  std::string_view trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  fs::path path{std::string(trimmed)};
  // A bare "clip.mp4" has an empty parent and is refused; outputs must name their folder.
  if (!path.has_relative_path() || path.parent_path().empty())
    return Err(fmt::format("Recording output path has no usable parent: {}", text));
  auto parent = canonical_path(path.parent_path());
  if (!parent) return Err(fmt::format("Recording output directory not found: {}", text));
  if (!is_in_recordings_dir(*parent))
    return Err(fmt::format("Recording output is outside the recordings dir: {}", text));
  // Returns the text as given, not the trimmed or canonical form.
  return std::string(text);
}

Status check_output_not_input(const fs::path& output, const std::vector<fs::path>& inputs,
                              const char* message) {
  // The output resolved as far as it exists: its folder through every link,
  // and the file itself when it is one.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(output, ec);
  // When resolution fails, the output is compared as written.
  if (ec) resolved = output;
  for (const auto& input : inputs) {
    auto canonical = canonical_path(input);
    // An input matches either as written or through its canonical path.
    if (resolved == input || (canonical && resolved == *canonical))
      return Err(fmt::format(fmt::runtime(message), text::path_text(output)));
  }
  return {};
}

bool still_at_path(int fd, const fs::path& path) {
  struct stat opened {
  }, named{};
  // A link count of zero means the opened file was unlinked, so it is no longer at any path.
  if (::fstat(fd, &opened) != 0 || opened.st_nlink == 0) return false;
  // lstat does not follow a link at the path, so a symbolic link never matches the opened file.
  if (::lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

Status check_output_file(const fs::path& output) {
  struct stat st {};
  // A missing output, or any path lstat cannot read, passes: there is nothing there to replace.
  if (::lstat(output.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode))
    return Err(fmt::format("Output path is a symbolic link: {}", text::path_text(output)));
  // A link count above one means another name shares the file, so it is refused like a non-regular
  // file.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return Err(fmt::format("Output path is not a regular file: {}", text::path_text(output)));
  return {};
}

Result<fs::path> recording_output_path(std::string_view file_name, std::string_view extension) {
  // Only a single plain component is accepted; the folder always comes from video_recordings_dir.
  auto name = plain_name(file_name);
  if (!name) return Err(fmt::format("Unsafe recording filename: {}", file_name));
  QXR_TRY(fs::path dir, video_recordings_dir());
  return dir / with_extension(*name, extension);
}

}  // namespace qxr::recordings
