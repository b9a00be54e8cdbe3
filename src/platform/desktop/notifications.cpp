/*
 * Shows desktop notifications through the freedesktop notification service on the session D-Bus
 * and runs a request's callback when its notification is clicked. connect opens the bus. The
 * constructor subscribes to the ActionInvoked and NotificationClosed signals, and the destructor
 * drops both subscriptions and the bus reference. show sends Notify and keeps the returned id with
 * its callback until a click or close arrives. The backend creates one Notifier on first use,
 * under a mutex, and builds requests for toasts and plain notifications.
 */
#include "platform/desktop/notifications.hpp"

#include <thread>

#include "platform/desktop/desktop_impl.hpp"
#include "platform/desktop/helpers.hpp"

namespace velmora::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Each synchronous call to the notification service waits at most this many milliseconds.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::connect() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return take_error(error, "no session bus for notifications");
  // The Notifier owns the bus reference from g_bus_get_sync and unrefs it in its destructor.
  return std::unique_ptr<Notifier>(new Notifier(bus));
}

Notifier::Notifier(GDBusConnection* bus) : bus_(bus) {
  // The signals are delivered on the main context (the subscribing thread has no context of its own).
  action_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kService, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer data) {
        // A signal with another signature is ignored, so g_variant_get below never reads it with
        // the wrong format.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* action = nullptr;
        // With "&s" the action string is borrowed from parameters, so it is valid only during this
        // callback.
        g_variant_get(parameters, "(u&s)", &id, &action);
        static_cast<Notifier*>(data)->action_invoked(id, action);
      },
      this, nullptr);
  closed_subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kService, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        // The close reason is read but not used: every close drops the id's pending callback and
        // any early click.
        g_variant_get(parameters, "(uu)", &id, &reason);
        static_cast<Notifier*>(data)->closed(id);
      },
      this, nullptr);
}

Notifier::~Notifier() {
  g_dbus_connection_signal_unsubscribe(bus_, action_subscription_);
  g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
  g_object_unref(bus_);
}

// The first answer is cached, including false when GetCapabilities fails. The bus call runs
// outside the lock, so two first callers may both query, and the last to finish stores its answer.
bool Notifier::body_markup() {
  {
    std::lock_guard lock(mutex_);
    if (body_markup_) return *body_markup_;
  }
  bool markup = false;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kService, kPath, kInterface, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, nullptr);
  if (reply != nullptr) {
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    const char* capability = nullptr;
    // g_variant_iter_loop frees the previous item on each step, and "&s" borrows each string, so
    // nothing needs freeing inside the loop.
    while (g_variant_iter_loop(capabilities, "&s", &capability)) {
      if (g_str_equal(capability, "body-markup")) markup = true;
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
  }
  std::lock_guard lock(mutex_);
  body_markup_ = markup;
  return markup;
}

Result<void> Notifier::show(const NotificationRequest& request) {
  // Servers that read the body as markup would take "<b>" or "&amp;" in the text as markup.
  const std::string body = body_markup() ? escape_notification_markup(request.body) : request.body;
  std::string icon;
  if (request.image_path) {
    // A path that cannot become a file URI leaves icon empty, so neither the icon argument nor the
    // image-path hint carries it.
    if (char* uri = g_filename_to_uri(request.image_path->c_str(), nullptr, nullptr)) {
      icon = uri;
      g_free(uri);
    }
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are key and label pairs. The key "default" is the only one action_invoked acts on.
  if (request.on_activated) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!request.app_id.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.app_id.c_str()));
  }
  if (!icon.empty()) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon.c_str()));

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kService, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", request.app_name.c_str(), 0u, icon.c_str(), request.title.c_str(),
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return take_error(error, "the notification was not shown");
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // The click signal can arrive before this reply. In that case action_invoked has put the id in
  // early_, and the callback runs here at once instead of being stored.
  if (request.on_activated) {
    std::unique_lock lock(mutex_);
    if (early_.erase(id) != 0) {
      lock.unlock();
      // The lock is released first, so the callback's thread never waits on this mutex while show
      // still holds it.
      std::thread(request.on_activated).detach();
    } else {
      pending_[id] = request.on_activated;
    }
  }
  return {};
}

void Notifier::action_invoked(uint32_t id, const std::string& action) {
  // Only a click on the notification itself counts; any other action key is ignored.
  if (action != "default") return;
  std::function<void()> activated;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      // The click may precede show storing the callback; show finds the id here and runs it.
      early_.insert(id);
      return;
    }
    activated = std::move(it->second);
    pending_.erase(it);
  }
  // The click is handled outside the event loop; the callback posts its window work.
  std::thread(std::move(activated)).detach();
}

void Notifier::closed(uint32_t id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id);
  early_.erase(id);
}

// ---- Backend

Notifier* DesktopBackend::notifier() {
  // Connecting happens once. After a failed connect, notifier_ stays empty, so the next call tries
  // again.
  std::lock_guard lock(notifier_mutex_);
  if (!notifier_) {
    auto connected = Notifier::connect();
    if (connected) notifier_ = std::move(*connected);
  }
  return notifier_.get();
}

Result<void> DesktopBackend::toast_show(const ToastSpec& toast) {
  Notifier* n = notifier();
  if (n == nullptr) return make_error("no session bus for notifications");
  NotificationRequest request;
  request.app_name = toast.app_name;
  request.app_id = toast.app_id;
  request.title = toast.title;
  request.body = toast.body;
  if (toast.image) request.image_path = toast.image->string();
  request.on_activated = toast.on_activated;
  return n->show(request);
}

Result<void> DesktopBackend::notification_show(const std::string& title, const std::string& body) {
  Notifier* n = notifier();
  if (n == nullptr) return make_error("no session bus for notifications");
  NotificationRequest request;
  const char* name = g_get_application_name();
  // A missing name or program name becomes empty. An empty app_id sends no desktop-entry hint.
  request.app_name = name != nullptr ? name : "";
  const char* prgname = g_get_prgname();
  request.app_id = prgname != nullptr ? prgname : "";
  request.title = title;
  request.body = body;
  return n->show(request);
}

}  // namespace velmora::desktop
