/*
 * Test doubles for the platform layer: parse_desktop_option fills DesktopOptions from the command
 * line, and install_desktop then installs OptionDialogs, which answer every file and message
 * dialog from those options, and, only when an opener log was named, LoggedDesktop, which appends
 * each open or show request to that file.
 */
#include "tools/driver_platform.h"

#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/desktop.h"
#include "platform/dialogs.h"

namespace qxr::drive {
namespace {

class OptionDialogs final : public platform::Dialogs {
 public:
  explicit OptionDialogs(DesktopOptions o) : o_(std::move(o)) {}
  platform::FileAnswer open_file(const platform::FileDialogOptions& options) override {
    platform::FileAnswer a;
    // With no picks the default answer comes back, so the dialog ends without files.
    if (o_.picks.empty()) return a;
    a.end = platform::DialogEnd::Chosen;
    for (const auto& p : o_.picks) {
      a.files.push_back({p, p.starts_with("file://")});
      // A single-file dialog gets only the first pick.
      if (!options.multiple) break;
    }
    return a;
  }
  platform::FileAnswer save_file(const platform::FileDialogOptions& options) override {
    platform::FileDialogOptions one = options;
    one.multiple = false;
    return open_file(one);
  }
  platform::MessageAnswer message(const platform::MessageDialogOptions&) override {
    // Without --dialog-answer the message dialog gets the default answer.
    if (!o_.confirm) return {};
    return {platform::DialogEnd::Chosen, *o_.confirm};
  }

 private:
  DesktopOptions o_;
};

class LoggedDesktop final : public platform::Desktop {
 public:
  explicit LoggedDesktop(std::string file) : file_(std::move(file)) {}
  Status open_uri(const std::string& uri) override { return log("open " + uri); }
  Status show_items(const std::vector<std::string>& paths) override {
    for (const auto& p : paths) QXR_TRY_STATUS(log("show " + p));
    return {};
  }

 private:
  // The mutex keeps lines from concurrent requests whole, and the file is reopened in append mode
  // for each line.
  Status log(const std::string& line) {
    std::lock_guard lock(m_);
    std::ofstream out(file_, std::ios::app);
    out << line << "\n";
    if (!out) return Err("cannot write " + file_);
    return {};
  }
  std::mutex m_;
  std::string file_;
};

}  // namespace

bool parse_desktop_option(int argc, char** argv, int& i, DesktopOptions& options) {
  // This is checked before the name, so even a known option that is last on the line returns
  // false.
  if (i + 1 >= argc) return false;
  if (std::strcmp(argv[i], "--dialog-pick") == 0) {
    options.picks.push_back(argv[++i]);
  } else if (std::strcmp(argv[i], "--dialog-answer") == 0) {
    // Any value other than "yes" counts as no: with "--dialog-answer no" at i=1, confirm becomes
    // false and i becomes 2.
    options.confirm = std::strcmp(argv[++i], "yes") == 0;
  } else if (std::strcmp(argv[i], "--opener-log") == 0) {
    options.opened = argv[++i];
  } else {
    return false;
  }
  return true;
}

void install_desktop(const DesktopOptions& options) {
  platform::set_dialogs(std::make_unique<OptionDialogs>(options));
  if (options.opened) platform::set_desktop(std::make_unique<LoggedDesktop>(*options.opened));
}

}  // namespace qxr::drive
