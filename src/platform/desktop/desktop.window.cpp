// Windows: one GtkWindow with one web view each, named by label.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "platform/desktop/desktop.icons.hpp"
#include "platform/desktop/desktop.impl.hpp"
#include "platform/window_state.hpp"

namespace velmora::desktop {

namespace {

// The sides of a window, in pixels, as X11 can hold them; a position from the same range.
constexpr int kMaxWindowSide = 32767;
constexpr int kMinWindowCoordinate = -32768;
constexpr int kMaxWindowCoordinate = 32767;
// How much of a saved window must overlap a monitor, on each axis, for its position to be restored.
constexpr int kMinVisibleOverlap = 32;

void set_icon(GtkWindow* window, const std::optional<Image>& image) {
  if (!image || !image_is_valid(*image)) {
    gtk_window_set_icon(window, nullptr);
    return;
  }
  gtk_window_set_icon(window, pixbuf_from(*image).get());
}

int clamp_int(int64_t value, int low, int high) {
  return static_cast<int>(std::clamp<int64_t>(value, low, high));
}

// Whether some part of the rectangle lies on a monitor: a saved position from a screen that is gone is not
// restored, so the window cannot open out of reach.
bool on_some_monitor(int x, int y, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GdkRectangle window_rect{x, y, width, height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle monitor;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &monitor);
    GdkRectangle overlap;
    if (gdk_rectangle_intersect(&window_rect, &monitor, &overlap) && overlap.width >= kMinVisibleOverlap &&
        overlap.height >= kMinVisibleOverlap) {
      return true;
    }
  }
  return false;
}

// The work area of the monitor at a position, or of the primary monitor; none when the display has no
// monitor.
ScreenArea work_area(const std::optional<WindowStart::Position>& position) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = position ? gdk_display_get_monitor_at_point(display, static_cast<int>(position->x),
                                                                    static_cast<int>(position->y))
                                 : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  std::string label = window->label;  // the close may free the window record
  window->backend->request_close(label);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  window->backend->window_destroyed(window);
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  window->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (window->maximized || window->fullscreen) window->state_pending = false;
  return FALSE;
}

// Where the window is: the place asked for until the window manager has mapped the window there, then the
// place the X server reports.
std::pair<int, int> current_place(DesktopWindow& w) {
  if (w.asked_place) return *w.asked_place;
  int x = 0, y = 0;
  gtk_window_get_position(w.window, &x, &y);
  return {x, y};
}

// Takes the window's place and size, as its normal ones too unless it is maximised, full screen or waiting to
// be, and tells what changed.
void note_geometry(DesktopWindow* window, int width, int height) {
  const auto [x, y] = current_place(*window);
  const bool resized = width != window->width || height != window->height;
  const bool moved = x != window->x || y != window->y;
  window->width = width;
  window->height = height;
  window->x = x;
  window->y = y;
  if (!window->maximized && !window->fullscreen && !window->state_pending) {
    window->normal_x = x;
    window->normal_y = y;
    window->normal_width = width;
    window->normal_height = height;
  }
  DesktopBackend* backend = window->backend;
  std::string label = window->label;  // a handler may destroy the window
  if (resized) backend->emit_window_event(label, WindowEventKind::Resized);
  if (moved) backend->emit_window_event(label, WindowEventKind::Moved);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  note_geometry(static_cast<DesktopWindow*>(data), event->width, event->height);
  return FALSE;
}

// A window manager reparents and places a window before it maps it: once mapped, the window is where the X
// server says. (Without a window manager the window is mapped where the program put it.)
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  if (window->asked_place) {
    window->asked_place.reset();
    note_geometry(window, window->width, window->height);
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  window->backend->emit_window_event(window->label, WindowEventKind::Focused);
  return FALSE;
}

}  // namespace

void DesktopBackend::main_thread_only(std::string_view operation) const {
  if (is_main_thread()) return;
  g_critical("`%.*s` called off the main thread", static_cast<int>(operation.size()), operation.data());
}

void DesktopBackend::main_thread_only(const std::source_location& caller) const {
  if (is_main_thread()) return;
  // The operation is the calling function: the name before its parameter list, without its scope.
  std::string_view name = caller.function_name();
  name = name.substr(0, name.find('('));
  if (auto scope = name.rfind("::"); scope != std::string_view::npos) name.remove_prefix(scope + 2);
  main_thread_only(name);
}

Error no_window(const std::string& label) {
  return make_error("no window labelled `" + label + "`");
}

DesktopWindow* DesktopBackend::find_window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void DesktopBackend::emit_window_event(const std::string& label, WindowEventKind kind) {
  WindowEvent event{kind};
  if (sink_) sink_->window_event(label, event);
}

Result<void> DesktopBackend::window_create(const WindowSpec& spec) {
  main_thread_only("window_create");
  if (spec.label.empty()) return make_error("a window needs a label");
  if (windows_.count(spec.label) != 0)
    return make_error("a window labelled `" + spec.label + "` already exists");

  auto record = std::make_unique<DesktopWindow>();
  DesktopWindow& w = *record;
  w.backend = this;
  w.label = spec.label;
  w.on_navigation = spec.on_navigation;
  w.on_download = spec.on_download;
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, spec.title.c_str());
  if (auto made = setup_web_view(w, spec); !made) {
    gtk_widget_destroy(GTK_WIDGET(w.window));
    return made;
  }
  windows_.emplace(spec.label, std::move(record));
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  attach_resize_band(w);

  const WindowStart& start = spec.start;
  const int min_width = static_cast<int>(std::lround(std::max(spec.min_width, 0.0)));
  const int min_height = static_cast<int>(std::lround(std::max(spec.min_height, 0.0)));
  int width = static_cast<int>(std::lround(std::clamp(spec.width, 1.0, double{kMaxWindowSide})));
  int height = static_cast<int>(std::lround(std::clamp(spec.height, 1.0, double{kMaxWindowSide})));
  if (start.size) {
    width = clamp_int(start.size->width, 1, kMaxWindowSide);
    height = clamp_int(start.size->height, 1, kMaxWindowSide);
  }
  width = std::max(width, min_width);
  height = std::max(height, min_height);
  std::optional<WindowStart::Position> position;
  if (start.position) {
    const WindowStart::Position at{clamp_int(start.position->x, kMinWindowCoordinate, kMaxWindowCoordinate),
                                   clamp_int(start.position->y, kMinWindowCoordinate, kMaxWindowCoordinate)};
    if (on_some_monitor(static_cast<int>(at.x), static_cast<int>(at.y), width, height)) position = at;
  }
  if (start.size || position) {
    // A restored place fits the monitor it is on: a size saved from a larger screen, or one no screen can
    // show, would leave a window whose page cannot be drawn.
    const FittedPlace fitted =
        fit_to_area({width, height}, position, {min_width, min_height}, work_area(position));
    width = clamp_int(fitted.size.width, 1, kMaxWindowSide);
    height = clamp_int(fitted.size.height, 1, kMaxWindowSide);
    position = fitted.position;
  }
  gtk_window_set_default_size(w.window, width, height);
  if (min_width > 0 || min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  w.width = w.normal_width = width;
  w.height = w.normal_height = height;

  gtk_window_set_decorated(w.window, start.decorations.value_or(spec.decorations) == Decorations::On);

  if (!position && (start.maximised_from || start.fullscreen)) {
    // A window that starts maximised or full screen needs a known place to come back to: the middle of the
    // work area.
    const ScreenArea area = work_area(std::nullopt);
    if (area.width > 0 && area.height > 0) {
      position = WindowStart::Position{std::max(area.x, area.x + (area.width - width) / 2),
                                       std::max(area.y, area.y + (area.height - height) / 2)};
    }
  }
  if (position) {
    w.x = w.normal_x = static_cast<int>(position->x);
    w.y = w.normal_y = static_cast<int>(position->y);
    w.asked_place = {w.x, w.y};
    gtk_window_move(w.window, w.x, w.y);
  } else if (windows_.size() == 1) {
    // The first window opens in the middle of the screen. One opened beside others is placed by the window
    // manager, so that windows opened one after another do not cover one another.
    gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  }
  // Maximised over its normal size and place, which un-maximising gives back.
  if (start.maximised_from) gtk_window_maximize(w.window);
  if (start.fullscreen) gtk_window_fullscreen(w.window);
  w.state_pending = start.maximised_from || start.fullscreen;

  if (spec.icon && image_is_valid(*spec.icon)) {
    w.icon = spec.icon;
    set_icon(w.window, w.icon);
  }

  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_state), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(w.window, "map-event", G_CALLBACK(on_map), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), &w);

  webkit_web_view_load_uri(w.view, spec.url.c_str());
  if (!start.visible) {
    gtk_widget_show(GTK_WIDGET(w.view));
  } else {
    gtk_widget_show_all(GTK_WIDGET(w.window));
  }
  return {};
}

void DesktopBackend::window_destroyed(DesktopWindow* window) {
  std::string label = window->label;
  release_web_view(*window);
  g_signal_handlers_disconnect_by_data(window->window, window);
  windows_.erase(label);
  emit_window_event(label, WindowEventKind::Destroyed);
  // The last window gone ends the application, as app_exit does.
  if (windows_.empty() && loop_state_ == LoopState::Running && !exit_started_) app_exit(0);
}

void DesktopBackend::request_close(const std::string& label) {
  if (find_window(label) == nullptr) return;
  WindowEvent event{WindowEventKind::CloseRequested};
  if (sink_) sink_->window_event(label, event);
  if (event.close_cancelled) return;
  // The handler may have destroyed the window already.
  if (DesktopWindow* window = find_window(label)) gtk_widget_destroy(GTK_WIDGET(window->window));
}

Result<void> DesktopBackend::window_minimise(const std::string& label) {
  return on_toplevel(label, gtk_window_iconify);
}

Result<void> DesktopBackend::window_unminimise(const std::string& label) {
  return on_toplevel(label, gtk_window_deiconify);
}

Result<void> DesktopBackend::window_maximise(const std::string& label) {
  return with_window(label, [](DesktopWindow& w) -> Result<void> {
    // The window manager may report the maximised place before the maximised state: the normal position is
    // the one the window has now, asked of the X server once the window manager has placed the window (the
    // configure event of its last move may not have been dispatched yet), the place asked for until then.
    if (!w.maximized && !w.fullscreen) {
      std::tie(w.normal_x, w.normal_y) = current_place(w);
      gtk_window_get_size(w.window, &w.normal_width, &w.normal_height);
      w.state_pending = true;
    }
    gtk_window_maximize(w.window);
    return {};
  });
}

Result<void> DesktopBackend::window_unmaximise(const std::string& label) {
  return with_window(label, [](DesktopWindow& w) -> Result<void> {
    w.state_pending = false;
    gtk_window_unmaximize(w.window);
    return {};
  });
}

Result<bool> DesktopBackend::window_is_maximised(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_maximized(w.window));
  });
}

Result<void> DesktopBackend::window_show(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) {
      // Back where it was when it was hidden.
      if (w.width > 0 && w.height > 0) {
        w.asked_place = {w.x, w.y};
        gtk_window_move(w.window, w.x, w.y);
      }
      gtk_widget_show_all(GTK_WIDGET(w.window));
    }
    return {};
  });
}

Result<void> DesktopBackend::window_hide(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w.window));
    return {};
  });
}

Result<void> DesktopBackend::window_focus(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    // A later launch's startup id carries the time of the user's action, which lets the window manager raise
    // this window instead of refusing it as a focus theft.
    if (!startup_id_.empty()) {
      gtk_window_set_startup_id(w.window, startup_id_.c_str());
      startup_id_.clear();
    }
    gtk_window_present(w.window);
    return {};
  });
}

Result<void> DesktopBackend::window_close(const std::string& label) {
  return with_window(label, [&](DesktopWindow&) -> Result<void> {
    // The close request reaches the window through the event loop, after the caller has gone on.
    if (!post([this, label] { request_close(label); })) return make_error("the event loop has ended");
    return {};
  });
}

Result<void> DesktopBackend::window_destroy(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(w.window));
    return {};
  });
}

Result<void> DesktopBackend::window_start_drag(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk_window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      return make_error("the window is not shown");
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return make_error("there is no pointer");
    // The page asks while its mouse button is down; when the button is up already there is nothing to follow.
    GdkModifierType buttons{};
    gdk_device_get_state(pointer, gdk_window, nullptr, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) return {};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, GDK_BUTTON_PRIMARY, x, y,
                               w.last_button_time != 0 ? w.last_button_time : GDK_CURRENT_TIME);
    return {};
  });
}

Result<void> DesktopBackend::window_set_decorations(const std::string& label, Decorations decorations) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    gtk_window_set_decorated(w.window, decorations == Decorations::On);
    return {};
  });
}

Result<void> DesktopBackend::window_set_overlay_icon(const std::string& label,
                                                     const std::optional<Image>& image) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    if (!image) {
      set_icon(w.window, w.icon);
      return {};
    }
    if (!image_is_valid(*image)) return make_error("the overlay picture is not a valid RGBA image");
    set_icon(w.window, compose_overlay(w.icon, *image));
    return {};
  });
}

Result<WindowGeometry> DesktopBackend::window_geometry(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<WindowGeometry> {
    WindowGeometry g;
    g.visible = gtk_widget_get_visible(GTK_WIDGET(w.window));
    g.maximized = gtk_window_is_maximized(w.window);
    g.fullscreen = w.fullscreen;
    int x = w.x, y = w.y, width = w.width, height = w.height;
    if (g.maximized || g.fullscreen) {
      // The size and place it goes back to, which a later start restores it over.
      x = w.normal_x;
      y = w.normal_y;
      width = w.normal_width;
      height = w.normal_height;
    } else if (g.visible) {
      // A hidden window keeps what it had when it was last shown.
      std::tie(x, y) = current_place(w);
      gtk_window_get_size(w.window, &width, &height);
    }
    g.width = width;
    g.height = height;
    g.x = x;
    g.y = y;
    g.prev_x = x;
    g.prev_y = y;
    g.decorated = gtk_window_get_decorated(w.window);
    return g;
  });
}

}  // namespace velmora::desktop
