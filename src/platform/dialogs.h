// The system's file and message dialogs. Every call blocks its caller until
// the user answers; the implementation shows the dialog on the thread that
// owns the windows, so a caller on any other thread waits there safely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qxr::platform {

// One file-type filter: a label and its extensions, without dots.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogOptions {
  std::optional<std::string> title;            // none: the system's default
  std::optional<std::string> starting_folder;  // none: the system's default
  std::optional<std::string> suggested_name;   // save dialogs only
  std::vector<DialogFilter> filters;
  bool directory = false;  // open dialogs: pick folders instead of files
  bool multiple = false;   // open dialogs: allow more than one
};

// A chosen file as the dialog reported it: a local path, or a URL (a desktop
// portal may answer "file://..." URLs).
struct PickedFile {
  std::string value;
  bool is_url = false;
};

// How a dialog ended: with the user's choice, cancelled by the user, or
// closed without any result (the answer never came).
enum class DialogEnd { Chosen, Cancelled, Closed };

struct FileAnswer {
  DialogEnd end = DialogEnd::Closed;
  std::vector<PickedFile> files;  // one or more when end is Chosen
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::optional<std::string> title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

struct MessageAnswer {
  DialogEnd end = DialogEnd::Closed;
  bool accepted = false;  // Ok or Yes was chosen
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual FileAnswer open_file(const FileDialogOptions& options) = 0;
  virtual FileAnswer save_file(const FileDialogOptions& options) = 0;
  virtual MessageAnswer message(const MessageDialogOptions& options) = 0;
};

// The implementation in use (the system's unless replaced).
Dialogs& dialogs();
// Replaces it, for tests and the headless driver; null restores the system's.
void set_dialogs(std::unique_ptr<Dialogs> dialogs);

// The system's implementation.
std::unique_ptr<Dialogs> make_system_dialogs();

}  // namespace qxr::platform
