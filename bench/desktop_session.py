"""A display and a session bus of the benchmark's own, shared by the benchmarks that run the real program."""
import os
import pathlib
import subprocess
import tempfile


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
    # A session bus of its own, so nothing the programs start on a bus outlives the benchmark; with the tests'
    # configuration, which starts no service installed on the machine (no notification pops up on a desktop).
    config = pathlib.Path(__file__).resolve().parents[1] / "tests" / "dbus" / "session.conf"
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + str(config), "--nofork", "--print-address=1",
                            "--address=unix:path=" + str(pathlib.Path(scratch) / "bus")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    processes.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    return env


def fresh_env(base):
    """A private home with its XDG folders for one run of a program; gives the home and the environment."""
    home = pathlib.Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    runtime = home / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(base, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_CACHE_HOME=str(home / ".cache"),
               XDG_DATA_HOME=str(home / ".local/share"), XDG_RUNTIME_DIR=str(runtime), NO_AT_BRIDGE="1")
    return home, env
