#!/usr/bin/python3
"""End-to-end tests of the program itself under Xvfb, against the demo origin.

The program must be built for the demo origin (application URL https://127.0.0.1:<port>, trusting the
origin's certificate). Environment: VELMORA_PROGRAM (the program), VELMORA_ORIGIN_PORT and
VELMORA_ORIGIN_STATE (where the demo origin runs and keeps its certificate), VELMORA_APP_ID (the build's
application identifier), VELMORA_E2E_ARTEFACTS (screenshots and logs).
"""

import json
import os
import pathlib
import subprocess
import time

import harness
from harness import DesktopTestCase, Origin, wait_until

PROGRAM = os.environ.get("VELMORA_PROGRAM", "")
APP_ID = os.environ.get("VELMORA_APP_ID", "example.velmora.desktop")


class FirstStartTests(DesktopTestCase):
    tray = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin = Origin(cls.desktop, port=int(os.environ["VELMORA_ORIGIN_PORT"]),
                            state=pathlib.Path(os.environ["VELMORA_ORIGIN_STATE"]))

    names = {}

    def start_program(self, name, *args):
        process = self.desktop.start([PROGRAM, *args], log=name + ".log", stdin=subprocess.DEVNULL)
        self.names[process.pid] = name
        self.addCleanup(self.end, process)
        return process

    def end(self, process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def windows(self, process):
        """The program's shown windows as (window, (x, y, width, height)), largest first."""
        found = []
        for window in self.desktop.x_windows(pid=process.pid):
            x, y, width, height, mapped = self.desktop.geometry(window)
            if mapped:
                found.append((window, (x, y, width, height)))
        return sorted(found, key=lambda item: -item[1][2] * item[1][3])

    def main_window(self, process):
        def find():
            windows = [w for w in self.windows(process) if w[1][2] >= 400]
            return windows[0] if windows else None
        return wait_until(find, 60, what="the main window")

    def tray_icon(self, process):
        def find():
            icons = [w for w in self.windows(process) if w[1][2] <= 40 and w[1][3] <= 40]
            return icons[0] if icons else None
        return wait_until(find, 30, what="the tray icon")

    def quit_from_tray(self, process):
        icon, (x, y, width, height) = self.tray_icon(process)
        self.desktop.xdotool("mousemove", x + width // 2, y + height // 2)
        self.desktop.xdotool("click", 3)

        def menu():
            windows = [w for w in self.windows(process) if w[0] != icon and w[1][2] < 400 and w[1][3] > 40]
            return windows[0] if windows else None
        _, (mx, my, mwidth, mheight) = wait_until(menu, what="the tray menu")
        # The last of the three items is "끝내기" (quit).
        self.desktop.xdotool("mousemove", mx + mwidth // 2, my + mheight * 5 // 6)
        self.desktop.xdotool("click", 1)
        self.assertEqual(process.wait(60), 0)
        log = (self.desktop.artefacts / (self.names[process.pid] + ".log")).read_text(errors="replace")
        self.assertNotIn("Sanitizer", log)
        self.assertNotIn("runtime error:", log)

    def test_first_start_second_launch_quit_and_restore(self):
        state_file = pathlib.Path(self.desktop.env["XDG_DATA_HOME"]) / APP_ID / ".window-state.json"
        first = self.start_program("first")
        window, (x, y, width, height) = self.main_window(first)
        # The main window: frameless, at its built-in inner size.
        self.assertEqual((width, height), (1280, 840))
        self.assertEqual(self.desktop.motif_decorations(window), 0)
        # The page came over https from the demo origin and saw the injected script.
        self.origin.wait_request("/")
        self.origin.wait_request("/seen", "platform=win32&frameless=true")
        time.sleep(1)  # for the screenshot: the page paints a moment after its script ran
        self.desktop.screenshot("first-start")

        # A second launch hands over and ends with code 0; the first window stays.
        second = subprocess.run([PROGRAM, "--from-second-launch"], env=self.desktop.env, capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(1)
        self.assertIsNone(first.poll())
        self.assertEqual(self.windows(first)[0][0], window)

        # The window is moved and resized, then the program quits from the tray and saves its state.
        self.desktop.xdotool("windowsize", window, 1100, 760)
        self.desktop.xdotool("windowmove", window, 60, 70)
        wait_until(lambda: self.desktop.geometry(window)[:4] == (60, 70, 1100, 760), what="the new geometry")
        self.quit_from_tray(first)
        saved = json.loads(state_file.read_text())
        self.assertIn("main", saved)
        self.assertEqual((saved["main"]["width"], saved["main"]["height"]), (1100, 760))
        self.assertEqual((saved["main"]["x"], saved["main"]["y"]), (60, 70))

        # The next start restores the saved size and position.
        again = self.start_program("again")
        window, geometry = self.main_window(again)
        self.assertEqual(geometry, (60, 70, 1100, 760))
        self.desktop.screenshot("restored")
        self.quit_from_tray(again)


if __name__ == "__main__":
    if not PROGRAM or not os.path.exists(PROGRAM):
        print("skipped: no program at VELMORA_PROGRAM=%r" % PROGRAM, flush=True)
        raise SystemExit(harness.SKIP)
    harness.main(["Xvfb", "xdotool", "xprop", "xwininfo", "trayer", "dbus-daemon"])
