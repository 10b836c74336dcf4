// The desktop's own handlers: opening a URL with the default application
// and showing files in the file manager. Never through a shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace qxr::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens `uri` with the application the desktop has for it.
  virtual Status open_uri(const std::string& uri) = 0;
  // Shows each file selected in its folder: the file manager's ShowItems
  // on the session bus, else the folder of the first opened as a URI.
  virtual Status show_items(const std::vector<std::string>& paths) = 0;
};

// The implementation in use (the system's unless replaced).
Desktop& desktop();
// Replaces it, for tests and the headless driver; null restores the system's.
void set_desktop(std::unique_ptr<Desktop> desktop);

std::unique_ptr<Desktop> make_system_desktop();

}  // namespace qxr::platform
