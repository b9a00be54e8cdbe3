// The resize band of a frameless window: a window without a native frame has no border to resize it by, so a
// few pixels along each of its edges take that part. There the pointer shows the direction and a press starts
// the window manager's resize instead of reaching the page; further in the page has the pointer as before. A
// maximised or full-screen window has no band.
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

// The edge whose band holds a point of the screen, when the window has a band there.
std::optional<GdkWindowEdge> edge_at(const DesktopWindow& w, double x_root, double y_root) {
  if (gtk_window_get_decorated(w.window) || !gtk_window_get_resizable(w.window) || w.maximized ||
      w.fullscreen)
    return std::nullopt;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w.view));
  if (surface == nullptr) return std::nullopt;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(surface, &origin_x, &origin_y);
  const double x = x_root - origin_x, y = y_root - origin_y;
  const double width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
  const double height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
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

// The page's cursor back, once the pointer has left the band.
void leave_band(DesktopWindow& w, GdkWindow* surface) {
  if (!w.band_edge) return;
  gdk_window_set_cursor(surface, w.page_cursor.get());
  w.page_cursor.reset();
  w.band_edge.reset();
}

constexpr auto kAnyButton = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;

gboolean on_band_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  GdkWindow* surface = gtk_widget_get_window(view);
  // A drag that began in the page (a text selection, say) goes on into the band.
  const std::optional<GdkWindowEdge> edge =
      (event->state & kAnyButton) != 0 ? std::nullopt : edge_at(w, event->x_root, event->y_root);
  if (!edge) {
    leave_band(w, surface);
    return FALSE;
  }
  if (edge != w.band_edge) {
    if (!w.band_edge) {
      GdkCursor* page = gdk_window_get_cursor(surface);
      w.page_cursor.reset(page != nullptr ? GDK_CURSOR(g_object_ref(page)) : nullptr);
    }
    const Ref<GdkCursor> cursor(new_edge_cursor(gdk_window_get_display(surface), *edge));
    gdk_window_set_cursor(surface, cursor.get());
    w.band_edge = edge;
  }
  return TRUE;  // the page does not see the pointer in the band
}

gboolean on_band_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  const std::optional<GdkWindowEdge> edge = edge_at(w, event->x_root, event->y_root);
  w.band_pressed = edge.has_value();
  if (!edge) return FALSE;
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    gtk_window_begin_resize_drag(w.window, *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
  }
  return TRUE;  // the page gets no click in the band
}

gboolean on_band_release(GtkWidget*, GdkEventButton*, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  const bool ours = w.band_pressed;
  w.band_pressed = false;
  return ours ? TRUE : FALSE;
}

}  // namespace

void attach_resize_band(DesktopWindow& w) {
  g_signal_connect(w.view, "motion-notify-event", G_CALLBACK(on_band_motion), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_band_press), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_band_release), &w);
}

}  // namespace velmora::desktop
