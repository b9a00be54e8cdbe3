// The tray icon: a GtkStatusIcon in the X11 system tray.
//
// GtkStatusIcon is deprecated in GTK 3 but is the one GTK tray icon that reports button presses, releases
// and double clicks, which the tray's click rules need (a StatusNotifierItem gives no left-click press or
// release). Its deprecation warnings are silenced in this file only. Without a tray host the icon is simply
// not shown and the program runs on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "platform/desktop/desktop.icons.hpp"
#include "platform/desktop/desktop.impl.hpp"

namespace velmora::desktop {

namespace {

// Key under which each menu entry keeps a copy of its item id, freed with g_free when the entry is
// destroyed.
constexpr const char* kItemKey = "velmora-item";

Error no_tray(const std::string& id) {
  return make_error("no tray icon with the id `" + id + "`");
}

// GDK numbers the primary, middle and secondary buttons 1, 2 and 3. Any other button, such as
// extra side buttons, gives no tray event.
std::optional<MouseButton> mouse_button(guint button) {
  switch (button) {
    case 1:
      return MouseButton::Left;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    default:
      return std::nullopt;
  }
}

Ref<GtkWidget> build_menu(DesktopBackend* backend, const Menu& menu) {
  // Sinking the floating reference leaves owned with the menu's only reference, so the menu lives
  // until destroy_menu or Ref releases it.
  Ref<GtkWidget> owned(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  GtkWidget* widget = owned.get();
  for (const MenuItem& item : menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), kItemKey, g_strdup(item.id.c_str()), g_free);
    // The activate callback recovers the id from the entry itself. backend, passed as user data,
    // must stay alive as long as the menu does.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                       auto* self = static_cast<DesktopBackend*>(data);
                       std::string id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(activated), kItemKey));
                       if (self->sink() != nullptr) self->sink()->menu_event(id);
                     }),
                     backend);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
  gtk_widget_show_all(widget);
  return owned;
}

void destroy_menu(Ref<GtkWidget>& menu) {
  if (!menu) return;
  gtk_widget_destroy(menu.get());
  menu.reset();
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<TrayIcon*>(data);
  auto button = mouse_button(event->button);
  EventSink* sink = tray->backend->sink();
  if (!button || sink == nullptr) return TRUE;
  // GDK delivers a double click as two GDK_BUTTON_PRESS events and then a GDK_2BUTTON_PRESS. The
  // sink therefore sees Click Down twice before DoubleClick Down.
  if (event->type == GDK_BUTTON_PRESS) {
    sink->tray_event(tray->id, TrayEvent{TrayEventKind::Click, *button, ButtonState::Down});
  } else if (event->type == GDK_2BUTTON_PRESS) {
    sink->tray_event(tray->id, TrayEvent{TrayEventKind::DoubleClick, *button, ButtonState::Down});
  }
  // Returning TRUE stops other handlers, so GtkStatusIcon's own popup signals do not run for these
  // buttons.
  return TRUE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<TrayIcon*>(data);
  auto button = mouse_button(event->button);
  if (!button) return TRUE;
  std::string id = tray->id;
  DesktopBackend* backend = tray->backend;
  if (backend->sink() != nullptr) {
    backend->sink()->tray_event(id, TrayEvent{TrayEventKind::Click, *button, ButtonState::Up});
  }
  // The menu opens when the right button is released; on a left click only when the tray asks for it.
  const bool opens =
      *button == MouseButton::Right || (*button == MouseButton::Left && tray->menu_on_left_click);
  // An Up event is reported for every one of the three buttons before the menu is considered; a
  // tray without a menu opens nothing.
  if (opens && tray->menu) {
    // Passing the release event lets GTK place the menu at the pointer and take its grab from that
    // event.
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu.get()), reinterpret_cast<GdkEvent*>(event));
  }
  return TRUE;
}

}  // namespace

Result<void> DesktopBackend::tray_create(const TraySpec& spec) {
  if (spec.id.empty()) return make_error("a tray icon needs an id");
  if (trays_.count(spec.id) != 0)
    return make_error("a tray icon with the id `" + spec.id + "` already exists");
  // The TrayIcon stays on the heap when moved into trays_, so the raw pointer given to the signal
  // handlers stays valid until destroy_trays.
  auto tray = std::make_unique<TrayIcon>();
  tray->backend = this;
  tray->id = spec.id;
  tray->menu_on_left_click = spec.menu_on_left_click;
  GtkStatusIcon* icon = nullptr;
  if (spec.icon && image_is_valid(*spec.icon)) {
    icon = gtk_status_icon_new_from_pixbuf(pixbuf_from(*spec.icon).get());
  } else {
    icon = gtk_status_icon_new();
  }
  tray->status_icon.reset(icon);
  // The same text goes to the title and the tooltip, here and in tray_set_tooltip.
  gtk_status_icon_set_title(icon, spec.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, spec.tooltip.c_str());
  tray->menu = build_menu(this, spec.menu);
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), tray.get());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), tray.get());
  gtk_status_icon_set_visible(icon, TRUE);
  trays_.emplace(spec.id, std::move(tray));
  return {};
}

Result<void> DesktopBackend::tray_set_tooltip(const std::string& id, const std::string& tooltip) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return no_tray(id);
  GtkStatusIcon* icon = it->second->status_icon.get();
  gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
  gtk_status_icon_set_title(icon, tooltip.c_str());
  return {};
}

Result<void> DesktopBackend::tray_set_menu(const std::string& id, const Menu& menu) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return no_tray(id);
  // The old menu is destroyed before the new one is built, so only one menu per tray exists at a
  // time.
  destroy_menu(it->second->menu);
  it->second->menu = build_menu(this, menu);
  return {};
}

void DesktopBackend::destroy_trays() {
  for (auto& [id, tray] : trays_) {
    // Handlers are disconnected before the TrayIcon is freed by clear, so no press or release can
    // reach a freed tray.
    g_signal_handlers_disconnect_by_data(tray->status_icon.get(), tray.get());
    gtk_status_icon_set_visible(tray->status_icon.get(), FALSE);
    tray->status_icon.reset();
    destroy_menu(tray->menu);
  }
  trays_.clear();
}

}  // namespace velmora::desktop

#pragma GCC diagnostic pop
