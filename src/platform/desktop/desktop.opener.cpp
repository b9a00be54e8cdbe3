// Opening files and addresses with their default application, revealing files, starting processes.
#include <gio/gio.h>

#include <algorithm>

#include "platform/desktop/desktop.impl.hpp"
#include "platform/desktop/desktop.opener.hpp"

namespace velmora::desktop {

namespace {

// A file path as a file: URI; relative paths are taken from the working folder.
std::string file_uri(const std::filesystem::path& path) {
  const Ref<GFile> file(g_file_new_for_path(path.c_str()));
  const Ref<char> uri(g_file_get_uri(file.get()));
  return uri ? uri.get() : "";
}

}  // namespace

Result<void> DesktopBackend::open_with_default(const std::string& path_or_url) {
  if (path_or_url.empty()) return make_error("nothing to open");
  // An address has a scheme; anything else (an absolute or relative path) is a file.
  const Ref<char> scheme(path_or_url[0] == '/' ? nullptr : g_uri_parse_scheme(path_or_url.c_str()));
  std::string uri = scheme ? path_or_url : file_uri(path_or_url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return take_error(error, "cannot open " + path_or_url);
  }
  return {};
}

Result<void> DesktopBackend::reveal_in_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The file manager shows the file selected in its folder (org.freedesktop.FileManager1); without one the
  // folder itself is opened. The call is not waited for: starting a file manager can take a while, and the
  // caller may be the main thread.
  const Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return open_with_default(folder.string());
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  struct Fallback {
    DesktopBackend* backend;
    std::shared_ptr<MainQueue> queue;
    std::string folder;
  };
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Fallback> fallback(static_cast<Fallback*>(data));
        GError* error = nullptr;
        const Ref<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        const Ref<GError> failure(error);
        if (reply) return;
        // The backend is still there while its queue is open.
        if (!fallback->queue->closed()) (void)fallback->backend->open_with_default(fallback->folder);
      },
      new Fallback{this, queue_, folder.string()});
  return {};
}

Result<void> DesktopBackend::spawn_process(const ProcessSpec& spec) {
  auto process = process_for_linux(spec);
  if (!process) return process.error();
  std::vector<std::string> args;
  args.push_back(process->program);
  args.insert(args.end(), process->args.begin(), process->args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // An argument vector, never a shell; the child is not waited for (GLib reaps it).
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                     nullptr, nullptr, &error)) {
    return take_error(error, "cannot start " + process->program);
  }
  return {};
}

// The update packages are Windows installers (an NSIS executable or an MSI package), which this system
// cannot run: installing fails, and the program goes on as after any failed installation.
Result<void> DesktopBackend::start_installer(const ProcessSpec& spec) {
  return make_error("cannot start " + spec.program + ": Windows installers do not run on this system");
}

Result<ProcessSpec> process_for_linux(const ProcessSpec& spec) {
  std::string program = spec.program;
  std::transform(program.begin(), program.end(), program.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const bool browser_launch = (program == "rundll32" || program == "rundll32.exe") && spec.args.size() == 2 &&
                              spec.args[0] == "url.dll,FileProtocolHandler";
  if (!browser_launch) return spec;
  const std::string& url = spec.args[1];
  if (url.empty() || url[0] == '-') return make_error("refusing to open an address that starts with '-'");
  return ProcessSpec{"xdg-open", {url}, spec.no_window};
}

}  // namespace velmora::desktop
