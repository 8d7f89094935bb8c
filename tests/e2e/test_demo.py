#!/usr/bin/python3
"""scripts/demo.sh end to end, as a new user meets it: no key is pressed.

Runs the demo script over a built tree in a scratch home, on a private X server with a private
D-Bus session and accessibility bus (the harness of test_accessibility.py), and reads the
window only through the AT-SPI tree. The first run must open on the demo listing by itself and
print the demo password once; a second run must do the same without printing it; a user who has
a password of their own keeps it. Each run's terminal output is at most 30 lines.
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
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_accessibility as h  # noqa: E402  (the harness: processes, Xvfb, the tree)

OBJECTS = 60
MAX_LINES = 30


def outer(args):
    build = os.path.abspath(args.build)
    source = os.path.abspath(args.source)
    for exe in ("bin/ostrelo", "bin/qorvan-admin", "bin/qorvan-gate-admind", "lib/ostrelo/qorvan_admin.so"):
        if not os.path.exists(os.path.join(build, exe)):
            print("FAIL: %s is not built in %s" % (exe, build))
            return 1
    started = time.monotonic()
    deadline = started + args.timeout
    h.prctl(h.PR_SET_CHILD_SUBREAPER, 1)
    token = secrets.token_hex(8)
    scratch = tempfile.mkdtemp(prefix="ostrelo-demo-")
    xvfb = session = None
    rc = 1
    try:
        env = h.base_environment(scratch, build, token)
        # The demo's own default: the server folder in the user's data folder.
        del env["QORVAN_GATE_HOME"]
        xvfb, display = h.start_xvfb(env, deadline)
        env["DISPLAY"] = display
        session = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner", scratch,
             "--build", build, "--source", source,
             "--timeout", str(max(5, int(deadline - time.monotonic()) - 10))],
            env=env, stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=h.die_with_parent)
        try:
            rc = session.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            print("FAIL: the run did not finish within %d s" % args.timeout)
            rc = 1
    except h.Failure as e:
        print("FAIL: %s" % e)
        rc = 1
    finally:
        h.kill_group(session)
        h.kill_group(xvfb)
        left = h.sweep(token)
        if left:
            print("note: ended %d process(es) that had left their group: %s" % (len(left), left))
        h.reap()
        if args.keep:
            print("scratch folder kept: %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("%s in %.1f s" % ("PASS" if rc == 0 else "FAIL", time.monotonic() - started))
    return rc


def descendants_named(root_pid, name):
    """Processes called name: root_pid itself (the demo execs the viewer as root) or one whose
    chain of parents reaches it."""
    parents = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # comm is in parentheses and may hold blanks; the parent's pid follows the state.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
        names[int(entry)] = comm
    found = []
    for pid, comm in names.items():
        if comm != name:
            continue
        p = pid
        if p == root_pid:
            found.append(pid)
        while p > 1:
            p = parents.get(p, 0)
            if p == root_pid:
                found.append(pid)
                break
    return found


class DemoRun:
    """One run of scripts/demo.sh: its terminal output, its viewer, its window."""

    def __init__(self, pyatspi, source, env, out_path):
        self.a = pyatspi
        self.out_path = out_path
        self.out = open(out_path, "wb")
        self.proc = subprocess.Popen(["bash", os.path.join(source, "scripts", "demo.sh")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True, preexec_fn=h.die_with_parent)
        self.viewer_pid = None
        self.tree = None

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def window(self):
        def find_app():
            if self.proc.poll() is not None:
                raise h.Failure("the demo ended (%d) before its window appeared:\n%s"
                                % (self.proc.returncode, self.output()))
            pids = descendants_named(self.proc.pid, "ostrelo")
            desktop = self.a.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() in pids:
                    self.viewer_pid = app.get_process_id()
                    return app
            return None

        app = h.Tree(self.a, None).wait("the demo's viewer in the accessibility tree", find_app, timeout=60)
        self.tree = h.Tree(self.a, app)
        return self.tree.wait_for(self.a.ROLE_FRAME, "Cache viewer", root=app)

    def stop(self):
        """Ends the viewer as a closed window would; the demo must then end its server itself."""
        if self.viewer_pid:
            try:
                os.kill(self.viewer_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            h.kill_group(self.proc)
            raise h.Failure("the demo did not end within 20 s of its viewer")
        finally:
            self.out.close()

    def kill(self):
        h.kill_group(self.proc)
        self.out.close()


class Checks:
    def __init__(self, pyatspi, build, source, scratch):
        self.a = pyatspi
        self.build = build
        self.source = source
        self.scratch = scratch
        self.runs = 0

    def env(self, **extra):
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                   OSTRELO_DEMO_BUILD_DIR=self.build, OSTRELO_DEMO_OBJECTS=str(OBJECTS),
                   OSTRELO_DEMO_LOG=os.path.join(self.scratch, "demo.log"))
        env.update(extra)
        return env

    def start(self, **extra):
        self.runs += 1
        return DemoRun(self.a, self.source, self.env(**extra), os.path.join(self.scratch, "out%d.txt" % self.runs))

    def server_home(self, env):
        return os.path.join(env["XDG_DATA_HOME"], "qorvan-gate")

    def handles(self, env):
        r = subprocess.run([os.path.join(self.build, "bin", "qorvan-admin"), "list"], env=env,
                           capture_output=True, timeout=60)
        if r.returncode != 0:
            raise h.Failure("qorvan-admin list failed: %s" % r.stderr.decode(errors="replace"))
        lines = r.stdout.decode().splitlines()
        head = lines[0].split("\t")
        handle, flags = head.index("Handle"), head.index("Flags")
        # The window lists no object marked private until "Выводить объекты с HTTP атрибутом
        # private" is ticked.
        rows = [line.split("\t") for line in lines[1:] if line.strip()]
        return sorted(r[handle] for r in rows if "P" not in r[flags]), len(rows)

    def store_password(self, env, password):
        r = subprocess.run([os.path.join(self.build, "bin", "ostrelo"), "--store-password"], env=env,
                           input=(password + "\n").encode(), capture_output=True, timeout=30)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    def lines(self, run):
        text = run.output()
        lines = text.splitlines()
        if len(lines) > MAX_LINES:
            raise h.Failure("the demo printed %d lines, more than %d:\n%s" % (len(lines), MAX_LINES, text))
        return text

    def listing_shown(self, run, env):
        """The cache tab in front with every demo object listed, and nothing pressed to get there."""
        window = run.window()
        want_handles, held = self.handles(dict(env, QORVAN_GATE_HOME=self.server_home(env)))
        if held != OBJECTS:
            raise h.Failure("the demo store holds %d objects, not %d" % (held, OBJECTS))
        t = run.tree
        t.wait("the cache tab's page shown", lambda: t.find(self.a.ROLE_FILLER, "Кеш", root=window, showing=True),
               timeout=30)
        table = t.wait_for(self.a.ROLE_TABLE, "Список объектов кеша", root=window, showing=False)
        t.wait(lambda: "%d rows in the grid (it holds %d)" % (len(want_handles), table.queryTable().nRows),
               lambda: table.queryTable().nRows == len(want_handles), timeout=30)
        q = table.queryTable()
        headers = [q.getColumnHeader(c).name for c in range(q.nColumns)]
        if headers[:2] != ["Handle", "Путь"]:
            raise h.Failure("the grid's headers: %r" % headers)
        rows = [[q.getAccessibleAt(r, c).name for c in range(2)] for r in range(q.nRows)]
        got = sorted(r[0] for r in rows)
        if got != want_handles:
            raise h.Failure("the grid's handles %r are not the server's %r" % (got[:10], want_handles[:10]))
        if any(not path for _h, path in rows):
            raise h.Failure("a row without its path: %r" % next(r for r in rows if not r[1]))
        alert = t.find(self.a.ROLE_ALERT, None, root=t.app, showing=True)
        if alert is not None:
            raise h.Failure("an error box came up: %r" % [n.name for n in t.walk(alert)])

    def run_to_the_listing(self, env):
        """One run that must open on the listing; what it printed, once it has ended."""
        run = self.start()
        try:
            self.listing_shown(run, env)
        except BaseException:
            run.kill()
            raise
        run.stop()
        return self.lines(run)

    def first_and_second_run(self):
        env = self.env()
        text = self.run_to_the_listing(env)
        m = re.search(r"API password, shown only this once:\n +(\S+)\n", text)
        if not m:
            raise h.Failure("the first run printed no password block:\n%s" % text)
        password = m.group(1)
        if text.count(password) != 1:
            raise h.Failure("the password is printed %d times:\n%s" % (text.count(password), text))
        for what in ("stored for you", "qorvan-admin passwd", "qorvan-gate-admin-demo.sock" if os.getuid() else
                     "in-process", "Ctrl+C", "README.md"):
            if what not in text:
                raise h.Failure("the first run's output says nothing of %r:\n%s" % (what, text))
        # What the viewer keeps is that password, protected as a typed one would be.
        code, said = self.store_password(env, password)
        if code != 0 or "already" not in said:
            raise h.Failure("the stored password is not the printed one (%d): %s" % (code, said))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "ostrelo", "registry.reg"), "rb") as f:
            if password.encode() in f.read():
                raise h.Failure("the password is stored in the clear")
        if os.getuid() != 0 and os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "qorvan-gate-admin-demo.sock")):
            raise h.Failure("the demo server's socket is left after the demo ended")

        text = self.run_to_the_listing(env)
        if password in text or "shown only this once" in text:
            raise h.Failure("the second run printed the password again:\n%s" % text)

    def own_password_is_kept(self):
        # Another user's home: a password of their own stored, no demo server folder yet.
        base = os.path.join(self.scratch, "other")
        extra = {"HOME": base, "XDG_CONFIG_HOME": os.path.join(base, "config"),
                 "XDG_DATA_HOME": os.path.join(base, "data")}
        for d in extra.values():
            os.makedirs(d, exist_ok=True)
        env = self.env(**extra)
        code, said = self.store_password(env, "users-own-password")
        if code != 0:
            raise h.Failure("storing the user's own password failed (%d): %s" % (code, said))
        run = self.start(**extra)
        try:
            run.window()
            t = run.tree
            # The viewer logs on with the user's password, which the demo server refuses.
            box = t.wait_for(self.a.ROLE_ALERT, "Qorvan Gate cache viewer", root=t.app, timeout=30)
            t.wait("the error box's text", lambda: t.find(self.a.ROLE_LABEL, "Wrong API password.", root=box))
        finally:
            run.kill()
        text = self.lines(run)
        if "Another password stored for you is kept" not in text:
            raise h.Failure("the demo does not say that the user's password is kept:\n%s" % text)
        code, said = self.store_password(env, "users-own-password")
        if code != 0 or "already" not in said:
            raise h.Failure("the user's own password was replaced (%d): %s" % (code, said))


def inner(args):
    parent = os.getppid()
    h.die_with_parent(signal.SIGTERM)

    def on_alarm(signum, frame):
        raise h.Failure("the steps did not finish within %d s" % args.timeout)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(1))
    signal.alarm(args.timeout)
    launcher = None
    step = "starting the accessibility bus"
    try:
        launcher = subprocess.Popen([h.ATSPI_BUS_LAUNCHER, "--launch-immediately"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    preexec_fn=h.die_with_parent)
        end = time.monotonic() + 20
        while not h.bus_has_name("org.a11y.Bus"):
            if launcher.poll() is not None:
                raise h.Failure("the accessibility bus launcher ended (%d)" % launcher.returncode)
            if time.monotonic() > end:
                raise h.Failure("the accessibility bus did not come up within 20 s")
            time.sleep(0.1)
        import pyatspi  # only now: it connects to the session's accessibility bus when imported

        checks = Checks(pyatspi, os.path.abspath(args.build), os.path.abspath(args.source), args.inner)
        for step, fn in (("a first and a second run", checks.first_and_second_run),
                         ("a user with a password of their own", checks.own_password_is_kept)):
            print("step: %s" % step, flush=True)
            fn()
        return 0
    except h.Failure as e:
        print("FAIL while %s: %s" % (step, e))
        h.dump_log(os.path.join(args.inner, "demo.log"))
        return 1
    except Exception:
        print("FAIL while %s:" % step)
        traceback.print_exc()
        h.dump_log(os.path.join(args.inner, "demo.log"))
        return 1
    finally:
        signal.alarm(0)
        h.kill_process(launcher)
        if os.getppid() != parent:
            h.sweep(os.environ.get(h.RUN_MARKER, "-"))
            shutil.rmtree(args.inner, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    p.add_argument("--source", default=os.path.join(here, "..", ".."))
    p.add_argument("--timeout", type=int, default=200, help="seconds for the whole run")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    p.add_argument("--inner", metavar="SCRATCH", help=argparse.SUPPRESS)
    args = p.parse_args()
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
