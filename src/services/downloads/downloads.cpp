/*
 * Takes part in the web view's downloads and answers the page's questions about them.
 * handle_download either hands a requested download to the save dialog, when the preferences ask
 * for each download, or replaces its destination with safe_download_name. On a finished download
 * it records the saved path under the file id taken from an app-origin URL and dispatches an event
 * to the page. The dl_ commands serve app-origin pages only: they look the id up with
 * find_download, which returns a path only for a well-formed id whose recorded file still exists,
 * and then reveal or open it.
 */
#include "services/downloads/downloads.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/origin.hpp"
#include "services/downloads/naming.hpp"
#include "services/store/prefs.hpp"
#include "services/store/store.hpp"
#include "services/store/text.hpp"
#include "support/url/url.hpp"

namespace velmora {

namespace {

bool asks_each_download(App& app) {
  const json prefs = load_json_file(app, PREFS_FILE);
  // Missing, malformed or non-boolean preferences mean no asking, so destinations are then always
  // renamed.
  if (!prefs.is_object()) return false;
  auto ask = prefs.find("ask");
  return ask != prefs.end() && ask->is_boolean() && ask->get<bool>();
}

// Keeps the file's path under its id, the record's members in the order they were recorded, oldest first: one
// recorded again moves to the end, and while the record is over its limit the oldest go. A record that is not
// an object (written by hand, say) would keep every download unrecorded; it starts afresh.
void record_download(App& app, const std::string& id, const std::filesystem::path& saved) {
  update_json_file(app, DOWNLOADS_FILE, [&](ordered_json& record) {
    if (!record.is_object()) record = ordered_json::object();
    record.erase(id);
    record[id] = lossy_text(saved);
    while (record.size() > DOWNLOAD_RECORD_LIMIT) record.erase(record.begin());
  });
}

void tell_page(App& app, const std::string& label, const std::optional<std::string>& id,
               const std::optional<std::filesystem::path>& saved) {
  std::string name;
  if (saved) {
    if (auto last = last_component(*saved)) name = lossy_text(*last);
  }
  json detail = json::object();
  // The page is told of every successful download: fileId is null when the URL named no app file,
  // and name is empty when no saved path is known.
  detail["fileId"] = id ? json(*id) : json(nullptr);
  detail["name"] = name;
  const std::string script =
      "window.dispatchEvent(new CustomEvent('velmo-desktop-downloaded',{detail:" + store_text(detail) + "}))";
  (void)app.backend().webview_eval(label, script);
}

void finished(App& app, const std::string& label, const DownloadFinished& step) {
  // A download that did not succeed is neither recorded nor reported to the page.
  if (!step.success) return;
  const auto id = download_file_id(step.url);
  // Only a download with both an app file id and a saved path is recorded.
  if (id && step.path) record_download(app, *id, *step.path);
  tell_page(app, label, id, step.path);
}

}  // namespace

bool download_hook(App& app, const std::string& label, DownloadStep& step) {
  handle_download(app, label, step);
  // Returns true for every step once handle_download has dealt with it.
  return true;
}

void handle_download(App& app, const std::string& label, DownloadStep& step) {
  if (auto* requested = std::get_if<DownloadRequested>(&step)) {
    if (asks_each_download(app)) {
      // The user decides: the save dialog proposes the web view's own place, and what is chosen there stands.
      requested->ask_user = true;
      return;
    }
    // Without asking, the proposed destination is always replaced by the name safe_download_name
    // derives from it.
    requested->destination = safe_download_name(requested->destination, app);
  } else if (auto* done = std::get_if<DownloadFinished>(&step)) {
    finished(app, label, *done);
  }
}

// Accepts 36 characters of lowercase hex digits with dashes at positions 8, 13, 18 and 23 (the
// 8-4-4-4-12 form). An uppercase digit, or a dash anywhere else, fails the check.
bool is_file_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> download_file_id(const std::string& source_url) {
  // Only URLs of the app's own origin can name a file, so downloads from other sites get no id.
  if (!same_origin(source_url, app_url())) return std::nullopt;
  auto parsed = url::parse(source_url);
  if (!parsed) return std::nullopt;
  const std::string whole = parsed->pathname();
  const auto segments = url::path_segments(whole);
  // The path must be exactly api/spaces/<any>/files/<id>/download. The third segment may be
  // anything, and an extra trailing segment fails the match.
  if (segments.size() != 6 || segments[0] != "api" || segments[1] != "spaces" || segments[3] != "files" ||
      !is_file_id(segments[4]) || segments[5] != "download") {
    return std::nullopt;
  }
  return std::string(segments[4]);
}

std::optional<std::filesystem::path> find_download(App& app, const std::string& id) {
  // The id is checked before the record is read, so no other key of the record is ever looked up.
  if (!is_file_id(id)) return std::nullopt;
  const json record = load_json_file(app, DOWNLOADS_FILE);
  if (!record.is_object()) return std::nullopt;
  auto member = record.find(id);
  if (member == record.end() || !member->is_string()) return std::nullopt;
  std::filesystem::path path(member->get<std::string>());
  // A recorded file that has since been moved or deleted is treated as not downloaded.
  if (!file_exists(path)) return std::nullopt;
  return path;
}

bool is_risky_extension(std::string_view extension) {
  return std::find(RISKY_EXTENSIONS.begin(), RISKY_EXTENSIONS.end(), extension) != RISKY_EXTENSIONS.end();
}

json dl_has(App& app, const std::string& label, const std::string& id) {
  // Pages outside the app's origin learn nothing: this command returns false for them, the others
  // return null.
  if (!is_app_origin(app, label)) return false;
  return find_download(app, id).has_value();
}

json dl_show(App& app, const std::string& label, const std::string& id) {
  if (!is_app_origin(app, label)) return nullptr;
  if (auto path = find_download(app, id)) (void)app.backend().reveal_in_folder(*path);
  return nullptr;
}

json dl_open(App& app, const std::string& label, const std::string& id) {
  if (!is_app_origin(app, label)) return nullptr;
  auto path = find_download(app, id);
  if (!path) return nullptr;
  std::optional<std::string> extension;
  if (auto last = last_component(*path)) {
    // Windows drops trailing dots and spaces from a name it runs: "Setup.exe. " is a program.
    const std::string& whole = last->native();
    // Trailing dots and spaces are cut before the extension is taken, and a name made only of them
    // leaves an empty text.
    const auto kept = whole.find_last_not_of(". ");
    extension = split_extension(std::string_view(whole).substr(0, kept == std::string::npos ? 0 : kept + 1))
                    .extension;
  }
  // Only an extension that is valid UTF-8 is lowered (ASCII letters only) and compared with the
  // list. A listed one is revealed in its folder instead of being opened.
  if (extension && utf8_decode(*extension)) {
    std::string lower = *extension;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (is_risky_extension(lower)) {
      (void)app.backend().reveal_in_folder(*path);
      return nullptr;
    }
  }
  (void)app.backend().open_with_default(path->native());
  return nullptr;
}

json dl_show_last(App& app, const std::string& label, const std::string& id) {
  if (!is_app_origin(app, label)) return nullptr;
  // Reveals the recorded file, or opens the download folder itself when no recorded file is found.
  if (auto path = find_download(app, id)) {
    (void)app.backend().reveal_in_folder(*path);
  } else {
    (void)app.backend().open_with_default(download_dir(app).native());
  }
  return nullptr;
}

}  // namespace velmora
