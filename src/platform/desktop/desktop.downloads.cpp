// Downloads of the web views: where each goes, and its end, through the window's download handler.
#include "platform/desktop/desktop.downloads.hpp"

#include <algorithm>

#include "platform/desktop/desktop.impl.hpp"
#include "support/file_names/file_names.hpp"

namespace velmora::desktop {

namespace {

constexpr const char* kFailedKey = "velmora-failed";
// The key under which a save dialog keeps the download it decides for.
constexpr const char* kDownloadKey = "velmora-download";

std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
  std::string_view last = suggested;
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string name;
  for (char ch : last) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) continue;
    name.push_back(ch);
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

void DesktopBackend::download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* label =
      view != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kViewLabelKey)) : nullptr;
  DownloadEntry entry;
  entry.label = label != nullptr ? label : "";
  if (DesktopWindow* w = find_window(entry.label); w != nullptr && w->view == view)
    entry.handler = w->on_download;
  auto [running, added] = downloads_.emplace(download, std::move(entry));
  if (!added) return;
  running->second.download.reset(WEBKIT_DOWNLOAD(g_object_ref(download)));
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer self) -> gboolean {
                     return static_cast<DesktopBackend*>(self)->download_decide_destination(d, suggested);
                   }),
                   this);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(d), kFailedKey, GINT_TO_POINTER(1));
                   }),
                   nullptr);
  // "finished" follows "failed" when a download fails.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer self) {
                     const bool failed = g_object_get_data(G_OBJECT(d), kFailedKey) != nullptr;
                     static_cast<DesktopBackend*>(self)->download_ended(d, !failed);
                   }),
                   this);
}

gboolean DesktopBackend::download_decide_destination(WebKitDownload* download, const char* suggested) {
  auto running = downloads_.find(download);
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::filesystem::path folder;
  if (auto downloads = known_folder(KnownFolder::Downloads)) folder = *downloads;
  if (folder.empty()) folder = g_get_home_dir();
  // The web view's own proposal, not yet numbered: the handler names the file in the folder it chooses.
  const std::filesystem::path proposed = folder / safe_file_name(suggested != nullptr ? suggested : "");
  DownloadStep step = DownloadRequested{request_uri(download), proposed};
  // The handlers belong to the framework; once it has gone, nothing may call them.
  if (running != downloads_.end() && running->second.handler && sink_ != nullptr) {
    (void)running->second.handler(step);
  }
  const DownloadRequested& decided = std::get<DownloadRequested>(step);
  std::filesystem::path destination = decided.destination;
  std::error_code ec;
  // A relative destination is taken from the working folder, as every other relative path is.
  if (!destination.empty() && !destination.is_absolute())
    destination = std::filesystem::absolute(destination, ec);
  if (ec || destination.empty()) destination = proposed;
  if (decided.ask_user && running != downloads_.end()) {
    // The download waits, without a destination, until the user answers. The dialog opens in the proposed
    // folder, made first as it would be for a download that does not ask.
    std::filesystem::create_directories(destination.parent_path(), ec);
    GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    DownloadEntry& entry = running->second;
    entry.save_dialog.reset(make_save_dialog(
        top != nullptr && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr, destination));
    g_object_set_data(G_OBJECT(entry.save_dialog.get()), kDownloadKey, download);
    g_signal_connect(entry.save_dialog.get(), "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer self) {
                       auto* d =
                           static_cast<WebKitDownload*>(g_object_get_data(G_OBJECT(dialog), kDownloadKey));
                       static_cast<DesktopBackend*>(self)->download_place_answered(d, response);
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(entry.save_dialog.get()));
    return TRUE;
  }
  if (destination == proposed) {
    // Left as the web view proposed it: a free name in that folder.
    destination = free_download_path(folder, proposed.filename().native());
  }
  ec.clear();
  std::filesystem::create_directories(destination.parent_path(), ec);
  webkit_download_set_destination(download, destination.c_str());
  if (running != downloads_.end()) running->second.destination = destination;
  return TRUE;
}

void DesktopBackend::close_save_dialog(DownloadEntry& entry) {
  const Ref<GtkFileChooserNative> closing(entry.save_dialog.release());
  if (!closing) return;
  g_signal_handlers_disconnect_by_data(closing.get(), this);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(closing.get()));
}

void DesktopBackend::download_place_answered(WebKitDownload* download, gint response) {
  auto running = downloads_.find(download);
  if (running == downloads_.end()) return;
  DownloadEntry& entry = running->second;
  const PickedFolder picked = chooser_answer(entry.save_dialog.get(), response);
  close_save_dialog(entry);
  if (picked.cancelled || !picked.path) {
    // Cancelled: the download fails and ends without a file; its end reaches the handler as any failure does.
    webkit_download_cancel(download);
    return;
  }
  std::filesystem::path destination = *picked.path;
  if (destination.filename().native().size() > DOWNLOAD_NAME_MAX_BYTES) {
    // A name the web view's working name (the name with ".wkdownload") cannot fit would fail the download: it
    // is cut as the program's own names are, to a free name, since the user did not choose to replace that
    // one.
    destination = free_download_path(destination.parent_path(), destination.filename().native());
  } else {
    // The place is the user's, as chosen: the dialog has asked before it let an existing file be replaced.
    webkit_download_set_allow_overwrite(download, TRUE);
  }
  webkit_download_set_destination(download, destination.c_str());
  entry.destination = destination;
}

std::filesystem::path DesktopBackend::free_download_path(const std::filesystem::path& folder,
                                                         std::string_view name) {
  // Nothing is overwritten, neither a file nor the destination of another download in progress. A link counts
  // as taken even when it leads nowhere: writing through it would land elsewhere.
  const std::vector<std::filesystem::path> busy = downloads_in_progress();
  return free_file_path(
      folder, name,
      [&](const std::filesystem::path& candidate) {
        std::error_code status_error;
        return std::filesystem::exists(std::filesystem::symlink_status(candidate, status_error)) ||
               std::find(busy.begin(), busy.end(), candidate) != busy.end();
      },
      DOWNLOAD_NAME_MAX_BYTES);
}

void DesktopBackend::download_ended(WebKitDownload* download, bool success) {
  const char* destination = webkit_download_get_destination(download);
  DownloadFinished finished{request_uri(download), std::nullopt, success};
  if (destination != nullptr && destination[0] != '\0') finished.path = std::filesystem::path(destination);
  DownloadStep step = std::move(finished);
  auto running = downloads_.find(download);
  if (running == downloads_.end()) return;
  // Out of the downloads in progress before the handler runs; its window may be gone, the handler is not.
  DownloadEntry entry = std::move(running->second);
  downloads_.erase(running);
  close_save_dialog(entry);
  if (entry.handler && sink_ != nullptr) (void)entry.handler(step);
  g_signal_handlers_disconnect_by_data(download, this);
}

std::vector<std::filesystem::path> DesktopBackend::downloads_in_progress() {
  std::vector<std::filesystem::path> out;
  for (const auto& [download, entry] : downloads_) {
    if (!entry.destination.empty()) out.push_back(entry.destination);
  }
  return out;
}

}  // namespace velmora::desktop
