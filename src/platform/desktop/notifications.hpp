// Desktop notifications over D-Bus (org.freedesktop.Notifications).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/result.hpp"

namespace velmora::desktop {

struct NotificationRequest {
  std::string app_name;
  std::string app_id;  // the desktop-entry hint
  std::string title;
  std::string body;
  std::optional<std::string> image_path;
  std::function<void()> on_activated;  // with the "default" action; none: no action
};

class Notifier {
 public:
  // Connects to the session bus and listens for the server's action signals. Fails without a session bus.
  static Result<std::unique_ptr<Notifier>> connect();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows a notification; an Error when no server answers. A click on it (the "default" action) calls
  // on_activated on a thread of its own.
  Result<void> show(const NotificationRequest& request);

 private:
  explicit Notifier(GDBusConnection* bus);
  bool body_markup();
  void action_invoked(uint32_t id, const std::string& action);
  void closed(uint32_t id);

  GDBusConnection* bus_;
  guint action_subscription_ = 0;
  guint closed_subscription_ = 0;
  std::mutex mutex_;
  std::optional<bool> body_markup_;
  std::map<uint32_t, std::function<void()>> pending_;
  std::set<uint32_t> early_;  // default actions that arrived before their id was known
};

}  // namespace velmora::desktop
