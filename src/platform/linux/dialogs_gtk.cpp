// The system's dialogs on GTK: GtkFileChooserNative (the desktop portal's
// chooser where there is one) and GtkMessageDialog. Each dialog is shown on
// the window thread; a caller on another thread waits for the answer, a
// caller on the window thread keeps the loop running meanwhile.
#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>

#include "platform/dialogs.h"

namespace qxr::platform {
namespace {

// Takes the first visible GtkApplicationWindow among the toplevels as the dialogs' parent, or null
// when none is shown. The list holds no references to its windows, so only the list itself is
// freed.
GtkWindow* parent_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next)
    if (GTK_IS_APPLICATION_WINDOW(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

// Runs `show` on the window thread; it starts a dialog and calls `done`
// with the answer once the dialog ends.
template <class Answer>
Answer ask(std::function<void(std::function<void(Answer)>)> show) {
  // Shared by the caller and the window-thread callbacks. The done flag makes the promise be set
  // once, so the empty answers that a dialog's destroy notify sends after the real one are
  // dropped.
  struct Job {
    std::function<void(std::function<void(Answer)>)> show;
    std::promise<Answer> promise;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->show = std::move(show);
  std::future<Answer> answer = job->promise.get_future();
  // A heap copy of the shared pointer keeps the job alive until GLib has run the function below;
  // the destroy notify passed with it deletes that copy.
  auto* held = new std::shared_ptr<Job>(job);
  // When the calling thread owns the default context, GLib runs the function here before
  // returning; otherwise it queues the function for the thread that runs that context.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::shared_ptr<Job> job = *static_cast<std::shared_ptr<Job>*>(data);
        // With no display no dialog can be shown, so the answer is at once the type's default
        // value.
        if (gdk_display_get_default() == nullptr) {
          job->done = true;
          job->promise.set_value(Answer{});
          return G_SOURCE_REMOVE;
        }
        // The done callback holds its own reference to the job, so it still works after this
        // function returns and the held copy is deleted.
        job->show([job](Answer a) {
          if (job->done) return;
          job->done = true;
          job->promise.set_value(std::move(a));
        });
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  // On the window thread a blocking get would stall the very loop that runs the dialog, so the
  // loop is iterated until the answer is set; on any other thread get simply waits.
  if (g_main_context_is_owner(g_main_context_default()))
    while (!job->done) g_main_context_iteration(nullptr, TRUE);
  return answer.get();
}

// Each extension becomes its pattern plus an all-upper-case copy: "png" gives "*.png" and "*.PNG",
// while "PNG" gives only "*.PNG" because the copy equals it.
void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      std::string pattern = "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      std::string upper = pattern;
      for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Local files come back as paths with the flag false; a file without a local path comes back as
// its URI with the flag true. An empty selection counts as cancelled.
FileAnswer picked(GtkFileChooser* chooser) {
  FileAnswer out;
  out.end = DialogEnd::Chosen;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f != nullptr; f = f->next) {
    GFile* file = G_FILE(f->data);
    if (char* path = g_file_get_path(file)) {
      out.files.push_back({path, false});
      g_free(path);
    } else {
      char* uri = g_file_get_uri(file);
      out.files.push_back({uri, true});
      g_free(uri);
    }
  }
  g_slist_free_full(files, g_object_unref);
  if (out.files.empty()) out.end = DialogEnd::Cancelled;
  return out;
}

// Any response but accept, such as cancel or closing the chooser, answers cancelled.
void on_file_response(GtkNativeDialog* d, gint response, gpointer) {
  auto* f =
      static_cast<std::function<void(FileAnswer)>*>(g_object_get_data(G_OBJECT(d), "qxr-done"));
  FileAnswer a;
  a.end = DialogEnd::Cancelled;
  if (response == GTK_RESPONSE_ACCEPT) a = picked(GTK_FILE_CHOOSER(d));
  (*f)(std::move(a));
  // Drops the reference from gtk_file_chooser_native_new; when the object goes, its qxr-done
  // destroy notify calls the callback again with an empty answer, which the job ignores because it
  // is already done.
  g_object_unref(d);
}

void on_message_response(GtkDialog* d, gint response, gpointer) {
  auto* f =
      static_cast<std::function<void(MessageAnswer)>*>(g_object_get_data(G_OBJECT(d), "qxr-done"));
  MessageAnswer a;
  a.end = DialogEnd::Cancelled;
  // Only the OK and Yes buttons choose; No, Cancel and closing the window answer cancelled.
  // Destroying the dialog afterwards frees the callback, and its late empty answer is ignored.
  if (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES)
    a = MessageAnswer{DialogEnd::Chosen, true};
  (*f)(a);
  gtk_widget_destroy(GTK_WIDGET(d));
}

FileAnswer file_dialog(const FileDialogOptions& o, GtkFileChooserAction action) {
  return ask<FileAnswer>([o, action](std::function<void(FileAnswer)> done) {
    // The title and the parent go in at creation; null button labels leave the chooser's own
    // accept and cancel texts.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        o.title ? o.title->c_str() : nullptr, parent_window(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (o.starting_folder) gtk_file_chooser_set_current_folder(chooser, o.starting_folder->c_str());
    // Saving asks before overwriting and may prefill a name; multiple selection applies only to
    // opening files or folders.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (o.suggested_name) gtk_file_chooser_set_current_name(chooser, o.suggested_name->c_str());
    } else {
      gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    }
    add_filters(chooser, o.filters);
    // The object owns the callback through its data. If the object is destroyed without a
    // response, the destroy notify still answers with an empty FileAnswer, so the waiting caller
    // is released.
    auto* callback = new std::function<void(FileAnswer)>(std::move(done));
    g_object_set_data_full(G_OBJECT(native), "qxr-done", callback, [](gpointer p) {
      auto* f = static_cast<std::function<void(FileAnswer)>*>(p);
      (*f)(FileAnswer{});  // destroyed without an answer: closed
      delete f;
    });
    g_signal_connect(native, "response", G_CALLBACK(on_file_response), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

class GtkDialogs final : public Dialogs {
 public:
  FileAnswer open_file(const FileDialogOptions& o) override {
    // The directory option turns the open dialog into a folder chooser.
    return file_dialog(
        o, o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  }
  FileAnswer save_file(const FileDialogOptions& o) override {
    return file_dialog(o, GTK_FILE_CHOOSER_ACTION_SAVE);
  }
  MessageAnswer message(const MessageDialogOptions& o) override {
    return ask<MessageAnswer>([o](std::function<void(MessageAnswer)> done) {
      const GtkMessageType type = o.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                  : o.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
      GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type,
                                                 GTK_BUTTONS_NONE, "%s", o.message.c_str());
      if (o.title) gtk_window_set_title(GTK_WINDOW(dialog), o.title->c_str());
      auto label = [](const std::optional<std::string>& given, const char* fallback) {
        return given ? given->c_str() : fallback;
      };
      // The affirmative button is added last and answers OK or Yes. Custom labels replace the
      // mnemonic defaults, and cancel_label also names the No button.
      switch (o.buttons) {
        case MessageButtons::Ok:
          gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
          break;
        case MessageButtons::OkCancel:
          gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_Cancel"),
                                GTK_RESPONSE_CANCEL);
          gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
          break;
        case MessageButtons::YesNo:
          gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_No"), GTK_RESPONSE_NO);
          gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_Yes"), GTK_RESPONSE_YES);
          break;
      }
      auto* callback = new std::function<void(MessageAnswer)>(std::move(done));
      g_object_set_data_full(G_OBJECT(dialog), "qxr-done", callback, [](gpointer p) {
        auto* f = static_cast<std::function<void(MessageAnswer)>*>(p);
        (*f)(MessageAnswer{});
        delete f;
      });
      g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), nullptr);
      gtk_widget_show_all(dialog);
    });
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_system_dialogs() {
  return std::make_unique<GtkDialogs>();
}

}  // namespace qxr::platform
