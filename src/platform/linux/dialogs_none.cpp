// Until the window's own dialogs are installed, every dialog ends without a
// result, so a caller reports that the dialog closed.
#include "platform/dialogs.h"

namespace qxr::platform {
namespace {
class NoDialogs final : public Dialogs {
 public:
  FileAnswer open_file(const FileDialogOptions&) override { return {}; }
  FileAnswer save_file(const FileDialogOptions&) override { return {}; }
  MessageAnswer message(const MessageDialogOptions&) override { return {}; }
};
}  // namespace

std::unique_ptr<Dialogs> make_system_dialogs() {
  return std::make_unique<NoDialogs>();
}

}  // namespace qxr::platform
