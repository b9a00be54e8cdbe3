#!/usr/bin/python3
"""Recording stand-ins for the desktop's D-Bus services, for the end-to-end tests.

    fake_services.py notifications --record FILE [--markup] [--click | --click-when-told] [--hold]
        org.freedesktop.Notifications: records every Notify call as a JSON line; with --markup it lists
        "body-markup" among its capabilities; with --click it invokes the "default" action of every
        notification that offers it, shortly after showing it (--click-after SECONDS: that long after); with
        --click-when-told it does so when it gets SIGUSR2, for the notifications shown so far.
        With --hold it answers no GetCapabilities or Notify call (a hung server) until it gets SIGUSR1, which
        answers the calls held so far, in the order they came; each held call is printed as "held METHOD".
    fake_services.py file-manager --record FILE
        org.freedesktop.FileManager1: records every ShowItems call as a JSON line.

It prints "ready" once it owns its name; when another program owns the name it says so and ends with code 3,
rather than waiting in the bus's queue while the calls go to that other program. Needs Debian's python3-dbus and python3-gi (/usr/bin/python3).
"""

import argparse
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def append(path, entry):
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, bus, record, markup, click, click_after=0.2, hold=False, click_when_told=False):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record, self.markup, self.click, self.click_after = record, markup, click, click_after
        self.hold, self.held = hold, []
        self.click_when_told, self.clickable = click_when_told, []
        self.next_id = 0
        if hold:
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, self.release)
        if click_when_told:
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, self.click_shown)

    def click_shown(self):
        clickable, self.clickable = self.clickable, []
        for notification_id in clickable:
            self.invoke(notification_id)
        return True

    def answer(self, method, send):
        """Sends an answer now, or keeps it until SIGUSR1 when the server holds its answers."""
        if self.hold:
            self.held.append(send)
            print("held " + method, flush=True)
        else:
            send()

    def release(self):
        held, self.held = self.held, []
        for send in held:
            send()
        return True

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as",
                         async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        capabilities = ["body", "actions"] + (["body-markup"] if self.markup else [])
        self.answer("GetCapabilities", lambda: reply(capabilities))

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        self.next_id += 1
        notification_id = self.next_id
        append(self.record, {"id": notification_id, "app_name": str(app_name), "app_icon": str(app_icon),
                             "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                             "hints": {str(k): str(v) for k, v in hints.items()}, "expire": int(expire_timeout)})

        def send():
            reply(dbus.UInt32(notification_id))
            if "default" in [str(a) for a in actions][0::2]:
                if self.click:
                    GLib.timeout_add(int(self.click_after * 1000), self.invoke, notification_id)
                elif self.click_when_told:
                    self.clickable.append(notification_id)
        self.answer("Notify", send)

    def invoke(self, notification_id):
        self.ActionInvoked(notification_id, "default")
        self.NotificationClosed(notification_id, 2)
        return False

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "velmora-tests", "1", "1.2")

    @dbus.service.signal("org.freedesktop.Notifications", signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal("org.freedesktop.Notifications", signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


class FileManager(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.record = record

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        append(self.record, {"method": "ShowItems", "uris": [str(u) for u in uris]})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service", choices=["notifications", "file-manager"])
    parser.add_argument("--record", required=True)
    parser.add_argument("--markup", action="store_true")
    parser.add_argument("--click", action="store_true")
    parser.add_argument("--click-after", type=float, default=0.2)
    parser.add_argument("--click-when-told", action="store_true")
    parser.add_argument("--hold", action="store_true")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    wanted = "org.freedesktop.Notifications" if args.service == "notifications" else "org.freedesktop.FileManager1"
    try:
        name = dbus.service.BusName(wanted, bus, do_not_queue=True)
    except dbus.exceptions.NameExistsException:
        print("taken: %s is owned by another program" % wanted, flush=True)
        return 3
    if args.service == "notifications":
        service = Notifications(bus, args.record, args.markup, args.click, args.click_after, args.hold,
                                args.click_when_told)
    else:
        service = FileManager(bus, args.record)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service  # both stay referenced while the loop runs
    return 0


if __name__ == "__main__":
    sys.exit(main())
