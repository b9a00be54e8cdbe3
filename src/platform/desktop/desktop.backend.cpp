// Creating and ending the backend; the process's identity and the single instance.
#include "platform/desktop/desktop_backend.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/desktop.impl.hpp"
#include "platform/desktop/desktop.notifications.hpp"

namespace velmora {

std::unique_ptr<Backend> make_desktop_backend(int argc, char** argv, DesktopOptions options) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // GTK takes the startup notification id out of the environment when it starts.
  const char* startup = std::getenv("DESKTOP_STARTUP_ID");
  std::string startup_id = startup != nullptr ? startup : "";
  return std::make_unique<desktop::DesktopBackend>(std::move(args), std::move(startup_id),
                                                   std::move(options));
}

namespace desktop {

DesktopBackend::DesktopBackend(std::vector<std::string> argv, std::string startup_id, DesktopOptions options)
    : queue_(std::make_shared<MainQueue>(std::this_thread::get_id())),
      argv_(std::move(argv)),
      options_(std::move(options)),
      own_startup_id_(std::move(startup_id)) {
  reap_inherited_children();
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* bench = std::getenv("VELMORA_BENCH_STARTUP");
  bench_startup_ = bench != nullptr && std::string(bench) == "1";

  uint8_t secret[16];
  if (!os_random(secret)) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t byte : secret) {
    bridge_token_.push_back(kHex[byte >> 4]);
    bridge_token_.push_back(kHex[byte & 15]);
  }

  if (!options_.trusted_cert_pem.empty()) {
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_pem(options_.trusted_cert_pem.c_str(), -1, &error);
    if (certificate != nullptr) {
      trusted_cert_.reset(certificate);
    } else {
      write_stderr("velmora: the trusted certificate is not usable: " + take_error(error, "PEM").message +
                   "\n");
    }
  }
}

DesktopBackend::~DesktopBackend() {
  sink_ = nullptr;
  stop_serving_local_pages();
  exit_started_ = true;  // no exit of its own while the windows go
  queue_->close();
  release_sleepers();
  cancel_folder_picks();
  single_instance_.reset();
  {
    std::lock_guard lock(notifier_mutex_);
    notifier_.reset();
  }
  destroy_trays();
  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->window));
  if (web_context_ != nullptr) {
    g_signal_handler_disconnect(web_context_, download_handler_);
    // A download still running when the program ends is cut short: it leaves nothing under its final name,
    // and its working file goes.
    for (auto& [download, entry] : downloads_) {
      close_save_dialog(entry);
      g_signal_handlers_disconnect_by_data(download, this);
      webkit_download_cancel(download);
      remove_download_files(entry.working);
    }
    downloads_.clear();
  }
  // Let GTK and WebKit finish what the destruction queued.
  for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

WebKitWebContext* DesktopBackend::web_context() {
  if (web_context_ == nullptr) {
    web_context_ = webkit_web_context_get_default();
    trust_certificate_names();
    serve_local_pages(web_context_);
    download_handler_ =
        g_signal_connect(web_context_, "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                           static_cast<DesktopBackend*>(self)->download_started(download);
                         }),
                         this);
  }
  return web_context_;
}

void DesktopBackend::trust_certificate_names() {
  if (!trusted_cert_) return;
  GTlsCertificate* certificate = trusted_cert_.get();
  // An expired certificate is not trusted for anything.
  if (Ref<GDateTime> until(g_tls_certificate_get_not_valid_after(certificate)); until) {
    Ref<GDateTime> now(g_date_time_new_now_utc());
    if (g_date_time_compare(now.get(), until.get()) > 0) return;
  }
  std::vector<std::string> hosts;
  if (Ref<GPtrArray> names(g_tls_certificate_get_dns_names(certificate)); names) {
    for (guint i = 0; i < names->len; ++i) {
      gsize size = 0;
      const auto* data =
          static_cast<const char*>(g_bytes_get_data(static_cast<GBytes*>(names->pdata[i]), &size));
      std::string name(data, size);
      if (!name.empty() && name.find('*') == std::string::npos) hosts.push_back(name);
    }
  }
  if (Ref<GPtrArray> addresses(g_tls_certificate_get_ip_addresses(certificate)); addresses) {
    for (guint i = 0; i < addresses->len; ++i) {
      Ref<char> text(g_inet_address_to_string(static_cast<GInetAddress*>(addresses->pdata[i])));
      hosts.emplace_back(text.get());
    }
  }
  for (const auto& host : hosts) {
    webkit_web_context_allow_tls_certificate_for_host(web_context_, certificate, host.c_str());
    allowed_hosts_.insert(host);
  }
}

namespace {

// The display that this launch asks GTK for: its --display option (the last one before "--"), otherwise the
// environment's. Empty when none is named.
std::string asked_display(const std::vector<std::string>& argv) {
  std::string named;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    if (arg.rfind("--display=", 0) == 0) {
      named = arg.substr(10);
    } else if (arg == "--display" && i + 1 < argv.size()) {
      named = argv[++i];
    }
  }
  if (!named.empty()) return named;
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

Result<void> DesktopBackend::runtime_start() {
  if (runtime_started_) return {};
  const std::string display = asked_display(argv_);
  if (display.empty()) return make_error("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  // GTK removes its own options from the vector it is given; argv_ stays as the program was started.
  std::vector<char*> gtk_argv;
  for (auto& arg : argv_) gtk_argv.push_back(arg.data());
  gtk_argv.push_back(nullptr);
  int gtk_argc = static_cast<int>(argv_.size());
  char** gtk_args = gtk_argv.data();
  if (!gtk_init_check(&gtk_argc, &gtk_args)) return make_error("cannot open the display \"" + display + "\"");
  runtime_started_ = true;
  // The program class set before GTK started is set again: GTK derives its own while it starts.
  if (!app_id_.empty()) gdk_set_program_class(app_id_.c_str());
  return {};
}

Result<void> DesktopBackend::set_app_user_model_id(const std::string& app_id) {
  // X11 reads the identity from WM_CLASS: the program name and the program class.
  app_id_ = app_id;
  g_set_prgname(app_id.c_str());
  gdk_set_program_class(app_id.c_str());
  return {};
}

Result<InstanceClaim> DesktopBackend::single_instance_claim(const std::string& app_id) {
  if (single_instance_) return InstanceClaim::First;
  SecondLaunch launch;
  if (argv_.size() > 1) launch.args.assign(argv_.begin() + 1, argv_.end());
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();
  launch.startup_id = own_startup_id_;
  auto address =
      instance_address(app_id, std::getenv("XDG_RUNTIME_DIR"),
                       fallback_instance_folder(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")));
  Claim claim = SingleInstance::claim(
      address, launch,
      [queue = queue_, this](SecondLaunch later) {
        // The listener thread ends before this backend does, and the queue drops work once it is closed.
        queue->post([this, later = std::move(later)]() mutable {
          startup_id_ = later.startup_id;
          if (sink_) sink_->second_instance(std::move(later.args), std::move(later.cwd));
        });
      },
      &single_instance_);
  switch (claim.kind) {
    case Claim::Kind::First:
      if (!claim.detail.empty())
        write_stderr("velmora: running without the single instance: " + claim.detail + "\n");
      return InstanceClaim::First;
    case Claim::Kind::HandedOver:
      return InstanceClaim::HandedOver;
    case Claim::Kind::Refused:
      break;
  }
  return make_error("cannot hand this launch to the running instance at " + address.socket_path.string() +
                    ": " + claim.detail);
}

}  // namespace desktop
}  // namespace velmora
