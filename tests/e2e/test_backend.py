#!/usr/bin/python3
"""End-to-end tests of the desktop backend under Xvfb, through the backend driver.

Run: test_backend.py [unittest arguments], with VELMORA_BACKEND_DRIVER naming the driver program and
VELMORA_E2E_ARTEFACTS the folder for screenshots and logs.
"""

import ctypes
import ctypes.util
import gzip
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import urllib.parse

import harness
from harness import DesktopTestCase, Driver, Origin, settled, wait_until

BLUE = [0, 98, 224, 255]
RED = [214, 48, 49, 255]
STATE_SIZE, STATE_POSITION, STATE_MAXIMIZED, STATE_VISIBLE = 1, 2, 4, 8


def argb(rgba):
    r, g, b, a = rgba
    return (a << 24) | (r << 16) | (g << 8) | b


def image(width, height, rgba):
    return {"width": width, "height": height, "rgba": rgba}


# A stand-in of the shell's page script: enough of window.VelmoDesktop for the demo page.
PAGE_SCRIPT = """
window.VelmoDesktop = {
  platform: 'win32', frameless: %s,
  winDrag: function () { window.__velmoraInvoke('drag'); },
  winMin: function () {}, winMaxToggle: function () {}, winClose: function () {},
  winMaxed: function () { return Promise.resolve(false); }
};
"""


# A page with the bridge that needs no server.
PAGE_URL = "data:text/html,<!doctype html><title>page</title><p>page</p>"


def read_line(stream, timeout=None, what="a line"):
    """The next line written to stream (an unbuffered pipe), without its end; waits for it up to the limit."""
    line = b""
    deadline = time.monotonic() + (harness.LIMIT if timeout is None else timeout)
    while not line.endswith(b"\n"):
        if not select.select([stream], [], [], max(0.0, deadline - time.monotonic()))[0]:
            raise AssertionError("timed out waiting for %s (so far: %r)" % (what, line))
        byte = stream.read(1)
        if not byte:
            raise AssertionError("the output ended while waiting for %s (so far: %r)" % (what, line))
        line += byte
    return line.decode().strip()


def wait_loaded(d, label, timeout=None):
    """Waits until the window's page has loaded. A question sent before the page's document is committed runs in
    the document that is being replaced and is never answered, so it is asked again every second, and an answer
    to any of the questions counts."""
    tags, asked = [], [0.0]

    def loaded():
        if time.monotonic() - asked[0] >= 1.0:
            tags.append(d.ask(label, "document.readyState"))
            asked[0] = time.monotonic()
        return "complete" in d.reported(tags)
    wait_until(loaded, timeout, what="the page of " + label)


class WindowTests(DesktopTestCase):
    """Windows, their X properties and their saved state; pages are about:blank."""

    def test_frameless_window_has_exact_inner_size_minimum_title_icon_and_identity(self):
        d = self.driver()
        d.request("identity", app_id="example.velmora.desktop")
        d.request("create", spec={"label": "main", "title": "Velmora™", "width": 1280, "height": 840,
                                  "min_width": 900, "min_height": 600, "decorations": False,
                                  "icon": image(48, 48, BLUE)})
        [window] = wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window")
        x, y, width, height, mapped = self.desktop.geometry(window)
        self.assertEqual((width, height, mapped), (1280, 840, True))
        self.assertEqual(self.desktop.motif_decorations(window), 0)
        hints = self.desktop.prop(window, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 900 by 600", hints)
        self.assertEqual(self.desktop.prop(window, "_NET_WM_NAME"), '_NET_WM_NAME(UTF8_STRING) = "Velmora™"')
        self.assertIn('"example.velmora.desktop", "example.velmora.desktop"', self.desktop.prop(window, "WM_CLASS"))
        icon_width, icon_height, pixels = self.desktop.icon(window)
        self.assertEqual((icon_width, icon_height), (48, 48))
        self.assertEqual(set(pixels), {argb(BLUE)})
        geometry = d.request("geometry", label="main")
        self.assertEqual((geometry["width"], geometry["height"], geometry["x"], geometry["y"]), (width, height, x, y))
        self.assertEqual((geometry["decorated"], geometry["visible"], geometry["maximized"]), (False, True, False))

    def test_decorations_follow_the_spec_and_can_be_switched(self):
        d = self.driver()
        d.request("create", spec={"label": "solo-1", "decorations": True})
        [window] = wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window")
        self.assertIn(self.desktop.motif_decorations(window), (None, 1))
        d.request("set_decorations", label="solo-1", on=False)
        wait_until(lambda: self.desktop.motif_decorations(window) == 0, what="decorations off")
        self.assertFalse(d.request("geometry", label="solo-1")["decorated"])
        d.request("set_decorations", label="solo-1", on=True)
        wait_until(lambda: self.desktop.motif_decorations(window) in (None, 1), what="decorations on")

    def test_overlay_is_drawn_over_the_lower_right_corner_and_cleared(self):
        d = self.driver()
        d.request("create", spec={"label": "main", "icon": image(48, 48, BLUE)})
        [window] = wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window")
        d.request("overlay", label="main", image=image(32, 32, RED))

        def pixel(x, y):
            width, _, pixels = self.desktop.icon(window)
            return pixels[y * width + x]
        wait_until(lambda: pixel(47, 47) == argb(RED), what="the badge")
        width, height, pixels = self.desktop.icon(window)
        self.assertEqual((width, height), (48, 48))
        # The badge covers the lower-right quarter and nothing else.
        for x, y, colour in [(0, 0, BLUE), (23, 23, BLUE), (47, 0, BLUE), (0, 47, BLUE), (24, 24, RED),
                             (35, 35, RED), (47, 47, RED)]:
            self.assertEqual(pixels[y * width + x], argb(colour), (x, y))
        d.request("overlay", label="main", image=None)
        wait_until(lambda: set(self.desktop.icon(window)[2]) == {argb(BLUE)}, what="the plain icon")
        self.assertFalse(d.try_request("overlay", label="main", image=image(0, 0, RED))["ok"])

    def test_saved_state_is_applied_at_creation(self):
        saved = {"width": 1000, "height": 700, "x": 50, "y": 60, "prev_x": 50, "prev_y": 60, "maximized": False,
                 "visible": True, "decorated": True, "fullscreen": False}
        cases = [
            # name, saved state, flags, expected (x, y, width, height) or None for "not shown"
            ("size and position", saved, STATE_SIZE | STATE_POSITION, (50, 60, 1000, 700)),
            ("size only, centred", saved, STATE_SIZE, (300, 250, 1000, 700)),
            ("nothing restored", saved, 0, (400, 300, 800, 600)),
            ("position off every screen", dict(saved, x=5000, y=4000), STATE_SIZE | STATE_POSITION,
             (300, 250, 1000, 700)),
            ("hidden", dict(saved, visible=False), STATE_SIZE | STATE_VISIBLE, None),
        ]
        for name, state, flags, expected in cases:
            with self.subTest(name):
                d = self.driver()
                d.request("create", spec={"label": "main", "width": 800, "height": 600, "restore": state,
                                          "restore_flags": flags})
                if expected is None:
                    time.sleep(1)
                    self.assertEqual(self.desktop.x_windows(pid=d.process.pid), [])
                    self.assertFalse(d.request("geometry", label="main")["visible"])
                    d.request("show", label="main")
                    wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the shown window")
                else:
                    [window] = wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window")
                    self.assertEqual(settled(lambda: self.desktop.geometry(window)[:4], expected), expected)
                d.close()

    def test_a_saved_place_that_does_not_fit_the_screen_is_brought_inside_it(self):
        # The screen is 1600 x 1200 and has no panels: its work area is the whole screen.
        cases = [
            # name, saved (x, y, width, height), minimum size, expected (x, y, width, height)
            ("the largest size X can hold", (0, 0, 32767, 32767), (900, 600), (0, 0, 1600, 1200)),
            ("past the lower right corner", (1000, 800, 1000, 700), (900, 600), (600, 500, 1000, 700)),
            ("above and left of the screen", (-300, -100, 1000, 700), (900, 600), (0, 0, 1000, 700)),
            ("a minimum wider than the screen holds", (200, 100, 32767, 700), (1700, 600), (0, 100, 1700, 700)),
        ]
        for name, (x, y, width, height), (min_width, min_height), expected in cases:
            with self.subTest(name):
                d = self.driver()
                d.request("create", spec={"label": "main", "url": PAGE_URL, "width": 1280, "height": 840,
                                          "min_width": min_width, "min_height": min_height, "decorations": False,
                                          "restore": {"width": width, "height": height, "x": x, "y": y},
                                          "restore_flags": STATE_SIZE | STATE_POSITION})
                [window] = wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window")
                self.assertEqual(settled(lambda: self.desktop.geometry(window)[:4], expected), expected)
                # The page loads and is as wide as the window.
                wait_loaded(d, "main")
                self.assertEqual(d.page("main", "window.innerWidth"), expected[2])
                geometry = d.request("geometry", label="main")
                self.assertEqual((geometry["x"], geometry["y"], geometry["width"], geometry["height"]), expected)
                d.close()

    def test_hidden_window_keeps_its_place_and_comes_back_there(self):
        d = self.driver()
        d.request("create", spec={"label": "main", "width": 640, "height": 480,
                                  "restore": {"width": 640, "height": 480, "x": 300, "y": 200},
                                  "restore_flags": STATE_SIZE | STATE_POSITION})
        [window] = wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window")
        d.request("hide", label="main")
        wait_until(lambda: not self.desktop.x_windows(pid=d.process.pid), what="the window to go")
        geometry = d.request("geometry", label="main")
        self.assertEqual((geometry["visible"], geometry["x"], geometry["y"], geometry["width"]), (False, 300, 200, 640))
        d.request("show", label="main")
        d.request("focus", label="main")
        wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window to come back")
        self.assertEqual(settled(lambda: self.desktop.geometry(window)[:4], (300, 200, 640, 480)), (300, 200, 640, 480))

    def test_close_request_may_be_cancelled_and_the_last_window_ends_the_loop(self):
        d = self.driver()
        d.request("create", spec={"label": "main"})
        d.request("create", spec={"label": "solo-1"})
        self.assertIn("already exists", d.try_request("create", spec={"label": "main"})["error"])
        d.request("cancel_close", label="main", on=True)
        d.request("close", label="main")
        d.wait_event(kind="close-requested", label="main")
        d.request("close", label="solo-1")
        d.wait_event(kind="destroyed", label="solo-1")
        self.assertIn("no window labelled `solo-1`", d.try_request("geometry", label="solo-1")["error"])
        self.assertEqual(d.events_where(kind="destroyed", label="main"), [])
        self.assertTrue(d.request("geometry", label="main")["visible"])
        # The close request reaches the window after the caller went on.
        kinds = [e["kind"] for e in d.events_where(event="window", label="solo-1")]
        self.assertEqual([k for k in kinds if k in ("close-requested", "destroyed")], ["close-requested", "destroyed"])
        d.request("cancel_close", label="main", on=False)
        d.request("close", label="main")
        d.wait_event(event="run-ended")
        order = [e["event"] for e in d.events if e["event"] in ("exit-requested", "exiting", "run-ended")]
        self.assertEqual(order, ["exit-requested", "exiting", "run-ended"])
        self.assertEqual(d.close(), 0)

    def test_window_manager_close_is_a_close_request(self):
        d = self.driver()
        d.request("create", spec={"label": "main", "restore": {"width": 640, "height": 480, "x": 50, "y": 60},
                                  "restore_flags": STATE_SIZE | STATE_POSITION})
        d.request("create", spec={"label": "keeper"})  # so the loop goes on without main
        d.request("cancel_close", label="main", on=True)

        def window_at(x, y):
            found = [w for w, g in self.desktop.geometries(d.process.pid) if g[:2] == (x, y)]
            return found[0] if found else None
        main = wait_until(lambda: window_at(50, 60), what="the main window")
        self.desktop.close_as_window_manager(main)
        d.wait_event(kind="close-requested", label="main")
        time.sleep(0.3)
        self.assertEqual(d.events_where(kind="destroyed"), [])
        self.assertEqual(window_at(50, 60), main)
        d.request("cancel_close", label="main", on=False)
        self.desktop.close_as_window_manager(main)
        d.wait_event(kind="destroyed", label="main")
        wait_until(lambda: window_at(50, 60) is None, what="the main window to go")
        self.assertTrue(d.request("geometry", label="keeper")["visible"])

    def test_a_window_operation_off_the_main_thread_is_reported_with_its_name(self):
        self.off_main_thread_expected = True
        d = self.driver()
        d.request("create", spec={"label": "main"})
        for op, name in [("geometry", "window_geometry"), ("maximise", "window_maximise"),
                         ("is_maximised", "window_is_maximised")]:
            with self.subTest(op):
                d.try_request("off_main_thread", request={"op": op, "label": "nowhere"})
                wait_until(lambda: "`%s` called off the main thread" % name in d.stderr_path.read_text(),
                           what="the report of " + name)
        # On the main thread the same operations are not reported.
        d.request("geometry", label="main")
        d.request("maximise", label="main")
        self.assertEqual(d.stderr_path.read_text().count("called off the main thread"), 3)

    def test_operations_on_a_missing_window_fail_with_its_label(self):
        d = self.driver()
        for op in ["geometry", "minimise", "unminimise", "maximise", "unmaximise", "is_maximised", "show", "hide",
                   "focus", "close", "destroy", "start_drag", "current_url"]:
            with self.subTest(op):
                answer = d.try_request(op, label="nowhere")
                self.assertFalse(answer["ok"])
                self.assertIn("`nowhere`", answer["error"])


def cursor_name(display):
    """The name of the pointer's current cursor (XFixes), e.g. "se-resize" or "left_ptr"."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    xfixes = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xfixes"))

    class CursorImage(ctypes.Structure):
        _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                    ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                    ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.c_void_p), ("atom", ctypes.c_ulong),
                    ("name", ctypes.c_char_p)]
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    image = xfixes.XFixesGetCursorImage(connection)
    name = image.contents.name.decode() if image and image.contents.name else ""
    if image:
        x11.XFree(image)
    x11.XCloseDisplay(connection)
    return name


class ResizeBandTests(DesktopTestCase):
    """The resize band along the edges of a frameless window, pressed for real under a window manager."""

    dbus = False

    @classmethod
    def setUpClass(cls):
        cls.desktop = harness.Desktop(cls.__name__, cls.artefacts, dbus=False, window_manager=True)

    def open(self, d, decorations=False):
        d.request("create", spec={"label": "main", "url": PAGE_URL, "width": 800, "height": 600, "min_width": 400,
                                  "min_height": 300, "decorations": decorations,
                                  "restore": {"width": 800, "height": 600, "x": 100, "y": 100},
                                  "restore_flags": STATE_SIZE | STATE_POSITION})
        [window] = wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the window")
        wait_loaded(d, "main")
        # The page keeps where it was pressed, in its own coordinates.
        d.page("main", "(window.presses = [], addEventListener('mousedown', e => presses.push([e.clientX, e.clientY])),"
                       " true)")
        return window

    def resize_drag(self, window, start, end, size):
        self.desktop.drag_to_size(window, start, end, size)
        self.assertEqual(settled(lambda: tuple(self.desktop.geometry(window)[2:4]), size), size)

    def test_edges_resize_the_window_the_page_is_pressed_only_further_in_and_a_maximised_window_has_no_band(self):
        d = self.driver()
        window = self.open(d)
        self.assertEqual(settled(lambda: self.desktop.geometry(window)[:4], (100, 100, 800, 600)), (100, 100, 800, 600))
        # Over the band the pointer shows the direction; further in it is the page's again.
        for (x, y), shape in [((101, 101), "nw-resize"), ((500, 102), "n-resize"), ((896, 110), "ne-resize"),
                              ((101, 400), "w-resize"), ((898, 400), "e-resize"), ((105, 698), "sw-resize"),
                              ((500, 697), "s-resize"), ((897, 697), "se-resize"), ((880, 400), "left_ptr")]:
            self.desktop.xdotool("mousemove", x, y)
            self.assertEqual(settled(lambda: cursor_name(self.desktop.display), shape), shape, (x, y))
        # The lower-right corner, pressed two pixels in, and the right edge.
        self.resize_drag(window, (897, 697), (997, 777), (900, 680))
        self.desktop.screenshot("after-corner-resize")
        self.resize_drag(window, (998, 400), (1058, 400), (960, 680))
        x, y = self.desktop.geometry(window)[:2]
        self.assertEqual((x, y), (100, 100))
        self.assertEqual(d.page("main", "presses"), [])
        # Ten pixels in from the right edge the page has the press, and the window keeps its size.
        self.desktop.xdotool("mousemove", x + 950, y + 300)
        self.desktop.xdotool("click", 1)
        wait_until(lambda: d.page("main", "presses") == [[950, 300]], what="the page's press")
        self.assertEqual(tuple(self.desktop.geometry(window)[2:4]), (960, 680))

        # Maximised, the window has no band: the page has the pixels next to the edge.
        d.request("maximise", label="main")
        wait_until(lambda: {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} <= self.desktop.net_wm_state(window),
                   what="maximised")
        x, y, width, height = wait_until(lambda: (lambda g: g[:4] if g[2] > 960 else None)(self.desktop.geometry(window)),
                                         what="the maximised size")
        self.desktop.xdotool("mousemove", x + width - 2, y + height - 2)
        self.desktop.xdotool("click", 1)
        wait_until(lambda: d.page("main", "presses")[-1:] == [[width - 2, height - 2]], what="the page's press")
        # Back to its normal size, it has its band again.
        d.request("unmaximise", label="main")
        wait_until(lambda: self.desktop.geometry(window)[:4] == (100, 100, 960, 680), what="the normal size")
        self.desktop.xdotool("mousemove", 100 + 958, 400)
        self.assertEqual(settled(lambda: cursor_name(self.desktop.display), "e-resize"), "e-resize")

    def test_a_framed_window_has_no_band(self):
        d = self.driver()
        window = self.open(d, decorations=True)
        # The frame's title bar puts the page below the saved place: only the size is known beforehand.
        x, y, width, height = wait_until(lambda: (lambda g: g[:4] if g[2:5] == (800, 600, True) else None)(
            self.desktop.geometry(window)), what="the framed window at its size")
        self.desktop.xdotool("mousemove", x + width - 2, y + height - 2)
        self.desktop.xdotool("click", 1)
        wait_until(lambda: d.page("main", "presses") == [[width - 2, height - 2]], what="the page's press")
        self.assertEqual(tuple(self.desktop.geometry(window)[2:4]), (800, 600))
        # Without its frame, it has the band.
        d.request("set_decorations", label="main", on=False)

        def corner_cursor():
            # The window manager takes the frame away and may move the window: the corner is asked for anew.
            x, y, width, height = self.desktop.geometry(window)[:4]
            self.desktop.xdotool("mousemove", x + width - 2, y + height - 2)
            return cursor_name(self.desktop.display)
        self.assertEqual(settled(corner_cursor, "se-resize"), "se-resize")


class PageTests(DesktopTestCase):
    """Pages of the demo origin: the bridge, navigation, downloads, certificates, HTTP and dragging."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin = Origin(cls.desktop)

    def open_main(self, d, url=None, frameless=True, **spec):
        spec = dict({"label": "main", "url": url or self.origin.url + "/", "width": 1000, "height": 700,
                     "decorations": not frameless, "init_script": PAGE_SCRIPT % json.dumps(frameless),
                     "restore": {"width": 1000, "height": 700, "x": 100, "y": 100},
                     "restore_flags": STATE_SIZE | STATE_POSITION}, **spec)
        d.request("create", spec=spec)
        wait_loaded(d, "main")

    def trusted(self):
        return self.driver("--trusted-cert", self.origin.certificate)

    def test_page_sees_the_injected_script_and_calls_through_the_bridge(self):
        d = self.trusted()
        self.open_main(d)
        self.origin.wait_request("/seen", "platform=win32&frameless=true")
        page_url = self.origin.url + "/"
        echo = d.page("main", "window.__velmoraInvoke('echo', {n: 5, text: '한글 ✓', list: [1, null, true]})")
        self.assertEqual(echo, {"name": "echo", "payload": {"n": 5, "text": "한글 ✓", "list": [1, None, True]},
                                "window": "main", "page_url": page_url})
        # Raw bytes travel as bytes, however the page holds them.
        for expression in ["new Uint8Array([0, 255, 7])", "new Uint8Array([0, 255, 7]).buffer",
                           "new DataView(new Uint8Array([9, 0, 255, 7, 9]).buffer, 1, 3)"]:
            with self.subTest(expression):
                answer = d.page("main", "window.__velmoraInvoke('echo', %s)" % expression)
                self.assertEqual(answer["payload"], {"bytes": [0, 255, 7]})
        self.assertEqual(d.page("main", "window.__velmoraInvoke('echo')")["payload"], None)
        # A rejection's text arrives whole, whatever it holds (a NUL included), and so does a command name.
        for reason in ["Command x not allowed by ACL", "Command badge\u0000 not allowed by ACL",
                       "Command 한글 ✓ not allowed by ACL", 'invalid args `n`: "quoted"\n\\ \u0000\u0000 end', ""]:
            with self.subTest(reason=reason):
                rejected = d.page("main", "window.__velmoraInvoke('reject', {reason: %s})"
                                          ".then(() => 'resolved', e => [typeof e, e])" % json.dumps(reason))
                self.assertEqual(rejected, ["string", reason])
        d.page("main", "window.__velmoraInvoke('badge\\u0000', {n: 1})")
        self.assertEqual(len(d.events_where(event="invoke", name="badge\u0000")), 1)
        self.assertEqual(d.page("main", "window.__velmoraInvoke('later', {ms: 200})"), {"later": True})
        # A page value that is not JSON is refused in the page; the program never sees the call.
        refused = d.page("main", "window.__velmoraInvoke('never', {n: 1n}).then(() => 'resolved', e => typeof e)")
        self.assertEqual(refused, "string")
        self.assertEqual(d.events_where(event="invoke", name="never"), [])

    def test_calls_answered_later_or_never(self):
        d = self.trusted()
        self.open_main(d)
        d.request("eval", label="main", script="""
            window.outcomes = {};
            window.__velmoraInvoke('hold', {key: 'k'}).then(v => { window.outcomes.held = v; });
            window.__velmoraInvoke('drop').then(v => { window.outcomes.dropped = 'resolved'; },
                                                e => { window.outcomes.dropped = 'rejected'; });""")
        d.wait_event(event="invoke", name="drop")
        d.wait_event(event="invoke", name="hold")
        d.request("answer", key="k", value={"late": [1, 2]})
        self.assertEqual(wait_until(lambda: d.page("main", "window.outcomes.held"), what="the held answer"),
                         {"late": [1, 2]})
        time.sleep(0.5)
        # Released unanswered, the call stays pending.
        self.assertEqual(d.page("main", "'dropped' in window.outcomes"), False)

    def test_bridge_is_in_the_top_frame_only_and_refuses_frames_without_it(self):
        d = self.trusted()
        init = "window.__velmoraInvoke('early', {href: location.href, bridge: typeof window.__velmoraInvoke});"
        self.open_main(d, init_script=init)
        early = d.wait_event(event="invoke", name="early")
        self.assertEqual(early["payload"]["bridge"], "function")
        frame = d.page("main", """new Promise(resolve => {
            const f = document.createElement('iframe');
            f.srcdoc = '<p>frame</p>';
            f.onload = () => {
              const w = f.contentWindow;
              const direct = w.webkit.messageHandlers.velmora.postMessage(JSON.stringify({c: 'echo', a: 1}));
              direct.then(v => resolve([typeof w.__velmoraInvoke, 'answered', v]),
                          e => resolve([typeof w.__velmoraInvoke, 'refused', e.message]));
            };
            document.body.appendChild(f);
        })""")
        self.assertEqual(frame, ["undefined", "refused", "the caller is not this window's page"])
        self.assertEqual(d.events_where(event="invoke", name="echo"), [])

    def test_local_page_origin_is_served_with_the_bridge_and_the_window_script(self):
        d = self.trusted()
        self.open_main(d)
        # A page of the origin links to the local start page; the window's handler lets it through.
        d.page("main", "(() => { const a = document.createElement('a'); a.href = 'velmora://localhost/';"
                       " document.body.appendChild(a); a.click(); })()")
        d.wait_event(event="navigation", url="velmora://localhost/", allowed=True)
        wait_until(lambda: d.request("current_url", label="main") == "velmora://localhost/", what="the local page")
        wait_loaded(d, "main")
        # "/" is asked for as it is; the framework's side gives the start page. Its script came from the same
        # origin, and the document is HTML in UTF-8.
        self.assertEqual(d.events_where(event="local-page")[:2], [{"event": "local-page", "path": "/"},
                                                                  {"event": "local-page", "path": "/app.js"}])
        self.assertEqual(d.page("main", "[document.body.textContent, document.contentType, document.characterSet,"
                                        " location.origin, window.fromScript]"),
                         ["Velmora\u2122 local", "text/html", "UTF-8", "velmora://localhost", 1])
        # The bridge and the window's own script run there, and calls carry the local page's address.
        self.assertEqual(d.page("main", "window.VelmoDesktop.platform"), "win32")
        echo = d.page("main", "window.__velmoraInvoke('echo', {n: 1})")
        self.assertEqual((echo["page_url"], echo["window"]), ("velmora://localhost/", "main"))
        # A path the framework has no page for fails as not found; the query and fragment are not the path.
        outcome = "fetch(%s).then(r => r.text(), e => 'failed')"
        self.assertEqual(d.page("main", outcome % json.dumps("/missing.html")), "failed")
        self.assertEqual(d.page("main", outcome % json.dumps("/app.js?v=2#x")), "window.fromScript = 1;")
        self.assertEqual([e["path"] for e in d.events_where(event="local-page")][2:], ["/missing.html", "/app.js"])
        # Another host of the scheme is not the local origin: the framework is never asked.
        d.request("navigate", label="main", url="velmora://elsewhere/index.html")
        wait_until(lambda: d.request("current_url", label="main") == "velmora://elsewhere/index.html",
                   what="the failed load")
        time.sleep(0.5)
        self.assertEqual(len(d.events_where(event="local-page")), 4)

    def test_addresses_of_other_programs_go_to_the_opener_and_the_page_stays(self):
        # A recording opener, the default application for the three schemes.
        folder = self.desktop.root / "bin"
        folder.mkdir(exist_ok=True)
        calls = self.desktop.root / "opener.calls"
        opener = folder / "scheme-opener"
        opener.write_text("#!/usr/bin/python3\nimport json, sys\n"
                          "open(%r, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n" % str(calls))
        opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
        schemes = ["mailto", "tel", "zoommtg"]
        applications = pathlib.Path(self.desktop.env["XDG_DATA_HOME"]) / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "scheme-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Scheme opener\nExec=%s %%u\nMimeType=%s\n"
            % (opener, "".join("x-scheme-handler/%s;" % scheme for scheme in schemes)))
        (pathlib.Path(self.desktop.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join("x-scheme-handler/%s=scheme-opener.desktop\n" % scheme
                                                  for scheme in schemes))

        def recorded(count):
            def read():
                lines = calls.read_text().splitlines() if calls.exists() else []
                return [json.loads(line) for line in lines] if len(lines) >= count else None
            return wait_until(read, what="the opener's call")

        d = self.trusted()
        self.open_main(d)
        page_url = self.origin.url + "/"
        d.page("main", "window.keptState = 'before'")
        addresses = ["mailto:someone@example.com?subject=Hello%20there", "tel:+82-2-555-0100",
                     "zoommtg://zoom.us/join?confno=123&pwd=a$b"]
        ways = {"link": "(() => { const a = document.createElement('a'); a.href = %s;"
                        " document.body.appendChild(a); a.click(); a.remove(); })()",
                "location": "(() => { location.href = %s; })()"}
        count = 0
        for way, script in ways.items():
            for address in addresses:
                with self.subTest(way=way, address=address):
                    d.page("main", script % json.dumps(address))
                    count += 1
                    # The window's policy allowed it; the opener got exactly the address, as one argument.
                    d.wait_event(event="navigation", url=address, allowed=True)
                    self.assertEqual(recorded(count)[-1], [address])
                    self.assertEqual(d.request("current_url", label="main"), page_url)
                    self.assertEqual(d.page("main", "window.keptState"), "before")
        time.sleep(0.5)
        self.assertEqual(len(recorded(count)), count)
        # The page is the same document, untouched: its state survived every one of them.
        self.assertEqual(d.page("main", "[window.keptState, location.href, document.readyState]"),
                         ["before", page_url, "complete"])
        # The web's own schemes still load in the window.
        d.page("main", "(() => { location.href = 'about:blank'; })()")
        wait_until(lambda: d.request("current_url", label="main") == "about:blank", what="about:blank")
        self.assertEqual(len(recorded(count)), count)

    def test_navigations_are_decided_by_the_window_and_new_windows_are_refused(self):
        d = self.trusted()
        self.open_main(d, refuse=["https://example.com"])
        d.page("main", "document.getElementById('outside-link-same-window').click()")
        d.wait_event(event="navigation", url="https://example.com/outside", allowed=False)
        time.sleep(0.5)
        self.assertEqual(d.request("current_url", label="main"), self.origin.url + "/")
        # New windows: neither a window.open nor a link with a target opens one or loads anything.
        d.page("main", "window.open('/other?via=open'), document.getElementById('chat-link-1').click()")
        time.sleep(1)
        self.assertEqual([r for r in self.origin.requests() if r["query"] == "via=open"], [])
        self.assertEqual(len(self.desktop.x_windows(pid=d.process.pid)), 1)
        d.page("main", "document.getElementById('same-origin-link').click()")
        d.wait_event(event="navigation", url=self.origin.url + "/other", allowed=True)
        self.origin.wait_request("/other")
        wait_until(lambda: d.request("current_url", label="main") == self.origin.url + "/other", what="/other")
        d.request("navigate", label="main", url=self.origin.url + "/home")
        d.wait_event(event="navigation", url=self.origin.url + "/home", allowed=True)

    FILE_URL_PATH = "/api/spaces/s1/files/0f8fad5b-d9cb-469f-a165-70867728950e/download"
    FILE_NAME = "space-file-0f8fad5b.txt"

    def start_download(self, d, label, hold=None, **query):
        """Clicks a link to the demo origin's file in the window's page; with hold, the origin keeps the
        download in progress until release(hold). The query's other keys are the origin's (name, cut, size).
        Gives the download's requested event."""
        count = len(d.events_where(event="download-requested", label=label))
        if hold:
            query["hold"] = hold
        href = self.FILE_URL_PATH + ("?" + urllib.parse.urlencode(query) if query else "")
        d.request("eval", label=label, script="var a = document.createElement('a'); a.href = %s; "
                                              "document.body.appendChild(a); a.click();" % json.dumps(href))
        return wait_until(lambda: d.events_where(event="download-requested", label=label)[count:],
                          what="the download request")[0]

    def empty_downloads(self):
        """The Downloads folder of the private home, emptied: the tests of this class share the home."""
        downloads = self.desktop.home / "Downloads"
        shutil.rmtree(downloads, ignore_errors=True)
        downloads.mkdir()
        return downloads

    def release(self, key):
        self.origin.get("/release", key=key)

    def finished(self, d, count, label=None):
        """The first count download-finished events (of the window, when given)."""
        fields = {"label": label} if label else {}

        def ended():
            events = d.events_where(event="download-finished", **fields)
            return events[:count] if len(events) >= count else None
        return wait_until(ended, what="the downloads' end")

    def in_progress(self, d, count):
        """The destinations of the downloads in progress, once there are count of them."""
        def found():
            paths = d.request("downloads_in_progress")
            return paths if len(paths) == count else None
        return wait_until(found, what="%d downloads in progress" % count)

    def test_downloads_go_where_the_handler_puts_them(self):
        target = self.desktop.root / "chosen"
        downloads = self.empty_downloads()
        (downloads / self.FILE_NAME).write_text("taken")
        file_url = self.origin.url + self.FILE_URL_PATH
        # The proposal is the web view's own name in the Downloads folder, not numbered against that folder:
        # the handler's folder is empty, so the file keeps its name there.
        d = self.trusted()
        self.open_main(d, download_dir=str(target))
        requested = self.start_download(d, "main")
        self.assertEqual((requested["url"], requested["destination"]), (file_url, str(downloads / self.FILE_NAME)))
        [finished] = self.finished(d, 1)
        self.assertEqual((finished["success"], finished["path"]), (True, str(target / self.FILE_NAME)))
        self.assertTrue((target / self.FILE_NAME).read_text().startswith("The demo origin's file"))
        self.assertEqual((downloads / self.FILE_NAME).read_text(), "taken")
        self.assertEqual(d.request("downloads_in_progress"), [])
        # A destination that cannot be written ends the download as failed.
        blocker = self.desktop.root / "blocker"
        blocker.write_text("a file, not a folder")
        d2 = self.trusted()
        self.open_main(d2, download_dir=str(blocker / "sub"))
        self.start_download(d2, "main")
        [finished] = self.finished(d2, 1)
        self.assertFalse(finished["success"])
        self.assertEqual(self.failure_lines(d2), ["velmora: download of %s failed: cannot write in %s: Not a directory"
                                                  % (self.FILE_NAME, blocker / "sub")])

    def test_a_proposal_left_as_it_is_gets_a_free_name_in_its_folder(self):
        downloads = self.empty_downloads()
        (downloads / self.FILE_NAME).write_text("taken")
        # A link that leads nowhere is taken too: writing through it would land elsewhere.
        (downloads / "space-file-0f8fad5b (1).txt").symlink_to(self.desktop.root / "nowhere.txt")
        d = self.trusted()
        self.open_main(d)
        self.assertEqual(self.start_download(d, "main")["destination"], str(downloads / self.FILE_NAME))
        [finished] = self.finished(d, 1)
        self.assertEqual((finished["success"], finished["path"]),
                         (True, str(downloads / "space-file-0f8fad5b (2).txt")))
        self.assertEqual((downloads / self.FILE_NAME).read_text(), "taken")
        self.assertFalse((self.desktop.root / "nowhere.txt").exists())

    def test_a_download_in_progress_keeps_its_name_before_its_file_exists(self):
        downloads = self.empty_downloads()
        d = self.trusted()
        self.open_main(d)
        d.request("create", spec={"label": "solo-1", "url": self.origin.url + "/other"})
        wait_loaded(d, "solo-1")
        self.start_download(d, "main", hold="first")
        [first] = self.in_progress(d, 1)
        self.assertEqual(first, str(downloads / self.FILE_NAME))
        # Nothing is at the first one's destination while it runs (it writes to a hidden working file), yet its
        # name is taken.
        wait_until(lambda: [p for p in downloads.iterdir() if p.name.startswith(".velmora-download-")],
                   what="the first download's working file")
        self.assertFalse((downloads / self.FILE_NAME).exists())
        self.start_download(d, "solo-1", hold="second")
        both = self.in_progress(d, 2)
        self.assertEqual(sorted(both), [str(downloads / "space-file-0f8fad5b (1).txt"), first])
        self.release("first")
        self.release("second")
        ended = self.finished(d, 2)
        self.assertEqual(sorted((e["success"], e["path"]) for e in ended), [(True, path) for path in sorted(both)])
        for path in both:
            self.assertTrue(pathlib.Path(path).read_text().startswith("The demo origin's file"), path)
        self.assertEqual(d.request("downloads_in_progress"), [])

    def test_a_download_ends_in_its_handler_after_its_window_is_gone(self):
        downloads = self.empty_downloads()
        d = self.trusted()
        self.open_main(d)
        d.request("create", spec={"label": "solo-1", "url": self.origin.url + "/other"})
        wait_loaded(d, "solo-1")
        self.start_download(d, "solo-1", hold="solo")
        d.request("destroy", label="solo-1")
        d.wait_event(kind="destroyed", label="solo-1")
        self.release("solo")
        [finished] = self.finished(d, 1, label="solo-1")
        self.assertEqual((finished["success"], finished["path"]), (True, str(downloads / self.FILE_NAME)))
        self.assertTrue((downloads / self.FILE_NAME).read_text().startswith("The demo origin's file"))
        self.assertEqual(d.request("downloads_in_progress"), [])

    def download_named(self, d, name):
        """Has the page download a small file under the given name (a link's download attribute) and gives its
        finished event, once it has one."""
        count = len(d.events_where(event="download-finished"))
        d.request("eval", label="main", script="var a = document.createElement('a'); "
                                                "a.href = URL.createObjectURL(new Blob(['named file'])); "
                                                "a.download = %s; document.body.appendChild(a); a.click();"
                  % json.dumps(name))
        return self.finished(d, count + 1)[count]

    def test_long_names_are_cut_so_that_the_web_views_working_name_fits(self):
        # The web view writes to "<destination>.wkdownload" first: a name over 244 bytes could not be saved.
        d = self.trusted()
        self.open_main(d)
        syllables = lambda n: "한" * n  # three bytes each
        # (proposed name, saved name, whether the file of the case before stays in the folder)
        cases = [
            (syllables(81) + ".pdf", syllables(80) + ".pdf", False),  # 247 bytes
            (syllables(86) + ".pdf", syllables(80) + ".pdf", False),  # over 255 bytes
            ("a" * 300, "a" * 244, False),
            # 244 bytes: saved whole; its twin has room for " (1)" by a shorter stem.
            (syllables(80) + ".pdf", syllables(80) + ".pdf", False),
            (syllables(80) + ".pdf", syllables(78) + " (1).pdf", True),
        ]
        for proposed, saved, twin in cases:
            with self.subTest(proposed=len(proposed.encode()), saved=saved[-10:]):
                if not twin:
                    downloads = self.empty_downloads()
                finished = self.download_named(d, proposed)
                self.assertEqual((finished["success"], finished["path"]), (True, str(downloads / saved)))
                self.assertEqual((downloads / saved).read_text(), "named file")
        self.assertEqual(sorted(p.name for p in downloads.iterdir()),
                         sorted([syllables(80) + ".pdf", syllables(78) + " (1).pdf"]))

    def test_a_full_series_of_names_goes_on_past_999_and_keeps_every_file(self):
        downloads = self.empty_downloads()
        stem, extension = self.FILE_NAME.rsplit(".", 1)
        names = [self.FILE_NAME] + ["%s (%d).%s" % (stem, k, extension) for k in range(1, 1000)]
        for name in names:
            (downloads / name).write_text("the user's " + name)
        d = self.trusted()
        self.open_main(d)
        self.start_download(d, "main")
        [finished] = self.finished(d, 1)
        saved = downloads / ("%s (1000).%s" % (stem, extension))
        self.assertEqual((finished["success"], finished["path"]), (True, str(saved)))
        self.assertTrue(saved.read_text().startswith("The demo origin's file"))
        for name in names:
            self.assertEqual((downloads / name).read_text(), "the user's " + name)

    def test_a_download_that_asks_the_user_waits_for_the_save_dialog(self):
        downloads = self.empty_downloads()
        elsewhere = self.desktop.root / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        d = self.trusted()
        self.open_main(d, ask=True)
        # Accepted as it stands: the web view's own folder and name.
        self.start_download(d, "main")
        self.desktop.answer_dialog(self.FILE_NAME, "Return")
        [accepted] = self.finished(d, 1)
        self.assertEqual((accepted["success"], accepted["path"]), (True, str(downloads / self.FILE_NAME)))
        # Another place typed in: used as it is, though the proposed name is free no more. While the dialog is
        # open the download has no destination yet.
        self.start_download(d, "main")
        self.desktop.titled_window(self.FILE_NAME)
        self.assertEqual(d.request("downloads_in_progress"), [])
        self.desktop.answer_dialog(self.FILE_NAME, "Return", path=elsewhere / "my copy.txt")
        typed = self.finished(d, 2)[1]
        self.assertEqual((typed["success"], typed["path"]), (True, str(elsewhere / "my copy.txt")))
        self.assertTrue((elsewhere / "my copy.txt").read_text().startswith("The demo origin's file"))
        # An existing file chosen: the dialog asks first, and once that is confirmed the file is replaced.
        (elsewhere / "my copy.txt").write_text("the user's copy")
        self.start_download(d, "main")
        question = self.desktop.save_in_dialog(self.FILE_NAME, d.process.pid, elsewhere / "my copy.txt")
        self.assertIsNotNone(question, "the question whether to replace the file")
        self.assertEqual((elsewhere / "my copy.txt").read_text(), "the user's copy")
        self.desktop.confirm_replace(question, self.FILE_NAME)
        replaced = self.finished(d, 3)[2]
        self.assertEqual((replaced["success"], replaced["path"]), (True, str(elsewhere / "my copy.txt")))
        self.assertTrue((elsewhere / "my copy.txt").read_text().startswith("The demo origin's file"))
        # Cancelled: the download ends as a failure and leaves no file anywhere.
        self.start_download(d, "main")
        self.desktop.answer_dialog(self.FILE_NAME, "Escape")
        cancelled = self.finished(d, 4)[3]
        self.assertFalse(cancelled["success"])
        self.assertEqual(sorted(p.name for p in downloads.iterdir()), [self.FILE_NAME])
        self.assertEqual(sorted(p.name for p in elsewhere.iterdir()), ["my copy.txt"])
        self.assertEqual(d.request("downloads_in_progress"), [])
        # A typed name too long for the web view's working name is cut as the program's own names are, to a
        # free one: the file that has the cut name is the user's and stays.
        cut = elsewhere / ("a" * 240 + ".txt")
        cut.write_text("the user's file")
        self.start_download(d, "main")
        self.desktop.answer_dialog(self.FILE_NAME, "Return", path=elsewhere / ("a" * 250 + ".txt"))
        long_name = self.finished(d, 5)[4]
        self.assertEqual((long_name["success"], long_name["path"]),
                         (True, str(elsewhere / ("a" * 236 + " (1).txt"))))
        self.assertTrue(pathlib.Path(long_name["path"]).read_text().startswith("The demo origin's file"))
        self.assertEqual(cut.read_text(), "the user's file")
        # The download of a window closed while its dialog is open is neither lost nor stuck: it waits for the
        # answer and ends in its handler.
        d.request("create", spec={"label": "solo-1", "url": self.origin.url + "/other", "ask": True})
        wait_loaded(d, "solo-1")
        self.start_download(d, "solo-1")
        self.desktop.titled_window(self.FILE_NAME)
        d.request("destroy", label="solo-1")
        d.wait_event(kind="destroyed", label="solo-1")
        self.desktop.answer_dialog(self.FILE_NAME, "Return", path=elsewhere / "after close.txt")
        [orphan] = self.finished(d, 1, label="solo-1")
        self.assertEqual((orphan["success"], orphan["path"]), (True, str(elsewhere / "after close.txt")))

    HELD_BODY = "The demo origin's file 0f8fad5b-d9cb-469f-a165-70867728950e\n" + "." * 4096 + "\n"

    def failure_lines(self, d):
        """The lines of failed downloads that the driver has written to its standard error."""
        text = d.stderr_path.read_text(errors="replace")
        return [line for line in text.splitlines() if line.startswith("velmora: download of ")]

    def test_same_name_downloads_that_ask_each_keep_their_whole_file(self):
        # Each download of one name is saved in the proposed place, and the question whether to replace the
        # user's file there is answered with Replace. The first replaces that file once it is whole; the place of
        # each other one is the final name of a download in progress, which no answer replaces: it is numbered.
        d = self.trusted()
        self.open_main(d, ask=True)
        for count in (2, 5):
            with self.subTest(downloads=count):
                downloads = self.empty_downloads()
                (downloads / "same.bin").write_text("the user's same.bin")
                ended = len(d.events_where(event="download-finished"))
                key = "same-%d" % count
                for n in range(count):
                    self.start_download(d, "main", hold=key, name="same.bin")
                    self.assertTrue(self.desktop.save_replacing("same.bin", d.process.pid))
                    self.in_progress(d, n + 1)
                self.assertEqual((downloads / "same.bin").read_text(), "the user's same.bin")
                self.release(key)
                names = ["same.bin"] + ["same (%d).bin" % k for k in range(1, count)]
                self.assertEqual(sorted((e["success"], e["path"]) for e in self.finished(d, ended + count)[ended:]),
                                 sorted((True, str(downloads / name)) for name in names))
                self.assertEqual(sorted(p.name for p in downloads.iterdir()), sorted(names))
                for name in names:
                    self.assertEqual((downloads / name).read_text(), self.HELD_BODY, name)
        self.assertEqual(self.failure_lines(d), [])

    def test_a_download_cut_short_leaves_the_final_name_as_it_was_and_says_why(self):
        d = self.trusted()
        self.open_main(d)
        d.request("create", spec={"label": "asking", "url": self.origin.url + "/other", "ask": True})
        wait_loaded(d, "asking")
        short = "200000 of 400000 bytes received"
        # (window, how the host ends the body half-way, the user's file of that name in the folder, the reason)
        cases = [("main", "short", False, short), ("main", "drop", False, None),
                 ("asking", "short", True, short), ("asking", "drop", True, None)]
        for label, cut, users_file, reason in cases:
            with self.subTest(label=label, cut=cut):
                downloads = self.empty_downloads()
                if users_file:
                    (downloads / "keep.pdf").write_text("the user's keep.pdf")
                ended = len(d.events_where(event="download-finished"))
                lines = len(self.failure_lines(d))
                self.start_download(d, label, name="keep.pdf", cut=cut)
                if label == "asking":
                    self.assertTrue(self.desktop.save_replacing("keep.pdf", d.process.pid))
                [finished] = self.finished(d, ended + 1)[ended:]
                self.assertEqual((finished["success"], finished["path"]), (False, str(downloads / "keep.pdf")))
                # Nothing under the final name but what was there, and no working file left.
                self.assertEqual([p.name for p in downloads.iterdir()], ["keep.pdf"] if users_file else [])
                if users_file:
                    self.assertEqual((downloads / "keep.pdf").read_text(), "the user's keep.pdf")
                [line] = self.failure_lines(d)[lines:]
                self.assertRegex(line, "^velmora: download of keep.pdf failed: .")
                if reason:
                    self.assertEqual(line, "velmora: download of keep.pdf failed: " + reason)
        self.assertEqual(d.request("downloads_in_progress"), [])

    def test_certificate_is_trusted_only_when_the_build_gives_it(self):
        d = self.driver()
        self.open_main_untrusted(d)
        time.sleep(2)
        self.assertEqual([r for r in self.origin.requests() if r["query"] == "untrusted=1"], [])
        d.close()
        d = self.trusted()
        self.open_main(d)
        # Another host name that presents the same certificate is accepted for it as well.
        other = "https://localhost:%d/other?host=localhost" % self.origin.port
        d.request("navigate", label="main", url=other)
        entry = self.origin.wait_request("/other", "host=localhost")
        self.assertEqual(entry["headers"]["host"], "localhost:%d" % self.origin.port)

    def open_main_untrusted(self, d):
        d.request("create", spec={"label": "main", "url": self.origin.url + "/other?untrusted=1"})

    def test_http_get_sends_headers_and_trusts_only_the_given_certificate(self):
        d = self.trusted()
        echo = d.request("http_get", url=self.origin.url + "/echo", headers={"X-Velmora-Test": "1 2"})
        self.assertEqual(echo["status"], 200)
        self.assertEqual(json.loads(echo["body"])["headers"]["X-Velmora-Test"], "1 2")
        self.assertEqual(d.request("http_get", url=self.origin.url + "/missing")["status"], 404)
        redirected = d.request("http_get", url=self.origin.url + "/redirect?to=/echo", headers={"X-Velmora-Test": "r"})
        self.assertEqual((redirected["status"], json.loads(redirected["body"])["headers"]["X-Velmora-Test"]), (200, "r"))
        untrusted = self.driver().try_request("http_get", url=self.origin.url + "/echo")
        self.assertFalse(untrusted["ok"])
        self.assertIn("GET " + self.origin.url + "/echo", untrusted["error"])

    def test_drag_area_moves_the_window_while_the_button_is_held(self):
        d = self.trusted()
        self.open_main(d)
        [window] = self.desktop.x_windows(pid=d.process.pid)
        self.assertEqual(self.desktop.geometry(window)[:2], (100, 100))
        x11 = self.desktop.xdotool
        x11("mousemove", 300, 118)
        x11("mousedown", 1)
        d.wait_event(event="invoke", name="drag")
        x11("mousemove", 350, 140)
        x11("mousemove", 400, 168)
        wait_until(lambda: self.desktop.geometry(window)[:2] == (200, 150), what="the window to follow")
        x11("mouseup", 1)
        time.sleep(0.3)
        x11("mousemove", 700, 700)
        time.sleep(0.5)
        self.assertEqual(self.desktop.geometry(window)[:2], (200, 150))
        # A click so short that the button is up before the call arrives moves nothing.
        x11("mousemove", 400, 168)
        x11("click", 1)
        wait_until(lambda: len(d.events_where(event="invoke", name="drag")) == 2, what="the second call")
        x11("mousemove", 900, 900)
        time.sleep(0.5)
        self.assertEqual(self.desktop.geometry(window)[:2], (200, 150))

    def test_dropped_files_reach_the_page(self):
        dropped = self.desktop.root / "dropped.txt"
        dropped.write_text("dropped")
        for platform_handles in (False, True):
            with self.subTest(file_drop_handling=platform_handles):
                # Each window starts alike: a drag source of its own, with no drag of an earlier window pending in
                # it, and the pointer resting on no window.
                source = self.drag_source(dropped)
                try:
                    self.desktop.xdotool("mousemove", 1550, 50)
                    before = len([r for r in self.origin.requests() if r["path"] == "/dropped"])
                    d = self.trusted()
                    self.open_main(d, file_drop_handling=platform_handles)
                    zone = d.page("main", "(r => [r.x + r.width / 2, r.y + r.height / 2])"
                                          "(document.getElementById('drop-zone').getBoundingClientRect())")
                    target = (100 + int(zone[0]), 100 + int(zone[1]))
                    self.drag((1400, 1060), target)
                    wait_until(lambda: len([r for r in self.origin.requests() if r["path"] == "/dropped"]) > before,
                               what="the page's drop event")
                    # The window has finished the drop for the source as well, before the window goes.
                    self.assertEqual(read_line(source.stdout, what="the end of the drag"), "drag-end")
                    if platform_handles:
                        # The window's own event may come a moment after the page has reported its drop.
                        wait_until(lambda: d.events_where(event="window", kind="drag-drop"),
                                   what="the window's drag-drop event")
                    else:
                        self.assertFalse(d.events_where(event="window", kind="drag-drop"))
                    d.close()
                finally:
                    harness.end_group(source)

    def drag_source(self, *files):
        """A shown window of drag_source.py at (1300, 1000) that offers files; its output is unbuffered."""
        source = subprocess.Popen([harness.PYTHON, str(pathlib.Path(__file__).parent / "drag_source.py"), "1300",
                                   "1000", *map(str, files)], env=self.desktop.env, stdout=subprocess.PIPE,
                                  bufsize=0, start_new_session=True)
        self.desktop.processes.append(source)
        self.addCleanup(lambda: source.poll() is None and harness.end_group(source))
        self.assertEqual(read_line(source.stdout, what="the drag source"), "ready")
        return source

    def drag(self, start, end, steps=20):
        """A mouse drag as a person makes it: press, move in steps, linger over the target, release. The button is
        released whatever happens, so a failed step leaves no drag behind for the next one."""
        x11 = self.desktop.xdotool
        x11("mousemove", *start)
        x11("mousedown", 1)
        try:
            for i in range(1, steps + 1):
                x11("mousemove", start[0] + (end[0] - start[0]) * i // steps,
                    start[1] + (end[1] - start[1]) * i // steps)
                time.sleep(0.05)
            for i in range(6):
                x11("mousemove", end[0] + i % 2 * 3, end[1])
                time.sleep(0.2)
        finally:
            x11("mouseup", 1)

    def test_bench_line_reports_the_first_finished_load(self):
        env = dict(self.desktop.env, VELMORA_BENCH_STARTUP="1")
        d = self.driver("--trusted-cert", self.origin.certificate, env=env)
        self.open_main(d)
        log = self.desktop.artefacts / (self._testMethodName + ".stdout")
        wait_until(lambda: "velmora-bench: load-finished main\n" in log.read_text(), what="the bench line")
        d.request("navigate", label="main", url=self.origin.url + "/other")
        self.origin.wait_request("/other")
        time.sleep(0.5)
        self.assertEqual(log.read_text().count("velmora-bench: load-finished"), 1)


class LocalServer:
    """A TCP server on 127.0.0.1 that runs handle(connection) for each connection on a thread of its own, and
    closes every connection when stopped."""

    def __init__(self, handle):
        self.handle = handle
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.accepted = 0
        self.stopped = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            self.accepted += 1
            threading.Thread(target=self._run, args=(connection,), daemon=True).start()

    def _run(self, connection):
        try:
            self.handle(connection, self.stopped)
        except OSError:
            pass

    def stop(self):
        self.stopped.set()
        self.listener.close()
        for connection in self.connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()


def read_head(connection):
    """Reads a request up to its empty line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def answer(status, headers, body=b""):
    lines = ["HTTP/1.1 %s" % status] + ["%s: %s" % item for item in headers] + ["Connection: close", "", ""]
    return "\r\n".join(lines).encode() + body


class HttpTests(DesktopTestCase):
    """The backend's HTTP client against local servers that misbehave: each request ends, on the limits it
    was given (short ones here; the defaults are a minute and more), and a slow transfer that keeps moving is
    not cut."""

    dbus = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin = Origin(cls.desktop)

    def setUp(self):
        super().setUp()
        self.servers = []

    def tearDown(self):
        # A request still waiting on one of these servers ends with it, so the driver can end.
        for server in self.servers:
            server.stop()
        super().tearDown()

    def server(self, handle):
        server = LocalServer(handle)
        self.servers.append(server)
        return server

    def get(self, d, url, **limits):
        return d.try_request("http_get", url=url, **limits)

    def test_a_server_that_accepts_and_never_answers_or_stalls_mid_body_ends_the_request(self):
        def silent(connection, stopped):
            stopped.wait()

        def stalls_mid_body(connection, stopped):
            read_head(connection)
            connection.sendall(answer("200 OK", [("Content-Length", "100")], b"0123456789"))
            stopped.wait()

        d = self.driver()
        cases = [
            # Connected, asked, and no byte comes back.
            ("silent-http", "http://127.0.0.1:%d/latest.json", silent, {"low_speed_time_s": 1}),
            # The TLS handshake never starts: the connection itself times out.
            ("silent-tls", "https://127.0.0.1:%d/latest.json", silent, {"connect_timeout_ms": 500}),
            ("stalls-mid-body", "http://127.0.0.1:%d/package", stalls_mid_body, {"low_speed_time_s": 1}),
        ]
        for name, url, handle, limits in cases:
            with self.subTest(name):
                server = self.server(handle)
                outcome = self.get(d, url % server.port, **limits)
                self.assertFalse(outcome["ok"], outcome)
                self.assertIn("GET " + url % server.port, outcome["error"])
                self.assertEqual(server.accepted, 1)

    def test_a_slow_body_that_keeps_moving_is_not_cut(self):
        body = b"slow but still moving"

        def trickles(connection, stopped):
            read_head(connection)
            connection.sendall(answer("200 OK", [("Content-Length", str(len(body)))]))
            for byte in body:
                if stopped.wait(0.25):
                    return
                connection.sendall(bytes([byte]))
            stopped.wait()

        d = self.driver()
        server = self.server(trickles)
        # Five seconds of transfer under a three-second low-speed window (wide enough for a loaded machine).
        got = d.request("http_get", url="http://127.0.0.1:%d/package" % server.port, low_speed_time_s=3)
        self.assertEqual((got["status"], got["body"]), (200, body.decode()))

    def test_a_body_trickled_at_two_bytes_a_second_ends_on_the_whole_transfer_limit_or_the_speed_floor(self):
        # Moving all the time, so the default floor (a byte a second) never ends it: without the whole-transfer
        # limit or a higher floor it would hold the request for well over an hour.
        def trickles(connection, stopped):
            read_head(connection)
            connection.sendall(answer("200 OK", [("Content-Length", "10000")]))
            while not stopped.wait(0.5):
                connection.sendall(b"x")

        d = self.driver()
        cases = [
            # The manifest's kind of limit: the whole transfer has its time.
            ("whole-transfer limit", "/latest.json", {"total_timeout_ms": 1500}),
            # The package's kind: a floor that any working connection clears, over a short window here.
            ("speed floor", "/package", {"low_speed_bytes": 1024, "low_speed_time_s": 2}),
        ]
        for name, path, limits in cases:
            with self.subTest(name):
                server = self.server(trickles)
                url = "http://127.0.0.1:%d%s" % (server.port, path)
                outcome = self.get(d, url, **limits)
                self.assertFalse(outcome["ok"], outcome)
                self.assertIn("GET " + url, outcome["error"])

    def test_redirects_are_followed_to_https_only(self):
        def redirects(connection, stopped):
            path = read_head(connection).split(b" ")[1].decode()
            target = path[len("/to?"):]
            connection.sendall(answer("302 Found", [("Location", target), ("Content-Length", "0")]))

        def plain(connection, stopped):
            read_head(connection)
            connection.sendall(answer("200 OK", [("Content-Length", "12")], b"plain answer"))

        d = self.driver("--trusted-cert", self.origin.certificate)
        redirector, target = self.server(redirects), self.server(plain)
        via = "http://127.0.0.1:%d/to?" % redirector.port
        plain_url = "http://127.0.0.1:%d/latest.json" % target.port
        # To plain http: refused before the target is asked.
        outcome = self.get(d, via + plain_url)
        self.assertFalse(outcome["ok"], outcome)
        self.assertEqual(target.accepted, 0)
        # To https: followed.
        followed = d.request("http_get", url=via + self.origin.url + "/echo")
        self.assertEqual(followed["status"], 200)
        self.origin.wait_request("/echo")
        # The same plain address asked for directly is served: only the redirect was refused.
        self.assertEqual(d.request("http_get", url=plain_url)["status"], 200)

    def test_the_body_cap_counts_the_decoded_bytes(self):
        decoded = b" " * (2 << 20)
        compressed = gzip.compress(decoded)
        self.assertLess(len(compressed), 10 << 10)

        def gzipped(connection, stopped):
            read_head(connection)
            connection.sendall(answer("200 OK", [("Content-Encoding", "gzip"), ("Content-Length", str(len(compressed)))],
                                      compressed))

        d = self.driver()
        server = self.server(gzipped)
        url = "http://127.0.0.1:%d/latest.json" % server.port
        for cap, ok in [(1 << 20, False), (len(decoded) - 1, False), (len(decoded), True)]:
            with self.subTest(cap=cap):
                outcome = self.get(d, url, max_body_bytes=cap)
                self.assertEqual(outcome["ok"], ok, outcome.get("error"))
                if ok:
                    self.assertEqual(len(outcome["value"]["body"]), len(decoded))
                else:
                    self.assertIn("longer than %d bytes" % cap, outcome["error"])


class TrayTests(DesktopTestCase):
    tray = True

    def icon_window(self, d):
        def find():
            for window, (x, y, width, height, mapped) in self.desktop.geometries(d.process.pid):
                if width <= 40 and height <= 40 and mapped:
                    return window
            return None
        return wait_until(find, what="the tray icon")

    def menu_window(self, d, icon):
        """The program's menu when it is open, else None (its tooltip is not a menu)."""
        menu = self.desktop.menu_window(d.process.pid)
        return menu[0] if menu and menu[0] != icon else None

    def click_icon(self, icon, button, repeat=1):
        x, y, width, height, _ = self.desktop.geometry(icon)
        self.desktop.xdotool("mousemove", x + width // 2, y + height // 2)
        self.desktop.xdotool("click", "--repeat", repeat, "--delay", 80, button)

    def test_clicks_report_down_and_up_and_the_right_button_opens_the_menu(self):
        d = self.driver()
        d.request("tray_create", tray="main", tooltip="Velmora™", menu_on_left_click=False,
                  menu=[["open", "열기"], ["check", "업데이트 확인"], ["quit", "끝내기"]], icon=image(32, 32, BLUE))
        icon = self.icon_window(d)
        self.click_icon(icon, 1)
        d.wait_event(event="tray", button="left", state="up")
        tray_events = [(e["kind"], e["button"], e["state"]) for e in d.events_where(event="tray")]
        self.assertEqual(tray_events, [("click", "left", "down"), ("click", "left", "up")])
        time.sleep(0.5)
        self.assertIsNone(self.menu_window(d, icon), "a left click opened the menu")
        self.click_icon(icon, 1, repeat=2)
        d.wait_event(event="tray", kind="double-click", button="left")
        self.click_icon(icon, 3)
        d.wait_event(event="tray", button="right", state="up")
        menu = wait_until(lambda: self.menu_window(d, icon), what="the menu")
        x, y, width, height, _ = self.desktop.geometry(menu)
        # Three items of equal height: the second is "check".
        self.desktop.xdotool("mousemove", x + width // 2, y + height // 2)
        self.desktop.xdotool("click", 1)
        self.assertEqual(d.wait_event(event="menu")["item"], "check")

    def test_menu_on_left_click_and_a_replaced_menu(self):
        d = self.driver()
        d.request("tray_create", tray="main", tooltip="Velmora™", menu_on_left_click=True, menu=[["open", "열기"]])
        icon = self.icon_window(d)
        d.request("tray_set_tooltip", tray="main", tooltip="Velmora™ - 새 판")
        d.request("tray_set_menu", tray="main", menu=[["update", "업데이트 설치"]])
        self.assertFalse(d.try_request("tray_set_menu", tray="other", menu=[])["ok"])
        self.click_icon(icon, 1)
        menu = wait_until(lambda: self.menu_window(d, icon), what="the menu")
        x, y, width, height, _ = self.desktop.geometry(menu)
        self.desktop.xdotool("mousemove", x + width // 2, y + height // 2)
        self.desktop.xdotool("click", 1)
        self.assertEqual(d.wait_event(event="menu")["item"], "update")


class ProcessTests(DesktopTestCase):
    """Starting programs, the opener, threads, restart, the clock and folders."""

    def recorder(self, name):
        """A program that appends its arguments, one JSON line a call, to <root>/<name>.calls."""
        folder = self.desktop.root / "bin"
        folder.mkdir(exist_ok=True)
        calls = self.desktop.root / (name + ".calls")
        script = folder / name
        script.write_text("#!/usr/bin/python3\nimport json, sys\n"
                          "open(%r, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n" % str(calls))
        script.chmod(script.stat().st_mode | stat.S_IEXEC)
        return folder, calls

    def calls(self, path, count=1):
        def read():
            if not path.exists():
                return None
            lines = [json.loads(line) for line in path.read_text().splitlines()]
            return lines if len(lines) >= count else None
        return wait_until(read, what="a call of " + path.name)

    def test_browser_launch_runs_xdg_open_with_the_address_as_one_argument(self):
        folder, calls = self.recorder("xdg-open")
        d = self.driver(env=dict(self.desktop.env, PATH=str(folder) + ":" + self.desktop.env["PATH"]))
        url = "https://example.com/a b?x=1&y=$(id);echo `id`"
        d.request("spawn", program="rundll32", args=["url.dll,FileProtocolHandler", url])
        self.assertEqual(self.calls(calls), [[url]])
        self.assertFalse(d.try_request("spawn", program="rundll32", args=["url.dll,FileProtocolHandler", "-x"])["ok"])
        d.request("spawn", program="xdg-open", args=["two", "args"])
        self.assertEqual(self.calls(calls, 2)[1], ["two", "args"])
        missing = d.try_request("spawn", program="velmora-no-such-program", args=[])
        self.assertFalse(missing["ok"])
        self.assertIn("velmora-no-such-program", missing["error"])

    def test_opener_uses_the_default_application_and_the_file_manager(self):
        folder, calls = self.recorder("opener")
        applications = pathlib.Path(self.desktop.env["XDG_DATA_HOME"]) / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
            "MimeType=x-scheme-handler/https;text/plain;inode/directory;\n" % (folder / "opener"))
        (pathlib.Path(self.desktop.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=recorder.desktop\ntext/plain=recorder.desktop\n"
            "inode/directory=recorder.desktop\n")
        note = self.desktop.root / "files" / "note.txt"
        note.parent.mkdir(exist_ok=True)
        note.write_text("hello")
        d = self.driver()
        d.request("open", target="https://example.com/page?q=1")
        d.request("open", target=str(note))
        # Each is started on its own; they may record in either order.
        opened = sorted(call[0] for call in self.calls(calls, 2))
        self.assertIn(opened, ([str(note), "https://example.com/page?q=1"],
                               ["file://" + str(note), "https://example.com/page?q=1"]))
        # Without a file manager the folder is opened.
        d.request("reveal", path=str(note))
        self.assertIn(self.calls(calls, 3)[2][0], (str(note.parent), note.parent.as_uri()))
        record = self.desktop.root / "file-manager.jsonl"
        manager = self.desktop.fake_service("file-manager", record)
        self.addCleanup(self.desktop.end_fake_service, manager, "file-manager")
        d.request("reveal", path=str(note))
        shown = wait_until(lambda: record.exists() and record.read_text(), what="ShowItems")
        self.assertEqual(json.loads(shown.splitlines()[0]), {"method": "ShowItems", "uris": [note.as_uri()]})

    def test_threads_carry_their_name_and_stack_size(self):
        d = self.driver()
        d.request("thread", stack=8 * 1024 * 1024, name="app-context-builder-thread")
        event = d.wait_event(event="thread")
        self.assertEqual(event["name"], "app-context-bui")
        self.assertGreaterEqual(event["stack"], 8 * 1024 * 1024)

    def test_restart_runs_the_same_program_with_the_same_arguments(self):
        d = self.driver("--app-id", "example.velmora.restart")
        first = d.wait_event(event="started")
        d.request("restart")
        wait_until(lambda: len(d.events_where(event="started")) == 2, what="the restarted program")
        second = d.events_where(event="started")[1]
        self.assertEqual((second["pid"], second["argv"]), (first["pid"], first["argv"]))
        self.assertEqual(d.request("known_folder", folder="temp"), "/tmp")

    def test_restart_starts_the_program_file_by_its_path_or_the_running_image_when_it_is_gone(self):
        def replace(program):
            fresh = program.with_name("fresh")
            shutil.copy2(self.program, fresh)
            os.replace(fresh, program)
        # name, what happens to the program file before the restart, the restarted process's name
        cases = [("kept", lambda program: None, "velmora-drv"),
                 ("replaced", replace, "velmora-drv"),
                 ("deleted", os.unlink, "exe")]
        for name, change, comm in cases:
            with self.subTest(name):
                folder = self.desktop.root / ("restart-" + name)
                folder.mkdir()
                program = folder / "velmora-drv"
                shutil.copy2(self.program, program)
                d = Driver(self.desktop, str(program), ("--app-id", "example.velmora.restart." + name),
                           log=self._testMethodName + "-" + name)
                self.drivers.append(d)
                first = d.wait_event(event="started")
                change(program)
                d.request("restart")
                wait_until(lambda: len(d.events_where(event="started")) == 2, what="the restarted program")
                second = d.events_where(event="started")[1]
                self.assertEqual((second["pid"], second["argv"]), (first["pid"], first["argv"]))
                self.assertEqual(pathlib.Path("/proc/%d/comm" % d.process.pid).read_text().strip(), comm)
                exe = os.readlink("/proc/%d/exe" % d.process.pid)
                self.assertEqual(exe.endswith(" (deleted)"), name == "deleted", exe)
                d.close()

    def test_sleep_ends_when_the_framework_detaches(self):
        d = self.driver()
        self.assertGreaterEqual(d.request("sleep", ms=150), 150)
        # Far longer than any wait of the tests: an answer at all shows that the sleep was cut short.
        pending = d.send("sleep", ms=int(harness.LIMIT * 1000) * 10)
        time.sleep(0.3)
        d.request("detach")
        self.assertLess(d.answer(pending)["value"], int(harness.LIMIT * 1000) * 10)
        self.assertEqual(d.close(), 0)

    def test_known_folders_follow_the_xdg_variables(self):
        home = self.desktop.home
        cases = [
            ({}, {"roaming": home / ".local/share", "local": home / ".cache", "downloads": home / "Downloads"}),
            ({"XDG_DATA_HOME": "/srv/data", "XDG_CACHE_HOME": "/srv/cache"},
             {"roaming": pathlib.Path("/srv/data"), "local": pathlib.Path("/srv/cache")}),
            ({"XDG_DATA_HOME": "relative/data", "XDG_CACHE_HOME": ""},
             {"roaming": home / ".local/share", "local": home / ".cache"}),
        ]
        for overrides, expected in cases:
            with self.subTest(overrides):
                env = {k: v for k, v in self.desktop.env.items() if k not in ("XDG_DATA_HOME", "XDG_CACHE_HOME")}
                env.update(overrides)
                d = self.driver(env=env)
                for folder, path in expected.items():
                    self.assertEqual(d.request("known_folder", folder=folder), str(path))
                d.close()
        (home / ".config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/받은 파일"\n')
        d = self.driver()
        self.assertEqual(d.request("known_folder", folder="downloads"), str(home / "받은 파일"))
        (home / ".config" / "user-dirs.dirs").unlink()

    def test_without_a_display_the_runtime_does_not_start(self):
        # The description names the display that was asked for: the --display option before the variable.
        for name, display, args, message in [
                ("unset", None, [], "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"),
                ("unreachable", ":4242", [], 'cannot open the display ":4242"'),
                ("option", self.desktop.display, ["--display=:4243"], 'cannot open the display ":4243"'),
                ("option apart", None, ["--display", ":4244"], 'cannot open the display ":4244"')]:
            with self.subTest(name):
                env = {k: v for k, v in self.desktop.env.items() if k != "DISPLAY"}
                if display:
                    env["DISPLAY"] = display
                run = subprocess.run([self.program, *args], env=env, capture_output=True, text=True, timeout=harness.LIMIT,
                                     stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr, message + "\n")

    def test_termination_signals_are_handed_to_the_application(self):
        # The backend does not end the process itself: the application hears the request (the driver then
        # exits with code 0, as the framework does without a handler).
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                d = self.driver()
                d.wait_event(event="loop_started")
                d.process.send_signal(sig)
                d.wait_event(event="end-requested")
                d.wait_event(event="run-ended", code=0)
                self.assertEqual(d.process.wait(harness.LIMIT), 0)


class NotificationTests(DesktopTestCase):

    def server(self, *flags):
        """Starts a recording notification server; gives its record file. Lines it prints after "ready" (the
        calls it holds) are collected in self.server_said."""
        record = self.desktop.root / ("notifications-%d.jsonl" % time.monotonic_ns())
        server = self.desktop.fake_service("notifications", record, *flags)
        self.addCleanup(self.desktop.end_fake_service, server, "notifications")
        self.server_process, self.server_said = server, []
        threading.Thread(target=lambda: self.server_said.extend(line.strip() for line in server.stdout),
                         daemon=True).start()
        return record

    def shown(self, record, count=1):
        def read():
            lines = record.read_text().splitlines() if record.exists() else []
            return [json.loads(line) for line in lines] if len(lines) >= count else None
        return wait_until(read, what="a notification")

    def test_toast_shows_title_escaped_body_picture_and_reports_the_click(self):
        record = self.server("--markup", "--click")
        picture = self.desktop.root / "notice-face.png"
        picture.write_bytes(b"\x89PNG")
        d = self.driver()
        d.request("toast", app_id="example.velmora.desktop", app_name="Velmora™", title="새 메시지 <b>",
                  body="a < b && c > d", image=str(picture), tag=7)
        [shown] = self.shown(record)
        self.assertEqual(shown["summary"], "새 메시지 <b>")
        self.assertEqual(shown["body"], "a &lt; b &amp;&amp; c &gt; d")
        self.assertEqual(shown["actions"], ["default", ""])
        self.assertEqual(shown["app_icon"], picture.as_uri())
        self.assertEqual(shown["hints"]["image-path"], picture.as_uri())
        self.assertEqual(shown["app_name"], "Velmora™")
        self.assertEqual(shown["hints"]["desktop-entry"], "example.velmora.desktop")
        self.assertEqual(d.wait_event(event="toast-activated")["tag"], 7)

    def test_a_hung_server_holds_no_page_call_and_its_late_answers_still_count(self):
        record = self.server("--hold", "--markup", "--click")
        d = self.driver()
        d.request("create", spec={"label": "main", "url": "velmora://localhost/"})
        wait_loaded(d, "main")
        # The notification is handed over at once, and the page's calls are answered while the server keeps
        # its answer to each of the two calls.
        d.request("toast", title="t", body="a & b", tag=9)
        for step, method in enumerate(["GetCapabilities", "Notify"]):
            wait_until(lambda: method in " ".join(self.server_said), what="the held " + method)
            self.assertEqual(d.page("main", "window.__velmoraInvoke('echo', {n: %d})" % step)["payload"], {"n": step})
            self.server_process.send_signal(signal.SIGUSR1)
        # The late answers count: the body goes as markup, and the click reaches its notification.
        [shown] = self.shown(record)
        self.assertEqual(shown["body"], "a &amp; b")
        self.assertEqual(d.wait_event(event="toast-activated")["tag"], 9)

    def test_plain_servers_get_the_body_as_it_is_and_fallback_notifications_have_no_action(self):
        record = self.server()
        d = self.driver()
        d.request("notification", title="제목", body="1 < 2 & 3")
        [shown] = self.shown(record)
        self.assertEqual((shown["summary"], shown["body"], shown["actions"]), ("제목", "1 < 2 & 3", []))

    def test_a_notification_server_installed_on_the_machine_is_never_started(self):
        # A server installed where a standard session bus finds services to start on demand, in a data folder
        # (XDG_DATA_DIRS) and in the user's own (XDG_DATA_HOME); started, it would leave a marker.
        marker = self.desktop.root / "installed-server-started"
        installed = self.desktop.root / "machine-share"
        env = dict(self.desktop.env, XDG_DATA_DIRS=str(installed) + ":" + self.desktop.env["XDG_DATA_DIRS"])
        for folder in (installed, pathlib.Path(env["XDG_DATA_HOME"])):
            services = folder / "dbus-1" / "services"
            services.mkdir(parents=True, exist_ok=True)
            (services / "org.freedesktop.Notifications.service").write_text(
                "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/sh -c 'echo started >> %s'\n" % marker)
        bus = harness.start_session_bus(env, self.desktop.root / "installed-bus")
        self.addCleanup(harness.end_group, bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.assertEqual(harness.bus_call(env, "ListActivatableNames").count("string"), 1)  # the bus itself
        # The program's notification asks that bus for the server, and so does a request to start it.
        d = self.driver(env=env)
        self.assertTrue(d.try_request("toast", title="t", body="b", tag=1)["ok"])
        with self.assertRaisesRegex(AssertionError, "ServiceUnknown"):
            harness.bus_call(env, "StartServiceByName", "string:org.freedesktop.Notifications", "uint32:0")
        self.assertFalse(marker.exists())

    def test_without_a_server_notifications_go_nowhere_and_a_later_server_is_asked_afresh(self):
        # No server runs, and the bus starts none on demand.
        self.assertFalse(harness.name_has_owner(self.desktop.env, "org.freedesktop.Notifications"))
        self.assertNotIn("org.freedesktop.Notifications", harness.bus_call(self.desktop.env, "ListActivatableNames"))
        d = self.driver()
        # Nothing waits for the missing server, so no failure comes back.
        self.assertTrue(d.try_request("toast", title="lost", body="b", tag=1)["ok"])
        self.assertTrue(d.try_request("notification", title="lost", body="b")["ok"])
        # The failed question for the server's capabilities was not taken as its answer.
        record = self.server("--markup")
        d.request("toast", title="later", body="a & b")
        shown = wait_until(lambda: [n for n in self.shown(record) if n["summary"] == "later"], what="the later one")
        self.assertEqual(shown[0]["body"], "a &amp; b")


class SingleInstanceTests(DesktopTestCase):

    def test_second_launch_hands_over_and_ends_while_the_first_goes_on(self):
        app_id = "example.velmora.single"
        private = pathlib.Path(self.desktop.env["XDG_CACHE_HOME"]) / "velmora-instance"
        for name, runtime in [("runtime folder", True), ("private folder in the cache", False)]:
            with self.subTest(name):
                env = dict(self.desktop.env)
                if not runtime:
                    del env["XDG_RUNTIME_DIR"]
                first = self.driver("--claim", app_id, env=env)
                first.wait_event(event="loop_started")
                # The instance listens in a folder that only this user can enter.
                folder = pathlib.Path(env["XDG_RUNTIME_DIR"]) if runtime else private
                self.assertTrue(stat.S_ISSOCK((folder / (app_id + ".sock")).stat().st_mode))
                self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700)
                self.assertEqual(private.exists(), not runtime)
                first.request("create", spec={"label": "main"})
                cwd = self.desktop.root / "elsewhere"
                cwd.mkdir(exist_ok=True)
                second = subprocess.run([self.program, "--claim", app_id, "--flag", "값 two"],
                                        env=env, cwd=cwd, capture_output=True, text=True, timeout=harness.LIMIT,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(second.returncode, 0)
                self.assertIn('"handed-over"', second.stdout)
                handed = first.wait_event(event="second-instance")
                self.assertEqual(handed["args"], ["--claim", app_id, "--flag", "값 two"])
                self.assertEqual(handed["cwd"], str(cwd))
                self.assertTrue(first.request("geometry", label="main")["visible"])
                # Once the first is gone, even without a clean end, the next launch is first.
                first.process.kill()
                first.process.wait()
                third = self.driver("--claim", app_id, env=env)
                third.wait_event(event="loop_started")
                self.assertEqual(third.events_where(event="handed-over"), [])
                third.close()


class PickerTests(DesktopTestCase):

    def dialog(self, d):
        return wait_until(lambda: self.desktop.x_windows(pid=d.process.pid), what="the folder picker")[0]

    def press(self, d, dialog, key, pending):
        """Presses a key in the dialog until the picker answers (a dialog that has just been mapped may not
        take keys yet)."""
        deadline = time.monotonic() + harness.LIMIT
        while time.monotonic() < deadline:
            self.desktop.run(["xdotool", "windowfocus", str(dialog)], check=False)
            self.desktop.run(["xdotool", "key", key], check=False)
            try:
                return d.answer(pending, timeout=3.0)["value"]
            except AssertionError:
                continue
        raise AssertionError("the picker did not take " + key)

    def test_folder_picker_answers_the_waiting_thread_and_keeps_the_loop_running(self):
        start = self.desktop.root / "start folder"
        start.mkdir()
        d = self.driver()
        pending = d.send("pick_folder", start=str(start))
        dialog = self.dialog(d)
        # The main thread serves requests while the picker is open.
        self.assertEqual(d.request("known_folder", folder="temp"), "/tmp")
        self.assertEqual(self.press(d, dialog, "Return", pending), {"cancelled": False, "path": str(start)})
        pending = d.send("pick_folder", start=str(start))
        dialog = self.dialog(d)
        self.assertEqual(self.press(d, dialog, "Escape", pending), {"cancelled": True, "path": None})

    def test_waiting_picker_is_cancelled_when_the_loop_ends(self):
        d = self.driver()
        pending = d.send("pick_folder", start=str(self.desktop.root))
        self.dialog(d)
        d.request("exit")
        self.assertEqual(d.answer(pending)["value"], {"cancelled": True, "path": None})


if __name__ == "__main__":
    harness.main(["Xvfb", "xdotool", "xprop", "xwininfo", "dbus-daemon"])
