// Opening files and addresses with their default application, revealing files, starting processes.
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A started child whose end and standard error are watched until both are over.
struct ChildWatch {
  DesktopBackend* backend;
  std::shared_ptr<MainQueue> queue;
  std::string command;
  std::string last_line;  // the child's last non-empty line of standard error, cut short
  std::string partial;    // the line it is writing
  std::optional<int> status;
  bool output_closed = false;
};

constexpr std::size_t kLineLimit = 300;

void take_output(ChildWatch& watch, std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!watch.partial.empty()) watch.last_line = std::move(watch.partial);
      watch.partial.clear();
    } else if (watch.partial.size() < kLineLimit) {
      const auto byte = static_cast<unsigned char>(c);
      watch.partial += (byte < 0x20 || byte == 0x7f) ? ' ' : c;
    }
  }
}

// Called when either the child ended or its standard error closed; the report waits for both.
void finish_when_done(ChildWatch* watch) {
  if (!watch->status || !watch->output_closed) return;
  const std::unique_ptr<ChildWatch> owned(watch);
  if (!watch->partial.empty()) watch->last_line = std::move(watch->partial);
  const int status = *watch->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (watch->queue->closed()) return;
  std::string line = "velmora: " + watch->command + " failed (";
  line += WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit code " + std::to_string(WEXITSTATUS(status));
  line += ")";
  if (!watch->last_line.empty()) line += ": " + watch->last_line;
  watch->backend->write_stderr(line + "\n");
}

// Watches a started child until it has ended and closed its standard error, then tells a failure in one line.
void watch_child(DesktopBackend& backend, GPid pid, int error_fd, std::string command) {
  auto* watch = new ChildWatch{&backend, backend.queue(), std::move(command), {}, {}, std::nullopt, false};
  g_unix_set_fd_nonblocking(error_fd, TRUE, nullptr);
  g_unix_fd_add(
      error_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* state = static_cast<ChildWatch*>(data);
        char buffer[4096];
        for (;;) {
          const ssize_t n = read(fd, buffer, sizeof buffer);
          if (n > 0) {
            take_output(*state, std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
          break;
        }
        close(fd);
        state->output_closed = true;
        finish_when_done(state);
        return G_SOURCE_REMOVE;
      },
      watch);
  g_child_watch_add(
      pid,
      [](GPid child, int status, gpointer data) {
        g_spawn_close_pid(child);
        auto* state = static_cast<ChildWatch*>(data);
        state->status = status;
        finish_when_done(state);
      },
      watch);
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
  // An argument vector, never a shell. Nobody waits for the child: its end is watched on the main loop, and
  // its standard error is read there, so that a failure is told in one line of ours instead of the child's
  // own.
  GError* error = nullptr;
  GPid pid = 0;
  int error_fd = -1;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                                         G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &pid, nullptr, nullptr, &error_fd, &error)) {
    return take_error(error, "cannot start " + process->program);
  }
  std::string command;
  for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
  watch_child(*this, pid, error_fd, std::move(command));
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
