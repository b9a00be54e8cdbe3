// Machine facts: the XDG folders, the environment, clocks, randomness and HTTP.
#include <curl/curl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/desktop/desktop.impl.hpp"
#include "platform/desktop/desktop.machine.hpp"
#include "platform/folder_listing.hpp"

namespace velmora::desktop {

namespace {

// HOME is used only when it holds an absolute path; an unset or relative HOME falls back to GLib's
// own home folder.
std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  return g_get_home_dir();
}

// The body as it arrives, content encoding undone, up to its cap.
struct BodySink {
  std::string* body;
  std::uint64_t max_bytes;
  // Set when a chunk would pass the cap, so http_get can report the cap instead of libcurl's bare
  // write error.
  bool over_cap = false;
};

size_t append_body(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t n = size * count;
  // The body never grows past max_bytes, so the subtraction cannot wrap. Example: a cap of 10 with
  // 8 bytes held and a chunk of 3 gives 3 > 2, and the chunk is refused whole.
  if (n > sink->max_bytes - sink->body->size()) {
    // A short count ends the transfer with CURLE_WRITE_ERROR.
    sink->over_cap = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

Result<std::filesystem::path> DesktopBackend::known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      // The roaming and local folders follow the XDG data and cache homes, and xdg_base_dir
      // ignores a relative value.
      return xdg_base_dir(std::getenv("XDG_DATA_HOME"), home_dir(), ".local/share");
    case KnownFolder::LocalAppData:
      return xdg_base_dir(std::getenv("XDG_CACHE_HOME"), home_dir(), ".cache");
    case KnownFolder::Downloads: {
      const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      if (downloads != nullptr && downloads[0] == '/') return std::filesystem::path(downloads);
      return home_dir() / "Downloads";
    }
    case KnownFolder::Temp:
      return std::filesystem::path(g_get_tmp_dir());
  }
  // Reached only for a value outside the listed enumerators, such as a cast integer.
  return make_error("unknown folder");
}

std::optional<std::string> DesktopBackend::env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> DesktopBackend::launch_args() {
  // The first argument is the program itself and is dropped; with no arguments or only that one,
  // the list is empty.
  if (argv_.size() <= 1) return {};
  return {argv_.begin() + 1, argv_.end()};
}

Result<std::filesystem::path> DesktopBackend::current_exe_path() {
  std::error_code ec;
  // The link target may end in " (deleted)" once the file is replaced; app_restart strips that
  // suffix.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot read /proc/self/exe: " + ec.message());
  return path;
}

Result<std::vector<FolderEntry>> DesktopBackend::list_folder(const std::filesystem::path& folder) {
  return list_folder_on_disk(folder);
}

int64_t DesktopBackend::now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point DesktopBackend::monotonic_now() {
  return std::chrono::steady_clock::now();
}

Result<void> DesktopBackend::os_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes at done until the span is
    // full.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The system's trust store followed by the trusted certificate; empty when there is no trusted certificate,
// and libcurl keeps its own default.
const std::string& DesktopBackend::ca_blob() {
  // Built once per backend; every later call returns the same string, which keeps the
  // CURL_BLOB_NOCOPY pointer in http_get valid. If the bundle cannot be read, the text stays empty
  // and the blob holds only the trusted certificate.
  std::call_once(ca_once_, [this] {
    if (options_.trusted_cert_pem.empty()) return;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* bundle =
        info != nullptr && info->cainfo != nullptr ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    std::ifstream in(bundle, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ca_blob_ = text.str();
    // Ensures the appended PEM begins on its own line, so its BEGIN marker is not joined to the
    // bundle's last line.
    if (!ca_blob_.empty() && ca_blob_.back() != '\n') ca_blob_ += '\n';
    ca_blob_ += options_.trusted_cert_pem;
  });
  return ca_blob_;
}

Result<HttpResponse> DesktopBackend::http_get(const HttpRequest& request) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return make_error("cannot start an HTTP request");
  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves https: what an https address names must not arrive over plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // An empty string makes libcurl offer every encoding it supports and decode the reply, so the
  // cap counts decoded bytes.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // The sink writes straight into response.body, which starts empty.
  BodySink sink{&response.body, request.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const std::string& blob = ca_blob();
  // With NOCOPY libcurl reads the string's memory in place rather than copying it; the blob is
  // only set when a trusted certificate made it non-empty.
  curl_blob ca{const_cast<char*>(blob.data()), blob.size(), CURL_BLOB_NOCOPY};
  if (!blob.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  CURLcode code = curl_easy_perform(curl);
  // The status is read only on success; on failure it keeps the value HttpResponse starts with.
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked before the curl code, because a refused chunk also ends the transfer with
  // CURLE_WRITE_ERROR and this message names the cause.
  if (sink.over_cap) {
    return make_error("GET " + request.url + ": the body is longer than " +
                      std::to_string(request.max_body_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    return make_error("GET " + request.url + ": " +
                      (error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  return response;
}

std::filesystem::path xdg_base_dir(const char* value, const std::filesystem::path& home,
                                   std::string_view fallback) {
  // A relative value is ignored, as with HOME: XDG_DATA_HOME=data gives home/.local/share.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return home / std::filesystem::path(fallback);
}

}  // namespace velmora::desktop
