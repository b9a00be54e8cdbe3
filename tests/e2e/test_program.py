#!/usr/bin/python3
"""End-to-end tests of the program itself under Xvfb, against the demo origin.

The program must be built for the demo origin (application URL https://127.0.0.1:<port>, trusting the
origin's certificate). Environment: VELMORA_PROGRAM (the program), VELMORA_ORIGIN_PORT and
VELMORA_ORIGIN_STATE (where the demo origin runs and keeps its certificate), VELMORA_APP_ID (the build's
application identifier), VELMORA_E2E_ARTEFACTS (screenshots and logs).

The program is driven by real input (xdotool) on the demo page, whose controls report where they are
(/layout), and observed through the origin's record, X window properties, files and screenshots.
"""

import fcntl
import http.client
import json
import os
import pathlib
import re
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import harness
from harness import Desktop, DesktopTestCase, Origin, end_group, wait_until, write_png

PROGRAM = os.environ.get("VELMORA_PROGRAM", "")
APP_ID = os.environ.get("VELMORA_APP_ID", "example.velmora.desktop")
START_FAILURE_TEXT = "Velmora™ 앱을 띄우지 못했습니다"


MAIN_SIZE = (1280, 840)
CHAT_SIZE = (420, 680)


class ProgramTestCase(DesktopTestCase):
    """The program on a desktop of the class's own, against the demo origin."""

    window_manager = False

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__, cls.artefacts, dbus=cls.dbus, tray=cls.tray,
                              window_manager=cls.window_manager)
        cls.origin = Origin(cls.desktop, port=int(os.environ["VELMORA_ORIGIN_PORT"]),
                            state=pathlib.Path(os.environ["VELMORA_ORIGIN_STATE"]))

    names = {}

    def start_program(self, name, *args, env=None):
        self.started_at = self.origin.mark()
        process = self.desktop.start([PROGRAM, *args], log=name + ".log", stdin=subprocess.DEVNULL,
                                     env=env or self.desktop.env)
        self.names[process.pid] = name
        self.addCleanup(end_group, process)
        return process

    def log(self, process):
        return (self.desktop.artefacts / (self.names[process.pid] + ".log")).read_text(errors="replace")

    def windows(self, process):
        """The program's shown windows as (window, (x, y, width, height)), largest first."""
        found = []
        for window, (x, y, width, height, mapped) in self.desktop.geometries(process.pid):
            if mapped:
                found.append((window, (x, y, width, height)))
        return sorted(found, key=lambda item: -item[1][2] * item[1][3])

    def main_window(self, process):
        def find():
            windows = [w for w in self.windows(process) if w[1][2] >= 400]
            return windows[0] if windows else None
        return wait_until(find, what="the main window")

    def tray_icon(self, process):
        def find():
            icons = [w for w in self.windows(process) if w[1][2] <= 40 and w[1][3] <= 40]
            return icons[0] if icons else None
        return wait_until(find, what="the tray icon")

    def mapped(self, window):
        return self.desktop.geometry(window)[4]

    def click(self, window, control, layout, button=1):
        """A real click in the middle of one of the demo page's controls."""
        x, y = self.desktop.geometry(window)[:2]
        left, top, width, height = layout[control]
        self.desktop.xdotool("mousemove", x + left + width // 2, y + top + height // 2)
        self.desktop.xdotool("click", button)

    def click_tray(self, process, button):
        icon, (x, y, width, height) = self.tray_icon(process)
        self.desktop.xdotool("mousemove", x + width // 2, y + height // 2)
        self.desktop.xdotool("click", button)
        return icon

    def quit_from_tray(self, process):
        self.click_tray(process, 3)
        _, (mx, my, mwidth, mheight, _) = wait_until(lambda: self.desktop.menu_window(process.pid),
                                                     what="the tray menu")
        # The last of the three items is "끝내기" (quit).
        self.desktop.xdotool("mousemove", mx + mwidth // 2, my + mheight * 5 // 6)
        self.desktop.xdotool("click", 1)
        self.assertEqual(process.wait(harness.LIMIT), 0)
        log = self.log(process)
        self.assertNotIn("Sanitizer", log)
        self.assertNotIn("runtime error:", log)
        self.assertNotIn("called off the main thread", log)


class FirstStartTests(ProgramTestCase):
    tray = True

    def test_first_start_second_launch_quit_and_restore(self):
        state_file = pathlib.Path(self.desktop.env["XDG_DATA_HOME"]) / APP_ID / ".window-state.json"
        # A chat window's state left by an earlier version: never restored, and dropped at the next save.
        state_file.parent.mkdir(parents=True, exist_ok=True)
        state_file.write_text(json.dumps({"solo-1700000000000": {
            "width": 420, "height": 680, "x": 5, "y": 5, "prev_x": 0, "prev_y": 0,
            "maximized": False, "visible": True, "decorated": True, "fullscreen": False}}))
        first = self.start_program("first")
        window, (x, y, width, height) = self.main_window(first)
        # The main window: frameless, at its built-in inner size.
        self.assertEqual((width, height), MAIN_SIZE)
        self.assertEqual(self.desktop.motif_decorations(window), 0)
        # The page came over https from the demo origin and saw the injected script.
        self.origin.wait_request("/")
        self.origin.wait_request("/seen", "platform=win32&frameless=true")
        time.sleep(1)  # for the screenshot: the page paints a moment after its script ran
        self.desktop.screenshot("first-start")

        # A second launch hands over and ends with code 0; the first window stays.
        second = subprocess.run([PROGRAM, "--from-second-launch"], env=self.desktop.env, capture_output=True,
                                text=True, timeout=harness.LIMIT, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 0, second.stderr)
        # The single instance comes before the display: a launch that cannot open one hands over all the same.
        no_display = subprocess.run([PROGRAM], env=dict(self.desktop.env, DISPLAY=":4242"), capture_output=True,
                                    text=True, timeout=harness.LIMIT, stdin=subprocess.DEVNULL)
        self.assertEqual((no_display.returncode, no_display.stderr), (0, ""))
        time.sleep(1)
        self.assertIsNone(first.poll())
        self.assertEqual(self.windows(first)[0][0], window)
        # The identity set before the display was opened is the window's class.
        self.assertIn('"%s", "%s"' % (APP_ID, APP_ID), self.desktop.prop(window, "WM_CLASS"))

        # The window is moved and resized, then the program quits from the tray and saves its state.
        self.desktop.xdotool("windowsize", window, 1100, 760)
        self.desktop.xdotool("windowmove", window, 60, 70)
        wait_until(lambda: self.desktop.geometry(window)[:4] == (60, 70, 1100, 760), what="the new geometry")
        self.quit_from_tray(first)
        saved = json.loads(state_file.read_text())
        self.assertEqual(list(saved), ["main"])
        self.assertEqual((saved["main"]["width"], saved["main"]["height"]), (1100, 760))
        self.assertEqual((saved["main"]["x"], saved["main"]["y"]), (60, 70))

        # The next start restores the saved size and position.
        again = self.start_program("again")
        window, geometry = self.main_window(again)
        self.assertEqual(geometry, (60, 70, 1100, 760))
        self.desktop.screenshot("restored")
        self.quit_from_tray(again)



class StartFailureTests(ProgramTestCase):
    """Launches that cannot start: the application build fails with one message and exit code 101."""

    def test_without_a_usable_display_the_build_fails_with_101(self):
        # The description names the display that was asked for: the --display option before the variable.
        for name, display, args, description in [
                ("unreachable", ":4242", [], 'cannot open the display ":4242"'),
                ("unset", None, [], "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"),
                ("option", self.desktop.display, ["--display=:4243"], 'cannot open the display ":4243"')]:
            with self.subTest(name):
                env = {k: v for k, v in self.desktop.env.items() if k != "DISPLAY"}
                if display:
                    env["DISPLAY"] = display
                run = subprocess.run([PROGRAM, *args], env=env, capture_output=True, text=True, timeout=harness.LIMIT,
                                     stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, 101, run.stderr)
                self.assertEqual(run.stderr, START_FAILURE_TEXT + ": " + description + "\n")

    def test_a_holder_of_the_instance_address_that_does_not_take_the_launch_fails_it(self):
        # Another program of this user holds the lock and listens on the socket, but never answers as the
        # running instance does.
        runtime = pathlib.Path(self.desktop.env["XDG_RUNTIME_DIR"])
        path = runtime / (APP_ID + ".sock")
        lock = open(runtime / (APP_ID + ".lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(path))
        listener.listen(4)
        heard = []

        def serve():
            peer, _ = listener.accept()
            with peer:
                heard.append(peer.recv(65536))

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        try:
            run = subprocess.run([PROGRAM], env=self.desktop.env, capture_output=True, text=True, timeout=harness.LIMIT,
                                 stdin=subprocess.DEVNULL)
            server.join(10)
            self.assertEqual(run.returncode, 101, run.stderr)
            self.assertEqual(run.stderr, START_FAILURE_TEXT + ": cannot hand this launch to the running instance at "
                             + str(path) + ": its holder did not take this launch\n")
            self.assertEqual(len(heard), 1)  # it was offered the launch, and the program did not count that
        finally:
            listener.close()
            lock.close()
            path.unlink()


class EndSignalTests(ProgramTestCase):
    """A logout or shutdown (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the program as the
    tray's quit does: exit code 0 and the window state kept for the next start."""

    def test_each_signal_saves_the_window_state_that_the_next_start_restores(self):
        state_file = pathlib.Path(self.desktop.env["XDG_DATA_HOME"]) / APP_ID / ".window-state.json"
        restored = None
        for sig, geometry in [(signal.SIGTERM, (60, 70, 1100, 760)), (signal.SIGINT, (90, 40, 1000, 700)),
                              (signal.SIGHUP, (30, 50, 1200, 800))]:
            with self.subTest(sig.name):
                process = self.start_program("run-" + sig.name)
                window, found = self.main_window(process)
                if restored:
                    self.assertEqual(found, restored)
                x, y, width, height = geometry
                mark = self.origin.mark()
                self.desktop.xdotool("windowmove", window, x, y)
                self.desktop.xdotool("windowsize", window, width, height)
                wait_until(lambda: self.desktop.geometry(window)[:4] == geometry, what="the new geometry")
                # The page has its new width: the program has seen the move and then the resize.
                self.origin.layout(width=width, after=mark)
                process.send_signal(sig)
                self.assertEqual(process.wait(harness.LIMIT), 0)
                saved = json.loads(state_file.read_text())["main"]
                self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), geometry)
                self.assertNotIn("Sanitizer", self.log(process))
                restored = geometry
        process = self.start_program("restored")
        self.assertEqual(self.main_window(process)[1], restored)


RED_ENOUGH = lambda argb: ((argb >> 16) & 255) > 170 and ((argb >> 8) & 255) < 100 and (argb & 255) < 100


def xdg_open_on_path(desktop, script):
    """A stand-in of xdg-open (the given script) first on the program's PATH; gives the program's environment."""
    folder = desktop.root / "bin"
    folder.mkdir(exist_ok=True)
    opener = folder / "xdg-open"
    opener.write_text(script)
    opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
    return dict(desktop.env, PATH=str(folder) + ":" + desktop.env["PATH"])


class LinkTests(ProgramTestCase):
    """Links of the demo page: other web origins, a page outside the application's addresses, the local start
    page. The program finds a recording stand-in of xdg-open first on its PATH."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.opened = cls.desktop.root / "xdg-open.calls"
        cls.env = xdg_open_on_path(cls.desktop, "#!/usr/bin/python3\nimport json, sys\n"
                                   "open(%r, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n" % str(cls.opened))
        folder = cls.desktop.root / "bin"
        # The desktop's mail program: a recording stand-in registered for mailto: addresses.
        cls.mailed = cls.desktop.root / "mail.calls"
        mailer = folder / "mailer"
        mailer.write_text("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> %s\n" % cls.mailed)
        mailer.chmod(mailer.stat().st_mode | stat.S_IEXEC)
        applications = pathlib.Path(cls.env["XDG_DATA_HOME"]) / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "mailer.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Mailer\nExec=%s %%u\nMimeType=x-scheme-handler/mailto;\n"
            % mailer)
        config = pathlib.Path(cls.env["XDG_CONFIG_HOME"])
        config.mkdir(parents=True, exist_ok=True)
        (config / "mimeapps.list").write_text("[Default Applications]\nx-scheme-handler/mailto=mailer.desktop\n")

    def opener_calls(self):
        if not self.opened.exists():
            return []
        return [json.loads(line) for line in self.opened.read_text().splitlines()]

    def start(self, name):
        process = self.start_program(name, env=self.env)
        window, _ = self.main_window(process)
        return process, window, self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)

    def test_other_web_origins_go_to_the_system_opener_and_the_window_keeps_its_page(self):
        process, window, layout = self.start("outside-links")
        pages, before = self.origin.count("/"), len(self.opener_calls())
        # A link that opens a new window (routed by the page script) and one in the window itself (refused by
        # the navigation policy): each reaches the opener once, with exactly the address as one argument.
        for count, (control, address) in enumerate([("outside-link", "https://example.com/"),
                                                    ("outside-link-same-window", "https://example.com/outside")],
                                                   start=before + 1):
            with self.subTest(control):
                self.click(window, control, layout)
                calls = wait_until(lambda: len(self.opener_calls()) >= count and self.opener_calls(),
                                   what="the opener's call")
                self.assertEqual(calls[-1], [address])
        time.sleep(0.5)
        self.assertEqual(len(self.opener_calls()), before + 2)
        # The window keeps the demo page: nothing new was loaded in it, and it is the same window.
        self.assertEqual(self.origin.count("/"), pages)
        self.assertEqual(self.windows(process)[0][0], window)
        self.assertIsNone(process.poll())

    def test_a_mail_link_goes_to_the_mail_program_and_the_window_keeps_its_page(self):
        process, window, layout = self.start("mail-link")
        pages = self.origin.count("/")
        painted = lambda: tuple(self.desktop.pixels(window)[2][:3]) == (0x16, 0x18, 0x1D)  # the dark title bar
        wait_until(painted, what="the demo page")
        self.click(window, "mail-link", layout)
        wait_until(lambda: self.mailed.exists() and self.mailed.read_text(), what="the mail program's call")
        self.assertEqual(self.mailed.read_text().splitlines(), ["mailto:team@example.com?subject=hello"])
        # The page is still the demo page, with its controls in place: the same window, nothing loaded again.
        time.sleep(0.5)
        self.assertEqual(self.origin.count("/"), pages)
        self.assertEqual(self.windows(process)[0][0], window)
        wait_until(painted, what="the demo page after the mail link")
        self.assertIsNone(process.poll())

    def test_page_outside_the_application_addresses_is_refused_by_the_permission_gate(self):
        process, window, layout = self.start("outside-page")
        plain_icon = self.desktop.icon(window)
        # The demo page replaces itself with a blob: document of its own making. Its address is not one of
        # the application's https addresses, so the gate refuses every command; the page's own interface
        # turns the refusal into its fallback answer.
        self.click(window, "outside-page-button", layout)
        report = self.origin.wait_report(**{"from": "outside-page"})
        self.assertEqual(report["win_state"], "rejected Command win_state not allowed by ACL")
        self.assertEqual(report["badge"], "rejected Command badge not allowed by ACL")
        self.assertEqual(report["winMaxed"], "false")
        self.assertEqual(self.desktop.icon(window), plain_icon)
        # The outside page shows the answers it got (once painted, the demo page's dark title bar is gone).
        wait_until(lambda: tuple(self.desktop.pixels(window)[2][:3]) != (0x16, 0x18, 0x1D), what="the outside page")
        self.desktop.screenshot("outside-page")

    def test_local_start_page_opens_in_the_window(self):
        process, window, layout = self.start("local-page")
        before = len(self.opener_calls())
        # The demo page, painted: its title bar is dark.
        wait_until(lambda: tuple(self.desktop.pixels(window)[2][:3]) == (0x16, 0x18, 0x1D), what="the demo page")

        # The link to velmora://localhost/ is a navigation of another scheme: the window follows it and the
        # framework serves its start page, an unstyled white page with the product's name on it.
        self.click(window, "local-link", layout)

        def start_page_shown():
            width, height, pixels = self.desktop.pixels(window)
            row = lambda y: pixels[y * width * 3:(y + 1) * width * 3]
            white = all(value == 255 for value in row(2)) and all(value == 255 for value in row(height - 3))
            text = any(value < 100 for y in range(8, 60) for value in row(y)[:600])
            return white and text
        wait_until(start_page_shown, what="the local start page")
        path = self.desktop.screenshot("local-start-page")
        print("\nthe local start page: %s" % path)
        self.assertEqual(len(self.opener_calls()), before)
        self.assertIsNone(process.poll())


class ChatWindowTests(ProgramTestCase):
    """A chat link opens a window of its own, with the system's frame (a window manager draws it here)."""

    window_manager = True

    def test_chat_link_opens_a_framed_chat_window_beside_the_frameless_main_window(self):
        process = self.start_program("chat")
        main, _ = self.main_window(process)
        self.origin.wait_request("/seen", "platform=win32&frameless=true")
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.click(main, "chat-link-1", layout)

        def chat():
            windows = [w for w in self.windows(process) if w[0] != main and w[1][2:] == CHAT_SIZE]
            return windows[0] if windows else None
        window, _ = wait_until(chat, what="the chat window")
        self.origin.wait_request("/s/room/chat/x", "solo=1")
        self.origin.wait_request("/seen", "page=chat&platform=win32&frameless=false")
        decorations = self.desktop.motif_decorations(window)
        self.assertTrue(decorations is None or decorations != 0, decorations)
        self.assertIn("_NET_FRAME_EXTENTS", self.desktop.run(["xprop", "-id", str(window)]))
        # The main window stays frameless and keeps its page.
        self.assertEqual(self.desktop.motif_decorations(main), 0)
        self.assertEqual(self.origin.count("/"), 1)
        time.sleep(0.5)  # the chat page paints a moment after its script ran
        print("\nthe chat window: %s" % self.desktop.screenshot("chat-window"))


class TitleBarTests(ProgramTestCase):
    """The page's own title bar, clicked for real, under a window manager; close to the tray and back."""

    tray = True
    window_manager = True

    def wait_state(self, window, maximised):
        def done():
            state = self.desktop.net_wm_state(window)
            return {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} <= state if maximised else not state & {
                "MAXIMIZED_VERT", "MAXIMIZED_HORZ"}
        wait_until(done, what="maximised" if maximised else "restored")

    def wait_hidden(self, window, hidden=True):
        wait_until(lambda: self.mapped(window) != hidden, what="hidden" if hidden else "shown")

    def test_buttons_close_to_tray_later_launch_and_quit(self):
        process = self.start_program("titlebar")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.tray_icon(process)
        screen_width = int(self.desktop.run(["xdpyinfo"]).split("dimensions:")[1].split("x")[0])

        # Maximise, then restore with the same button, which the page has moved to the screen's right edge.
        self.click(window, "btn-max", layout)
        self.wait_state(window, True)
        wait_until(lambda: self.desktop.geometry(window)[2] == screen_width, what="the maximised width")
        self.click(window, "btn-max", self.origin.layout(width=screen_width, after=self.started_at))
        self.wait_state(window, False)
        wait_until(lambda: tuple(self.desktop.geometry(window)[2:4]) == MAIN_SIZE, what="the restored size")

        # Minimise; a left click on the tray icon brings the window back (no menu opens).
        self.click(window, "btn-min", self.origin.layout(width=MAIN_SIZE[0], after=self.started_at))
        wait_until(lambda: "HIDDEN" in self.desktop.net_wm_state(window), what="minimised")
        self.wait_hidden(window)
        self.click_tray(process, 1)
        self.wait_hidden(window, False)
        self.assertNotIn("HIDDEN", self.desktop.net_wm_state(window))
        self.assertIsNone(self.desktop.menu_window(process.pid))

        # Close hides the window; the process and the tray icon stay.
        pages, seen = self.origin.count("/"), self.origin.count("/seen")
        self.click(window, "btn-close", layout)
        self.wait_hidden(window)
        time.sleep(0.5)
        self.assertIsNone(process.poll())
        self.tray_icon(process)

        # A later launch, with arguments and from another folder, shows the same page again and ends.
        with tempfile.TemporaryDirectory(dir=self.desktop.root) as elsewhere:
            later = subprocess.run([PROGRAM, "--flag", "a file.txt"], cwd=elsewhere, env=self.desktop.env,
                                   capture_output=True, text=True, timeout=harness.LIMIT, stdin=subprocess.DEVNULL)
        self.assertEqual(later.returncode, 0, later.stderr)
        self.wait_hidden(window, False)
        self.assertEqual(self.windows(process)[0][0], window)

        # Closed again, a left click on the tray icon shows it.
        self.click(window, "btn-close", layout)
        self.wait_hidden(window)
        self.click_tray(process, 1)
        self.wait_hidden(window, False)
        time.sleep(0.5)
        self.assertEqual((self.origin.count("/"), self.origin.count("/seen")), (pages, seen))
        self.desktop.screenshot("shown-again")

        self.quit_from_tray(process)


class WindowPlaceTests(ProgramTestCase):
    """The frameless main window as a desktop user handles it, under a window manager: resized by its edges and
    maximised across a restart."""

    tray = True
    window_manager = True

    def setUp(self):
        super().setUp()
        self.state_file = pathlib.Path(self.desktop.env["XDG_DATA_HOME"]) / APP_ID / ".window-state.json"
        self.state_file.unlink(missing_ok=True)

    def maximised(self, window):
        return {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} <= self.desktop.net_wm_state(window)

    def test_edges_and_corners_resize_the_frameless_window(self):
        process = self.start_program("resize")
        window, (x, y, width, height) = self.main_window(process)
        self.assertEqual((width, height), MAIN_SIZE)
        self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        # The lower-right corner, pressed two pixels in, then the right edge; the page takes each new width.
        self.desktop.drag_to_size(window, (x + width - 3, y + height - 3), (x + width - 103, y + height - 63),
                                  (1180, 780))
        self.origin.layout(width=1180, after=self.started_at)
        self.desktop.screenshot("resized-by-the-corner")
        self.desktop.drag_to_size(window, (x + 1180 - 2, y + 300), (x + 1230 - 2, y + 300), (1230, 780))
        self.origin.layout(width=1230, after=self.started_at)
        self.assertEqual(self.desktop.geometry(window)[:4], (x, y, 1230, 780))
        self.quit_from_tray(process)
        saved = json.loads(self.state_file.read_text())["main"]
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), (x, y, 1230, 780))

    def test_maximised_at_the_end_comes_back_maximised_over_its_normal_size_and_place(self):
        process = self.start_program("before")
        window, _ = self.main_window(process)
        self.desktop.xdotool("windowmove", window, 60, 70)
        self.desktop.xdotool("windowsize", window, 1100, 750)
        wait_until(lambda: self.desktop.geometry(window)[:4] == (60, 70, 1100, 750), what="the normal geometry")
        self.click(window, "btn-max", self.origin.layout(width=1100, after=self.started_at))
        wait_until(lambda: self.maximised(window), what="maximised")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(60), 0)
        self.assertNotIn("Sanitizer", self.log(process))
        # The file keeps its members; the size and place are the normal ones.
        self.assertEqual(json.loads(self.state_file.read_text()), {"main": {
            "width": 1100, "height": 750, "x": 60, "y": 70, "prev_x": 60, "prev_y": 70, "maximized": True,
            "visible": True, "decorated": False, "fullscreen": False}})

        process = self.start_program("after")
        window, _ = self.main_window(process)
        wait_until(lambda: self.maximised(window), what="maximised again")
        screen_width = int(self.desktop.run(["xdpyinfo"]).split("dimensions:")[1].split("x")[0])
        wait_until(lambda: self.desktop.geometry(window)[2] == screen_width, what="the maximised width")
        mark = self.origin.mark()
        self.click(window, "btn-max", self.origin.layout(width=screen_width, after=self.started_at))
        wait_until(lambda: self.desktop.geometry(window)[:4] == (60, 70, 1100, 750), what="the normal size and place")
        self.assertFalse(self.maximised(window))
        # The page asks again at its resize and hears that the window is not maximised.
        page_report(self.origin, mark, **{"from": "window-state", "maximised": "false"})
        self.quit_from_tray(process)


class OversizedStateTests(ProgramTestCase):
    """A saved size that no screen holds, on a desktop without a window manager, which would otherwise take
    the window as it is."""

    def test_a_saved_size_no_screen_holds_opens_within_the_screen_and_its_page_loads(self):
        state_file = pathlib.Path(self.desktop.env["XDG_DATA_HOME"]) / APP_ID / ".window-state.json"
        state_file.parent.mkdir(parents=True, exist_ok=True)
        state_file.write_text(json.dumps({"main": {
            "width": 32767, "height": 32767, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": False,
            "visible": True, "decorated": False, "fullscreen": False}}))
        process = self.start_program("too-large")
        window, _ = self.main_window(process)
        screen_width, screen_height = map(int, self.desktop.run(["xdpyinfo"]).split("dimensions:")[1].split()[0]
                                          .split("x"))
        expected = (0, 0, screen_width, screen_height)
        wait_until(lambda: self.desktop.geometry(window)[:4] == expected, what="the window within the screen")
        # The page loads and takes the window's width.
        self.origin.layout(width=screen_width, after=self.started_at)
        self.desktop.screenshot("fitted")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(60), 0)
        self.assertNotIn("Sanitizer", self.log(process))
        saved = json.loads(state_file.read_text())["main"]
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), expected)


class BadgeTests(ProgramTestCase):
    """The badge on the main window's icon, set and cleared by the demo page's buttons."""

    def icon_picture(self, window, name):
        width, height, argb = self.desktop.icon(window)
        rgba = []
        for value in argb:
            rgba += [(value >> 16) & 255, (value >> 8) & 255, value & 255, value >> 24]
        write_png(self.desktop.artefacts / (name + ".png"), width, height, rgba)
        return width, height, argb

    def test_badge_button_marks_the_icon_and_clear_restores_it(self):
        process = self.start_program("badge")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        plain = self.icon_picture(window, "icon-plain")
        width, height, pixels = plain

        def quarter(argb, right, bottom):
            return [argb[y * width + x] for y in range(height // 2 if bottom else 0, height if bottom else height // 2)
                    for x in range(width // 2 if right else 0, width if right else width // 2)]
        self.assertFalse(any(RED_ENOUGH(p) for p in quarter(pixels, True, True)))

        self.click(window, "badge-button", layout)  # the count field holds 3
        self.origin.wait_request("/badge", "n=3")
        badged = wait_until(lambda: self.desktop.icon(window) != plain and self.desktop.icon(window),
                            what="the badged icon")
        self.assertEqual(badged[:2], plain[:2])
        red = [p for p in quarter(badged[2], True, True) if RED_ENOUGH(p)]
        self.assertGreater(len(red), width * height // 16)  # the disc fills most of the lower-right quarter
        for right, bottom in [(False, False), (True, False), (False, True)]:
            self.assertEqual(quarter(badged[2], right, bottom), quarter(pixels, right, bottom))
        self.icon_picture(window, "icon-badge-3")
        self.desktop.screenshot("badge-window")

        self.click(window, "badge-clear", layout)
        self.origin.wait_request("/badge", "n=0")
        wait_until(lambda: self.desktop.icon(window) == plain, what="the plain icon again")

class NotificationTests(ProgramTestCase):
    """A page notification through a recording notification server, which clicks it once the window is in the
    tray: the click brings the main window back and takes its page to the notification's address."""

    tray = True

    def test_notification_shows_the_senders_picture_and_its_click_leads_back_into_the_page(self):
        record = self.desktop.root / "notifications.jsonl"
        server = self.desktop.fake_service("notifications", record, "--click-when-told")
        self.addCleanup(self.desktop.end_fake_service, server, "notifications")

        process = self.start_program("notify")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.click(window, "notify-button", layout)
        [shown] = wait_until(lambda: record.exists() and [json.loads(line) for line in record.read_text().splitlines()],
                             what="the notification")
        self.assertEqual((shown["app_name"], shown["summary"], shown["body"]),
                         ("Velmora™", "데모 알림", "A notification from the demo origin <b>&amp;</b>"))
        self.assertEqual(shown["hints"]["desktop-entry"], APP_ID)
        self.assertEqual(shown["actions"], ["default", ""])
        # The page cut the demo picture to a 96 x 96 PNG; the file holds exactly what the page sent.
        picture = pathlib.Path(self.desktop.env["XDG_CACHE_HOME"]) / APP_ID / "notice-face.png"
        self.assertEqual(shown["hints"]["image-path"], picture.as_uri())
        data = picture.read_bytes()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", data[16:24]), (96, 96))

        # Closed to the tray before the click comes.
        mark = self.origin.mark()
        self.click(window, "btn-close", layout)
        wait_until(lambda: not self.mapped(window), what="the window hidden")
        server.send_signal(signal.SIGUSR2)
        wait_until(lambda: self.mapped(window), what="the window shown by the click")
        # The demo page has no __velmoNav hook: the window itself goes to the address.
        wait_until(lambda: [r for r in self.origin.requests()[mark:] if r["path"] == "/s/room/chat/x"],
                   what="the notification's page")
        self.assertEqual(self.windows(process)[0][0], window)
        self.quit_from_tray(process)

    def test_a_link_in_the_pictures_place_is_replaced_and_a_fifo_there_costs_only_the_picture(self):
        record = self.desktop.root / "notifications-picture.jsonl"
        server = subprocess.Popen([harness.PYTHON, str(pathlib.Path(__file__).parent / "fake_services.py"),
                                   "notifications", "--record", str(record)],
                                  env=self.desktop.env, stdout=subprocess.PIPE, text=True)
        self.desktop.processes.append(server)
        self.addCleanup(server.terminate)
        self.assertEqual(server.stdout.readline().strip(), "ready")

        picture = pathlib.Path(self.desktop.env["XDG_CACHE_HOME"]) / APP_ID / "notice-face.png"
        picture.parent.mkdir(parents=True, exist_ok=True)
        # The class's other test finds the picture's place as the program leaves it.
        self.addCleanup(lambda: picture.unlink(missing_ok=True))
        target = self.desktop.root / "someone-elses-file"
        target.write_bytes(b"not a picture, and not the program's")
        picture.unlink(missing_ok=True)
        picture.symlink_to(target)

        process = self.start_program("notify-picture")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)

        def shown(count):
            return wait_until(lambda: len(read_jsonl(record)) >= count and read_jsonl(record),
                              what="notification %d" % count)

        # A link: replaced by the picture itself; what it pointed at is left as it was.
        self.click(window, "notify-button", layout)
        first = shown(1)[0]
        self.assertEqual(first["hints"]["image-path"], picture.as_uri())
        self.assertFalse(picture.is_symlink())
        self.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(target.read_bytes(), b"not a picture, and not the program's")

        # A FIFO: never opened (nothing reads it, so opening it to write would hold the program for good); the
        # notification comes without its picture, and the FIFO stays.
        picture.unlink()
        os.mkfifo(picture)
        self.click(window, "notify-button", layout)
        second = shown(2)[1]
        self.assertEqual(second["summary"], first["summary"])
        self.assertNotIn("image-path", second["hints"])
        self.assertTrue(stat.S_ISFIFO(picture.lstat().st_mode))
        self.quit_from_tray(process)


class DownloadTests(ProgramTestCase):
    """A file of the service, downloaded by a real click: saved under a free name in the download folder,
    recorded under its id and announced to the page."""

    FILE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
    NAME = "space-file-0f8fad5b.txt"

    def downloaded(self, after):
        """The page's report of its next downloaded event."""
        def found():
            for entry in [r for r in self.origin.requests()[after:] if r["path"] == "/downloaded"]:
                return {k: v[0] for k, v in urllib.parse.parse_qs(entry["query"]).items()}
            return None
        return wait_until(found, what="the page's downloaded event")

    def test_service_file_lands_under_a_free_name_and_is_recorded(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        downloads = self.desktop.home / "Downloads"
        chosen = self.desktop.root / "chosen folder"
        process = self.start_program("download")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        expected = [downloads / self.NAME, downloads / "space-file-0f8fad5b (1).txt",
                    chosen / "space-file-0f8fad5b (1).txt"]
        for n, path in enumerate(expected):
            with self.subTest(str(path)):
                if n == 2:
                    # The folder chosen in prefs.json is read again for every download, and the name is made
                    # free there.
                    for old in expected[:2]:
                        old.unlink()
                    chosen.mkdir()
                    (chosen / self.NAME).write_text("taken")
                    (store / "prefs.json").write_text(json.dumps({"dir": str(chosen)}))
                mark = self.origin.mark()
                self.click(window, "download-file", layout)
                self.assertEqual(self.downloaded(mark), {"name": path.name, "fileId": self.FILE_ID})
                self.assertTrue(path.read_text().startswith("The demo origin's file " + self.FILE_ID))
                record = json.loads((store / "downloads.json").read_text())
                self.assertEqual(record, {self.FILE_ID: str(path)})
        self.assertEqual(list(downloads.iterdir()), [])
        self.assertEqual((chosen / self.NAME).read_text(), "taken")
        self.assertIsNone(process.poll())

    def test_a_full_series_of_names_goes_on_past_999_and_keeps_every_file(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        store.mkdir(parents=True, exist_ok=True)
        folder = pathlib.Path(tempfile.mkdtemp(prefix="full-series-", dir=self.desktop.root))
        stem, extension = self.NAME.rsplit(".", 1)
        names = [self.NAME] + ["%s (%d).%s" % (stem, k, extension) for k in range(1, 1000)]
        for name in names:
            (folder / name).write_text("the user's " + name)
        (store / "prefs.json").write_text(json.dumps({"dir": str(folder)}))
        self.addCleanup((store / "prefs.json").unlink)
        process = self.start_program("full-series")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        mark = self.origin.mark()
        self.click(window, "download-file", layout)
        saved = folder / ("%s (1000).%s" % (stem, extension))
        self.assertEqual(self.downloaded(mark), {"name": saved.name, "fileId": self.FILE_ID})
        self.assertTrue(saved.read_text().startswith("The demo origin's file " + self.FILE_ID))
        self.assertEqual(json.loads((store / "downloads.json").read_text()), {self.FILE_ID: str(saved)})
        for name in names:
            self.assertEqual((folder / name).read_text(), "the user's " + name)
        self.assertIsNone(process.poll())

    def offer_file_as(self, name):
        """Has the origin offer the space's file under this name (an empty name: its own name again)."""
        self.origin.get("/file-name", name=name)

    def offer_fault(self, **fault):
        """Has the origin send the space's files as given: cut ("short": the connection ends cleanly half-way,
        "drop": it is reset half-way), hold (a key that /release?key= lets go on); nothing: whole, at once."""
        self.origin.get("/file-fault", **fault)

    def release(self, key):
        """Lets the origin's downloads held under the key go on."""
        self.origin.get("/release", key=key)

    def failure_lines(self, process):
        """The lines of failed downloads in the program's output."""
        return [line for line in self.log(process).splitlines() if line.startswith("velmora: download of ")]

    def test_a_body_cut_short_is_a_failure_with_no_file_no_record_and_no_event(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        store.mkdir(parents=True, exist_ok=True)
        record = (store / "downloads.json").read_text() if (store / "downloads.json").exists() else None
        folder = pathlib.Path(tempfile.mkdtemp(prefix="short-body-", dir=self.desktop.root))
        (store / "prefs.json").write_text(json.dumps({"dir": str(folder)}))
        self.addCleanup((store / "prefs.json").unlink)
        self.addCleanup(self.offer_fault)
        process = self.start_program("short-body")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        # The host announces 400000 bytes and ends the connection cleanly after 200000.
        self.offer_fault(cut="short")
        mark = self.origin.mark()
        self.click(window, "download-file", layout)
        self.assertEqual(wait_until(lambda: self.failure_lines(process), what="the failure's line"),
                         ["velmora: download of %s failed: 200000 of 400000 bytes received" % self.NAME])
        self.assertEqual(list(folder.iterdir()), [])
        self.assertEqual((store / "downloads.json").read_text() if (store / "downloads.json").exists() else None,
                         record)
        # No event: the next one the page gets is the one of the whole download after it.
        self.offer_fault()
        self.click(window, "download-file", layout)
        self.assertEqual(self.downloaded(mark), {"name": self.NAME, "fileId": self.FILE_ID})
        self.assertEqual([p.name for p in folder.iterdir()], [self.NAME])
        self.assertEqual(len(self.failure_lines(process)), 1)
        self.assertIsNone(process.poll())

    def test_long_names_are_cut_so_that_the_web_views_working_name_fits(self):
        # The web view writes to "<destination>.wkdownload" first: a name over 244 bytes could not be saved.
        store = self.desktop.home / ".local" / "share" / APP_ID
        store.mkdir(parents=True, exist_ok=True)
        folder = pathlib.Path(tempfile.mkdtemp(prefix="long-names-", dir=self.desktop.root))
        (store / "prefs.json").write_text(json.dumps({"dir": str(folder)}))
        self.addCleanup((store / "prefs.json").unlink)
        self.addCleanup(self.offer_file_as, "")
        process = self.start_program("long-names")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        syllables = lambda n: "한" * n  # three bytes each
        # (offered name, saved name): the names cut to 80 syllables, 244 bytes, are twins, and each numbered twin
        # keeps room for its number by a shorter stem.
        cases = [(syllables(81) + ".pdf", syllables(80) + ".pdf"),  # 247 bytes
                 (syllables(86) + ".pdf", syllables(78) + " (1).pdf"),  # over 255 bytes
                 ("a" * 300, "a" * 244),
                 (syllables(80) + ".pdf", syllables(78) + " (2).pdf")]
        for offered, saved in cases:
            with self.subTest(offered=len(offered.encode()), saved=saved[-10:]):
                self.offer_file_as(offered)
                mark = self.origin.mark()
                self.click(window, "download-file", layout)
                self.assertEqual(self.downloaded(mark), {"name": saved, "fileId": self.FILE_ID})
                self.assertTrue((folder / saved).read_text().startswith("The demo origin's file " + self.FILE_ID))
                self.assertLessEqual(len(saved.encode()), 244)
        self.assertIsNone(process.poll())

    def test_demo_report_link_downloads_and_the_page_stays(self):
        # The demo page's other download is a PDF, which the web view would otherwise show in place of the page.
        saved = self.desktop.home / "Downloads" / "report.pdf"
        self.addCleanup(saved.unlink, missing_ok=True)
        process = self.start_program("report")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        mark = self.origin.mark()
        self.click(window, "download-pdf", layout)
        # The page that reports the event is the page that was there before the click.
        self.assertEqual(self.downloaded(mark), {"name": "report.pdf", "fileId": "null"})
        self.assertTrue(saved.read_bytes().startswith(b"%PDF-"))
        self.assertEqual([r["path"] for r in self.origin.requests()[mark:] if r["path"] in ("/", "/home")], [])
        self.assertIsNone(process.poll())


class ChatDownloadTests(ProgramTestCase):
    """A download that outlives its chat window: recorded all the same, and found from the main window."""

    FILE_ID = DownloadTests.FILE_ID
    NAME = DownloadTests.NAME

    def test_download_of_a_closed_chat_window_is_recorded_and_found_from_the_main_window(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        downloads = self.desktop.home / "Downloads"
        process = self.start_program("chat-download")
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.click(main, "chat-link-download", layout)

        def chat():
            windows = [w for w in self.windows(process) if w[0] != main and w[1][2:] == CHAT_SIZE]
            return windows[0][0] if windows else None
        window = wait_until(chat, what="the chat window")
        # The chat page starts the download, which the origin holds; once it has a destination, the window goes.
        self.origin.wait_request("/api/spaces/s1/files/%s/download" % self.FILE_ID, "hold=chat")
        wait_until(lambda: downloads.exists() and [p for p in downloads.iterdir()
                                                   if p.name.startswith(".velmora-download-")],
                   what="the download's working file")
        self.assertFalse((downloads / self.NAME).exists())
        self.desktop.close_as_window_manager(window)
        wait_until(lambda: chat() is None, what="the chat window to go")
        self.assertFalse((store / "downloads.json").exists())
        DownloadTests.release(self, "chat")

        def recorded():
            path = store / "downloads.json"
            return path.exists() and json.loads(path.read_text())
        self.assertEqual(wait_until(recorded, what="the record"), {self.FILE_ID: str(downloads / self.NAME)})
        self.assertTrue((downloads / self.NAME).read_text().startswith("The demo origin's file " + self.FILE_ID))
        mark = self.origin.mark()
        self.click(main, "download-has", layout)
        self.assertEqual(page_report(self.origin, mark, 30, **{"from": "has"})["has"], "true")
        # No page was told: the chat page is gone and the main window's download was not its own.
        self.assertEqual(self.origin.count("/downloaded"), 0)
        self.assertIsNone(process.poll())


class AskDownloadTests(ProgramTestCase):
    """With "ask each download" on, every download waits for the desktop's save dialog, answered here by real
    keys: the proposal accepted, another place typed in, and the dialog cancelled."""

    window_manager = True
    FILE_ID = DownloadTests.FILE_ID
    NAME = DownloadTests.NAME

    def test_each_download_asks_where_to_save_and_a_cancelled_one_leaves_nothing(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        store.mkdir(parents=True, exist_ok=True)
        (store / "prefs.json").write_text('{"ask":true}')
        downloads = self.desktop.home / "Downloads"
        elsewhere = self.desktop.root / "elsewhere"
        elsewhere.mkdir()
        process = self.start_program("ask-download")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)

        def download(key, path=None, screenshot=None):
            mark = self.origin.mark()
            self.click(window, "download-file", layout)
            if screenshot:
                self.desktop.titled_window(self.NAME)
                time.sleep(0.5)  # the dialog paints a moment after it is mapped
                print("\nthe save dialog: %s" % self.desktop.screenshot(screenshot))
            self.desktop.answer_dialog(self.NAME, key, path)
            return mark

        # Accepted as proposed: the web view's folder (~/Downloads) and name.
        mark = download("Return", screenshot="ask-download-dialog")
        self.assertEqual(DownloadTests.downloaded(self, mark), {"name": self.NAME, "fileId": self.FILE_ID})
        self.assertTrue((downloads / self.NAME).read_text().startswith("The demo origin's file " + self.FILE_ID))
        self.assertEqual(json.loads((store / "downloads.json").read_text()), {self.FILE_ID: str(downloads / self.NAME)})
        # Cancelled: nothing saved, nothing recorded, and no event: the next event the page gets is the one of the
        # download after it, saved where it was typed in.
        mark = download("Escape")
        typed = elsewhere / "my copy.txt"
        download("Return", typed)
        self.assertEqual(DownloadTests.downloaded(self, mark), {"name": typed.name, "fileId": self.FILE_ID})
        self.assertTrue(typed.read_text().startswith("The demo origin's file " + self.FILE_ID))
        self.assertEqual(json.loads((store / "downloads.json").read_text()), {self.FILE_ID: str(typed)})
        self.assertEqual([p.name for p in downloads.iterdir()], [self.NAME])
        self.assertEqual([p.name for p in elsewhere.iterdir()], [typed.name])
        self.assertIsNone(process.poll())


class AskDownloadFaultTests(ProgramTestCase):
    """With "ask each download" on, a file that the user chose to replace stays as it was until the download
    is whole: a host that ends the download half-way, or a kill of the program, leaves it untouched."""

    window_manager = True

    def test_the_users_file_outlasts_a_replacing_download_that_fails_or_is_killed(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        store.mkdir(parents=True, exist_ok=True)
        (store / "prefs.json").write_text('{"ask":true}')
        downloads = self.desktop.home / "Downloads"
        downloads.mkdir(exist_ok=True)
        keep = downloads / "keep.pdf"
        keep.write_text("the user's keep.pdf")
        DownloadTests.offer_file_as(self, "keep.pdf")
        self.addCleanup(DownloadTests.offer_file_as, self, "")
        self.addCleanup(DownloadTests.offer_fault, self)
        process = self.start_program("ask-fault")
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        # (how the host ends the body half-way, the reason of the failure's line when it is the program's own)
        for cut, reason in (("drop", None), ("short", "200000 of 400000 bytes received")):
            with self.subTest(cut=cut):
                lines = len(DownloadTests.failure_lines(self, process))
                DownloadTests.offer_fault(self, cut=cut)
                self.click(window, "download-file", layout)
                self.assertTrue(self.desktop.save_replacing("keep.pdf", process.pid))
                [line] = wait_until(lambda: DownloadTests.failure_lines(self, process)[lines:],
                                    what="the failure's line")
                self.assertRegex(line, "^velmora: download of keep.pdf failed: .")
                if reason:
                    self.assertEqual(line, "velmora: download of keep.pdf failed: " + reason)
                self.assertEqual([p.name for p in downloads.iterdir()], ["keep.pdf"])
                self.assertEqual(keep.read_text(), "the user's keep.pdf")
        self.assertFalse((store / "downloads.json").exists())
        self.assertEqual(self.origin.count("/downloaded"), 0)
        end_group(process)
        # Killed while the download is half-way, the program alone or with its web processes: at most its hidden
        # working files are left beside the user's file.
        for group in (False, True):
            with self.subTest(killed="the process group" if group else "the program"):
                key = "kill-group" if group else "kill"
                DownloadTests.offer_fault(self, cut="short", hold=key)
                self.addCleanup(DownloadTests.release, self, key)
                process = self.start_program(key)
                window, _ = self.main_window(process)
                layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
                self.click(window, "download-file", layout)
                self.assertTrue(self.desktop.save_replacing("keep.pdf", process.pid))
                wait_until(lambda: [p for p in downloads.iterdir()
                                    if p.name.endswith(".wkdownload") and p.stat().st_size],
                           what="the download's first half on disk")
                if group:
                    os.killpg(process.pid, signal.SIGKILL)
                else:
                    os.kill(process.pid, signal.SIGKILL)
                process.wait(harness.LIMIT)
                self.assertEqual(keep.read_text(), "the user's keep.pdf")
                left = sorted(p.name for p in downloads.iterdir() if p.name != "keep.pdf")
                for name in left:
                    self.assertRegex(name, r"^\.velmora-download-\w{6}(\.wkdownload)?$")
                for name in left:
                    (downloads / name).unlink(missing_ok=True)


def install_recording_openers(desktop):
    """Recording stand-ins for what opens things on the user's desktop: xdg-open first on PATH (how the program
    hands an address to the browser) and the default application of plain text files and folders in the private
    home's mimeapps.list (how GIO opens a file). Each call appends {"program", "args"} as a JSON line to the
    record. Gives the program's environment and the record's path."""
    folder = desktop.root / "bin"
    folder.mkdir(exist_ok=True)
    record = desktop.root / "opened.jsonl"
    script = ("#!/usr/bin/python3\nimport json, os, sys\n"
              "open(%r, 'a').write(json.dumps({'program': os.path.basename(sys.argv[0]), 'args': sys.argv[1:]})"
              " + '\\n')\n" % str(record))
    for name in ("xdg-open", "velmora-test-opener"):
        program = folder / name
        program.write_text(script)
        program.chmod(program.stat().st_mode | stat.S_IEXEC)
    applications = pathlib.Path(desktop.env["XDG_DATA_HOME"]) / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "velmora-test-opener.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Recording opener\nNoDisplay=true\n"
        "Exec=%s %%f\nMimeType=text/plain;inode/directory;\n" % (folder / "velmora-test-opener"))
    (pathlib.Path(desktop.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
        "[Default Applications]\ntext/plain=velmora-test-opener.desktop\n"
        "inode/directory=velmora-test-opener.desktop\n")
    return dict(desktop.env, PATH=str(folder) + ":" + desktop.env["PATH"]), record


def page_report(origin, after, timeout=None, **fields):
    """The query of the first /report request among the origin's requests from the after-th on (a mark) that
    carries the given fields."""
    def found():
        for entry in origin.requests()[after:]:
            if entry["path"] != "/report":
                continue
            query = {k: v[0] for k, v in urllib.parse.parse_qs(entry["query"]).items()}
            if all(query.get(k) == v for k, v in fields.items()):
                return query
        return None
    return wait_until(found, timeout, what="a report with " + repr(fields))


def read_jsonl(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]


class SignInTests(ProgramTestCase):
    """Sign-in through the system browser, with the real program: the demo page's sign-in link goes to a
    recording xdg-open with a loopback port and a challenge; the test plays the browser, comes back to that
    port with a code, and the main window is taken to the service's finish address with the verifier."""

    tray = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env, cls.opened = install_recording_openers(cls.desktop)

    def browser_calls(self):
        return [call["args"] for call in read_jsonl(self.opened) if call["program"] == "xdg-open"]

    def loopback(self, port, target):
        """A browser's request to the program's loopback port: (status, reason, headers, body text)."""
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=harness.LIMIT)
        try:
            connection.request("GET", target, headers={"Accept": "text/html"})
            response = connection.getresponse()
            body = response.read()
            return response.status, response.reason, dict(response.getheaders()), body, body.decode("utf-8")
        finally:
            connection.close()

    def test_browser_round_trip_brings_the_code_and_the_verifier_back_to_the_main_window(self):
        process = self.start_program("signin", env=self.env)
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.tray_icon(process)  # the window is closed to it later

        self.click(window, "signin-link", layout)
        [[address]] = wait_until(self.browser_calls, what="the browser's start address")
        origin = self.origin.url
        match = re.fullmatch(re.escape(origin) + r"/auth/google/start\?next=%2Fhome&app=desktop&port=(\d+)"
                             r"&v=([0-9a-f]{64})", address)
        self.assertIsNotNone(match, address)
        port, challenge = int(match.group(1)), match.group(2)
        self.assertGreater(port, 0)

        # While the sign-in waits, the link only opens the same address again.
        self.click(window, "signin-link", layout)
        wait_until(lambda: len(self.browser_calls()) == 2, what="the second opening")
        self.assertEqual(self.browser_calls(), [[address], [address]])
        # The window never loaded the start page itself.
        self.assertEqual(self.origin.count("/auth/google/start"), 0)

        # The browser shows the service's start page (the demo origin notes the challenge there) ...
        context = ssl.create_default_context(cafile=self.origin.certificate)
        with urllib.request.urlopen(address, context=context, timeout=harness.LIMIT) as page:
            self.assertEqual(page.status, 200)

        # ... and comes back without a usable code first: each is answered 400 and the wait goes on.
        for target in ["/favicon.ico", "/?error=access_denied", "/?code=&code=late"]:
            with self.subTest(target):
                status, reason, headers, raw, body = self.loopback(port, target)
                self.assertEqual((status, reason), (400, "OK"))
                self.assertIn("<h2>로그인을 마치지 못했습니다</h2>", body)
                self.assertIn("Velmora™ 앱에서 다시 눌러 주세요.", body)
                self.assertEqual(int(headers["content-length"]), len(raw))
        self.assertEqual(self.origin.count("/auth/app/finish"), 0)

        # The user left the app for the browser: its window is closed to the tray.
        self.click(window, "btn-close", layout)
        wait_until(lambda: not self.mapped(window), what="the window hidden")

        status, reason, headers, raw, body = self.loopback(port, "/callback?code=abc")
        self.assertEqual((status, reason), (200, "OK"))
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(int(headers["content-length"]), len(raw))
        self.assertIn("<h2>로그인했습니다</h2>", body)
        self.assertIn("이 창은 닫고 Velmora™ 앱으로 돌아가세요.", body)

        # The main window goes to the finish address with the code and a verifier that belongs to the
        # challenge (the origin records the verifier only as its SHA-256), and comes forward.
        finish = self.origin.wait_request("/auth/app/finish")
        self.assertEqual(urllib.parse.parse_qsl(finish["query"]),
                         [("code", "abc"), ("verifier", "sha256:" + challenge)])
        wait_until(lambda: self.mapped(window), what="the window brought forward")
        self.assertEqual(self.windows(process)[0][0], window)

        # The wait is over: the port is closed, and nothing else was opened in the browser.
        def refused():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                return False
            except ConnectionRefusedError:
                return True
        wait_until(refused, what="the loopback port closed")
        self.assertEqual(len(self.browser_calls()), 2)
        time.sleep(1)  # the finish page paints a moment after it loaded
        print("\nthe finish page: %s" % self.desktop.screenshot("signed-in"))
        self.quit_from_tray(process)

    def test_crowd_at_the_loopback_port_does_not_hold_the_browsers_callback(self):
        # The record of the browser's calls and the origin's requests are the class's: this test leaves the
        # record as it found it, and finds its own finish request by its code.
        self.addCleanup(lambda: self.opened.write_text(""))
        before = len(self.browser_calls())
        process = self.start_program("signin-crowd", env=self.env)
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.tray_icon(process)

        self.click(window, "signin-link", layout)
        address = wait_until(lambda: self.browser_calls()[before:], what="the browser's start address")[0][0]
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(address).query))
        port, challenge = int(query["port"]), query["v"]

        # Thirty local connections that each send a byte every three seconds and never finish a line.
        stopped = threading.Event()
        crowd = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(30)]

        def trickle(connection):
            try:
                while not stopped.is_set():
                    connection.sendall(b"G")
                    stopped.wait(3)
            except OSError:
                pass
        threads = [threading.Thread(target=trickle, args=(c,), daemon=True) for c in crowd]
        for thread in threads:
            thread.start()

        def end_crowd():
            stopped.set()
            for thread in threads:
                thread.join()
            for connection in crowd:
                connection.close()
        self.addCleanup(end_crowd)

        # The browser's callback comes after all of them and is answered beside them.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.addCleanup(connection.close)
        connection.request("GET", "/callback?code=crowd")
        response = connection.getresponse()
        self.assertEqual((response.status, response.reason), (200, "OK"))
        self.assertIn("<h2>로그인했습니다</h2>", response.read().decode("utf-8"))

        def finished():
            return [r for r in self.origin.requests() if r["path"] == "/auth/app/finish" and
                    urllib.parse.parse_qsl(r["query"]) == [("code", "crowd"), ("verifier", "sha256:" + challenge)]]
        wait_until(finished, what="the main window at the finish address")
        self.quit_from_tray(process)


class DownloadPrefsTests(ProgramTestCase):
    """The demo page's download preferences and last-file controls, clicked for real: a folder chosen in the
    GTK folder picker takes the next download, reset brings ~/Downloads back, and the last file is opened
    with the default application and shown by the file manager (recording stand-ins of both)."""

    FILE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
    NAME = "space-file-0f8fad5b.txt"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env, cls.opened = install_recording_openers(cls.desktop)
        cls.shown = cls.desktop.root / "file-manager.jsonl"
        cls.file_manager = cls.desktop.fake_service("file-manager", cls.shown)

    def prefs(self, action, after):
        return page_report(self.origin, after, **{"from": "prefs", "action": action})

    def pick_folder(self, process, main, folder):
        """Types the folder's path into the GTK folder picker's location field and accepts it."""
        def dialog():
            found = [w for w, geometry in self.windows(process) if w != main and geometry[2] > 200]
            return found[0] if found else None
        window = wait_until(dialog, what="the folder picker")
        # A dialog that has just been mapped may not take keys yet: the location field is asked for until the
        # typed path shows up in it.
        deadline = time.monotonic() + harness.LIMIT
        while time.monotonic() < deadline:
            self.desktop.run(["xdotool", "windowfocus", str(window)], check=False)
            self.desktop.run(["xdotool", "key", "--clearmodifiers", "ctrl+l"], check=False)
            time.sleep(0.3)
            self.desktop.run(["xdotool", "type", "--delay", "10", str(folder)], check=False)
            time.sleep(0.3)
            self.desktop.run(["xdotool", "key", "Return"], check=False)
            try:
                wait_until(lambda: window not in self.desktop.x_windows(pid=process.pid), 10,
                           what="the picker closed")
                return
            except AssertionError:
                self.desktop.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=False)
        self.fail("the folder picker did not take the path")

    def download(self, window, layout):
        mark = self.origin.mark()
        self.click(window, "download-file", layout)
        return page_report(self.origin, mark, **{"from": "last", "action": "downloaded"})

    def test_chosen_folder_takes_downloads_until_reset_and_the_last_file_opens_and_shows(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        downloads = self.desktop.home / "Downloads"
        chosen = self.desktop.root / "chosen folder"
        chosen.mkdir()
        process = self.start_program("prefs", env=self.env)
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        loaded = self.prefs("load", self.started_at)
        self.assertEqual((loaded["ask"], loaded["custom"], loaded["folder"]), ("false", "false", "Downloads"))

        mark = self.origin.mark()
        self.click(window, "dl-choose", layout)
        self.pick_folder(process, window, chosen)
        picked = self.prefs("choose", mark)
        self.assertEqual((picked["answer"], picked["custom"], picked["folder"]),
                         ('"chosen folder"', "true", "chosen folder"))
        self.assertEqual(json.loads((store / "prefs.json").read_text()), {"dir": str(chosen)})

        # The next download lands in the chosen folder under its safe name and becomes the page's last file.
        last = self.download(window, layout)
        self.assertEqual((last["fileId"], last["has"]), (self.FILE_ID, "true"))
        saved = chosen / self.NAME
        self.assertTrue(saved.read_text().startswith("The demo origin's file " + self.FILE_ID))
        self.assertEqual(json.loads((store / "downloads.json").read_text()), {self.FILE_ID: str(saved)})
        self.assertFalse(downloads.exists() and any(downloads.iterdir()))

        # open: the default application gets the saved file; show and show last: the file manager selects it.
        self.click(window, "last-open", layout)
        wait_until(lambda: read_jsonl(self.opened), what="the opener's call")
        self.assertEqual(read_jsonl(self.opened), [{"program": "velmora-test-opener", "args": [str(saved)]}])
        for count, control in enumerate(["last-show", "last-show-last"], start=1):
            with self.subTest(control):
                self.click(window, control, layout)
                wait_until(lambda: len(read_jsonl(self.shown)) == count, what="the file manager's call")
                self.assertEqual(read_jsonl(self.shown)[-1], {"method": "ShowItems", "uris": [saved.as_uri()]})

        # A last file that is gone: open does nothing, show last opens the download folder instead.
        saved.unlink()
        self.click(window, "last-open", layout)
        self.click(window, "last-show-last", layout)
        wait_until(lambda: len(read_jsonl(self.opened)) == 2, what="the download folder opened")
        self.assertEqual(read_jsonl(self.opened)[-1], {"program": "velmora-test-opener", "args": [str(chosen)]})
        self.assertEqual(len(read_jsonl(self.shown)), 2)

        # Reset: ~/Downloads again, for the preferences and for the next download.
        mark = self.origin.mark()
        self.click(window, "dl-reset", layout)
        reset = self.prefs("reset", mark)
        self.assertEqual((reset["answer"], reset["custom"], reset["folder"]), ('"Downloads"', "false", "Downloads"))
        self.assertEqual(json.loads((store / "prefs.json").read_text()), {})
        self.download(window, layout)
        self.assertTrue((downloads / self.NAME).exists())
        self.assertEqual(list(chosen.iterdir()), [])

        # The checkbox turns asking on and off again.
        for on in ("true", "false"):
            with self.subTest(ask=on):
                mark = self.origin.mark()
                self.click(window, "dl-ask", layout)
                self.assertEqual(self.prefs("ask", mark)["ask"], on)
                self.assertEqual(json.loads((store / "prefs.json").read_text()), {"ask": on == "true"})
        self.assertIsNone(process.poll())
        time.sleep(0.5)  # the page paints a moment after its last report
        print("\nthe download preferences: %s" % self.desktop.screenshot("download-prefs"))

    def test_the_first_read_of_the_store_removes_what_killed_saves_left_and_nothing_else(self):
        store = self.desktop.home / ".local" / "share" / APP_ID
        store.mkdir(parents=True, exist_ok=True)
        two_minutes_ago = time.time() - 120
        planted = {
            ".prefs.json.k1LL3d": (two_minutes_ago, False),  # a save killed midway, a while ago
            ".prefs.json.Fr35hX": (None, True),  # a save that may be under way right now
            ".prefs.json.old": (two_minutes_ago, True),  # the user's own files of similar names
            ".prefs.json.k1LL3d.bak": (two_minutes_ago, True),
            "prefs.json.k1LL3d": (two_minutes_ago, True),
        }
        for name, (mtime, _) in planted.items():
            self.addCleanup((store / name).unlink, missing_ok=True)
            (store / name).write_bytes(b"x" * 4096)
            if mtime is not None:
                os.utime(store / name, (mtime, mtime))

        process = self.start_program("store-leftovers", env=self.env)
        self.main_window(process)
        # The page reads its preferences as it loads: the store has touched prefs.json by its answer.
        self.prefs("load", self.started_at)
        for name, (_, survives) in planted.items():
            self.assertEqual((store / name).exists(), survives, name)
        self.assertIsNone(process.poll())

    def test_check_for_updates_button_runs_a_check(self):
        process = self.start_program("update-check", env=self.env)
        window, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        line = "업데이트: 새 판 없음 또는 확인 실패"
        # The start-up check ends first (a check asked for while one runs is dropped); this build's update host
        # offers no release, so every check that ends writes its line.
        wait_until(lambda: self.log(process).count(line) == 1, what="the start-up check")
        mark = self.origin.mark()
        self.click(window, "update-check", layout)
        page_report(self.origin, mark, **{"from": "update", "action": "check"})
        wait_until(lambda: self.log(process).count(line) == 2, what="the check the button asked for")
        self.assertIsNone(process.poll())


UPDATE_MANIFEST = "/updates/windows-x86_64/latest.json"
UPDATE_FAILED = "업데이트: 새 판 없음 또는 확인 실패\n"
BANNER_BUTTON = (0x2B, 0x59, 0xC3)
BANNER_BACKGROUND = (0x16, 0x18, 0x1D)


class UpdateTestCase(ProgramTestCase):
    """The update cycle against the demo origin as the update server; origin_args say what it offers."""

    tray = True
    origin_args = ()

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__, cls.artefacts, dbus=cls.dbus, tray=cls.tray)
        cls.origin = cls.start_origin(cls.origin_args)

    @classmethod
    def start_origin(cls, args):
        return Origin(cls.desktop, port=int(os.environ["VELMORA_ORIGIN_PORT"]),
                      state=pathlib.Path(os.environ["VELMORA_ORIGIN_STATE"]), args=args)

    def fetched(self, path, after):
        return [r for r in self.origin.requests()[after:] if r["path"] == path]

    def banner_button(self, window):
        """Where the update banner's button is in the window, as (x, y) of its middle; None when the bottom
        right corner, where the banner sits, shows no banner."""
        width, height, pixels = self.desktop.pixels(window)
        left, top = max(0, width - 460), max(0, height - 120)
        button, background = [], 0
        for y in range(top, height):
            row = pixels[y * width * 3:(y + 1) * width * 3]
            for x in range(left, width):
                colour = tuple(row[x * 3:x * 3 + 3])
                if colour == BANNER_BUTTON:
                    button.append((x, y))
                elif colour == BANNER_BACKGROUND:
                    background += 1
        if len(button) < 300 or background < 3000:
            return None
        xs, ys = [x for x, _ in button], [y for _, y in button]
        return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2

    def tray_title(self, process):
        """The tray icon's title, which is its tooltip text."""
        text = self.desktop.prop(self.tray_icon(process)[0], "_NET_WM_NAME") or ""
        return text.split(" = ", 1)[1].strip('"') if " = " in text else None

    def tray_menu(self, process):
        """Opens the tray icon's menu with a right click; its geometry."""
        self.click_tray(process, 3)
        return wait_until(lambda: self.desktop.menu_window(process.pid), what="the tray menu")[1][:4]


class UpdateBannerTests(UpdateTestCase):
    """An offered update is downloaded, verified and announced at start; the banner's button and the tray's
    update item each restart the program (a Windows installer cannot start here), which finds it again."""

    origin_args = ("--offer-update", "1.0.8")
    PACKAGE = "/updates/velmora-1.0.8-setup.exe"
    TOOLTIP = "Velmora™ · 새 판 1.0.8 — 다시 시작하면 바뀝니다"
    ARGS = ("--flag", "two words")

    def announced(self, process, after):
        """Waits for a start that fetched and announced the update; its main window and banner button."""
        window = self.main_window(process)[0]
        wait_until(lambda: self.fetched(UPDATE_MANIFEST, after), what="the manifest request")
        wait_until(lambda: self.fetched(self.PACKAGE, after), what="the package request")
        button = wait_until(lambda: self.banner_button(window), what="the update banner")
        # The tray's tooltip (the icon's title) changes beside the banner, not necessarily before it.
        wait_until(lambda: self.tray_title(process) == self.TOOLTIP, what="the tray's update tooltip")
        return window, button

    def mark_window(self, window):
        """A property of the test's own on the window: a window made later, even under the same id, lacks it."""
        self.desktop.run(["xprop", "-id", str(window), "-f", "_VELMORA_E2E_MARK", "8s", "-set", "_VELMORA_E2E_MARK",
                          "old"])
        self.assertIsNotNone(self.desktop.prop(window, "_VELMORA_E2E_MARK"))

    def restarted(self, process, after):
        """The program image started again in the same process with the same arguments: the marked window is
        gone, a new one loads the page, and the update is checked for, found and announced again (a page reload
        would not fetch the package again)."""
        def new_window():
            windows = [w for w, size in self.windows(process) if size[2] >= 400]
            return windows and self.desktop.prop(windows[0], "_VELMORA_E2E_MARK") is None
        wait_until(new_window, what="a new main window")
        window, button = self.announced(process, after)
        self.assertIsNone(process.poll())
        cmdline = pathlib.Path("/proc/%d/cmdline" % process.pid).read_bytes().split(b"\0")[:-1]
        self.assertEqual([arg.decode() for arg in cmdline], [PROGRAM, *self.ARGS])
        self.assertTrue(self.fetched("/", after))
        return window, button

    def test_update_is_announced_and_restart_comes_from_the_banner_and_the_tray(self):
        process = self.start_program("update", *self.ARGS)
        window, button = self.announced(process, self.started_at)
        print("\nthe update banner: %s" % self.desktop.screenshot("update-banner"))
        package = self.fetched(self.PACKAGE, self.started_at)[0]
        self.assertEqual(package["headers"]["accept"], "application/octet-stream")
        self.assertNotIn(UPDATE_FAILED, self.log(process))

        # The banner's button, clicked for real.
        self.mark_window(window)
        mark = self.origin.mark()
        x, y = self.desktop.geometry(window)[:2]
        self.desktop.xdotool("mousemove", x + button[0], y + button[1])
        self.desktop.xdotool("click", 1)
        window, _ = self.restarted(process, mark)

        # The tray menu now holds open, update, check and quit; the second item restarts too.
        self.mark_window(window)
        mx, my, mwidth, mheight = self.tray_menu(process)
        self.desktop.screenshot("update-tray-menu")
        mark = self.origin.mark()
        self.desktop.xdotool("mousemove", mx + mwidth // 2, my + mheight * 3 // 8)
        self.desktop.xdotool("click", 1)
        self.restarted(process, mark)

        # Quitting with an update waiting just ends: the installer cannot start here.
        self.quit_from_tray(process)
        self.assertNotIn(UPDATE_FAILED, self.log(process))


class UpdateFailureTests(UpdateTestCase):
    """No update, or one whose package does not match its signature: the check fails quietly, with one line on
    standard error, and neither the page nor the tray shows an update."""

    def test_no_update_and_a_tampered_package_leave_one_failure_line_and_no_banner(self):
        cases = [("no-update", (), False),
                 ("tampered", ("--offer-update", "1.0.8", "--tamper-update"), True)]
        for name, args, package_fetched in cases:
            with self.subTest(name):
                end_group(self.origin.process)
                type(self).origin = self.start_origin(args)
                process = self.start_program(name)
                window, _ = self.main_window(process)
                wait_until(lambda: UPDATE_FAILED in self.log(process), what="the failure line")
                self.assertTrue(self.fetched(UPDATE_MANIFEST, self.started_at))
                package = self.fetched("/updates/velmora-1.0.8-setup.exe", self.started_at)
                self.assertEqual(bool(package), package_fetched)
                # The page has started and painted (its dark title bar): it would show a waiting update by now.
                self.origin.layout(after=self.started_at)
                wait_until(lambda: tuple(self.desktop.pixels(window)[2][:3]) == BANNER_BACKGROUND,
                           what="the demo page")
                time.sleep(1)
                self.assertIsNone(self.banner_button(window))
                self.assertEqual(self.tray_title(process), "Velmora™")
                self.assertEqual(self.log(process).count(UPDATE_FAILED), 1)
                self.quit_from_tray(process)


class UpdateFaultTests(UpdateTestCase):
    """A manifest that offers a signed update but must be refused on the way: one that inflates past its cap,
    or one that comes through a redirect to plain http. The check fails with its line, and the next check, asked
    for by the page, reaches the update server again."""

    def test_a_refused_manifest_fails_the_check_and_the_next_check_runs(self):
        for fault in ("inflate", "http-redirect"):
            with self.subTest(fault):
                end_group(self.origin.process)
                type(self).origin = self.start_origin(("--offer-update", "1.0.8", "--manifest-fault", fault))
                process = self.start_program("fault-" + fault)
                window, _ = self.main_window(process)
                layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
                wait_until(lambda: self.log(process).count(UPDATE_FAILED) == 1, what="the failure line")
                self.assertEqual(len(self.fetched(UPDATE_MANIFEST, self.started_at)), 1)

                mark = self.origin.mark()
                self.click(window, "update-check", layout)
                page_report(self.origin, mark, **{"from": "update", "action": "check"})
                wait_until(lambda: self.log(process).count(UPDATE_FAILED) == 2, what="the second check's line")
                manifests = self.fetched(UPDATE_MANIFEST, self.started_at)
                self.assertEqual(len(manifests), 2)
                # Nothing came over plain http, and no package was fetched.
                self.assertEqual([m["scheme"] for m in manifests], ["https", "https"])
                self.assertFalse(self.fetched("/updates/velmora-1.0.8-setup.exe", self.started_at))
                self.assertEqual(self.tray_title(process), "Velmora™")
                self.quit_from_tray(process)


def colour_middle(desktop, window, colour, least=300):
    """The middle (x, y) in the window of what it shows in one exact colour, or None when fewer than `least`
    pixels have it."""
    width, height, pixels = desktop.pixels(window)
    found = [(i // 3 % width, i // 3 // width) for i in range(0, width * height * 3, 3)
             if tuple(pixels[i:i + 3]) == colour]
    if len(found) < least:
        return None
    xs, ys = [x for x, _ in found], [y for _, y in found]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def children(pid):
    """The children of a process as {pid: state}, the state being the letter of /proc/<pid>/stat (Z: a zombie,
    ended and not yet reaped by its parent)."""
    found = {}
    for task in pathlib.Path("/proc/%d/task" % pid).iterdir():
        try:
            pids = (task / "children").read_text().split()
        except OSError:
            continue  # the thread ended
        for child in pids:
            try:
                stat = pathlib.Path("/proc/%s/stat" % child).read_text()
            except OSError:
                continue  # reaped meanwhile
            found[int(child)] = stat.rsplit(")", 1)[1].split()[0]
    return found


class RestartTests(ProgramTestCase):
    """The page's update_now with no update waiting restarts the program: the same program file, under its own
    name, with the arguments it was started with, leaving no child of the image before unreaped."""

    ARGS = ("--flag", "two words")

    def test_restart_from_the_page_keeps_the_programs_name_and_arguments(self):
        name = os.path.basename(PROGRAM)[:15]
        process = self.start_program("restart", *self.ARGS)
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        comm = pathlib.Path("/proc/%d/comm" % process.pid)
        self.assertEqual(comm.read_text().strip(), name)
        # A property of the test's own on the window: the restarted program's window lacks it, even under the
        # same window id.
        self.desktop.run(["xprop", "-id", str(main), "-f", "_VELMORA_E2E_MARK", "8s", "-set", "_VELMORA_E2E_MARK",
                          "old"])
        mark = self.origin.mark()
        self.click(main, "update-restart", layout)
        self.origin.wait_report(after=0, **{"from": "update", "action": "restart"})

        def new_window():
            windows = [w for w, size in self.windows(process) if size[2] >= 400]
            return windows and self.desktop.prop(windows[0], "_VELMORA_E2E_MARK") is None
        wait_until(new_window, what="the restarted program's main window")
        self.origin.layout(width=MAIN_SIZE[0], after=mark)
        self.assertIsNone(process.poll())
        self.assertEqual(comm.read_text().strip(), name)
        self.assertIn(str(process.pid), subprocess.run(["pgrep", "-x", name], capture_output=True,
                                                       text=True).stdout.split())
        cmdline = pathlib.Path("/proc/%d/cmdline" % process.pid).read_bytes().split(b"\0")[:-1]
        self.assertEqual([arg.decode() for arg in cmdline], [PROGRAM, *self.ARGS])

    def test_restarts_leave_no_child_unreaped(self):
        process = self.start_program("restart-children")
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        for restart in (1, 2):
            with self.subTest(restart=restart):
                # The image's own children: its web processes, at least.
                before = set(children(process.pid))
                self.assertTrue(before)
                mark = self.origin.mark()
                self.click(main, "update-restart", layout)
                layout = self.origin.layout(width=MAIN_SIZE[0], after=mark)
                main, _ = self.main_window(process)

                # The children of the image before end with it (their connections to it close) and are
                # reaped: none is left, not even as a zombie, and no other child is a zombie either.
                def reaped():
                    now = children(process.pid)
                    return not before & set(now) and "Z" not in now.values()
                wait_until(reaped, what="the children of the image before reaped")
                self.assertIsNone(process.poll())


class OpenerFailureTests(ProgramTestCase):
    """With no browser, the opener fails loudly: the program tells it in one line of its own, not in the
    opener's many lines."""

    URL = "https://example.com/"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.opened = cls.desktop.root / "xdg-open.calls"
        cls.env = xdg_open_on_path(cls.desktop, "#!/bin/sh\nprintf '%%s\\n' \"$@\" >> %s\n"
                                   "for i in $(seq 1 16); do echo \"xdg-open: stand-in line $i: not found\" >&2; done\n"
                                   "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 4\n"
                                   % cls.opened)

    def test_a_failed_opening_leaves_one_line_of_the_programs_own(self):
        process = self.start_program("opener", env=self.env)
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.click(main, "outside-link", layout)
        wait_until(lambda: self.opened.exists() and self.URL in self.opened.read_text(), what="the opener")
        expected = ("velmora: xdg-open %s failed (exit code 4): xdg-open: no method available for opening '%s'"
                    % (self.URL, self.URL))
        wait_until(lambda: expected in self.log(process), what="the program's line")
        lines = self.log(process).splitlines()
        self.assertEqual([line for line in lines if "xdg-open" in line], [expected])
        self.assertIsNone(process.poll())


class DesktopHandlingTests(ProgramTestCase):
    """What a user of a desktop program reaches for: the folder picker's title, chat windows that do not cover
    one another, and a title bar on every page that the frameless main window shows."""

    window_manager = True

    def test_folder_picker_carries_the_product_name(self):
        process = self.start_program("picker")
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        mark = self.origin.mark()
        self.click(main, "dl-choose", layout)

        def dialog():
            found = [w for w, geometry in self.windows(process) if w != main and geometry[2] > 200]
            return found[0] if found else None
        picker = wait_until(dialog, what="the folder picker")
        wait_until(lambda: self.desktop.prop(picker, "_NET_WM_NAME"), what="the picker's title")
        print("\nthe folder picker: %s" % self.desktop.screenshot("folder-picker"))
        self.assertEqual(self.desktop.prop(picker, "_NET_WM_NAME").split(" = ", 1)[1], '"Velmora™"')
        self.desktop.run(["xdotool", "windowfocus", "--sync", str(picker)], check=False)
        self.desktop.xdotool("key", "Escape")
        answer = page_report(self.origin, mark, 60, **{"from": "prefs", "action": "choose"})
        self.assertEqual(answer["answer"], "null")

    def test_chat_windows_opened_one_after_another_do_not_cover_one_another(self):
        process = self.start_program("chats")
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        places = []
        for link in ("chat-link-1", "chat-link-2", "chat-link-1"):
            # A chat window may lie over the main window's links.
            self.desktop.run(["xdotool", "windowactivate", "--sync", str(main)], check=False)
            self.click(main, link, layout)

            def chat():
                windows = [w for w in self.windows(process) if w[0] != main and w[1][2:] == CHAT_SIZE and
                           w[0] not in [p[0] for p in places]]
                return windows[0] if windows else None
            window, _ = wait_until(chat, what="a new chat window")
            places.append((window, self.desktop.geometry(window)[:2]))
        print("\nthree chat windows: %s" % self.desktop.screenshot("chat-windows"))
        positions = [place for _, place in places]
        self.assertEqual(len(set(positions)), 3, positions)

    def test_other_pages_of_the_frameless_main_window_carry_a_title_bar(self):
        process = self.start_program("titlebar")
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        self.click(main, "same-origin-link", layout)
        self.origin.wait_request("/seen", "titlebar=%2Fother")
        # The title bar's close button is at its right end.
        x, y, width, _ = self.desktop.geometry(main)[:4]
        print("\nanother page in the main window: %s" % self.desktop.screenshot("other-page"))
        self.desktop.xdotool("mousemove", x + width - 23, y + 18)
        self.desktop.xdotool("click", 1)
        wait_until(lambda: not self.mapped(main), what="the window closed to the tray")
        self.assertIsNone(process.poll())


class ErrorPageTests(ProgramTestCase):
    """A page that cannot be loaded shows the program's error page with the reason, whose button and reload key
    try a web address again and lead from any other address, which cannot be fetched again, to the window's
    start page."""

    window_manager = True
    RETRY_BUTTON = (0x2B, 0x59, 0xC3)
    def retry_button(self, window):
        """The middle of the error page's retry button in the window, once the error page shows. The page stands
        in the middle of the window; the demo page's picture, at its left edge, has the button's colour in it
        too, and the window keeps showing the page before (a crashed page's last picture, say) for a while."""
        def shown():
            width, height, pixels = self.desktop.pixels(window)
            found = [(x, y) for y in range(height) for x in range(width // 4, width * 3 // 4)
                     if tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) == self.RETRY_BUTTON]
            if len(found) < 300:
                return None
            xs, ys = [x for x, _ in found], [y for _, y in found]
            return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2
        return wait_until(shown, what="the error page's button")

    def test_unreachable_start_page_offers_a_retry_button_and_the_reload_key(self):
        end_group(self.origin.process)
        process = self.start_program("offline")
        main, _ = self.main_window(process)
        failed = "velmora: cannot load %s/: " % self.origin.url

        def failures():
            return len([line for line in self.log(process).splitlines() if line.startswith(failed)])
        wait_until(lambda: failures() == 1, what="the failed load")
        button = self.retry_button(main)
        print("\nthe error page: %s" % self.desktop.screenshot("error-page"))
        x, y = self.desktop.geometry(main)[:2]
        self.desktop.xdotool("mousemove", x + button[0], y + button[1])
        self.desktop.xdotool("click", 1)
        wait_until(lambda: failures() == 2, what="the retried load")

        # With the origin back, the reload key loads the page.
        self.origin = Origin(self.desktop, port=self.origin.port, state=pathlib.Path(os.environ["VELMORA_ORIGIN_STATE"]))
        self.desktop.xdotool("mousemove", x + 40, y + 40)
        self.desktop.xdotool("click", 1)
        self.desktop.xdotool("key", "F5")
        self.origin.wait_request("/seen", "platform=win32&frameless=true")
        self.assertEqual(failures(), 2)
        self.assertIsNone(process.poll())

    def test_the_retry_of_an_address_that_cannot_be_fetched_again_leads_back_to_the_application(self):
        # A blob: address lives only as long as the page that made it, so its reload fails; a local page that
        # the program does not have never loads. The retry cannot ask for either again: it leads to the
        # window's start page, the application's, whether by the button or by the reload key.
        process = self.start_program("cannot-fetch-again")
        main, _ = self.main_window(process)
        layout = self.origin.layout(width=MAIN_SIZE[0], after=self.started_at)
        blob = r"blob:%s/[0-9a-f-]+" % re.escape(self.origin.url)
        x, y = self.desktop.geometry(main)[:2]
        for page, address, retry in [("blob", blob, "button"), ("blob", blob, "F5"),
                                     ("local-missing-link", re.escape("velmora://localhost/missing.html"), "button")]:
            with self.subTest(page=page, retry=retry):
                failed = re.compile(r"^velmora: cannot load %s: (.*)$" % address, re.M)
                reports, failures = self.origin.count("/report"), len(failed.findall(self.log(process)))
                if page == "blob":
                    # The demo page replaces itself with a blob: page of its own making, which is then reloaded.
                    self.click(main, "outside-page-button", layout)
                    self.origin.wait_report(after=reports, **{"from": "outside-page"})
                    self.desktop.xdotool("key", "F5")
                else:
                    self.click(main, page, layout)
                reasons = wait_until(lambda: failed.findall(self.log(process))[failures:], what="the failed load")
                self.assertEqual(len(reasons), 1)
                self.assertNotEqual(reasons[0].strip(), "")
                button = self.retry_button(main)
                print("\nthe error page of %s: %s" % (page, self.desktop.screenshot("error-page-" + page)))
                mark, pages = self.origin.mark(), self.origin.count("/")
                if retry == "button":
                    self.desktop.xdotool("mousemove", x + button[0], y + button[1])
                    self.desktop.xdotool("click", 1)
                else:
                    self.desktop.xdotool("key", "F5")
                wait_until(lambda: self.origin.count("/") > pages, what="the application's page requested again")
                layout = self.origin.layout(width=MAIN_SIZE[0], after=mark)
                self.assertEqual(len(failed.findall(self.log(process))), failures + 1)
        self.assertIsNone(process.poll())

    def test_a_crashed_page_shows_the_error_page_whose_retry_loads_the_page_again(self):
        process = self.start_program("crash")
        main, _ = self.main_window(process)
        self.origin.wait_request("/seen", "platform=win32&frameless=true")
        seen = self.origin.count("/seen")
        web_processes = [int(pid) for pid in subprocess.run(["pgrep", "-P", str(process.pid), "-x", "WebKitWebProces"],
                                                            capture_output=True, text=True).stdout.split()]
        self.assertTrue(web_processes)
        for pid in web_processes:
            os.kill(pid, signal.SIGKILL)
        crashed = "velmora: The page's web process crashed (%s/)" % self.origin.url
        wait_until(lambda: crashed in self.log(process), what="the crash's line")
        button = self.retry_button(main)
        print("\nthe error page after a crash: %s" % self.desktop.screenshot("crash-page"))
        x, y = self.desktop.geometry(main)[:2]
        self.desktop.xdotool("mousemove", x + button[0], y + button[1])
        self.desktop.xdotool("click", 1)
        wait_until(lambda: self.origin.count("/seen") > seen, what="the page loaded again")
        self.assertIsNone(process.poll())


if __name__ == "__main__":
    if not PROGRAM or not os.path.exists(PROGRAM):
        print("skipped: no program at VELMORA_PROGRAM=%r" % PROGRAM, flush=True)
        raise SystemExit(harness.SKIP)
    tools = ["Xvfb", "xdotool", "xprop", "xwininfo", "xdpyinfo", "import", "trayer", "dbus-daemon"]
    named = [globals().get(arg.split(".")[0]) for arg in sys.argv[1:] if not arg.startswith("-")]
    if any(getattr(test_class, "window_manager", False) for test_class in named):
        tools.append("openbox")
    harness.main(tools)
