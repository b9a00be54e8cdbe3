#!/usr/bin/python3
"""Page bridge round trip: the whole program against the WebKitGTK floor, in one run.

The program's figure: the demo origin's page /bench/bridge (cross-origin isolated, so the page's clock resolves
a single call) makes CALLS sequential calls of `win_state` through the program's page bridge, permission gate,
dispatcher and origin guard, times each one on the page's clock and reports p50 and p99 to the origin.
The floor's figure: bench-page-bridge makes as many calls to a script message handler with reply that answers
null at once, from the same page, timed the same way (and on the host's clock too, for reference).

Rounds alternate the two; it prints each round and the medians, and the ratio of the program to the floor
(goal: p50 at most 1.25x). A benchmark, not a test: nothing fails on the figures.

    compare.py --program build-demo/velmora --port 8443 --state build-demo/demo-origin \\
               --floor build/bench/page_bridge/bench-page-bridge
        the program built for the demo origin on that port (scripts/run makes such a build; so does the e2e
        tests' build, in build-e2e-program with its origin-state folder and port).

Without DISPLAY it starts its own Xvfb. Each round of the program gets a fresh home folder.
"""

import argparse
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import json
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import desktop_session  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
PYTHON = "/usr/bin/python3"


def end(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def floor_round(floor, calls, page, certificate, env):
    out = subprocess.run([str(floor), str(calls), "--url", page, "--cert", certificate], env=env,
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("the floor failed: " + out.stderr.strip())
    host = {}
    for line in out.stdout.splitlines():
        line = line.strip()
        for name in ("p50", "p99"):
            if line.startswith(name + " "):
                host[name] = float(line.split()[1])
    figures = json.loads(out.stdout.split("page clock: ", 1)[1].strip())
    if not figures["isolated"]:
        raise RuntimeError("the floor's page is not cross-origin isolated; its clock cannot time one call")
    return {"p50": figures["p50_us"], "p99": figures["p99_us"], "host_p50": host["p50"], "host_p99": host["p99"]}


def program_round(program, record, env, timeout=600):
    def reports():
        with open(record, encoding="utf-8") as lines:
            entries = [json.loads(line) for line in lines if line.strip()]
        return [{k: v[0] for k, v in urllib.parse.parse_qs(e["query"]).items()}
                for e in entries if e["path"] == "/report"]
    before = len(reports())
    process = subprocess.Popen([str(program)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in reports()[before:] if r.get("bench") == "bridge"]
            if found:
                report = found[0]
                if "error" in report:
                    raise RuntimeError("the bench page failed: " + report["error"])
                if report.get("isolated") != "true":
                    raise RuntimeError("the bench page is not cross-origin isolated")
                return {"p50": float(report["p50_us"]), "p99": float(report["p99_us"]), "answer": report["answer"]}
            if process.poll() is not None:
                raise RuntimeError("the program ended with code %d before the bench page reported" % process.returncode)
            time.sleep(0.1)
        raise RuntimeError("the bench page did not report")
    finally:
        end(process)


def main():
    parser = argparse.ArgumentParser(description="page bridge round trip: the program against the floor")
    parser.add_argument("--program", required=True, help="the program, built for the demo origin at --port")
    parser.add_argument("--port", type=int, required=True, help="the demo origin's port (the program's build)")
    parser.add_argument("--state", required=True, help="the demo origin's state folder (its certificate)")
    parser.add_argument("--floor", help="bench-page-bridge (default: found in a build folder of this tree)")
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    floor = pathlib.Path(args.floor) if args.floor else None
    if floor is None:
        candidates = sorted(SOURCE.glob("build*/bench/page_bridge/bench-page-bridge"))
        floor = candidates[0] if candidates else None
    if floor is None or not floor.exists():
        sys.exit("compare: bench-page-bridge not found; give --floor")

    processes = []
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-bridge-"))
    base = dict(os.environ)
    try:
        base = desktop_session.start(base, scratch, processes)
        record = scratch / "record.jsonl"
        record.touch()
        origin = subprocess.Popen([PYTHON, str(SOURCE / "tools/demo-origin/demo_origin.py"), "--port", str(args.port),
                                   "--state", args.state, "--record", str(record),
                                   "--front", "/bench/bridge?calls=%d" % args.calls],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        processes.append(origin)
        url = origin.stdout.readline().split(": ", 1)[1].strip()
        certificate = origin.stdout.readline().split(": ", 1)[1].strip()

        floors, programs = [], []
        print("%d sequential calls a round; microseconds of one call's round trip on the page's clock" % args.calls)
        for index in range(args.rounds):
            order = ["floor", "program"] if index % 2 == 0 else ["program", "floor"]
            for which in order:
                if which == "floor":
                    figures = floor_round(floor, args.calls, url + "/bench/bridge?calls=0", certificate, base)
                    floors.append(figures)
                    print("round %d  floor    p50 %7.1f  p99 %7.1f   (host clock: p50 %.1f, p99 %.1f)"
                          % (index + 1, figures["p50"], figures["p99"], figures["host_p50"], figures["host_p99"]))
                else:
                    home, env = desktop_session.fresh_env(base)
                    try:
                        figures = program_round(args.program, record, env)
                    finally:
                        shutil.rmtree(home, ignore_errors=True)
                    programs.append(figures)
                    print("round %d  program  p50 %7.1f  p99 %7.1f   (win_state answered %s)"
                          % (index + 1, figures["p50"], figures["p99"], figures["answer"]))
            sys.stdout.flush()

        median = lambda rows, key: statistics.median(row[key] for row in rows)
        fp50, fp99 = median(floors, "p50"), median(floors, "p99")
        pp50, pp99 = median(programs, "p50"), median(programs, "p99")
        print()
        print("median of %d rounds   %10s %10s" % (args.rounds, "p50 (us)", "p99 (us)"))
        print("floor                 %10.1f %10.1f" % (fp50, fp99))
        print("program (win_state)   %10.1f %10.1f" % (pp50, pp99))
        print("ratio                 %9.2fx %9.2fx   (goal: p50 <= 1.25x)" % (pp50 / fp50, pp99 / fp99))
    finally:
        for process in reversed(processes):
            end(process)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
