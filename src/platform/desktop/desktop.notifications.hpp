// Desktop notifications over D-Bus (org.freedesktop.Notifications).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result/result.hpp"

namespace velmora::desktop {

// Body text for servers that read the body as markup: &, < and > become entities.
std::string escape_notification_markup(std::string_view text);

struct NotifierState;

struct NotificationRequest {
  std::string app_name;
  std::string app_id;  // the desktop-entry hint
  std::string title;
  std::string body;
  std::optional<std::string> image_path;
  std::function<void()> on_activated;  // with the "default" action; none: no action
};

// Talks to the notification server without ever waiting for it: a server that is slow or hung holds no
// thread. The replies and the server's signals are handled on the main context, so `show` is called on the
// main thread or on a thread without a thread-default context of its own.
class Notifier {
 public:
  // Connects to the session bus and listens for the server's action signals. Fails without a session bus.
  static Result<std::unique_ptr<Notifier>> connect();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Hands a notification to the server and returns at once; an Error only when the bus is gone. The
  // server's own failure comes later and is dropped. A click on it (the "default" action) calls on_activated
  // on a thread of its own, also when the server's answer came late.
  Result<void> show(NotificationRequest request);

  // How long the server may take to answer; past that its answer no longer counts.
  static constexpr int kCapabilitiesTimeoutMs = 5000;  // then the body goes as plain text
  static constexpr int kNotifyTimeoutMs = 120000;      // then a click on it does nothing

 private:
  explicit Notifier(GDBusConnection* bus);

  std::shared_ptr<NotifierState> state_;  // shared with the calls in flight and the signal handlers
  guint action_subscription_ = 0;
  guint closed_subscription_ = 0;
};

}  // namespace velmora::desktop
