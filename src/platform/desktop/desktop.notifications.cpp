/*
 * Shows desktop notifications through the freedesktop notification server on the session bus, and
 * never blocks on a D-Bus call. A Notifier owns a NotifierState that each pending call and each of
 * the two signal subscriptions also references, so a late callback still finds it. The first show
 * asks for the server's capabilities and queues requests until the answer says whether the body
 * needs markup escaping. Later shows send Notify at once. Clicks are matched by the id that Notify
 * returns, and actions that arrive before that id is known are kept until the reply comes.
 */
#include "platform/desktop/desktop.notifications.hpp"

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.impl.hpp"

namespace velmora::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

// What the notifier shares with the calls in flight and the signal handlers; it lives until the last of them
// is done, so a reply that comes after the notifier went finds it still there (and cancelled).
struct NotifierState {
  // One cancellable serves every call started with this state, so cancelling it in the destructor
  // cancels them all.
  explicit NotifierState(GDBusConnection* connection) : bus(connection), cancellable(g_cancellable_new()) {}
  NotifierState(const NotifierState&) = delete;
  NotifierState& operator=(const NotifierState&) = delete;

  Ref<GDBusConnection> bus;
  Ref<GCancellable> cancellable;  // cancelled when the notifier goes

  std::mutex mutex;
  std::optional<bool> body_markup;                   // the server's answer, once it gave one
  bool asking = false;                               // a GetCapabilities call is in flight
  std::vector<NotificationRequest> waiting;          // for its answer, in the order they came
  int clickable_in_flight = 0;                       // Notify calls with a click action not yet answered
  std::map<uint32_t, std::function<void()>> clicks;  // shown notifications with a click action, by id
  std::set<uint32_t> early;  // default actions that arrived while a Notify call was unanswered
};

namespace {

using StateRef = std::shared_ptr<NotifierState>;

// The click is handled outside the event loop; the callback posts its window work.
void run_detached(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

// Owned through the user data of a single Notify call. notify_replied takes it back into a
// unique_ptr, so it is freed once whatever the outcome.
struct NotifyCall {
  StateRef state;
  std::function<void()> on_activated;
};

void notify_replied(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  const Ref<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  guint32 id = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &id);
  // A request without a click action never raised clickable_in_flight, so there is nothing to undo
  // or store.
  if (!call->on_activated) return;
  NotifierState& state = *call->state;
  std::unique_lock lock(state.mutex);
  // Lowered on every outcome, failure and cancellation included, so it always balances the
  // increment in send_notify.
  --state.clickable_in_flight;
  // Example: ActionInvoked(7, "default") came before this reply, so early holds 7. A reply of 7
  // erases it, and the click runs here instead of being stored. A failed reply leaves id 0 and
  // never matches.
  const bool clicked = reply && state.early.erase(id) != 0;
  // After cancellation the destructor has emptied clicks, so nothing is stored that no signal
  // would ever reach.
  if (reply && !clicked && !g_cancellable_is_cancelled(state.cancellable.get())) {
    state.clicks[id] = std::move(call->on_activated);
  }
  // Any other early action was for a notification of another program.
  if (state.clickable_in_flight == 0) state.early.clear();
  lock.unlock();
  if (clicked) run_detached(std::move(call->on_activated));
}

void send_notify(const StateRef& state, NotificationRequest request, bool body_markup) {
  // Servers that read the body as markup would take "<b>" or "&amp;" in the text as markup.
  const std::string body = body_markup ? escape_notification_markup(request.body) : request.body;
  std::string icon;
  if (request.image_path) {
    if (const Ref<char> uri(g_filename_to_uri(request.image_path->c_str(), nullptr, nullptr)); uri) {
      icon = uri.get();
    }
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (request.on_activated) {
    // Actions are key and label pairs. The "default" key with an empty label is the click on the
    // notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    // Counted before the call starts, so an action signal that beats the reply finds the count
    // above zero and is kept in early.
    std::lock_guard lock(state->mutex);
    ++state->clickable_in_flight;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!request.app_id.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(request.app_id.c_str()));
  }
  if (!icon.empty()) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon.c_str()));

  // replaces_id 0 asks for a new notification, and the timeout -1 leaves its time on screen to the
  // server. The NotifyCall's StateRef keeps the state alive until the reply.
  g_dbus_connection_call(state->bus.get(), kService, kPath, kInterface, "Notify",
                         g_variant_new("(susssasa{sv}i)", request.app_name.c_str(), 0u, icon.c_str(),
                                       request.title.c_str(), body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, Notifier::kNotifyTimeoutMs,
                         state->cancellable.get(), notify_replied,
                         new NotifyCall{state, std::move(request.on_activated)});
}

void capabilities_replied(GObject* source, GAsyncResult* result, gpointer data) {
  // The heap StateRef from show is copied and freed at once, leaving one local reference.
  const StateRef state = *std::unique_ptr<StateRef>(static_cast<StateRef*>(data));
  GError* error = nullptr;
  const Ref<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  // Cancellation means the notifier is gone and its destructor emptied waiting, so nothing is
  // sent.
  if (cancelled) return;
  // A failed or timed-out call leaves markup false, so the queued requests go out as plain text.
  bool markup = false;
  if (reply) {
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply.get(), "(as)", &capabilities);
    const char* capability = nullptr;
    while (g_variant_iter_loop(capabilities, "&s", &capability)) {
      if (g_str_equal(capability, "body-markup")) markup = true;
    }
    g_variant_iter_free(capabilities);
  }
  std::vector<NotificationRequest> waiting;
  {
    std::lock_guard lock(state->mutex);
    state->asking = false;
    // Without an answer the next notification asks again: a server that starts later is asked too.
    if (reply) state->body_markup = markup;
    waiting.swap(state->waiting);
  }
  // Sent after the lock is released, because send_notify takes the same mutex for clickable
  // requests.
  for (auto& request : waiting) send_notify(state, std::move(request), markup);
}

void action_invoked(NotifierState& state, uint32_t id, const char* action) {
  if (!g_str_equal(action, "default")) return;
  std::function<void()> activated;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.clicks.find(id);
    if (it == state.clicks.end()) {
      // Perhaps ours, with the server's answer to Notify still on its way.
      if (state.clickable_in_flight > 0) state.early.insert(id);
      return;
    }
    activated = std::move(it->second);
    state.clicks.erase(it);
  }
  // The entry was erased under the lock, so a repeated signal for the same id runs nothing a
  // second time.
  run_detached(std::move(activated));
}

void notification_closed(NotifierState& state, uint32_t id) {
  std::lock_guard lock(state.mutex);
  state.clicks.erase(id);
  state.early.erase(id);
}

// Destroy function of each signal subscription: it drops that subscription's share of the state
// once it is unsubscribed.
void release_state(gpointer data) {
  delete static_cast<StateRef*>(data);
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::connect() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return take_error(error, "no session bus for notifications");
  return std::unique_ptr<Notifier>(new Notifier(bus));
}

Notifier::Notifier(GDBusConnection* bus) : state_(std::make_shared<NotifierState>(bus)) {
  // The signals are delivered on the main context (the subscribing thread has no context of its own).
  action_subscription_ = g_dbus_connection_signal_subscribe(
      bus, kService, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* action = nullptr;
        // The "&s" format borrows the string from parameters, so it is valid only while this
        // handler runs.
        g_variant_get(parameters, "(u&s)", &id, &action);
        action_invoked(**static_cast<StateRef*>(data), id, action);
      },
      new StateRef(state_), release_state);
  closed_subscription_ = g_dbus_connection_signal_subscribe(
      bus, kService, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        notification_closed(**static_cast<StateRef*>(data), id);
      },
      new StateRef(state_), release_state);
}

// Unsubscribing first stops new signal handlers. Cancelling then makes the pending replies take
// their cancelled paths. Clearing under the lock drops every queued request and stored click
// callback.
Notifier::~Notifier() {
  g_dbus_connection_signal_unsubscribe(state_->bus.get(), action_subscription_);
  g_dbus_connection_signal_unsubscribe(state_->bus.get(), closed_subscription_);
  g_cancellable_cancel(state_->cancellable.get());
  std::lock_guard lock(state_->mutex);
  state_->waiting.clear();
  state_->clicks.clear();
  state_->early.clear();
}

Result<void> Notifier::show(NotificationRequest request) {
  if (g_dbus_connection_is_closed(state_->bus.get())) return make_error("the session bus is gone");
  std::unique_lock lock(state_->mutex);
  // Once a capabilities answer is cached, each show sends straight away with no queueing.
  if (state_->body_markup) {
    const bool markup = *state_->body_markup;
    lock.unlock();
    send_notify(state_, std::move(request), markup);
    return {};
  }
  state_->waiting.push_back(std::move(request));
  // A GetCapabilities call is already out, and its reply will send this request along with the
  // others.
  if (state_->asking) return {};
  state_->asking = true;
  lock.unlock();
  g_dbus_connection_call(state_->bus.get(), kService, kPath, kInterface, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCapabilitiesTimeoutMs,
                         state_->cancellable.get(), capabilities_replied, new StateRef(state_));
  return {};
}

// ---- Backend

Notifier* DesktopBackend::notifier() {
  // Created on first use under the lock. If connecting fails, notifier_ stays empty and the next
  // call tries again.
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
  // Only toasts carry a click callback. notification_show sets none, so its notifications offer no
  // action.
  request.on_activated = toast.on_activated;
  return n->show(std::move(request));
}

Result<void> DesktopBackend::notification_show(const std::string& title, const std::string& body) {
  Notifier* n = notifier();
  if (n == nullptr) return make_error("no session bus for notifications");
  NotificationRequest request;
  // Both names are process-wide GLib values and may be unset. An unset name gives an empty string,
  // and an empty id sends no desktop-entry hint.
  const char* name = g_get_application_name();
  request.app_name = name != nullptr ? name : "";
  const char* prgname = g_get_prgname();
  request.app_id = prgname != nullptr ? prgname : "";
  request.title = title;
  request.body = body;
  return n->show(std::move(request));
}

// Example: "a<b & c" becomes "a&lt;b &amp; c". Quotes and every other character pass through
// unchanged.
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

}  // namespace velmora::desktop
