// qxr-drive's stand-ins for the desktop: dialogs answered from its options
// and an opener that writes what it would open to a file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace qxr::drive {

struct DesktopOptions {
  std::vector<std::string> picks;     // --dialog-pick PATH: files a dialog answers
  std::optional<bool> confirm;        // --dialog-answer yes|no; none: dialogs close
  std::optional<std::string> opened;  // --opener-log FILE: one line per URL or path
  // --save-dialog PATH, --save-dialog-url URL, --save-dialog-cancel,
  // --save-dialog-close: how every save dialog ends; none: as an open dialog.
  std::optional<platform::FileAnswer> save;
  // Told of every save dialog shown, before it answers.
  std::function<void(const platform::FileDialogOptions&)> on_save;
};

// Takes one option at argv[i] (moving i past its value); false when the
// option is not one of these.
bool parse_desktop_option(int argc, char** argv, int& i, DesktopOptions& options);

// Installs the stand-ins in the platform layer.
void install_desktop(const DesktopOptions& options);

}  // namespace qxr::drive
