"""Shared pieces of the end-to-end tests: an X server of their own (Xvfb), a private D-Bus session, a private
home, the demo origin, the backend driver, X window queries and screenshots.

The tests reach nothing of the machine's own desktop: their session bus starts no service installed on the
machine (tests/dbus/session.conf), the opener (xdg-open) and the browser are recording stand-ins, the machine's
applications are not among the data folders (so no installed program handles a scheme or a file type), and the
accessibility bus, dconf and GVfs are switched off. A developer's desktop stays as it was while they run.

Debian's /usr/bin/python3 runs these files; only the standard library is used here.
"""

import ctypes
import ctypes.util
import json
import os
import pathlib
import re
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import zlib

SKIP = 77
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
SESSION_BUS_CONFIG = SOURCE_DIR / "tests" / "dbus" / "session.conf"
DEMO_ORIGIN = SOURCE_DIR / "tools" / "demo-origin" / "demo_origin.py"
PYTHON = "/usr/bin/python3"


def require_tools(*tools):
    """Ends the test run with the skip code when a tool it needs is missing."""
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        print("skipped: missing " + ", ".join(missing), flush=True)
        sys.exit(SKIP)


def end_group(process):
    """Ends a process and everything in its process group (the processes it started and did not detach)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            if os.getpgid(process.pid) == process.pid:
                os.killpg(process.pid, sig)
            else:
                process.send_signal(sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(5)
            return
        except subprocess.TimeoutExpired:
            continue


# How long any event is waited for (a window, a page load, a notification, an answer, a program's start), unless
# a test passes a longer limit. Generous: a machine busy with other builds, running sanitizer builds, is slow, and a
# passing test never waits this long; a slow machine makes the tests slower, never red.
LIMIT = 90.0


def wait_until(predicate, timeout=None, interval=0.05, what="a condition"):
    deadline = time.monotonic() + (LIMIT if timeout is None else timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def settled(value, expected, timeout=None, interval=0.05):
    """value() once it equals expected, or its last value when it does not within the limit: for an assertion
    on something the window manager or the X server finishes a moment after the program's own answer."""
    deadline = time.monotonic() + (LIMIT if timeout is None else timeout)
    while True:
        current = value()
        if current == expected or time.monotonic() >= deadline:
            return current
        time.sleep(interval)


# What a desktop session would start or look up on its own, switched off for the programs under test: the
# accessibility bridge (GTK and WebKit), dconf (settings live in memory), GVfs (local files only).
SWITCHED_OFF = {"NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "GSETTINGS_BACKEND": "memory", "GIO_USE_VFS": "local",
                "GIO_USE_VOLUME_MONITOR": "unix"}


def sealed_environment(root, home, runtime):
    """An environment for programs under test with a private home and nothing of the machine's desktop: the
    opener and the browser are recording stand-ins (first on PATH; each call is a JSON line in
    root/stand-in-opener.calls), the data folders are the machine's without their applications and D-Bus
    services (so no installed program is the default for a scheme or a file type), and the configuration
    folders are empty ones of its own. A test that wants an opener of its own puts it earlier on PATH, or
    registers a handler in XDG_DATA_HOME and XDG_CONFIG_HOME."""
    root = pathlib.Path(root)
    stand_ins = root / "stand-ins"
    stand_ins.mkdir(parents=True, exist_ok=True)
    recorder = ("#!%s\n# A stand-in of the desktop's opener: records the call, opens nothing.\n"
                "import json, os, sys\n"
                "with open(%r, 'a') as out:\n"
                "    out.write(json.dumps({'program': os.path.basename(sys.argv[0]), 'args': sys.argv[1:]}) + '\\n')\n"
                % (PYTHON, str(root / "stand-in-opener.calls")))
    for name in ("xdg-open", "x-www-browser", "sensible-browser", "xdg-email"):
        (stand_ins / name).write_text(recorder)
        (stand_ins / name).chmod(0o755)
    data_dirs = []
    machine_data = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    for index, folder in enumerate(d for d in machine_data.split(":") if d):
        view = root / ("data-%d" % index)
        view.mkdir(exist_ok=True)
        try:
            entries = os.listdir(folder)
        except OSError:
            continue
        for entry in entries:
            if entry not in ("applications", "dbus-1"):
                (view / entry).symlink_to(os.path.join(folder, entry))
        data_dirs.append(str(view))
    (root / "config-dirs").mkdir(exist_ok=True)
    env = {
        "PATH": str(stand_ins) + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "XDG_RUNTIME_DIR": str(runtime),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
        "XDG_DATA_DIRS": ":".join(data_dirs),
        "XDG_CONFIG_DIRS": str(root / "config-dirs"),
        "BROWSER": str(stand_ins / "xdg-open"),
        "LANG": "C.UTF-8",
        "GDK_BACKEND": "x11",
    }
    env.update(SWITCHED_OFF)
    # Workaround: on Xvfb WebKit paints through Mesa's software GL (swrast_dri.so), whose painting threads now
    # and then crash the web process on a loaded machine (the kernel logs "SkiaGPUWorker ... general protection
    # fault ... in swrast_dri.so"); the window keeps its last picture and the page answers nothing more. Pages
    # are painted on the CPU instead. Remove when the machine's Mesa no longer crashes there.
    env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1"
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def start_session_bus(env, path):
    """A session bus of the tests' own configuration at the socket path, in a process group of its own (ended
    with end_group). It starts no service installed on the machine, whatever its data folders hold. Its address
    is the process's address attribute."""
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + str(SESSION_BUS_CONFIG), "--nofork",
                            "--print-address=1", "--address=unix:path=" + str(path)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                           start_new_session=True)
    bus.address = bus.stdout.readline().strip()
    if not bus.address:
        raise AssertionError("the session bus did not start")
    return bus


def bus_call(env, method, *args):
    """Calls a method of the bus itself (org.freedesktop.DBus) on env's session bus; gives dbus-send's output, or
    raises with its error."""
    run = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus." + method, *args],
                         env=env, capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(run.stderr.strip())
    return run.stdout


def name_has_owner(env, name):
    return "boolean true" in bus_call(env, "NameHasOwner", "string:" + name)


class Desktop:
    """Xvfb on a free display, a D-Bus session and a private home with XDG folders, for one test class.

    env is the environment for programs under test; artefacts is the folder for screenshots and logs.
    """

    def __init__(self, name, artefacts, dbus=True, tray=False, window_manager=False, size="1600x1200"):
        self.name = name
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velmora-e2e-"))
        self.artefacts = pathlib.Path(artefacts) / name
        self.artefacts.mkdir(parents=True, exist_ok=True)
        self.processes = []
        read_fd, write_fd = os.pipe()
        with open(self.artefacts / "xvfb.log", "w") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size + "x24",
                                     "-nolisten", "tcp", "-noreset"], pass_fds=[write_fd],
                                    stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        os.close(write_fd)
        self.processes.append(xvfb)
        with os.fdopen(read_fd) as pipe:
            self.display = ":" + pipe.readline().strip()
        home = self.root / "home"
        runtime = self.root / "runtime"
        for folder in (home, runtime, home / ".config", home / ".cache", home / ".local" / "share"):
            folder.mkdir(parents=True, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.home = home
        # Built afresh, not from the caller's environment: nothing of a developer's session (its bus, its
        # BROWSER, its XDG folders) reaches the programs under test.
        self.env = sealed_environment(self.root, home, runtime)
        self.env["DISPLAY"] = self.display
        self.opener_calls = self.root / "stand-in-opener.calls"
        if dbus:
            bus = start_session_bus(self.env, runtime / "bus")
            self.processes.append(bus)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        else:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + str(self.root / "no-bus")
        self.window_manager = None
        if window_manager:
            # Openbox, for what only a window manager does: maximising, minimising, frames.
            self.window_manager = self.start(["openbox", "--sm-disable"], log="openbox.log")
            wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(["xprop", "-root"], check=False),
                       what="the window manager")
            self.wait_until_windows_are_managed()
        if tray:
            self.start_tray_host()

    def wait_until_windows_are_managed(self):
        """Waits until the window manager manages a window mapped now.

        Openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it has finished starting, and a window mapped
        in between is now and then never managed and so never shown (seen on a loaded machine: about one start
        in two with two busy cores). Probe windows are mapped, another one every two seconds, as each may be lost
        that way, until the window manager has taken one of them (ICCCM's WM_STATE on it)."""
        xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
        xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                             ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                             ctypes.c_ulong]
        xlib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xlib.XFlush.argtypes = xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise AssertionError("cannot open the display " + self.display)
        probes = []

        def managed():
            if not probes or time.monotonic() - probes[-1][1] >= 2.0:
                probe = xlib.XCreateSimpleWindow(display, xlib.XDefaultRootWindow(display), 0, 0, 16, 16, 0, 0, 0)
                xlib.XMapWindow(display, probe)
                xlib.XFlush(display)
                probes.append((probe, time.monotonic()))
            return any("WM_STATE(WM_STATE)" in self.run(["xprop", "-id", str(probe), "WM_STATE"], check=False)
                       for probe, _ in probes)
        try:
            wait_until(managed, what="the window manager to manage a window")
        finally:
            # Closing the connection destroys the probes.
            xlib.XCloseDisplay(display)

    def hold_window_manager(self):
        """Stops the window manager until release_window_manager: a window mapped meanwhile waits unplaced, as it
        does a moment on a busy machine.

        A window manager grabs the X server while it takes a window; stopped inside such a grab it would hold
        every other X client. So the X server is asked something once the window manager is stopped, and when no
        answer comes the window manager is let go on until the answer comes and stopped again, each time given
        longer for the answer."""
        wait = 1.0
        deadline = time.monotonic() + LIMIT
        while True:
            os.kill(self.window_manager.pid, signal.SIGSTOP)
            question = subprocess.Popen(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                question.wait(wait)
                return
            except subprocess.TimeoutExpired:
                os.kill(self.window_manager.pid, signal.SIGCONT)
                question.wait()
            if time.monotonic() >= deadline:
                raise AssertionError("the X server did not answer while the window manager was stopped")
            wait *= 2

    def release_window_manager(self):
        os.kill(self.window_manager.pid, signal.SIGCONT)

    def start_tray_host(self):
        """trayer at the bottom, with its strut, so a maximised window's top edge (a page's title bar) stays free.

        Workaround: on a loaded machine trayer now and then creates its panel and never maps it, while it keeps
        running (seen about once in five starts with every core busy). A host whose panel is not shown after a
        while is ended and started again. Remove when a tray host starts reliably under load."""
        for attempt in range(4):
            host = self.start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                               "200", "--height", "32", "--SetPartialStrut", "true"],
                              log="trayer.log" if attempt == 0 else "trayer-%d.log" % attempt)
            try:
                # A loaded machine (two cores, sanitizer builds) can take several seconds to bring the panel up.
                wait_until(lambda: self.x_windows(name="panel"), timeout=LIMIT / 3, what="the tray host")
                return
            except AssertionError:
                end_group(host)
                self.processes.remove(host)
        raise AssertionError("the tray host did not show its panel in four starts")

    def start(self, argv, log, **kwargs):
        with open(self.artefacts / log, "w") as out:
            process = subprocess.Popen(argv, env=kwargs.pop("env", self.env), stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    FAKE_SERVICES = pathlib.Path(__file__).resolve().parent / "fake_services.py"
    SERVICE_NAMES = {"notifications": "org.freedesktop.Notifications", "file-manager": "org.freedesktop.FileManager1"}

    def fake_service(self, service, record, *flags):
        """Starts a recording stand-in of a desktop service (fake_services.py) on this desktop's bus, once it owns
        the service's name; its standard output stays readable (what it prints after "ready")."""
        process = subprocess.Popen([PYTHON, str(self.FAKE_SERVICES), service, "--record", str(record), *flags],
                                   env=self.env, stdout=subprocess.PIPE, text=True)
        self.processes.append(process)
        said = process.stdout.readline().strip()
        if said != "ready":
            end_group(process)
            raise AssertionError("the stand-in %s did not start: %s" % (service, said or "no answer"))
        return process

    def end_fake_service(self, process, service):
        """Ends a stand-in and waits until the bus has let its name go, so the next test's calls cannot reach
        it."""
        process.terminate()
        process.wait(LIMIT)
        name = self.SERVICE_NAMES[service]
        wait_until(lambda: not name_has_owner(self.env, name), what="the bus to let %s go" % name)

    def close(self):
        for process in reversed(self.processes):
            end_group(process)
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- X queries

    def run(self, argv, check=True):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, check=check).stdout

    def x_windows(self, pid=None, name=None, visible=True):
        argv = ["xdotool", "search"]
        if visible:
            argv.append("--onlyvisible")
        if pid is not None:
            argv += ["--pid", str(pid)]
        else:
            argv += ["--name", name or "."]
        out = subprocess.run(argv, env=self.env, capture_output=True, text=True).stdout
        return [int(line) for line in out.split()]

    def geometries(self, pid):
        """[(window, (x, y, width, height, mapped))] for a process's visible windows; one that goes away between
        the listing and the question is left out."""
        found = [(w, self.geometry(w, missing_ok=True)) for w in self.x_windows(pid=pid)]
        return [(w, g) for w, g in found if g is not None]

    def geometry(self, window, missing_ok=False):
        """(x, y, width, height, mapped) of a window, from xwininfo.

        With missing_ok, a window that is gone by the time it is asked about (one listed a moment earlier and
        destroyed since) gives None instead of an error.
        """
        result = subprocess.run(["xwininfo", "-id", str(window)], env=self.env, capture_output=True, text=True)
        if result.returncode != 0:
            if missing_ok:
                return None
            raise AssertionError(f"xwininfo -id {window}: {result.stderr.strip()}")
        out = result.stdout
        field = lambda label: int(re.search(label + r":\s+(-?\d+)", out).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"),
                "IsViewable" in out)

    def menu_window(self, pid):
        """(window, geometry) of a process's shown popup menu, or None. Told apart by its window type: the
        tooltip that a pointer resting on a tray icon brings up is a window of about the same size."""
        for window, geometry in self.geometries(pid):
            if geometry[4] and "_NET_WM_WINDOW_TYPE_POPUP_MENU" in (self.prop(window, "_NET_WM_WINDOW_TYPE") or ""):
                return window, geometry
        return None

    def prop(self, window, name, format=None):
        """The text xprop gives for one property, or None when the window does not have it."""
        argv = ["xprop", "-id", str(window)] + (["-f", name, format] if format else []) + [name]
        out = subprocess.run(argv, env=self.env, capture_output=True, text=True).stdout.strip()
        return None if "not found" in out or "no such atom" in out else out

    def motif_decorations(self, window):
        """The decorations field of _MOTIF_WM_HINTS, or None when the hint is not set."""
        text = self.prop(window, "_MOTIF_WM_HINTS")
        if text is None:
            return None
        values = [int(v, 16) for v in text.split("=", 1)[1].replace(" ", "").split(",")]
        flags, decorations = values[0], values[2]
        return decorations if flags & 2 else None

    def icon(self, window):
        """The first picture of _NET_WM_ICON as (width, height, [ARGB pixels])."""
        text = self.prop(window, "_NET_WM_ICON", "32c")  # numbers, not xprop's drawing
        if text is None:
            return None
        numbers = [int(n) for n in re.findall(r"\d+", text.split("=", 1)[1])]
        width, height = numbers[0], numbers[1]
        return width, height, numbers[2:2 + width * height]

    def close_as_window_manager(self, window):
        """Sends the window the WM_DELETE_WINDOW message that a window manager sends for its close button."""
        xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.POINTER(Event)]
        display = xlib.XOpenDisplay(self.display.encode())
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush.argtypes = xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xlib.XFlush(display)
        xlib.XCloseDisplay(display)

    def net_wm_state(self, window):
        """The atoms of _NET_WM_STATE, without their prefix (e.g. {"MAXIMIZED_VERT", "HIDDEN"})."""
        text = self.prop(window, "_NET_WM_STATE") or ""
        return set(re.findall(r"_NET_WM_STATE_([A-Z_]+)", text))

    def pixels(self, window):
        """What the screen shows where the window is, as (width, height, RGB bytes). Taken from the root
        window: the web view's own drawing is not part of the toplevel's X image."""
        x, y, width, height = self.geometry(window)[:4]
        data = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                               "-depth", "8", "rgb:-"], env=self.env, capture_output=True, check=True).stdout
        return width, height, data

    def screenshot(self, name):
        path = self.artefacts / (name + ".png")
        subprocess.run(["import", "-window", "root", str(path)], env=self.env, capture_output=True)
        return path

    def xdotool(self, *args):
        subprocess.run(["xdotool", *[str(a) for a in args]], env=self.env, check=True, capture_output=True)

    def drag_to_size(self, window, start, end, size):
        """A press at start, the pointer moved to end and the button held there until the window has the given
        (width, height), then released: a resize drag, which the window manager takes a moment to start."""
        self.xdotool("mousemove", *start)
        self.xdotool("mousedown", 1)

        def resized():
            self.xdotool("mousemove", end[0] + 1, end[1] + 1)
            self.xdotool("mousemove", *end)
            return tuple(self.geometry(window)[2:4]) == tuple(size)
        try:
            wait_until(resized, interval=0.2, what="the window to be resized to %s" % (tuple(size),))
        finally:
            self.xdotool("mouseup", 1)

    def titled_window(self, title):
        """The shown window whose title is exactly `title`, once there is one."""
        named = "^%s$" % re.escape(title)
        return wait_until(lambda: self.x_windows(name=named), what="the window " + repr(title))[0]

    def answer_dialog(self, title, key, path=None):
        """Answers the dialog titled `title` with a key (Return or Escape), after typing a path into its focused
        field when one is given; gives once the dialog is gone."""
        window = self.titled_window(title)
        named = "^%s$" % re.escape(title)
        # A dialog that has just been mapped may not take keys yet: the answer is given again until it closes,
        # within the one limit, and never once it has closed (the keys would then go to the window under it).
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            if window not in self.x_windows(name=named):
                return
            self.run(["xdotool", "windowfocus", str(window)], check=False)
            if path is not None:
                self.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], check=False)
                self.run(["xdotool", "type", "--delay", "10", str(path)], check=False)
            self.run(["xdotool", "key", key], check=False)
            try:
                wait_until(lambda: window not in self.x_windows(name=named), 3, what="the dialog closed")
                return
            except AssertionError:
                continue
        raise AssertionError("the dialog %r did not take %s" % (title, key))


    def save_in_dialog(self, title, pid, path=None):
        """Answers the save dialog titled `title` of the process pid with Return, after typing a path into it
        when one is given. Gives the question that the dialog then asks (whether to replace the file there) once
        it is shown, or None when the dialog closed without asking."""
        window = self.titled_window(title)
        named = "^%s$" % re.escape(title)
        own = set(self.x_windows(pid=pid))

        def outcome():
            if window not in self.x_windows(name=named):
                return ["closed"]
            return sorted(set(self.x_windows(pid=pid)) - own) or None
        # A dialog that has just been mapped may not take keys yet: the answer is given again until it asks or
        # closes, within the one limit.
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            self.run(["xdotool", "windowfocus", str(window)], check=False)
            if path is not None:
                self.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], check=False)
                self.run(["xdotool", "type", "--delay", "10", str(path)], check=False)
            self.run(["xdotool", "key", "Return"], check=False)
            try:
                found = wait_until(outcome, 3, what="the dialog's question or its end")
            except AssertionError:
                continue
            return None if found == ["closed"] else found[0]
        raise AssertionError("the dialog %r did not take the path" % title)

    def confirm_replace(self, question, title):
        """Answers the question of the save dialog titled `title` (from save_in_dialog) with Return, which
        replaces the file; gives once the dialog is gone."""
        named = "^%s$" % re.escape(title)
        dialogs = self.x_windows(name=named)
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            self.run(["xdotool", "windowfocus", str(question)], check=False)
            self.run(["xdotool", "key", "Return"], check=False)
            try:
                wait_until(lambda: not set(dialogs) & set(self.x_windows(name=named)), 3, what="the dialog closed")
                return
            except AssertionError:
                continue
        raise AssertionError("the question of the dialog %r did not take Return" % title)

    def save_replacing(self, title, pid, path=None):
        """Answers the save dialog titled `title` with Save and, when it asks, Replace; gives whether it asked."""
        question = self.save_in_dialog(title, pid, path)
        if question is not None:
            self.confirm_replace(question, title)
        return question is not None


def write_png(path, width, height, rgba):
    """Writes RGBA bytes as a PNG file (for artefacts such as a window's icon)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    pathlib.Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
                                   chunk(b"IEND", b""))


class Origin:
    """The demo origin on a free port, with its request record."""

    def __init__(self, desktop, port=0, state=None, front=None, args=()):
        self.record = desktop.root / "origin-record.jsonl"
        self.record.touch()
        state = state or desktop.root / "origin-state"
        with open(desktop.artefacts / "origin.log", "w") as log:
            self.process = subprocess.Popen([PYTHON, str(DEMO_ORIGIN), "--port", str(port), "--state", str(state),
                                             "--record", str(self.record)] + (["--front", front] if front else []) +
                                            list(args),
                                            stdout=subprocess.PIPE, stderr=log,
                                            text=True, start_new_session=True)
        desktop.processes.append(self.process)
        self.url = self.process.stdout.readline().split(": ", 1)[1].strip()
        self.certificate = self.process.stdout.readline().split(": ", 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def get(self, path, **query):
        """Asks the origin for path with the query over https, trusting its certificate; gives the body."""
        context = ssl.create_default_context(cafile=self.certificate)
        address = self.url + path + ("?" + urllib.parse.urlencode(query) if query else "")
        with urllib.request.urlopen(address, context=context, timeout=LIMIT) as answer:
            return answer.read()

    def requests(self):
        with open(self.record, encoding="utf-8") as lines:
            return [json.loads(line) for line in lines if line.strip()]

    def count(self, path, query=None):
        return len([r for r in self.requests() if r["path"] == path and (query is None or r["query"] == query)])

    def wait_report(self, timeout=None, after=0, **fields):
        """The fields of the first /report request, from the after-th on, that carries the given fields."""
        def found():
            for entry in [r for r in self.requests() if r["path"] == "/report"][after:]:
                query = {k: v[0] for k, v in urllib.parse.parse_qs(entry["query"]).items()}
                if all(query.get(k) == v for k, v in fields.items()):
                    return query
            return None
        return wait_until(found, timeout, what="a report with " + repr(fields))

    def mark(self):
        """A mark in the record: what comes later can be asked for with after=mark."""
        return len(self.requests())

    def layout(self, width=None, after=0, timeout=None):
        """The demo page's last reported layout (of a page width when given), among the requests from the
        after-th on: {id: (x, y, width, height)}."""
        def found():
            for entry in reversed(self.requests()[after:]):
                if entry["path"] != "/layout":
                    continue
                query = {k: v[0] for k, v in urllib.parse.parse_qs(entry["query"]).items()}
                if width is None or int(query["width"]) == width:
                    return {k: tuple(v) for k, v in json.loads(query["rects"]).items()}
                return None
            return None
        return wait_until(found, timeout, what="the page's layout")

    def wait_request(self, path, query=None, timeout=None):
        def found():
            for entry in self.requests():
                if entry["path"] == path and (query is None or entry["query"] == query):
                    return entry
            return None
        return wait_until(found, timeout, what="a request for " + path + ("?" + query if query else ""))


class Driver:
    """The backend driver: requests on its standard input, answers and events on its standard output."""

    def __init__(self, desktop, program, args=(), env=None, log="driver"):
        self.desktop = desktop
        self.stderr_path = desktop.artefacts / (log + ".stderr")
        with open(self.stderr_path, "a") as errors:
            self.process = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=errors, text=True, env=env or desktop.env,
                                            start_new_session=True)
        desktop.processes.append(self.process)
        self.events = []
        self.answers = {}
        self.lock = threading.Condition()
        self.output_ended = False  # the driver's output is read to its end: no more answers can come
        self.next_id = 1
        self.log = open(desktop.artefacts / (log + ".stdout"), "a")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.log.write(line)
            self.log.flush()
            try:
                message = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                if "event" in message:
                    self.events.append(message)
                else:
                    self.answers[message.get("id")] = message
                self.lock.notify_all()
        with self.lock:
            self.output_ended = True
            self.lock.notify_all()

    def send(self, op, **fields):
        with self.lock:
            request_id = self.next_id
            self.next_id += 1
        fields.update(id=request_id, op=op)
        self.process.stdin.write(json.dumps(fields) + "\n")
        self.process.stdin.flush()
        return request_id

    def answer(self, request_id, timeout=None):
        with self.lock:
            # An answer the driver wrote just before it ended may still be on its way through the pipe.
            if not self.lock.wait_for(lambda: request_id in self.answers or self.output_ended,
                                      LIMIT if timeout is None else timeout):
                raise AssertionError("no answer to request %d" % request_id)
            if request_id not in self.answers:
                raise AssertionError("the driver ended before answering request %d" % request_id)
            return self.answers.pop(request_id)

    def request(self, op, **fields):
        """Sends a request and gives its answer's value; raises on an error answer."""
        answer = self.answer(self.send(op, **fields))
        if not answer["ok"]:
            raise AssertionError("%s failed: %s" % (op, answer["error"]))
        return answer["value"]

    def try_request(self, op, **fields):
        return self.answer(self.send(op, **fields))

    def wait_event(self, predicate=None, timeout=None, what="an event", **match):
        def matches(event):
            return all(event.get(k) == v for k, v in match.items()) and (predicate is None or predicate(event))
        with self.lock:
            found = self.lock.wait_for(lambda: next((e for e in self.events if matches(e)), None),
                                       LIMIT if timeout is None else timeout)
            if not found:
                raise AssertionError("timed out waiting for %s %s" % (what, match))
            return found

    def events_where(self, **match):
        with self.lock:
            return [e for e in self.events if all(e.get(k) == v for k, v in match.items())]

    def ask(self, label, script):
        """Sends script (an expression giving a value or a promise) to the window's page without waiting; gives the
        tag that its report (see reported) carries."""
        tag = "r%d" % self.next_id
        wrapped = ("Promise.resolve().then(() => (%s)).then(v => window.__velmoraInvoke('report', {tag: %s, value: v}),"
                   " e => window.__velmoraInvoke('report', {tag: %s, error: String(e && e.message || e)}))"
                   % (script, json.dumps(tag), json.dumps(tag)))
        self.request("eval", label=label, script=wrapped)
        return tag

    @staticmethod
    def _reports(tags):
        return lambda e: isinstance(e.get("payload"), dict) and e["payload"].get("tag") in tags

    @staticmethod
    def _value(event):
        if "error" in event["payload"]:
            raise AssertionError("page script failed: " + event["payload"]["error"])
        return event["payload"].get("value")

    def reported(self, tags):
        """The values that the page has reported so far for the questions of these tags."""
        return [self._value(event) for event in self.events_where(event="invoke", name="report")
                if self._reports(tags)(event)]

    def page(self, label, script, timeout=None):
        """Runs script (an expression giving a value or a promise) in the window's page; gives its value."""
        tag = self.ask(label, script)
        return self._value(self.wait_event(self._reports([tag]), timeout, what="the page's report", name="report"))

    def dispose(self):
        """Ends the driver if it still runs and releases what this side holds."""
        end_group(self.process)
        self.reader.join(5)
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except BrokenPipeError:
                pass
        self.log.close()

    def close(self, timeout=None):
        """Ends input, so the driver exits; gives its exit code."""
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            return self.process.wait(LIMIT if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the driver did not end")


class DesktopTestCase(unittest.TestCase):
    """A test class with its own desktop. A failing test leaves a screenshot (taken before its programs end)
    and the programs' output in the artefacts folder."""

    dbus = True
    tray = False
    artefacts = pathlib.Path(os.environ.get("VELMORA_E2E_ARTEFACTS", tempfile.gettempdir()))
    program = os.environ.get("VELMORA_BACKEND_DRIVER", "")

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__, cls.artefacts, dbus=cls.dbus, tray=cls.tray)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.drivers = []
        for pattern in (".std*", ".png"):
            for old in self.desktop.artefacts.glob(self._testMethodName + pattern):
                old.unlink()

    def driver(self, *args, env=None):
        driver = Driver(self.desktop, self.program, args, env=env, log=self._testMethodName)
        self.drivers.append(driver)
        return driver

    def failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if outcome is None or result is None:
            return False
        mine = [test for test, _ in result.failures + result.errors if getattr(test, "test_case", test) is self]
        return bool(mine) or not outcome.success

    def tearDown(self):
        if self.failed():
            path = self.desktop.screenshot(self._testMethodName)
            print("\nscreenshot of the failure: %s" % path, file=sys.stderr)
            # The log of a machine that is gone (CI) is all there is: say how each driver fared, with the end of
            # what it wrote to its error stream.
            for driver in self.drivers:
                code = driver.process.poll()
                print("driver %d: %s" % (driver.process.pid, "still running" if code is None else "ended with %s" % code),
                      file=sys.stderr)
                if code is None:
                    # Its web and network processes as well: whether a page that stopped answering has its
                    # process still, and whether that process is busy, waiting or gone.
                    listing = subprocess.run(["ps", "-o", "pid,stat,etime,time,wchan:24,args", "-g",
                                              str(driver.process.pid)], capture_output=True, text=True).stdout
                    for line in listing.splitlines():
                        print("  # " + line, file=sys.stderr)
                tail = driver.stderr_path.read_text(errors="replace").splitlines()[-40:]
                for line in tail:
                    print("  | " + line, file=sys.stderr)
            # A test that failed between a press and its release leaves no button held for the next one.
            self.desktop.run(["xdotool", "mouseup", "1"], check=False)
        # Every driver that still runs ends the normal way (end of input), so a sanitizer build reports what it
        # found; a driver the test ended on purpose is only cleaned up.
        problems = []
        for driver in self.drivers:
            if driver.process.poll() is None:
                try:
                    code = driver.close()
                except AssertionError as error:
                    code = str(error)
                if code != 0:
                    problems.append("driver %d ended with %s" % (driver.process.pid, code))
            driver.dispose()
            report = driver.stderr_path.read_text(errors="replace")
            if "Sanitizer" in report or "runtime error:" in report:
                problems.append("sanitizer report in " + str(driver.stderr_path))
            if "called off the main thread" in report and not getattr(self, "off_main_thread_expected", False):
                problems.append("a main-thread operation called on another thread, in " + str(driver.stderr_path))
        if problems and not self.failed():
            self.fail("; ".join(problems))


def main(required_tools):
    """Runs the unittest command line after checking the tools; unittest's own arguments pass through."""
    require_tools(*required_tools)
    unittest.main(module="__main__", verbosity=2)
