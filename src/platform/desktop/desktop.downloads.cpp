// Downloads of the web views: where each goes, and its end, through the window's download handler.
#include "platform/desktop/desktop.downloads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/desktop/desktop.impl.hpp"
#include "support/file_names/file_names.hpp"

namespace velmora::desktop {

namespace {

// The key under which a save dialog keeps the download it decides for.
constexpr const char* kDownloadKey = "velmora-download";

std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// The web view's own file beside its destination while it writes.
std::filesystem::path web_view_file(const std::filesystem::path& working) {
  return std::filesystem::path(working.native() + ".wkdownload");
}

// Why a download that the web view ended as finished is not whole, if it is not: fewer bytes came than the
// response announced (a host that closed early). A body in another content coding is counted decoded, so its
// length cannot be compared with the announced one.
std::optional<std::string> short_body(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return std::nullopt;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return std::nullopt;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response); headers != nullptr) {
    const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0) return std::nullopt;
  }
  const guint64 received = webkit_download_get_received_data_length(download);
  if (received >= announced) return std::nullopt;
  return std::to_string(received) + " of " + std::to_string(announced) + " bytes received";
}

// Moves `from` to `to` unless something is at `to`: EEXIST then, and `from` stays.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that kind of rename: a second link cannot be made over a taken name either.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

void remove_download_files(const std::filesystem::path& working) {
  if (working.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(working, ignored);
  std::filesystem::remove(web_view_file(working), ignored);
}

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
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer self) {
                     static_cast<DesktopBackend*>(self)->download_failed(d, error);
                   }),
                   this);
  // "finished" follows "failed" when a download fails.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer self) {
                     static_cast<DesktopBackend*>(self)->download_ended(d);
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
  if (running != downloads_.end()) running->second.proposed_name = proposed.filename().string();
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
  if (ec || destination.empty() || !destination.has_filename()) destination = proposed;
  if (running == downloads_.end()) {
    // A download whose end nobody follows would leave its working file behind: it does not start.
    webkit_download_cancel(download);
    return TRUE;
  }
  DownloadEntry& entry = running->second;
  if (decided.ask_user) {
    // The download waits, without a destination, until the user answers. The dialog opens in the proposed
    // folder, made first as it would be for a download that does not ask.
    std::filesystem::create_directories(destination.parent_path(), ec);
    GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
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
  // A name the program chose is never written over: neither a file nor the final name of another download
  // in progress. The handler's name is kept when it is free, as the naming service's always is.
  start_saving(download, entry,
               free_download_path(destination.parent_path(), destination.filename().native()), false);
  return TRUE;
}

void DesktopBackend::start_saving(WebKitDownload* download, DownloadEntry& entry,
                                  const std::filesystem::path& destination, bool replace) {
  entry.destination = destination;
  entry.replace = replace;
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  // The working file is made here, so that no other download nor program gets its name; the web view then
  // writes over it.
  std::string pattern = (destination.parent_path() / ".velmora-download-XXXXXX").native();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    entry.failure = "cannot write in " + destination.parent_path().string() + ": " + std::strerror(errno);
    webkit_download_cancel(download);
    return;
  }
  close(fd);
  entry.working = pattern;
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, entry.working.c_str());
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
    // Cancelled: the user's choice, not a failure. The download ends without a file, and its end reaches the
    // handler as any failed one does.
    entry.cancelled = true;
    webkit_download_cancel(download);
    return;
  }
  const std::filesystem::path& chosen = *picked.path;
  const std::vector<std::filesystem::path> busy = downloads_in_progress();
  const bool reserved = std::any_of(busy.begin(), busy.end(), [&](const std::filesystem::path& other) {
    return other.lexically_normal() == chosen.lexically_normal();
  });
  if (reserved || chosen.filename().native().size() > DOWNLOAD_NAME_MAX_BYTES) {
    // The final name of another download in progress, which the user cannot have meant to replace (the dialog
    // asked, if at all, about a file that download is to replace), or a name too long for the web view's
    // working name: numbered, or cut, as the program's own names are.
    start_saving(download, entry, free_download_path(chosen.parent_path(), chosen.filename().native()),
                 false);
  } else {
    // The place is the user's, as chosen: the dialog has asked before it let an existing file be replaced,
    // and that file stays until the download is whole.
    start_saving(download, entry, chosen, true);
  }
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

void DesktopBackend::download_failed(WebKitDownload* download, const GError* error) {
  auto running = downloads_.find(download);
  if (running == downloads_.end() || !running->second.failure.empty()) return;
  running->second.failure = error != nullptr && error->message != nullptr ? error->message : "failed";
}

Result<std::filesystem::path> DesktopBackend::move_into_place(const DownloadEntry& entry) {
  std::filesystem::path target = entry.destination;
  if (entry.replace) {
    if (std::rename(entry.working.c_str(), target.c_str()) != 0)
      return make_error("cannot save as " + target.string() + ": " + std::strerror(errno));
    return target;
  }
  // A name taken since the download began (a file made meanwhile) gets the next free number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int error = move_without_replacing(entry.working, target);
    if (error == 0) return target;
    if (error != EEXIST) return make_error("cannot save as " + target.string() + ": " + std::strerror(error));
    target = free_download_path(entry.destination.parent_path(), entry.destination.filename().native());
  }
  return make_error("cannot save as " + entry.destination.string() + ": every free name was taken first");
}

void DesktopBackend::download_ended(WebKitDownload* download) {
  auto running = downloads_.find(download);
  if (running == downloads_.end()) return;
  // Out of the downloads in progress before the handler runs; its window may be gone, the handler is not.
  // Its final name is free from here on, for the numbering of its own move too.
  DownloadEntry entry = std::move(running->second);
  downloads_.erase(running);
  close_save_dialog(entry);
  g_signal_handlers_disconnect_by_data(download, this);
  DownloadFinished finished{request_uri(download), std::nullopt, false};
  if (!entry.destination.empty()) finished.path = entry.destination;
  if (entry.failure.empty() && !entry.cancelled) {
    if (entry.working.empty()) {
      entry.failure = "it was never given a place";
    } else if (auto cut = short_body(download)) {
      entry.failure = *cut;
    } else if (auto moved = move_into_place(entry)) {
      finished.path = *moved;
      finished.success = true;
    } else {
      entry.failure = moved.error().message;
    }
  }
  if (!finished.success) {
    remove_download_files(entry.working);
    if (!entry.cancelled) {
      const std::string name = !entry.destination.empty()     ? entry.destination.filename().string()
                               : !entry.proposed_name.empty() ? entry.proposed_name
                                                              : request_uri(download);
      write_stderr("velmora: download of " + name + " failed: " + entry.failure + "\n");
    }
  }
  DownloadStep step = std::move(finished);
  if (entry.handler && sink_ != nullptr) (void)entry.handler(step);
}

std::vector<std::filesystem::path> DesktopBackend::downloads_in_progress() {
  std::vector<std::filesystem::path> out;
  for (const auto& [download, entry] : downloads_) {
    if (!entry.destination.empty()) out.push_back(entry.destination);
  }
  return out;
}

}  // namespace velmora::desktop
