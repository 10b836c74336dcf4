// "os": facts about the operating system.
#include "shell/plugins/os.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <string>

namespace qxr::shell::plugins {
namespace {

// Returns "" when uname fails; true gives the hardware name for arch and false the kernel release
// for version.
std::string uname_field(bool machine) {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return machine ? u.machine : u.release;
}

// The user's language as a BCP 47 tag ("de_AT.UTF-8" is "de-AT"), or null
// for the C locale.
Json locale_tag() {
  // The variables are checked in this order, and an unset or empty one is skipped, so LANG counts
  // only when the first two give nothing.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    // Cuts at the first '.' or '@': "sr_RS@latin" becomes "sr_RS", and a value without either is
    // kept whole.
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX" || s.empty()) return Json();
    for (auto& c : s)
      if (c == '_') c = '-';
    return Json(s);
  }
  return Json();
}

}  // namespace

void register_os_plugin(PluginTable& table) {
  auto add = [&](const char* name, std::function<Json()> value) {
    // Each value is computed anew on every call, on the calling thread.
    table.add("os", name, answer_now([value](PluginCall&) -> Result<Json> { return value(); }));
  };
  add("platform", [] { return Json("linux"); });
  add("os_type", [] { return Json("linux"); });
  add("family", [] { return Json("unix"); });
  add("exe_extension", [] { return Json(""); });
  add("arch", [] { return Json(uname_field(true)); });
  add("version", [] { return Json(uname_field(false)); });
  add("locale", [] { return locale_tag(); });
}

}  // namespace qxr::shell::plugins
