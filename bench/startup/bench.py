#!/usr/bin/python3
"""Start-up benchmark: the program against a minimal GTK + WebKitGTK program on the same page.

For each program it measures, over RUNS runs, the time from starting the process to the main window's first
finished page load, and the proportional set size (PSS) of the whole process tree at that moment (the
program and its WebKit processes, from /proc/<pid>/smaps_rollup). It prints the medians side by side and
their ratios; the goals are at most 1.15 for the time and 1.10 for the memory. A benchmark, not a test:
nothing fails on the figures.

    bench.py --program build-demo/velmora --port 8443 --state build-demo/demo-origin
        the real program, built for the demo origin on that port (scripts/run makes such a build);
        VELMORA_BENCH_STARTUP=1 makes it report its first finished load.
    bench.py --driver build/tests/e2e/velmora_backend_driver
        the desktop backend alone, through its test driver, opening the same window.
    bench.py --driver build/tests/e2e/velmora_backend_driver --chat-windows 2 --runs 1
        the main window and then two chat windows (420 x 680, framed, on chat pages of the demo origin), as
        the chat links open them: the figures are taken when every window's first load has finished, beside
        the minimal program's one window.

Each run gets a fresh home folder (no saved window state, no web cache). Without DISPLAY it starts its own
Xvfb. Uses the minimal program velmora_bench_minimal from the same build as the driver or next to it.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import desktop_session  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
LINE = "velmora-bench: load-finished %s"


def process_tree(root):
    """root and every process below it."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in pathlib.Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(argv, env, stdin_text=None, labels=("main",), timeout=60.0):
    """Starts argv, waits for the load line of every window in labels; gives (milliseconds, PSS KiB)."""
    waiting = {LINE % label for label in labels}
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        if stdin_text:
            process.stdin.write(stdin_text)
            process.stdin.flush()
        deadline = start + timeout
        for line in process.stdout:
            waiting.discard(line.strip())
            if not waiting:
                elapsed = (time.monotonic() - start) * 1000
                # Let the processes settle on what the load left them with.
                time.sleep(0.5)
                return elapsed, pss_kib(process_tree(process.pid))
            if time.monotonic() > deadline:
                break
        raise RuntimeError("%s did not report its load" % argv[0])
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def main():
    parser = argparse.ArgumentParser(description="start-up time and memory against a minimal program")
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--program", help="the program, built for the demo origin at --port and --state")
    which.add_argument("--driver", help="the desktop backend's test driver")
    parser.add_argument("--minimal", help="velmora_bench_minimal (default: found in the build)")
    parser.add_argument("--port", type=int, default=0, help="the demo origin's port (the program's build)")
    parser.add_argument("--state", help="the demo origin's state folder (the program's certificate)")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--chat-windows", type=int, default=0,
                        help="chat windows the driver opens after the main window (--driver only)")
    args = parser.parse_args()
    if args.chat_windows and not args.driver:
        parser.error("--chat-windows needs --driver")

    subject = pathlib.Path(args.program or args.driver).resolve()
    minimal = pathlib.Path(args.minimal) if args.minimal else None
    if minimal is None:
        for build in [subject.parent] + list(subject.parents):
            candidates = list(build.glob("bench/startup/velmora_bench_minimal"))
            if candidates:
                minimal = candidates[0]
                break
    if minimal is None or not minimal.exists():
        sys.exit("bench: velmora_bench_minimal not found; give --minimal")

    processes = []
    base = dict(os.environ)
    bus_dir = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-bus-"))
    state = pathlib.Path(args.state) if args.state else pathlib.Path(tempfile.mkdtemp(prefix="velmora-origin-"))
    try:
        base = desktop_session.start(base, bus_dir, processes)
        origin = subprocess.Popen(["/usr/bin/python3", str(SOURCE / "tools/demo-origin/demo_origin.py"),
                                   "--port", str(args.port), "--state", str(state)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        processes.append(origin)
        url = origin.stdout.readline().split(": ", 1)[1].strip() + "/"
        certificate = origin.stdout.readline().split(": ", 1)[1].strip()

        def subject_run(env):
            if args.program:
                return one_run([str(subject)], dict(env, VELMORA_BENCH_STARTUP="1"))
            requests = [{"id": 1, "op": "create", "spec": {"label": "main", "url": url, "title": "Velmora™",
                                                           "width": 1280, "height": 840, "min_width": 900,
                                                           "min_height": 600, "decorations": False}}]
            labels = ["main"]
            for index in range(1, args.chat_windows + 1):
                label = "solo-%d" % index
                labels.append(label)
                requests.append({"id": index + 1, "op": "create",
                                 "spec": {"label": label, "url": url + "s/room/chat/%d?solo=1" % index,
                                          "title": "Velmora™", "width": 420, "height": 680, "min_width": 340,
                                          "min_height": 420, "decorations": True}})
            return one_run([str(subject), "--trusted-cert", certificate], dict(env, VELMORA_BENCH_STARTUP="1"),
                           "".join(json.dumps(request) + "\n" for request in requests), labels)

        def minimal_run(env):
            return one_run([str(minimal), url, certificate], env)

        results = {"subject": [], "minimal": []}
        for index in range(args.runs + 1):
            order = [("subject", subject_run), ("minimal", minimal_run)]
            if index % 2:
                order.reverse()
            for name, run in order:
                home, env = desktop_session.fresh_env(base)
                try:
                    figures = run(env)
                finally:
                    shutil.rmtree(home, ignore_errors=True)
                if index > 0:  # the first round only warms the caches
                    results[name].append(figures)

        def medians(name):
            times = [t for t, _ in results[name]]
            memory = [m for _, m in results[name]]
            return statistics.median(times), statistics.median(memory) / 1024

        label = "program" if args.program else "backend driver"
        if args.chat_windows:
            label = "main + %d chat" % args.chat_windows
        subject_time, subject_memory = medians("subject")
        minimal_time, minimal_memory = medians("minimal")
        print("start-up to the first finished load%s, median of %d runs"
              % (" of every window" if args.chat_windows else "", args.runs))
        print("%-16s %12s %14s" % ("", "time (ms)", "PSS (MiB)"))
        print("%-16s %12.0f %14.1f" % (label, subject_time, subject_memory))
        print("%-16s %12.0f %14.1f" % ("minimal", minimal_time, minimal_memory))
        goals = "" if args.chat_windows else "   (goals: time <= 1.15x, memory <= 1.10x)"
        print("%-16s %11.2fx %13.2fx%s" % ("ratio", subject_time / minimal_time, subject_memory / minimal_memory,
                                          goals))
    finally:
        for process in reversed(processes):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            process.wait()
        shutil.rmtree(bus_dir, ignore_errors=True)
        if not args.state:
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
