/*
 * Turns a named page call into one Command and runs that command's handler. match_command maps the
 * name through kNames. handle_invoke then reads the calling window's label and the named arguments
 * through Call, in the order each case lists them, and stops at the first read that fails, which
 * Call has already rejected. Most cases answer with the handler's JSON at once. DlChoose passes
 * the call to spawn_dl_choose to answer, and CheckUpdate answers null before its task runs.
 */
#include "shell/dispatcher.hpp"

#include <array>
#include <utility>

#include "core/state.hpp"
#include "platform/app.hpp"
#include "platform/invoke_args.hpp"
#include "services/downloads/downloads.hpp"
#include "services/notifications/notifications.hpp"
#include "services/store/prefs.hpp"
#include "services/updates/updates.hpp"
#include "shell/open_link.hpp"
#include "shell/window_commands.hpp"

namespace velmora {

namespace {

// One entry of kNames: the exact call name and the command it selects.
struct Name {
  std::string_view text;
  Command command;
};

// Names grouped by their length in bytes (5 to 14; none has 11 or 13).
constexpr std::array<Name, 19> kNames = {{
    {"badge", Command::Badge},
    {"notify", Command::Notify},
    {"dl_has", Command::DlHas},
    {"dl_ask", Command::DlAsk},
    {"win_min", Command::WinMin},
    {"dl_show", Command::DlShow},
    {"dl_open", Command::DlOpen},
    {"win_drag", Command::WinDrag},
    {"dl_prefs", Command::DlPrefs},
    {"dl_reset", Command::DlReset},
    {"win_close", Command::WinClose},
    {"win_state", Command::WinState},
    {"dl_choose", Command::DlChoose},
    {"open_link", Command::OpenLink},
    {"update_now", Command::UpdateNow},
    {"dl_show_last", Command::DlShowLast},
    {"check_update", Command::CheckUpdate},
    {"update_ready", Command::UpdateReady},
    {"win_max_toggle", Command::WinMaxToggle},
}};

// A reader of one call: each step either gives its value or has already rejected the call.
class Call {
 public:
  // app_ is taken from call.app, so the caller must first check that it is not null, as
  // handle_invoke does.
  explicit Call(InvokeCall& call) : call_(call), app_(*call.app) {}
  App& app() { return app_; }

  // Gives the label of the calling window. If the label cannot be had, the call is rejected with
  // that error's message, and nullopt tells the case to stop without answering.
  std::optional<std::string> window() {
    auto label = invoke_window(call_);
    if (!label) {
      invoke_reject(call_, label.error().message);
      return std::nullopt;
    }
    return std::move(label).value();
  }

  template <class T>
  std::optional<T> arg(std::string_view key) {
    auto value = invoke_arg<T>(call_, key);
    if (!value) {
      invoke_reject(call_, value.error().message);
      return std::nullopt;
    }
    return std::move(value).value();
  }

  void answer(json value) { invoke_respond(call_, std::move(value)); }

 private:
  InvokeCall& call_;
  App& app_;
};

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  // A length check against the lengths kNames holds. A name of 11 bytes, such as "dl_choose_x", is
  // turned down without searching the table.
  if (name.size() < 5 || name.size() > 14 || name.size() == 11 || name.size() == 13) return std::nullopt;
  for (const auto& candidate : kNames) {
    // The cheap size comparison runs before the byte comparison.
    if (candidate.text.size() == name.size() && candidate.text == name) return candidate.command;
  }
  return std::nullopt;
}

bool handle_invoke(InvokeCall& invoke) {
  auto command = match_command(invoke.name);
  // An unknown name, or a call with no app, goes back to the caller unanswered.
  if (!command || invoke.app == nullptr) return false;
  Call call(invoke);
  App& app = call.app();
  switch (*command) {
    case Command::WinMin:
      if (auto w = call.window()) call.answer(win_min(app, *w));
      return true;
    case Command::WinMaxToggle:
      if (auto w = call.window()) call.answer(win_max_toggle(app, *w));
      return true;
    case Command::WinClose:
      if (auto w = call.window()) call.answer(win_close(app, *w));
      return true;
    case Command::WinDrag:
      if (auto w = call.window()) call.answer(win_drag(app, *w));
      return true;
    case Command::WinState:
      if (auto w = call.window()) call.answer(win_state(app, *w));
      return true;
    case Command::Badge:
      // The window is read before the argument, so a call that would fail both is rejected with
      // the window's error only.
      if (auto w = call.window()) {
        if (auto n = call.arg<uint32_t>("n")) call.answer(badge(app, *w, *n));
      }
      return true;
    case Command::OpenLink:
      if (auto w = call.window()) {
        if (auto url = call.arg<std::string>("url")) call.answer(open_link(app, *w, *url));
      }
      return true;
    case Command::CheckUpdate:
      // The check runs on a task of its own; the page is answered at once.
      (void)app.spawn_task([&app] { check_for_update(app); });
      call.answer(nullptr);
      return true;
    case Command::Notify:
      if (auto w = call.window()) {
        auto title = call.arg<std::string>("title");
        // Each argument is read only if the one before it succeeded, so at most one rejection is
        // sent. url and icon may be absent, with their inner optional empty, and still count as
        // read.
        auto body = title ? call.arg<std::string>("body") : std::nullopt;
        auto url = body ? call.arg<std::optional<std::string>>("url") : std::nullopt;
        auto icon = url ? call.arg<std::optional<Bytes>>("icon") : std::nullopt;
        // icon holds a value only when all four reads succeeded.
        if (icon) {
          notify(app, *w, std::move(*title), std::move(*body), std::move(*url), std::move(*icon));
          call.answer(nullptr);
        }
      }
      return true;
    case Command::DlPrefs:
      if (auto w = call.window()) call.answer(dl_prefs(app, *w));
      return true;
    case Command::DlChoose:
      // spawn_dl_choose receives the raw call and answers it itself, so nothing is answered here.
      if (auto w = call.window()) spawn_dl_choose(app, invoke, *w);
      return true;
    case Command::DlReset:
      if (auto w = call.window()) call.answer(dl_reset(app, *w));
      return true;
    case Command::DlAsk:
      if (auto w = call.window()) {
        if (auto on = call.arg<bool>("on")) call.answer(dl_ask(app, *w, *on));
      }
      return true;
    case Command::DlHas:
      if (auto w = call.window()) {
        if (auto id = call.arg<std::string>("id")) call.answer(dl_has(app, *w, *id));
      }
      return true;
    case Command::DlShow:
      if (auto w = call.window()) {
        if (auto id = call.arg<std::string>("id")) call.answer(dl_show(app, *w, *id));
      }
      return true;
    case Command::DlOpen:
      if (auto w = call.window()) {
        if (auto id = call.arg<std::string>("id")) call.answer(dl_open(app, *w, *id));
      }
      return true;
    case Command::DlShowLast:
      if (auto w = call.window()) {
        if (auto id = call.arg<std::string>("id")) call.answer(dl_show_last(app, *w, *id));
      }
      return true;
    case Command::UpdateReady:
      call.answer(update_ready(app));
      return true;
    case Command::UpdateNow:
      // Installing ends the process; when nothing was installed the program starts again instead.
      if (auto st = app.state_get<St>()) *st->exit_requested.lock() = true;
      // exit_requested is already set, so on_main_window_event stops cancelling close requests and
      // the windows can close as the process ends.
      if (!apply_pending_update(app)) app.app_restart();
      call.answer(nullptr);
      return true;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

}  // namespace velmora
