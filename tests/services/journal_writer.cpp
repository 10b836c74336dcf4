// journal-writer HOME PREFIX COUNT: appends the entries PREFIX<n> to the
// upload journal under HOME, one journal operation each, continuing after
// the ones already there, until it has written COUNT of them.
#include <cstdlib>
#include <string>

#include "auth/fakes.h"
#include "services/upload_journal.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  using namespace qxr;
  testing::ScopedKnownFolders folders{std::filesystem::path(argv[1])};
  const std::string prefix = argv[2];
  const long count = std::atol(argv[3]);
  long next = 0;
  for (const auto& e : services::journal_snapshot())
    if (e.mp4_path.rfind(prefix, 0) == 0) ++next;
  for (long written = 0; written < count; ++written, ++next) {
    services::PendingUpload e;
    e.mp4_path = prefix + std::to_string(next);
    e.output_filename = "out.mp4";
    e.storage_api_base_url = "https://api.localhost";
    if (!services::journal_upsert(e)) return 1;
  }
  return 0;
}
