#!/usr/bin/python3
"""scripts/run before it builds: argument checks, a demo that already runs, a taken port, what the programs
it starts inherit, when it configures the build; and the demo origin on a taken port. Each case runs a copy of the script in a small tree whose install step, cmake and program
are recording stand-ins, so nothing is installed or built."""

import contextlib
import fcntl
import json
import os
import pathlib
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]

# A stand-in appends {"program", "args", "fds" (what its open descriptors lead to)} to the record and ends
# with the code in its status variable. A shell script, since scripts/run runs its install step with bash. The
# stand-in of cmake leaves a cache in the build folder that it configures, as cmake does.
RECORDER = """import json, os, pathlib, sys
name, status_variable, args = sys.argv[1], sys.argv[2], sys.argv[3:]
fds = []
for fd in os.listdir("/proc/self/fd"):
    try:
        fds.append(os.readlink("/proc/self/fd/" + fd))
    except OSError:  # the listing's own descriptor, gone by now
        pass
with open(os.environ["RUN_TEST_RECORD"], "a") as out:
    out.write(json.dumps({"program": name, "args": args, "fds": fds}) + "\\n")
status = int(os.environ.get(status_variable, "0"))
if name == "cmake" and "-B" in args and status == 0:
    (pathlib.Path(args[args.index("-B") + 1]) / "CMakeCache.txt").touch()
sys.exit(status)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunScriptTests(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velmora-run-test-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.tree = self.root / "tree"
        (self.tree / "scripts").mkdir(parents=True)
        (self.tree / "src").mkdir()
        (self.tree / "src" / "main.cpp").write_text("")
        shutil.copy(SOURCE_DIR / "scripts" / "run", self.tree / "scripts" / "run")
        shutil.copytree(SOURCE_DIR / "tools" / "demo-origin", self.tree / "tools" / "demo-origin")
        shutil.copy(SOURCE_DIR / "CMakeLists.txt", self.tree / "CMakeLists.txt")  # the shell's version
        self.record = self.root / "record.jsonl"
        self.recorder = self.root / "recorder.py"
        self.recorder.write_text(RECORDER)
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        self.stand_in(bin_dir / "cmake", "cmake", "CMAKE_STATUS")
        self.stand_in(self.tree / "scripts" / "install-deps", "install-deps", "INSTALL_STATUS")
        for build in ("build-demo", "build-app"):
            self.stand_in(self.tree / build / "velmora", build + "/velmora", "PROGRAM_STATUS")
        self.env = {"PATH": "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin")), "HOME": str(self.root),
                    "DISPLAY": ":4242", "RUN_TEST_RECORD": str(self.record), "LANG": "C.UTF-8"}

    def stand_in(self, path, name, status_variable):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text('#!/bin/bash\nexec /usr/bin/python3 %s %s %s "$@"\n' % (self.recorder, name, status_variable))
        path.chmod(path.stat().st_mode | stat.S_IEXEC)

    def run_script(self, *args, **env):
        return subprocess.run(["bash", str(self.tree / "scripts" / "run"), *args], env={**self.env, **env},
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def calls(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    @contextlib.contextmanager
    def running(self, build, address):
        """What a scripts/run that still runs leaves: its lock held, its address written."""
        (self.tree / build / "run.address").write_text(address + "\n")
        with open(self.tree / build / "run.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            yield

    def test_wrong_arguments_are_refused_before_anything_is_installed_or_built(self):
        cases = [
            (["--offer-update", "banana"], "--offer-update must be a version"),
            (["--offer-update", "1.0"], "--offer-update must be a version"),
            (["--offer-update"], "--offer-update needs a value"),
            (["--port", "0"], "--port must be a number from 1 to 65535"),
            (["--port", "65536"], "--port must be a number from 1 to 65535"),
            (["--port", "84x3"], "--port must be a number from 1 to 65535"),
            (["--port", ""], "--port needs a value"),
            (["--app-url", "http://app.example"], "--app-url must be a bare https origin"),
            (["--app-url", "https://app.example/"], "--app-url must be a bare https origin"),
            (["--app-url", "https://app.example:0"], "--app-url must be a bare https origin"),
            (["--app-url", "https://app.example:123456"], "--app-url must be a bare https origin"),
            (["--app-url", "https://app.example", "--port", "9000"], "belong to the demo origin"),
            (["--app-url", "https://app.example", "--offer-update", "1.0.8"], "belong to the demo origin"),
            (["--bogus"], "unknown option --bogus"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_script(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.calls(), [])

    def test_good_arguments_reach_the_build_with_an_application_id_for_demo_builds_alone(self):
        port = free_port()
        cases = [
            (["--port", str(port), "--offer-update", "1.1.0-beta.1"], "build-demo", True),
            (["--offer-update", "1.0.8"], "build-demo", True),
            (["--app-url", "https://app.example:8443"], "build-app", False),
            (["--app-url", "https://app.example"], "build-app", False),
        ]
        for args, build, demo in cases:
            with self.subTest(args=args):
                self.record.unlink(missing_ok=True)
                result = self.run_script(*args, CMAKE_STATUS="1")
                self.assertEqual(result.returncode, 1, result.stderr)
                calls = self.calls()
                self.assertEqual([c["program"] for c in calls], ["install-deps", "cmake"])
                configure = calls[1]["args"]
                self.assertIn(str(self.tree / build), configure)
                self.assertEqual("-DVELMORA_APP_ID=example.velmora.desktop.demo" in configure, demo)

    def test_a_running_demo_is_brought_forward_instead_of_built_again(self):
        cases = [
            ([], "https://127.0.0.1:9100", False),
            (["--port", "9100"], "https://127.0.0.1:9100", False),
            (["--port", "9200"], "https://127.0.0.1:9100", True),
        ]
        for args, address, told_to_quit in cases:
            with self.subTest(args=args), self.running("build-demo", address):
                self.record.unlink(missing_ok=True)
                result = self.run_script(*args, "--", "--from-test")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("the demo already runs for %s" % address, result.stderr)
                self.assertEqual("quit it first" in result.stderr, told_to_quit)
                # The second launch of the same build hands over to the running one and ends.
                self.assertEqual([(c["program"], c["args"]) for c in self.calls()],
                                 [("build-demo/velmora", ["--from-test"])])

    def test_a_running_demo_leaves_an_app_url_build_alone_and_the_other_way_round(self):
        with self.running("build-demo", "https://127.0.0.1:9100"):
            result = self.run_script("--app-url", "https://app.example", INSTALL_STATUS="3")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual([c["program"] for c in self.calls()], ["install-deps"])
        self.record.unlink()
        with self.running("build-app", "https://app.example"):
            result = self.run_script("--app-url", "https://other.example")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("a program built with --app-url already runs for https://app.example", result.stderr)
        self.assertIn("to run it for https://other.example instead, quit it first", result.stderr)
        self.assertEqual([c["program"] for c in self.calls()], ["build-app/velmora"])

    def test_a_port_taken_by_another_program_is_named_before_building(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = self.run_script("--port", str(port))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("port %d on 127.0.0.1 is taken by another program" % port, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(self.calls(), [])

    def test_what_it_starts_does_not_hold_its_lock(self):
        # A program that outlived the script (a browser that the program opened, say) would otherwise keep the
        # next scripts/run from starting.
        result = self.run_script("--app-url", "https://app.example", "--", "--from-test")
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = self.calls()
        self.assertEqual([c["program"] for c in calls], ["install-deps", "cmake", "cmake", "build-app/velmora"])
        self.assertEqual(calls[-1]["args"], ["--from-test"])
        for call in calls:
            self.assertFalse([fd for fd in call["fds"] if fd.endswith("run.lock")], call)
        # The lock went with the script: the next run starts.
        self.record.unlink()
        self.assertEqual(self.run_script("--app-url", "https://app.example").returncode, 0)
        self.assertEqual(self.calls()[-1]["program"], "build-app/velmora")

    def test_the_build_is_configured_only_in_a_new_folder_or_with_other_options(self):
        ports = [free_port(), free_port()]
        # (this run's arguments, a file of the build folder removed before it, whether it configures), in order.
        cases = [
            (["--app-url", "https://app.example"], None, True),
            (["--app-url", "https://app.example"], None, False),
            (["--app-url", "https://other.example"], None, True),
            (["--app-url", "https://other.example"], "build-app/CMakeCache.txt", True),
            (["--app-url", "https://other.example"], None, False),
            (["--port", str(ports[0])], None, True),
            (["--port", str(ports[0]), "--offer-update", "1.0.8"], None, False),
            (["--port", str(ports[1])], None, True),
            (["--port", str(ports[1])], None, False),
        ]
        for args, removed, configures in cases:
            with self.subTest(args=args, removed=removed):
                if removed:
                    (self.tree / removed).unlink()
                self.record.unlink(missing_ok=True)
                result = self.run_script(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                calls = [(c["program"], c["args"][:1]) for c in self.calls() if c["program"] != "install-deps"]
                build = "build-app" if "--app-url" in args else "build-demo"
                self.assertEqual(calls, [("cmake", ["-S"])] * configures +
                                 [("cmake", ["--build"]), (build + "/velmora", [])])


class DemoOriginTests(unittest.TestCase):
    def test_a_taken_port_is_named_without_a_traceback(self):
        # What a run that loses the race for a port after scripts/run checked it shows.
        state = pathlib.Path(tempfile.mkdtemp(prefix="velmora-origin-test-"))
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "tools" / "demo-origin" / "demo_origin.py"),
                                     "--port", str(port), "--state", str(state)],
                                    capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("demo-origin: cannot listen on 127.0.0.1:%d" % port, result.stderr)
        self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
