// The framework's local pages, served through a URI scheme of the web context.
#include "platform/desktop/desktop.local_pages.hpp"

#include <cctype>
#include <utility>

#include "platform/desktop/desktop.impl.hpp"
#include "platform/gate.hpp"
#include "platform/web_schemes.hpp"

namespace velmora::desktop {

namespace {

// The backend that serves the local page origin. The scheme stays registered on the default web context for
// the rest of the process, so its handler finds the backend here instead of holding a pointer of its own.
DesktopBackend*& local_pages_backend() {
  static DesktopBackend* backend = nullptr;
  return backend;
}

void on_local_page_request(WebKitURISchemeRequest* request, gpointer) {
  DesktopBackend* backend = local_pages_backend();
  EventSink* sink = backend != nullptr ? backend->sink() : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::optional<std::string> path = local_page_path(uri != nullptr ? uri : "");
  std::optional<Bytes> page;
  if (sink != nullptr && path) page = sink->local_page(*path);
  if (!page) {
    const Ref<GError> error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local page at %s", uri != nullptr ? uri : ""));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gint64>(page->size());
  const Ref<GBytes> bytes(g_bytes_new(page->data(), page->size()));
  const Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  // "/" is the start page, "/index.html".
  const std::string type = local_page_content_type(*path == "/" ? std::string_view("/index.html") : *path);
  webkit_uri_scheme_request_finish(request, stream.get(), size, type.c_str());
}

}  // namespace

std::optional<std::string> local_page_path(std::string_view uri) {
  // Exactly kLocalScheme://kLocalHost, then the path; no user, no port, no other host.
  const std::string origin = std::string(kLocalScheme) + "://" + std::string(kLocalHost);
  if (uri.substr(0, origin.size()) != origin) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path.empty()) return std::string("/");
  return std::string(path);
}

std::string local_page_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},       {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : kTypes)
    if (extension == ext) return std::string(type);
  return "application/octet-stream";
}

void DesktopBackend::serve_local_pages(WebKitWebContext* context) {
  static bool registered = false;
  if (!registered) {
    const std::string scheme(kLocalScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_local_page_request, nullptr, nullptr);
    registered = true;
  }
  local_pages_backend() = this;
}

void DesktopBackend::stop_serving_local_pages() {
  if (local_pages_backend() == this) local_pages_backend() = nullptr;
}

}  // namespace velmora::desktop
