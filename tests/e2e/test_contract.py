#!/usr/bin/python3
"""What the memory backend and the desktop backend must agree on: one table of window steps and the
observations each must lead to, run against the memory driver and against the desktop driver (under Xvfb with a
window manager, which maximising and minimising need).

Run: test_contract.py [unittest arguments], with VELMORA_BACKEND_DRIVER and VELMORA_MEMORY_DRIVER naming the two
drivers and VELMORA_E2E_ARTEFACTS the folder for screenshots and logs.
"""

import os

import harness
from harness import Desktop, DesktopTestCase, settled, wait_until

SIZE, POSITION, MAXIMIZED, VISIBLE, FULLSCREEN = 1, 2, 4, 8, 32
SAVED = {"width": 640, "height": 480, "x": 120, "y": 90, "prev_x": 120, "prev_y": 90, "maximized": False,
         "visible": True, "decorated": False, "fullscreen": False}
# Quit while maximised after sitting at (200, 150), as an older version saved it: the maximised place in x and y.
SAVED_MAXIMISED = dict(SAVED, x=0, y=0, prev_x=200, prev_y=150, maximized=True)
AT_REST = {"width": 640, "height": 480, "x": 120, "y": 90, "prev_x": 120, "prev_y": 90, "maximized": False,
           "visible": True}


def window(label, restore, flags):
    return {"label": label, "width": 800, "height": 600, "decorations": False, "restore": restore,
            "restore_flags": flags}


# (request, its fields, the window whose geometry is then observed, the fields the geometry must show; None: the
# window is gone, its geometry an error naming it). A maximised window's own place and size are the screen's,
# which only the desktop has; its normal size and place are what both report.
STEPS = [
    ("create", {"spec": window("keeper", SAVED, 0)}, "keeper", {"visible": True}),
    ("create", {"spec": window("main", SAVED, SIZE | POSITION | MAXIMIZED | VISIBLE | FULLSCREEN)}, "main",
     AT_REST),
    # While maximised, a window reports the size and place it goes back to.
    ("maximise", {"label": "main"}, "main", dict(AT_REST, maximized=True)),
    ("unmaximise", {"label": "main"}, "main", AT_REST),
    ("hide", {"label": "main"}, "main", dict(AT_REST, visible=False)),
    ("show", {"label": "main"}, "main", AT_REST),
    ("minimise", {"label": "main"}, "main", AT_REST),
    ("unminimise", {"label": "main"}, "main", AT_REST),
    ("create", {"spec": window("big", SAVED_MAXIMISED, SIZE | POSITION | MAXIMIZED)}, "big",
     dict(AT_REST, maximized=True, x=200, y=150, prev_x=200, prev_y=150)),
    # A window restored maximised goes back to its saved size and normal place.
    ("unmaximise", {"label": "big"}, "big", dict(AT_REST, x=200, y=150, prev_x=200, prev_y=150)),
    ("create", {"spec": window("hidden", SAVED, SIZE | POSITION | VISIBLE)}, "hidden", AT_REST),
    ("create", {"spec": window("gone", dict(SAVED, visible=False), SIZE | POSITION | VISIBLE)}, "gone",
     dict(AT_REST, visible=False)),
    # The window manager places a shown window a moment later, and until then the X server reports another
    # place: maximised before that, a window comes back to the place it was shown at. The desktop's window
    # manager is held meanwhile (the memory backend has none).
    ("hold_window_manager", {}, "keeper", {"visible": True}),
    ("create", {"spec": window("early", SAVED, SIZE | POSITION | VISIBLE)}, "early", AT_REST),
    ("maximise", {"label": "early"}, "early", {k: v for k, v in AT_REST.items() if k != "maximized"}),
    ("release_window_manager", {}, "early", dict(AT_REST, maximized=True)),
    ("unmaximise", {"label": "early"}, "early", AT_REST),
    ("hold_window_manager", {}, "early", AT_REST),
    ("hide", {"label": "early"}, "early", dict(AT_REST, visible=False)),
    ("show", {"label": "early"}, "early", AT_REST),
    ("maximise", {"label": "early"}, "early", {k: v for k, v in AT_REST.items() if k != "maximized"}),
    ("release_window_manager", {}, "early", dict(AT_REST, maximized=True)),
    # A close request that the window's handler cancels keeps the window; one it lets through destroys it.
    ("cancel_close", {"label": "main", "on": True}, "main", AT_REST),
    ("close", {"label": "main"}, "main", AT_REST),
    ("cancel_close", {"label": "main", "on": False}, "main", AT_REST),
    ("close", {"label": "main"}, "main", None),
]


class ContractTests(DesktopTestCase):
    dbus = False

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__, cls.artefacts, dbus=False, window_manager=True)

    def run_table(self, program, window_manager=None):
        d = harness.Driver(self.desktop, program, log=self._testMethodName)
        self.drivers.append(d)
        if window_manager is not None:
            self.addCleanup(window_manager.release_window_manager)

        def observe(label):
            answer = d.try_request("geometry", label=label)
            if not answer["ok"]:
                return answer["error"]
            return answer["value"]

        for number, (op, fields, label, expected) in enumerate(STEPS):
            with self.subTest(step=number, op=op, label=label):
                def closes():
                    return len(d.events_where(event="window", label=label, kind="close-requested"))
                closes_before = closes()
                if op.endswith("_window_manager"):
                    if window_manager is not None:
                        getattr(window_manager, op)()
                else:
                    d.request(op, **fields)
                if op == "close":
                    # The close request reaches the window's handler through the event loop.
                    wait_until(lambda: closes() == closes_before + 1, what="the close request")
                if expected is None:
                    d.wait_event(event="window", label=label, kind="destroyed", what="the window's end")
                    self.assertIn("`%s`" % label, observe(label))
                else:
                    def shown():
                        geometry = observe(label)
                        if not isinstance(geometry, dict):
                            return geometry
                        return {k: geometry[k] for k in expected}
                    # The desktop's window manager finishes a moment after the backend's answer.
                    self.assertEqual(settled(shown, expected), expected)
                if op == "close" and expected is not None:
                    self.assertEqual(d.events_where(event="window", label=label, kind="destroyed"), [])
        self.assertEqual(d.events_where(event="run-ended"), [])

    def test_memory_backend(self):
        self.run_table(os.environ["VELMORA_MEMORY_DRIVER"])

    def test_desktop_backend(self):
        self.run_table(os.environ["VELMORA_BACKEND_DRIVER"], window_manager=self.desktop)


if __name__ == "__main__":
    harness.main(["Xvfb", "openbox", "xprop"])
