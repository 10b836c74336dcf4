// The machine's consent store: the microphone record from the sound
// server's recording streams, the webcam record from /proc.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/consent_store.h"
#include "platform/linux/pulse_connection.h"

namespace qxr::platform {
namespace {

namespace fs = std::filesystem;

// Builds an in-memory consent store holding one record for the microphone and one for the webcam,
// each listing the executables that are using that device right now. For the microphone, it
// connects to the sound server through the pa_ API, keeps the sources that are not monitors of a
// sink, and takes every uncorked recording stream on them. For the webcam, it walks the numeric
// /proc directories owned by the effective user and keeps each process that has a descriptor open
// on /dev/video*. Both lists go through add_users, which files each executable under "NonPackaged"
// with its path turned into a single key name.
struct Recorder {
  std::uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
  // Kept as text, and empty when the stream reports no process id, because prop returns "" for a
  // missing key.
  std::string pid;
  std::string binary;
};

// Turns a missing property into an empty string, so callers test empty() instead of null.
std::string prop(const pa_proplist* p, const char* key) {
  const char* v = pa_proplist_gets(p, key);
  return v != nullptr ? std::string(v) : std::string();
}

// The recording streams of the server, or none when it cannot be asked.
std::optional<std::vector<Recorder>> recording_streams(pulse::Connection& c) {
  struct State {
    std::vector<Recorder> items;
    bool done = false;
    bool failed = false;
  } state;
  pa_operation* op = pa_context_get_source_output_info_list(
      c.context(),
      [](pa_context*, const pa_source_output_info* i, int eol, void* s) {
        auto* st = static_cast<State*>(s);
        // The server calls this once per stream and then once more with eol set; a negative eol
        // marks a failed listing, not just its end.
        if (eol != 0) {
          st->failed = eol < 0;
          st->done = true;
          return;
        }
        if (i == nullptr) return;
        st->items.push_back({i->source, i->corked != 0,
                             prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                             prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)});
      },
      &state);
  // A list that never reached its end marker, or that ended in failure, is thrown away whole, so a
  // partial list is never taken as the full one.
  if (!c.finish(op, "Could not list the recording streams") || state.failed || !state.done)
    return std::nullopt;
  return std::move(state.items);
}

// Gives nullopt when the exe link cannot be read, for instance when the process has exited or
// belongs to another user.
std::optional<std::string> exe_of(const fs::path& proc_root, const std::string& pid) {
  std::error_code ec;
  auto target = fs::read_symlink(proc_root / pid / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

// For example, "/usr/bin/arecord" becomes "#usr#bin#arecord", so a path makes one key rather than
// nested ones.
std::string key_name(std::string path) {
  for (char& c : path)
    if (c == '/') c = '#';
  return path;
}

// The executables recording from a source that is not a monitor; none when
// the sound server cannot be asked. The scan's own thread runs the
// connection's loop: nothing is started per scan.
std::optional<std::vector<std::string>> microphone_users(const std::atomic<bool>* running) {
  auto c = pulse::Connection::connect("Quorvella AI consent",
                                      pulse::Clock::now() + pulse::kConnectTimeout,
                                      pulse::Cancel(running, false));
  if (!c) return std::nullopt;
  auto sources = (*c)->sources();
  auto streams = recording_streams(**c);
  if (!sources || !streams) return std::nullopt;
  std::set<std::uint32_t> microphones;
  for (auto& s : *sources)
    if (s.monitor_of_sink == PA_INVALID_INDEX) microphones.insert(s.index);
  std::vector<std::string> users;
  for (auto& r : *streams) {
    if (r.corked || !microphones.count(r.source)) continue;
    std::optional<std::string> exe;
    // The /proc link gives the full path; the stream's own binary property is used only when there
    // is no pid or the link cannot be read.
    if (!r.pid.empty()) exe = exe_of("/proc", r.pid);
    if (!exe && !r.binary.empty()) exe = r.binary;
    // Duplicates are kept: two streams from one executable give two entries, which map to the same
    // key.
    if (exe) users.push_back(*exe);
  }
  return users;
}

// An empty name is rejected; "1234" passes, while "self" does not, so only process directories are
// picked.
bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

void add_users(MemoryConsentStore& store, const std::string& path,
               const std::vector<std::string>& users) {
  auto& folder = store.at(path).child("NonPackaged");
  // Every listed executable gets LastUsedTimeStop set to 0.
  for (auto& exe : users) folder.child(key_name(exe)).set_qword("LastUsedTimeStop", 0);
}

}  // namespace

std::vector<std::string> video_device_users(const std::filesystem::path& proc_root) {
  std::vector<std::string> users;
  DIR* proc = ::opendir(proc_root.c_str());
  // When proc_root cannot be opened, the result is an empty list, not an error.
  if (proc == nullptr) return users;
  uid_t me = ::geteuid();
  while (dirent* e = ::readdir(proc)) {
    if (!all_digits(e->d_name)) continue;
    fs::path dir = proc_root / e->d_name;
    struct stat st {};
    // Processes that vanish before stat, and those whose owner is not the effective user, are
    // skipped.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::error_code ec;
    bool holds = false;
    // If the fd directory cannot be opened or read, ec ends the loop with holds still false.
    for (fs::directory_iterator it(dir / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      auto target = fs::read_symlink(it->path(), lec).string();
      // This is a prefix test: "/dev/video0" matches, while "/tmp/dev/video0" does not.
      if (!lec && target.rfind("/dev/video", 0) == 0) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    if (auto exe = exe_of(proc_root, e->d_name)) users.push_back(*exe);
  }
  ::closedir(proc);
  return users;
}

std::unique_ptr<ConsentStore> machine_consent_store(const std::atomic<bool>* running) {
  auto store = std::make_unique<MemoryConsentStore>();
  // A store the machine cannot tell about stays absent, so it cannot be opened.
  if (auto mic = microphone_users(running)) add_users(*store, kMicrophoneConsentStore, *mic);
  // The webcam record is always added, even when the scan finds nothing.
  add_users(*store, kWebcamConsentStore, video_device_users("/proc"));
  return store;
}

}  // namespace qxr::platform
