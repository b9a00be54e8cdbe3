"""A display and a session bus of the benchmark's own, shared by the benchmarks that run the real program."""
import os
import pathlib
import subprocess


def start(env, scratch, processes):
    """Gives env with DISPLAY (a new Xvfb when env has none) and a private session bus; the started processes
    are appended to `processes`, each in a process group of its own, for the caller to end."""
    env = dict(env)
    if not env.get("DISPLAY"):
        read_fd, write_fd = os.pipe()
        processes.append(subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1200x24",
                                           "-nolisten", "tcp"], pass_fds=[write_fd], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True))
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            env["DISPLAY"] = ":" + pipe.readline().strip()
    # A session bus of its own, so nothing the programs start on a bus outlives the benchmark.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            "--address=unix:path=" + str(pathlib.Path(scratch) / "bus")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    processes.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    return env
