#include "video/writer_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "recordings/claim.h"
#include "recordings/file_names.h"
#include "telemetry/console.h"
#include "video/file_io.h"
#include "video/manifest.h"
#include "video/output_claim.h"

namespace qxr::video {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".writing";

// Appends one line naming `file` to the record at `record` (made anew when
// `fresh`) and flushes it; the system's text on failure.
std::optional<std::string> write_line(const fs::path& record, const fs::path& file, bool fresh) {
  const std::string line = json::compact(path_to_json(file.filename().native())) + "\n";
  auto opened = open_recording_for_write(record, O_APPEND | (fresh ? O_CREAT : 0), "");
  if (!opened) return opened.error().message();
  // Emptied only once it is known to be a regular file of one link.
  std::optional<std::string> failed;
  if (fresh && ::ftruncate(*opened, 0) != 0) failed = text::os_error_text(errno);
  if (!failed) failed = write_all(*opened, line.data(), line.size());
  if (!failed && ::fsync(*opened) != 0) failed = text::os_error_text(errno);
  ::close(*opened);
  return failed;
}

// The names a record lists, in order (the output first); a line that is
// not a name (cut off by a crash while it was written) is left out.
std::vector<std::string> read_names(const fs::path& record) {
  std::vector<std::string> names;
  const std::string text = read_regular_file(record).value_or("");
  for (auto line : text::split_lines(text)) {
    auto value = json::parse(line);
    if (!value) continue;
    auto name = path_from_json(*value);
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find('/') != std::string::npos)
      continue;
    names.push_back(std::move(name).value());
  }
  return names;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Removes `file` unless it is pending (journaled, or named by a manifest
// entry); true when it went.
bool remove_unless_pending(const fs::path& file) {
  if (!is_regular(file) || names_pending_recording(file, ManifestOwner::No)) return false;
  std::error_code ec;
  return fs::remove(file, ec);
}

}  // namespace

fs::path writer_record_path(const fs::path& output) {
  return output.parent_path() /
         recordings::bounded_file_name("." + output.filename().string(), kRecordSuffix);
}

WriterRecord::~WriterRecord() {
  abandon();
}

WriterRecord::WriterRecord(WriterRecord&& other) noexcept
    : path_(std::move(other.path_)), files_(std::move(other.files_)) {
  other.path_.clear();
  other.files_.clear();
}

WriterRecord& WriterRecord::operator=(WriterRecord&& other) noexcept {
  if (this != &other) {
    abandon();
    path_ = std::move(other.path_);
    files_ = std::move(other.files_);
    other.path_.clear();
    other.files_.clear();
  }
  return *this;
}

Result<WriterRecord> WriterRecord::begin(const fs::path& output) {
  const fs::path record = writer_record_path(output);
  // A record at the name is a writer's that is gone: this one holds the
  // output's claim, as any writer of the name does while its record lives.
  for (const auto& name : read_names(record)) {
    const fs::path file = output.parent_path() / name;
    if (file == output) {
      remove_unless_pending(file);
      continue;
    }
    const recordings::OutputClaim claim(file);
    if (claim.held()) remove_unless_pending(file);
  }
  if (auto failed = write_line(record, output, true))
    return Err(
        fmt::format("Failed to record the files of {}: {}", text::path_text(output), *failed));
  WriterRecord made;
  made.path_ = record;
  made.files_.push_back(output);
  return made;
}

Status WriterRecord::add(const fs::path& file) {
  if (!active()) return {};
  if (file.parent_path() != path_.parent_path())
    return Err(fmt::format("Failed to record the files of {}: {} lies in another folder",
                           text::path_text(files_.front()), text::path_text(file)));
  // A file that is there already is not the writer's to remove: it
  // overwrites it at most (a page may give a recording a part's name).
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return {};
  if (auto failed = write_line(path_, file, false))
    return Err(fmt::format("Failed to record the files of {}: {}", text::path_text(files_.front()),
                           *failed));
  files_.push_back(file);
  return {};
}

void WriterRecord::commit() {
  if (!active()) return;
  ::unlink(path_.c_str());
  path_.clear();
  files_.clear();
}

void WriterRecord::abandon() {
  if (!active()) return;
  // The writer holds the claims of its own files: no claim is taken here.
  for (const auto& file : files_) remove_unless_pending(file);
  commit();
}

void clean_unfinished_writers(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(kRecordSuffix)) records.push_back(it->path());
  }
  for (const auto& record : records) {
    if (!is_regular(record)) continue;
    const auto names = read_names(record);
    if (names.empty()) {
      // Cut off before its first line: it names nothing.
      ::unlink(record.c_str());
      continue;
    }
    const fs::path output = dir / names.front();
    // A record is found from its output's name, as its writer made it.
    if (writer_record_path(output) != record) continue;
    const recordings::OutputClaim output_claim(output);
    if (!output_claim.held()) continue;  // its writer is at work
    for (std::size_t i = 0; i < names.size(); ++i) {
      const fs::path file = dir / names[i];
      std::optional<recordings::OutputClaim> claim;
      if (file != output) {
        claim.emplace(file);
        if (!claim->held()) continue;  // another writer's file now
      }
      if (remove_unless_pending(file))
        telemetry::out_line(
            fmt::format("[reconcile] removing the unfinished {} of an interrupted "
                        "writer: {}",
                        i == 0 ? "output" : "file", text::path_text(file)));
    }
    ::unlink(record.c_str());
  }
  recordings::remove_unheld_claims(dir);
}

}  // namespace qxr::video
