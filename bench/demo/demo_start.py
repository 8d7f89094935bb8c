#!/usr/bin/python3
"""How long scripts/demo.sh takes, run after run, until the window shows the demo listing.

    bench/demo/demo_start.py [--runs R] [--source DIR]            (default R = 3)

Runs the source tree's scripts/demo.sh R times in a row in one scratch home, as the script is
(its install check and its build included, into the tree's build/), on the display the
environment gives (run it under `xvfb-run -a`) or on an Xvfb of its own, with a private D-Bus
session and accessibility bus. Nothing is pressed: each run is over once the window lists every
object of the demo store that the window shows (all but the private ones), read through the
AT-SPI tree. The first run is what a new user meets (in a fresh clone: the build, the store, the
password); the later ones start with all of that done. One line a run:

  run       1 is the first; the best of the later runs is repeated at the end as "best"
  running_s from the start to the demo's "Running:" line (its steps done, the viewer starting)
  window_s  to the viewer's window in the accessibility tree
  listed_s  to every row in the grid
  cpu_s     user and system time of the run's processes (the build's among them), as the
            kernel counts them for processes that ended
  lines     what the run printed on the terminal
"""

import argparse
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import test_accessibility as h  # noqa: E402
import test_demo as d  # noqa: E402


def outer(args):
    source = os.path.abspath(args.source)
    h.prctl(h.PR_SET_CHILD_SUBREAPER, 1)
    token = secrets.token_hex(8)
    scratch = tempfile.mkdtemp(prefix="ostrelo-demo-bench-")
    xvfb = session = None
    rc = 1
    try:
        env = h.base_environment(scratch, os.path.join(source, "build"), token)
        del env["QORVAN_GATE_HOME"]
        # The build's parallelism, on a shared machine.
        if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            env["CMAKE_BUILD_PARALLEL_LEVEL"] = os.environ["CMAKE_BUILD_PARALLEL_LEVEL"]
        if os.environ.get("DISPLAY"):
            env["DISPLAY"] = os.environ["DISPLAY"]
            if os.environ.get("XAUTHORITY"):
                env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        else:
            xvfb, env["DISPLAY"] = h.start_xvfb(env, time.monotonic() + 30)
        session = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner", scratch,
             "--source", source, "--runs", str(args.runs)],
            env=env, stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=h.die_with_parent)
        rc = session.wait()
    finally:
        h.kill_group(session)
        h.kill_group(xvfb)
        h.sweep(token)
        h.reap()
        shutil.rmtree(scratch, ignore_errors=True)
    return rc


def children_cpu():
    t = os.times()
    return t.children_user + t.children_system


def inner(args):
    h.die_with_parent(signal.SIGTERM)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(1))
    launcher = subprocess.Popen([h.ATSPI_BUS_LAUNCHER, "--launch-immediately"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=h.die_with_parent)
    try:
        end = time.monotonic() + 20
        while not h.bus_has_name("org.a11y.Bus"):
            if time.monotonic() > end:
                print("the accessibility bus did not come up")
                return 1
            time.sleep(0.1)
        import pyatspi

        source = args.source
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        server_env = dict(env, QORVAN_GATE_HOME=os.path.join(env["XDG_DATA_HOME"], "qorvan-gate"))
        checks = d.Checks(pyatspi, os.path.join(source, "build"), source, args.inner)
        print("%-5s %10s %9s %9s %7s %6s" % ("run", "running_s", "window_s", "listed_s", "cpu_s", "lines"))
        later = []
        for n in range(1, args.runs + 1):
            cpu0 = children_cpu()
            t0 = time.monotonic()
            run = d.DemoRun(pyatspi, source, env, os.path.join(args.inner, "out%d.txt" % n))
            try:
                while not re.search(r"^Running:", run.output(), re.M):
                    if run.proc.poll() is not None:
                        raise h.Failure("the demo ended (%d):\n%s" % (run.proc.returncode, run.output()))
                    time.sleep(0.02)
                t_running = time.monotonic() - t0
                window = run.window()
                t_window = time.monotonic() - t0
                want, _held = checks.handles(server_env)
                table = run.tree.wait_for(pyatspi.ROLE_TABLE, "Список объектов кеша", root=window, showing=False)
                run.tree.wait("%d rows" % len(want), lambda: table.queryTable().nRows == len(want), timeout=120)
                t_listed = time.monotonic() - t0
            except BaseException:
                run.kill()
                print(run.output())
                raise
            out = run.output()
            run.stop()
            row = (t_running, t_window, t_listed, children_cpu() - cpu0, len(out.splitlines()))
            print("%-5d %10.2f %9.2f %9.2f %7.2f %6d" % ((n,) + row), flush=True)
            if n > 1:
                later.append(row)
        if later:
            best = min(later, key=lambda r: r[2])
            print("%-5s %10.2f %9.2f %9.2f %7.2f %6d" % (("best",) + best))
        return 0
    finally:
        h.kill_process(launcher)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--source", default=os.path.join(HERE, "..", ".."))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--inner", metavar="SCRATCH", help=argparse.SUPPRESS)
    args = p.parse_args()
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
