#!/usr/bin/python3
"""A window that offers files for dragging, for the drop tests: drag_source.py X Y FILE...

It shows a 200 x 120 window with its top-left corner at X, Y; a drag that starts on it carries the files as
text/uri-list. Prints "ready" once shown, and "drag-end" once a drag is over on this side: its target has
finished the drop, or the drag has failed (then "drag-failed RESULT" comes first). Needs Debian's python3-gi
(/usr/bin/python3).
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [GLib.filename_to_uri(path, None) for path in sys.argv[3:]]

window = Gtk.Window(title="drag source")
window.set_default_size(200, 120)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                    Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda widget, context, data, info, time: data.set_uris(uris))
box.connect("drag-failed", lambda widget, context, result: print("drag-failed", result.value_nick, flush=True))
box.connect("drag-end", lambda widget, context: print("drag-end", flush=True))
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *args: print("ready", flush=True))
window.show_all()
Gtk.main()
