// qxr-drive's stand-ins for the desktop: dialogs answered from its options
// and an opener that writes what it would open to a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qxr::drive {

struct DesktopOptions {
  std::vector<std::string> picks;     // --dialog-pick PATH: files a dialog answers
  std::optional<bool> confirm;        // --dialog-answer yes|no; none: dialogs close
  std::optional<std::string> opened;  // --opener-log FILE: one line per URL or path
};

// Takes one option at argv[i] (moving i past its value); false when the
// option is not one of these.
bool parse_desktop_option(int argc, char** argv, int& i, DesktopOptions& options);

// Installs the stand-ins in the platform layer.
void install_desktop(const DesktopOptions& options);

}  // namespace qxr::drive
