// File choosers: the folder picker, a native file chooser shown from the main thread while the asking thread
// waits, and the save dialog of a download.
#include <future>
#include <string>
#include <utility>

#include "platform/desktop/desktop.impl.hpp"

namespace velmora::desktop {

struct FolderPick {
  std::mutex mutex;
  std::promise<PickedFolder> answer;
  bool answered = false;
  GtkFileChooserNative* dialog = nullptr;  // one reference, main thread only: let go in close_dialog

  void finish(PickedFolder picked) {
    std::lock_guard lock(mutex);
    if (answered) return;
    answered = true;
    answer.set_value(std::move(picked));
  }
};

PickedFolder chooser_answer(GtkFileChooserNative* dialog, gint response) {
  PickedFolder picked;
  if (response != GTK_RESPONSE_ACCEPT) return picked;
  picked.cancelled = false;
  if (const Ref<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))); file) {
    if (const Ref<char> path(g_file_get_path(file.get())); path)
      picked.path = std::filesystem::path(path.get());
  }
  return picked;
}

namespace {

GtkWindow* active_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (gtk_window_is_active(GTK_WINDOW(item->data))) active = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return active;
}

// The picker carries the title of the program's windows (the product's name); without one, GTK would show the
// program name, which is the application id here. The window it belongs to gives it, else any titled window.
std::string picker_title(GtkWindow* parent) {
  const char* title = parent != nullptr ? gtk_window_get_title(parent) : nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && (title == nullptr || *title == 0); item = item->next) {
    title = gtk_window_get_title(GTK_WINDOW(item->data));
  }
  std::string text = title != nullptr ? title : "";
  g_list_free(toplevels);
  return text;
}

GtkFileChooserNative* make_dialog(const std::filesystem::path& start) {
  GtkWindow* parent = active_window();
  const std::string title = picker_title(parent);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  return dialog;
}

}  // namespace

GtkFileChooserNative* make_save_dialog(GtkWindow* parent, const std::filesystem::path& proposed) {
  const std::string name = proposed.filename().string();
  // Titled with the file's name: the user sees which download asks.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(name.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (proposed.has_parent_path())
    gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  return dialog;
}

PickedFolder DesktopBackend::pick_folder(const std::filesystem::path& start) {
  if (is_main_thread()) {
    // The main thread must not block: the dialog runs in a nested loop that keeps serving events.
    const Ref<GtkFileChooserNative> dialog(make_dialog(start));
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
    return chooser_answer(dialog.get(), response);
  }
  auto pick = std::make_shared<FolderPick>();
  auto future = pick->answer.get_future();
  {
    std::lock_guard lock(pick_mutex_);
    picks_.push_back(pick);
  }
  bool posted = post([this, pick, start] {
    pick->dialog = make_dialog(start);
    g_signal_connect(pick->dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* self = static_cast<FolderPick*>(data);
                       self->finish(chooser_answer(GTK_FILE_CHOOSER_NATIVE(dialog), response));
                     }),
                     pick.get());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pick->dialog));
  });
  if (!posted) pick->finish(PickedFolder{});
  PickedFolder picked = future.get();
  // The dialog goes on the main thread, and the record with it; when the loop has ended already,
  // cancel_folder_picks does that.
  post([this, pick] {
    close_dialog(*pick);
    std::lock_guard lock(pick_mutex_);
    std::erase(picks_, pick);
  });
  return picked;
}

void DesktopBackend::close_dialog(FolderPick& pick) {
  const Ref<GtkFileChooserNative> dialog(std::exchange(pick.dialog, nullptr));
  if (!dialog) return;
  g_signal_handlers_disconnect_by_data(dialog.get(), &pick);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog.get()));
}

void DesktopBackend::cancel_folder_picks() {
  std::vector<std::shared_ptr<FolderPick>> picks;
  {
    std::lock_guard lock(pick_mutex_);
    picks.swap(picks_);
  }
  for (auto& pick : picks) {
    pick->finish(PickedFolder{});
    close_dialog(*pick);
  }
}

}  // namespace velmora::desktop
