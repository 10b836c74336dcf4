// The record of what a writer of recording files is making, kept on disk
// while it works, so that a writer cut off by a crash leaves nothing behind
// that no one names.
//
// A hidden file ".NAME.writing" beside the writer's main output NAME lists
// every file the writer may make in that folder (the output, a mix, a
// join's list and parts), one name a line (each a JSON text: the name, or
// the array of its bytes when it is not valid UTF-8); the first line names
// the output. A name goes into the record before its file is made. The
// writer holds the claim on the output for as long as the record is its
// own, and commits the record once its files are handed on (journaled,
// listed in the manifest, answered), before the first of its sources goes.
// A record abandoned without a commit, by the writer's own failure or by a
// crash (a later pass finds it with nobody holding the output's claim),
// removes what it names: each file that is a regular file whose name nobody
// claims and that neither the upload journal nor the manifest names.
// No page can give a recording a name of this form (every writer of a
// page's name sets its extension).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace qxr::video {

class WriterRecord {
 public:
  WriterRecord() = default;  // records nothing
  ~WriterRecord();
  WriterRecord(WriterRecord&& other) noexcept;
  WriterRecord& operator=(WriterRecord&& other) noexcept;
  WriterRecord(const WriterRecord&) = delete;
  WriterRecord& operator=(const WriterRecord&) = delete;

  // Begins the record of a writer that holds the claim on `output`: what a
  // record of the name that a writer left (its own claim long gone) still
  // names is removed first. "Failed to record the files of {}: {}" when
  // the record cannot be written.
  static Result<WriterRecord> begin(const std::filesystem::path& output);

  bool active() const { return !path_.empty(); }
  // Adds `file`, in the output's folder, before the writer makes it; a
  // file already there is not added.
  Status add(const std::filesystem::path& file);
  // The files are handed on: only the record goes.
  void commit();
  // The files are not: they go (unless named as pending), then the record.
  void abandon();

 private:
  std::filesystem::path path_;  // the record file; empty when none
  std::vector<std::filesystem::path> files_;
};

// The record file of a writer whose main output is `output`.
std::filesystem::path writer_record_path(const std::filesystem::path& output);

// Removes, in `dir`, what the records of writers that are gone name, and
// those records, and the lock files of their claims; a record whose output
// is claimed belongs to a writer at work and stays. Each removal prints "[reconcile] removing the
// unfinished
// {} of an interrupted writer: {}" ("output" or "file").
void clean_unfinished_writers(const std::filesystem::path& dir);

}  // namespace qxr::video
