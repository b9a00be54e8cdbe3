// The resize band of a frameless window: a window without a native frame has no border to resize it by, so a
// few pixels along each of its edges take that part. There the pointer shows the direction and a press starts
// the window manager's resize instead of reaching the page; further in the page has the pointer as before. A
// maximised or full-screen window has no band. The band is four input-only windows over the web view, so the
// page's own cursor, which the web view sets whenever its page asks, never replaces the band's.
#include <optional>

#include "platform/desktop/desktop.impl.hpp"

namespace velmora::desktop {

namespace {

// How far in from an edge the band reaches, and how far along an edge from a corner it resizes the corner.
constexpr double kBandWidth = 6;
constexpr double kCornerReach = 16;

struct EdgeCursor {
  GdkWindowEdge edge;
  const char* name;        // of the cursor theme
  GdkCursorType fallback;  // of the X cursor font, which every X server has
};

constexpr EdgeCursor kEdgeCursors[] = {
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GDK_TOP_LEFT_CORNER},
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GDK_TOP_SIDE},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GDK_TOP_RIGHT_CORNER},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GDK_LEFT_SIDE},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GDK_RIGHT_SIDE},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GDK_BOTTOM_LEFT_CORNER},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GDK_BOTTOM_SIDE},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GDK_BOTTOM_RIGHT_CORNER},
};

// The edge whose band holds a point of the screen (the band itself is where the band's windows are).
std::optional<GdkWindowEdge> edge_at(const DesktopWindow& w, double x_root, double y_root) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (surface == nullptr) return std::nullopt;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(surface, &origin_x, &origin_y);
  const double x = x_root - origin_x, y = y_root - origin_y;
  const double width = gtk_widget_get_allocated_width(GTK_WIDGET(w.window));
  const double height = gtk_widget_get_allocated_height(GTK_WIDGET(w.window));
  const bool left = x < kBandWidth, right = x >= width - kBandWidth;
  const bool top = y < kBandWidth, bottom = y >= height - kBandWidth;
  if (!left && !right && !top && !bottom) return std::nullopt;
  // Near a corner, the band of either side resizes the corner.
  const bool side = left || right, end = top || bottom;
  const bool north = top || (side && y < kCornerReach);
  const bool south = bottom || (side && y >= height - kCornerReach);
  const bool west = left || (end && x < kCornerReach);
  const bool east = right || (end && x >= width - kCornerReach);
  if (north)
    return west ? GDK_WINDOW_EDGE_NORTH_WEST : east ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
  if (south)
    return west ? GDK_WINDOW_EDGE_SOUTH_WEST : east ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
  return west ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

GdkCursor* new_edge_cursor(GdkDisplay* display, GdkWindowEdge edge) {
  for (const EdgeCursor& known : kEdgeCursors) {
    if (known.edge != edge) continue;
    GdkCursor* cursor = gdk_cursor_new_from_name(display, known.name);
    return cursor != nullptr ? cursor : gdk_cursor_new_for_display(display, known.fallback);
  }
  return nullptr;
}

int band_side(const DesktopWindow& w, GdkWindow* window) {
  for (int i = 0; i < 4; ++i) {
    if (w.band[i] == window) return i;
  }
  return -1;
}

// The band's windows along the edges, over the web view: shown while the window has no frame and is neither
// maximised nor full screen.
void place_band(DesktopWindow& w, GdkWindowState state) {
  const bool shown = !gtk_window_get_decorated(w.window) && gtk_window_get_resizable(w.window) &&
                     (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.window));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.window));
  const int band = static_cast<int>(kBandWidth);
  const GdkRectangle sides[4] = {{0, 0, width, band},
                                 {0, height - band, width, band},
                                 {0, 0, band, height},
                                 {width - band, 0, band, height}};
  for (int i = 0; i < 4; ++i) {
    if (w.band[i] == nullptr) continue;
    if (!shown || width <= 2 * band || height <= 2 * band) {
      gdk_window_hide(w.band[i]);
      continue;
    }
    gdk_window_move_resize(w.band[i], sides[i].x, sides[i].y, sides[i].width, sides[i].height);
    gdk_window_show(w.band[i]);
  }
}

GdkWindowState window_state_of(const DesktopWindow& w) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w.window));
  return window != nullptr ? gdk_window_get_state(window) : GdkWindowState{};
}

// The view is the toplevel's only child: once it has its window, the band's windows go above it.
void on_view_realized(GtkWidget*, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  GdkWindow* parent = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (parent == nullptr || w.band[0] != nullptr) return;
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.width = 1;
  attributes.height = 1;
  attributes.event_mask = GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK;
  for (GdkWindow*& side : w.band) {
    side = gdk_window_new(parent, &attributes, 0);
    gtk_widget_register_window(GTK_WIDGET(w.window), side);
  }
  place_band(w, window_state_of(w));
}

void on_toplevel_unrealized(GtkWidget*, gpointer data) {
  release_resize_band(*static_cast<DesktopWindow*>(data));
}

void on_toplevel_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  place_band(w, window_state_of(w));
}

gboolean on_toplevel_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  place_band(*static_cast<DesktopWindow*>(data), event->new_window_state);
  return FALSE;
}

void on_frame_changed(GObject*, GParamSpec*, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  place_band(w, window_state_of(w));
}

gboolean on_band_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  const int side = band_side(w, event->window);
  if (side < 0) return FALSE;  // the page's, on its way up
  const std::optional<GdkWindowEdge> edge = edge_at(w, event->x_root, event->y_root);
  if (edge && edge != w.band_edge[side]) {
    const Ref<GdkCursor> cursor(new_edge_cursor(gdk_window_get_display(event->window), *edge));
    gdk_window_set_cursor(event->window, cursor.get());
    w.band_edge[side] = edge;
  }
  return TRUE;
}

gboolean on_band_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  if (band_side(w, event->window) < 0) return FALSE;
  const std::optional<GdkWindowEdge> edge = edge_at(w, event->x_root, event->y_root);
  if (edge && event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    gtk_window_begin_resize_drag(w.window, *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
  }
  return TRUE;  // the page gets no click in the band
}

}  // namespace

void attach_resize_band(DesktopWindow& w) {
  g_signal_connect_after(w.view, "realize", G_CALLBACK(on_view_realized), &w);
  g_signal_connect(w.window, "unrealize", G_CALLBACK(on_toplevel_unrealized), &w);
  g_signal_connect_after(w.window, "size-allocate", G_CALLBACK(on_toplevel_allocated), &w);
  g_signal_connect_after(w.window, "window-state-event", G_CALLBACK(on_toplevel_state), &w);
  g_signal_connect(w.window, "notify::decorated", G_CALLBACK(on_frame_changed), &w);
  g_signal_connect(w.window, "notify::resizable", G_CALLBACK(on_frame_changed), &w);
  g_signal_connect(w.window, "motion-notify-event", G_CALLBACK(on_band_motion), &w);
  g_signal_connect(w.window, "button-press-event", G_CALLBACK(on_band_button), &w);
  g_signal_connect(w.window, "button-release-event", G_CALLBACK(on_band_button), &w);
}

void release_resize_band(DesktopWindow& w) {
  for (GdkWindow*& side : w.band) {
    if (side == nullptr) continue;
    gtk_widget_unregister_window(GTK_WIDGET(w.window), side);
    gdk_window_destroy(side);
    side = nullptr;
  }
}

}  // namespace velmora::desktop
