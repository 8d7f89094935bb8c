#!/usr/bin/python3
"""The packaged viewer, end to end, as a screen reader user meets it.

Starts the real `ostrelo` against a scratch Qorvan Gate data folder, on a private X server
(Xvfb) with a private D-Bus session and accessibility bus, and drives it only through the
AT-SPI tree: names, texts, states and actions. Nothing of the machine's own session is used.
With --build /usr --server-home it drives an installation instead: the installed viewer through
its installed registration, the local server that runs as the store's account.

The outer process makes the scratch folders and the server's store, starts Xvfb and runs
itself again under dbus-run-session; that inner process starts the accessibility bus and the
viewer and does the driving. Every process started is ended on every path: by process group,
by a parent-death signal should this script itself be killed, and by a final sweep for the run's
marker in the environment.
"""

import argparse
import base64
import ctypes
import json
import os
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

RUN_MARKER = "OSTRELO_E2E_RUN"
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
ATSPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

# The cache the server holds for the run: (url, content type, body, user).
OBJECTS = [
    ("http://example.org/index.html", "text/html; charset=utf-8", b"<html><p>hi</p></html>", "alice"),
    ("http://example.org/logo.png", "image/png", b"\x89PNG\r\n\x1a\n....", "bob"),
    ("http://example.org/привет мир.txt", "text/plain", b"hello", "alice"),
    ("http://cdn.example.net/photo.jpg", "image/jpeg", b"\xff\xd8\xff\xe0 jpeg", "carol"),
]
DISPLAY_NAMES = {"alice": "Алиса Петрова", "bob": "Борис Иванов"}
# carol has no display name: the viewer says the client was not found.
CLIENT_NOT_FOUND = "Клиент не найден"


class Failure(Exception):
    """A check that did not hold; the message says what was expected and what was found."""


def prctl(option, value):
    ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0)


def die_with_parent(sig=signal.SIGKILL):
    """In a child before exec: the kernel ends it when the process that started it goes."""
    prctl(PR_SET_PDEATHSIG, int(sig))


def reap(timeout=3.0):
    """Collects every ended descendant that was handed to us (we are their subreaper)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.05)


def kill_group(proc, grace=3.0):
    """Ends a process started in a session of its own, with everything in its group."""
    if proc is None:
        return
    try:
        pgid = os.getpgid(proc.pid)
    except ProcessLookupError:
        pgid = None
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 2.0)):
        if pgid is not None:
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                pass
        try:
            proc.wait(timeout=wait)
            break
        except subprocess.TimeoutExpired:
            continue


def kill_process(proc, grace=3.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def sweep(token):
    """Kills whatever still carries this run's marker: a daemon that left its process group."""
    needle = ("%s=%s" % (RUN_MARKER, token)).encode()
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return found


# ------------------------------------------------------------------------------------------
# Outer: scratch folders, the server's store, the X server, the private session bus


def base_environment(scratch, build, token):
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "HOME": os.path.join(scratch, "home"),
        "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
        "XDG_DATA_HOME": os.path.join(scratch, "data"),
        "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(scratch, "runtime"),
        "QORVAN_GATE_HOME": os.path.join(scratch, "server"),
        RUN_MARKER: token,
    }
    # A sanitizer build keeps its settings; nothing else of the caller's environment passes.
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[k], exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    return env


SERVER_USER = "OSTRELO_E2E_SERVER_USER"


def run_tool(build, env, args, stdin=None):
    command = [os.path.join(build, "bin", "qorvan-admin")]
    if env.get(SERVER_USER):
        # The store belongs to the account the running server serves as.
        command = ["/usr/sbin/runuser", "-u", env[SERVER_USER], "--", "env", "QORVAN_GATE_HOME=" + env["QORVAN_GATE_HOME"]] + command
    r = subprocess.run(command + args, input=stdin, env=env, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise Failure("qorvan-admin %s failed (%d): %s" % (" ".join(args), r.returncode,
                                                           r.stderr.decode(errors="replace")))
    return r.stdout.decode()


def make_server(build, env, scratch, password):
    run_tool(build, env, ["init", "--password-stdin"], stdin=password.encode())
    lines = [json.dumps({"user": u, "display_name": n}, ensure_ascii=False) for u, n in DISPLAY_NAMES.items()]
    for i, (url, ctype, body, user) in enumerate(OBJECTS):
        lines.append(json.dumps({
            "url": url, "content_type": ctype, "body_base64": base64.b64encode(body).decode(),
            "user": user, "private": False, "cache_time": "2026-03-01 10:0%d:00" % i,
            "last_modified": "2026-02-01 09:00:00", "expires": "2027-04-01 00:00:00",
        }, ensure_ascii=False))
    path = os.path.join(scratch, "cache.jsonl")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    if env.get(SERVER_USER):
        # The server's account cannot read the scratch folder.
        run_tool(build, env, ["import", "-"], stdin=("\n".join(lines) + "\n").encode())
    else:
        run_tool(build, env, ["import", path])

    # The server's own account of what it holds: handle and category of each URL.
    listing = run_tool(build, env, ["list"]).splitlines()
    head = listing[0].split("\t")
    col = {name: head.index(name) for name in ("Handle", "Category", "URL")}
    held = {}
    for line in listing[1:]:
        cells = line.split("\t")
        held[cells[col["URL"]]] = (cells[col["Handle"]], cells[col["Category"]])
    return held


def start_xvfb(env, deadline):
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
        env=env, pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, start_new_session=True, preexec_fn=die_with_parent)
    os.close(write_end)
    number = b""
    try:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.1, min(20.0, deadline - time.monotonic())))
            if not ready:
                raise Failure("Xvfb did not report its display within 20 s")
            chunk = os.read(read_end, 64)
            if not chunk:
                raise Failure("Xvfb ended before reporting its display: %s"
                              % proc.stderr.read().decode(errors="replace")[-2000:])
            number += chunk
    except BaseException:
        kill_group(proc)
        raise
    finally:
        os.close(read_end)
    return proc, ":" + number.decode().strip()


def outer(args):
    build = os.path.abspath(args.build)
    for exe in ("bin/ostrelo", "bin/qorvan-admin", "lib/ostrelo/qorvan_admin.so"):
        if not os.path.exists(os.path.join(build, exe)):
            print("FAIL: %s is not built in %s" % (exe, build))
            return 1
    for tool in ("Xvfb", "dbus-run-session", "dbus-send"):
        if not shutil.which(tool):
            print("FAIL: %s is not installed (scripts/install-deps.sh installs it)" % tool)
            return 1
    if not os.access(ATSPI_BUS_LAUNCHER, os.X_OK):
        print("FAIL: %s is not installed (at-spi2-core)" % ATSPI_BUS_LAUNCHER)
        return 1

    started = time.monotonic()
    deadline = started + args.timeout
    # Daemons whose parent ends (an activated service of a bus we stop) come to us, not to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    token = secrets.token_hex(8)
    scratch = tempfile.mkdtemp(prefix="ostrelo-e2e-")
    xvfb = session = None
    rc = 1
    try:
        env = base_environment(scratch, build, token)
        if args.server_home:
            env["QORVAN_GATE_HOME"] = args.server_home
            env[SERVER_USER] = args.server_user
        password = secrets.token_urlsafe(18)
        held = make_server(build, env, scratch, password)
        with open(os.path.join(scratch, "run.json"), "w", encoding="utf-8") as f:
            json.dump({"build": build, "held": held, "password": password}, f, ensure_ascii=False)
        os.chmod(os.path.join(scratch, "run.json"), 0o600)

        xvfb, display = start_xvfb(env, deadline)
        env["DISPLAY"] = display
        session = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner", scratch,
             "--timeout", str(max(5, int(deadline - time.monotonic()) - 10))] + (["--keep"] if args.keep else []),
            env=env, stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=die_with_parent)
        try:
            rc = session.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            print("FAIL: the run did not finish within %d s" % args.timeout)
            rc = 1
    except Failure as e:
        print("FAIL: %s" % e)
        rc = 1
    finally:
        kill_group(session)
        kill_group(xvfb)
        left = sweep(token)
        if left:
            print("note: ended %d process(es) that had left their group: %s" % (len(left), left))
        reap()
        if args.keep:
            print("scratch folder kept: %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("%s in %.1f s" % ("PASS" if rc == 0 else "FAIL", time.monotonic() - started))
    return rc


# ------------------------------------------------------------------------------------------
# Inner: the accessibility bus, the viewer, and the user's steps through the AT-SPI tree


def bus_has_name(name):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                       capture_output=True, timeout=10)
    return r.returncode == 0 and b"boolean true" in r.stdout


class Tree:
    """Finds things in one application's accessibility tree by role and name, polling."""

    def __init__(self, pyatspi, app):
        self.a = pyatspi
        self.app = app

    def refresh(self):
        if self.app is None:
            return
        try:
            self.app.clear_cache()
        except Exception:
            pass

    def walk(self, root):
        """Depth first; a table's cells are read through its table interface, not walked."""
        stack = [root]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            yield node
            try:
                if node.getRole() == self.a.ROLE_TABLE:
                    continue
                n = node.childCount
            except Exception:
                continue
            stack.extend(node.getChildAtIndex(i) for i in reversed(range(n)))

    def outline(self, limit=200):
        """Roles, names and states of the shown part of the tree, for a failure report."""
        lines = []

        def visit(node, depth):
            if len(lines) >= limit or node is None:
                return
            try:
                states = node.getState()
                if depth and not states.contains(self.a.STATE_SHOWING):
                    return
                flags = [n for n, s in (("checked", self.a.STATE_CHECKED), ("selected", self.a.STATE_SELECTED))
                         if states.contains(s)]
                if not states.contains(self.a.STATE_ENABLED):
                    flags.append("disabled")
                lines.append("%s%s %r%s" % ("  " * depth, role_name(node.getRole()), node.name,
                                            " [%s]" % ", ".join(flags) if flags else ""))
                if node.getRole() == self.a.ROLE_TABLE:
                    return
                for i in range(node.childCount):
                    visit(node.getChildAtIndex(i), depth + 1)
            except Exception as e:
                lines.append("%s<%s>" % ("  " * depth, e))

        self.refresh()
        visit(self.app, 0)
        return "\n".join(lines) + "\n"

    def find(self, role, name=None, root=None, showing=False):
        for node in self.walk(root or self.app):
            try:
                if node.getRole() != role or (name is not None and node.name != name):
                    continue
                if showing and not node.getState().contains(self.a.STATE_SHOWING):
                    continue
                return node
            except Exception:
                continue
        return None

    def wait(self, what, probe, timeout=20.0):
        """Polls probe() until it gives something true; fails saying what never turned up (what
        may be a function, to describe the state at the end)."""
        end = time.monotonic() + timeout
        last = None
        while True:
            self.refresh()
            try:
                got = probe()
                if got:
                    return got
            except Exception as e:  # the tree changes under us while the window works
                last = e
            if time.monotonic() > end:
                desc = what() if callable(what) else what
                raise Failure("not found within %.0f s: %s%s" % (timeout, desc, " (%s)" % last if last else ""))
            time.sleep(0.1)

    def wait_for(self, role, name, root=None, timeout=20.0, showing=True):
        return self.wait("%s named %r" % (role_name(role), name), lambda: self.find(role, name, root, showing),
                         timeout)


def role_name(role):
    return getattr(role, "value_nick", str(role)).replace("-", " ")


def text_of(acc):
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def act(acc, action):
    a = acc.queryAction()
    names = [a.getName(i) for i in range(a.nActions)]
    for i, n in enumerate(names):
        if n.lower() == action.lower():
            a.doAction(i)
            return
    raise Failure("%r offers no %r action (it offers %s)" % (acc.name, action, names))


def inner(args):
    parent = os.getppid()
    die_with_parent(signal.SIGTERM)
    scratch = args.inner
    with open(os.path.join(scratch, "run.json"), encoding="utf-8") as f:
        run = json.load(f)
    build, held, password = run["build"], run["held"], run["password"]

    def on_alarm(signum, frame):
        raise Failure("the steps did not finish within %d s" % args.timeout)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(1))
    signal.alarm(args.timeout)

    launcher = viewer = tree = None
    log_path = os.path.join(scratch, "ostrelo.log")
    step = "starting"
    try:
        step = "starting the accessibility bus"
        launcher = subprocess.Popen([ATSPI_BUS_LAUNCHER, "--launch-immediately"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    preexec_fn=die_with_parent)
        end = time.monotonic() + 20
        while not bus_has_name("org.a11y.Bus"):
            if launcher.poll() is not None:
                raise Failure("the accessibility bus launcher ended (%d)" % launcher.returncode)
            if time.monotonic() > end:
                raise Failure("the accessibility bus did not come up within 20 s")
            time.sleep(0.1)

        step = "starting the viewer"
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        log = open(log_path, "wb")
        viewer = subprocess.Popen([os.path.join(build, "bin", "ostrelo")], env=env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        log.close()

        import pyatspi  # only now: it connects to the session's accessibility bus when imported

        def find_app():
            if viewer.poll() is not None:
                raise Failure("the viewer ended (%d) before its window appeared" % viewer.returncode)
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                a = desktop.getChildAtIndex(i)
                if a is not None and a.get_process_id() == viewer.pid:
                    return a
            return None

        app = Tree(pyatspi, None).wait("the viewer's application in the accessibility tree", find_app, timeout=30)
        tree = Tree(pyatspi, app)
        steps = Steps(pyatspi, tree, held, password, build, scratch)
        for name, fn in steps.plan():
            step = name
            print("step: %s" % name, flush=True)
            fn()
        step = "done"
        return 0
    except Failure as e:
        print("FAIL while %s: %s" % (step, e))
        if tree is not None:
            print("--- what the tree holds ---\n%s---" % tree.outline())
        dump_log(log_path)
        return 1
    except Exception:
        print("FAIL while %s:" % step)
        traceback.print_exc()
        dump_log(log_path)
        return 1
    finally:
        signal.alarm(0)
        kill_process(viewer)
        kill_process(launcher)
        # dbus-run-session gone means the outer run was killed: nobody else is left to end the
        # session bus and the X server, or to remove the scratch folder.
        if os.getppid() != parent:
            sweep(os.environ.get(RUN_MARKER, "-"))
            if not args.keep:
                shutil.rmtree(scratch, ignore_errors=True)


def dump_log(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        return
    if text.strip():
        print("--- viewer output ---\n%s\n---" % text[-4000:])


class Steps:
    def __init__(self, pyatspi, tree, held, password, build=None, scratch=None):
        self.a = pyatspi
        self.t = tree
        self.held = held
        self.password = password
        self.build = build
        self.scratch = scratch

    def plan(self):
        return [
            ("reading the window's controls", self.controls),
            ("logging on with a wrong password", self.wrong_password),
            ("logging on", self.log_on),
            ("listing the cache", self.listing),
            ("choosing a row and reading the client's name", self.detailed),
            ("listing one content category", self.filtered),
            ("sorting by a click on a column's header", self.sort),
            ("finding in the list", self.find),
            ("exporting the rows shown", self.export),
            ("deleting every row shown", self.delete_shown),
            ("keys, several rows saved and deleted, the smallest window", self.daily_use),
        ]

    # --- helpers

    def control(self, role, name):
        return self.t.wait_for(role, name, root=self.window, showing=False)

    def press(self, name, root=None):
        b = self.t.wait_for(self.a.ROLE_PUSH_BUTTON, name, root=root or self.window)
        self.t.wait("%r enabled" % name, lambda: b.getState().contains(self.a.STATE_ENABLED))
        act(b, "Press")

    def table(self):
        return self.control(self.a.ROLE_TABLE, "Список объектов кеша").queryTable()

    def grid_rows(self, columns):
        """The grid's header texts and cell texts, once it holds `columns` columns."""
        table = self.t.wait("the grid with %d columns" % columns, lambda: (
            (lambda q: q if q.nColumns == columns else None)(self.table())))
        headers = [table.getColumnHeader(c).name for c in range(table.nColumns)]
        rows = [[table.getAccessibleAt(r, c).name for c in range(table.nColumns)] for r in range(table.nRows)]
        return headers, rows

    def field(self, name):
        return text_of(self.control(self.a.ROLE_TEXT, name))

    def expect(self, what, got, want):
        if got != want:
            raise Failure("%s: expected %r, found %r" % (what, want, got))

    def wait_text(self, name, want, role=None):
        role = role or self.a.ROLE_TEXT
        acc = self.control(role, name)
        self.t.wait(lambda: "%r reading %r (it reads %r)" % (name, want, text_of(acc)), lambda: text_of(acc) == want)

    def expected_rows(self, urls):
        """Rows as the grid should show them: handle, path, size, content type, category."""
        out = []
        for url, ctype, body, _user in OBJECTS:
            if url in urls:
                handle, category = self.held[url]
                out.append([handle, url, str(len(body)), ctype, category])
        return sorted(out, key=lambda r: int(r[0]))

    # --- steps

    def controls(self):
        self.window = self.t.wait_for(self.a.ROLE_FRAME, "Cache viewer", root=self.t.app)
        a = self.a
        wanted = [
            (a.ROLE_TEXT, "Запрос"), (a.ROLE_TEXT, "Тип контента"), (a.ROLE_PASSWORD_TEXT, "API пароль"),
            (a.ROLE_TEXT, "Временный каталог для распаковки"), (a.ROLE_TEXT, "Путь"), (a.ROLE_TEXT, "Контент"),
            (a.ROLE_TEXT, "User"), (a.ROLE_PUSH_BUTTON, "Выбрать типы контента"),
            (a.ROLE_PUSH_BUTTON, "Выбрать временный каталог"), (a.ROLE_TABLE, "Список объектов кеша"),
            (a.ROLE_LABEL, "Имя клиента"), (a.ROLE_PAGE_TAB, "Кеш"), (a.ROLE_PAGE_TAB, "Настройки"),
            (a.ROLE_PUSH_BUTTON, "Обновить"), (a.ROLE_PUSH_BUTTON, "Подключиться"),
            (a.ROLE_PUSH_BUTTON, "Открыть"), (a.ROLE_PUSH_BUTTON, "Сохранить"), (a.ROLE_PUSH_BUTTON, "Удалить"),
            (a.ROLE_PUSH_BUTTON, "Очистить"), (a.ROLE_CHECK_BOX, "Детальная информация"),
            (a.ROLE_CHECK_BOX, "Искать по полному совпадению"),
            (a.ROLE_CHECK_BOX, "Выводить объекты с HTTP атрибутом private"),
        ]

        def missing():
            seen = set()
            for node in self.t.walk(self.window):
                try:
                    seen.add((node.getRole(), node.name))
                except Exception:
                    pass
            return [w for w in wanted if w not in seen]

        try:
            self.t.wait("every control by its name", lambda: not missing(), timeout=10)
        except Failure:
            raise Failure("controls not found by role and name: %s"
                          % ", ".join("%s %r" % (role_name(r), n) for r, n in missing()))

    def wrong_password(self):
        # No password is stored, so the window opened on the settings tab.
        edit = self.t.wait_for(self.a.ROLE_PASSWORD_TEXT, "API пароль", root=self.window)
        edit.queryEditableText().setTextContents("not-" + self.password)
        self.expect("what the password edit reveals", "not-" + self.password in text_of(edit), False)
        self.press("Подключиться")
        box = self.t.wait_for(self.a.ROLE_ALERT, "Qorvan Gate cache viewer", root=self.t.app)
        want = "Wrong API password."
        self.t.wait("the error box's text %r" % want, lambda: self.t.find(self.a.ROLE_LABEL, want, root=box))
        self.t.wait("the error box's icon named 'Ошибка'", lambda: self.t.find(self.a.ROLE_IMAGE, "Ошибка", root=box))
        self.press("OK", root=box)
        self.t.wait("the error box closing", lambda: self.t.find(self.a.ROLE_ALERT, None, root=self.t.app,
                                                                 showing=True) is None)

    def log_on(self):
        edit = self.t.wait_for(self.a.ROLE_PASSWORD_TEXT, "API пароль", root=self.window)
        edit.queryEditableText().setTextContents(self.password)
        self.press("Подключиться")
        # A logon switches to the cache tab: its page is the one shown.
        self.t.wait("the cache tab's page shown after the logon",
                    lambda: self.t.find(self.a.ROLE_FILLER, "Кеш", root=self.window, showing=True))
        if self.t.find(self.a.ROLE_ALERT, None, root=self.t.app, showing=True):
            raise Failure("an error box came up after the logon with the right password")

    def listing(self):
        self.press("Обновить")
        want = self.expected_rows(set(u for u, *_ in OBJECTS))
        self.t.wait(lambda: "%d rows in the grid (it holds %d)" % (len(want), self.table().nRows),
                    lambda: self.table().nRows == len(want))
        headers, rows = self.grid_rows(5)
        self.expect("the grid's column headers", headers, ["Handle", "Путь", "Размер", "Контент", "ContTypeTags"])
        self.expect("the grid's rows", sorted(rows, key=lambda r: int(r[0])), want)
        # The first row is selected: the detail panel shows it.
        first = rows[0]
        self.wait_text("Путь", first[1])
        self.wait_text("Контент", first[3])
        self.expect("User without detailed information", self.field("User"), "")

    def detailed(self):
        box = self.control(self.a.ROLE_CHECK_BOX, "Детальная информация")
        act(box, "Toggle")
        self.t.wait("'Детальная информация' checked", lambda: box.getState().contains(self.a.STATE_CHECKED))
        self.press("Обновить")
        headers, rows = self.grid_rows(10)
        self.expect("the detailed headers", headers[5:], ["Host", "LocPath", "User", "CacheTime", "LastModif"])
        users = {url: user for url, _c, _b, user in OBJECTS}
        by_handle = {h: url for url, (h, _c) in self.held.items()}
        name = self.control(self.a.ROLE_LABEL, "Имя клиента")

        def check_row(r):
            url = by_handle[rows[r][0]]
            user = users[url]
            self.wait_text("Путь", url)
            self.wait_text("User", user)
            client = DISPLAY_NAMES.get(user, CLIENT_NOT_FOUND)
            self.t.wait(lambda: "the client's name %r (it reads %r)" % (client, text_of(name)),
                        lambda: text_of(name) == client)
            self.expect("grid column User of row %d" % (r + 1), rows[r][7], user)

        check_row(0)
        # Another row, chosen as a screen reader chooses a cell: its Toggle action.
        other = next(r for r in range(len(rows)) if users[by_handle[rows[r][0]]] not in DISPLAY_NAMES)
        act(self.table().getAccessibleAt(other, 0), "Toggle")
        check_row(other)
        act(box, "Toggle")
        self.t.wait("'Детальная информация' cleared", lambda: not box.getState().contains(self.a.STATE_CHECKED))

    def filtered(self):
        self.press("Выбрать типы контента")
        dialog = self.t.wait_for(self.a.ROLE_DIALOG, "Типы контента", root=self.t.app)
        lst = self.t.wait_for(self.a.ROLE_LIST, "Типы контента", root=dialog)
        item = self.t.wait_for(self.a.ROLE_LIST_ITEM, "Картинки (Image=I)", root=lst)
        self.expect("'Картинки' checked before the tick", item.getState().contains(self.a.STATE_CHECKED), False)
        act(item, "Toggle")
        self.t.wait("'Картинки (Image=I)' ticked", lambda: item.getState().contains(self.a.STATE_CHECKED))
        self.press("OK", root=dialog)
        self.t.wait("the content types dialog closing",
                    lambda: not dialog.getState().contains(self.a.STATE_SHOWING))
        self.wait_text("Тип контента", "I")
        self.press("Обновить")
        want = self.expected_rows(set(u for u, (_h, c) in self.held.items() if c == "I"))
        if not want:
            raise Failure("the server holds no image objects; the fixture is wrong")
        self.t.wait(lambda: "%d rows of images in the grid (it holds %d)" % (len(want), self.table().nRows),
                    lambda: self.table().nRows == len(want))
        _headers, rows = self.grid_rows(5)
        self.expect("the filtered rows", sorted(rows, key=lambda r: int(r[0])), want)


def _sizes(rows):
    return [int(r[2]) for r in rows]


def steps_sort(self):
    # Every object again: the filter cleared, the list refreshed.
    self.control(self.a.ROLE_TEXT, "Тип контента").queryEditableText().setTextContents("")
    self.wait_text("Тип контента", "")
    self.press("Обновить")
    self.t.wait(lambda: "%d rows (it holds %d)" % (len(OBJECTS), self.table().nRows),
                lambda: self.table().nRows == len(OBJECTS))
    _headers, rows = self.grid_rows(5)
    table = self.table()
    header = table.getColumnHeader(2)
    self.expect("the size column's header", header.name, "Размер")
    box = header.queryComponent().getExtents(self.a.DESKTOP_COORDS)
    at = (box.x + box.width // 2, box.y + box.height // 2)
    self.a.Registry.generateMouseEvent(at[0], at[1], "b1c")
    want = sorted(_sizes(rows))
    self.t.wait(lambda: "sizes ascending %r (they read %r)" % (want, _sizes(self.grid_rows(5)[1])),
                lambda: _sizes(self.grid_rows(5)[1]) == want)
    time.sleep(0.6)  # not a double click
    self.a.Registry.generateMouseEvent(at[0], at[1], "b1c")
    want = sorted(_sizes(rows), reverse=True)
    self.t.wait(lambda: "sizes descending %r (they read %r)" % (want, _sizes(self.grid_rows(5)[1])),
                lambda: _sizes(self.grid_rows(5)[1]) == want)


def steps_find(self):
    # The find bar's edit: typing into it shows the bar and the rows holding the text.
    edit = self.control(self.a.ROLE_TEXT, "Найти в списке")
    edit.queryEditableText().setTextContents("EXAMPLE.ORG")
    want = [u for u, *_ in OBJECTS if "example.org" in u]
    self.t.wait(lambda: "%d rows of example.org (it holds %d)" % (len(want), self.table().nRows),
                lambda: self.table().nRows == len(want))
    self.t.wait_for(self.a.ROLE_TEXT, "Найти в списке", root=self.window)
    status = self.control(self.a.ROLE_LABEL, "Итоги списка")
    self.t.wait(lambda: "the status line telling what is shown (it reads %r)" % text_of(status),
                lambda: "показано: %d объекта" % len(want) in text_of(status))


def steps_export(self):
    _headers, rows = self.grid_rows(5)
    self.press("Экспорт списка")
    dialog = self.t.wait("the save dialog", lambda: self.t.find(self.a.ROLE_DIALOG, None, root=self.t.app, showing=True))
    path = os.path.join(self.scratch, "exported.csv")
    name = self.t.wait("the file name field", lambda: next(
        (n for n in self.t.walk(dialog) if n.getRole() == self.a.ROLE_TEXT and
         any(w in (n.name or "").lower() for w in ("name", "имя"))), None))
    name.queryEditableText().setTextContents(path)
    save = self.t.wait("the dialog's Save button", lambda: next(
        (n for n in self.t.walk(dialog) if n.getRole() == self.a.ROLE_PUSH_BUTTON and n.name in ("Save", "Сохранить")),
        None))
    act(save, "Press")
    self.t.wait("the exported file %s" % path, lambda: os.path.exists(path))
    import csv
    with open(path, newline="", encoding="utf-8") as f:
        got = list(csv.reader(f))
    self.expect("the exported header", got[0][:5], ["Handle", "Путь", "Размер", "Контент", "ContTypeTags"])
    self.expect("the exported rows, as shown", [r[:5] for r in got[1:]], rows)


def steps_delete_shown(self):
    _headers, rows = self.grid_rows(5)
    self.press("Удалить все показанные")
    box = self.t.wait_for(self.a.ROLE_ALERT, "Qorvan Gate cache viewer", root=self.t.app)
    question = "Удалить с сервера %d объекта" % len(rows)
    self.t.wait("the question %r" % question, lambda: next(
        (n for n in self.t.walk(box) if n.getRole() == self.a.ROLE_LABEL and (n.name or "").startswith(question)), None))
    self.press("Удалить", root=box)
    info = self.t.wait("the summary", lambda: next(
        (n for n in self.t.walk(self.t.app) if n.getRole() == self.a.ROLE_LABEL and
         (n.name or "").startswith("Удалено объектов: %d. Не удалось удалить: 0." % len(rows))), None), timeout=30)
    box = self.t.wait_for(self.a.ROLE_ALERT, "Qorvan Gate cache viewer", root=self.t.app)
    self.press("OK", root=box)
    self.t.wait("the found rows leaving the grid", lambda: self.table().nRows == 0)
    listing = run_tool(self.build, dict(os.environ), ["list"]).splitlines()
    left = [line for line in listing[1:] if line.strip()]
    self.expect("objects left on the server", len(left), len(OBJECTS) - len(rows))


SHIFT_KEYCODE = 50  # Shift_L in the X server's keyboard map (Xvfb's, as every X server's)


def key(self, keysym, shift=False):
    """Presses and releases a key as the keyboard would (XTest, through the accessibility bus)."""
    if shift:
        self.a.Registry.generateKeyboardEvent(SHIFT_KEYCODE, None, self.a.KEY_PRESS)
    self.a.Registry.generateKeyboardEvent(keysym, None, self.a.KEY_SYM)
    if shift:
        self.a.Registry.generateKeyboardEvent(SHIFT_KEYCODE, None, self.a.KEY_RELEASE)
    time.sleep(0.2)


def main_window_id():
    xdotool = shutil.which("xdotool")
    if not xdotool:
        raise Failure("xdotool is missing (scripts/install-deps.sh installs it)")
    wid = subprocess.run([xdotool, "search", "--name", "^Cache viewer$"], capture_output=True, text=True).stdout.split()
    if not wid:
        raise Failure("the window's X id was not found")
    return xdotool, wid[0]


def focus_window():
    xdotool, wid = main_window_id()
    subprocess.run([xdotool, "windowfocus", "--sync", wid], check=True, timeout=10)


def steps_daily_use(self):
    # Three objects more, F5 in the list lists them.
    more = [("http://example.org/more/one.txt", b"one"), ("http://example.org/more/two.txt", b"two"),
            ("http://example.org/more/three.txt", b"three")]
    lines = [json.dumps({"url": u, "content_type": "text/plain", "body_base64": base64.b64encode(b).decode(),
                         "user": "alice", "private": False, "cache_time": "2026-03-02 10:00:00",
                         "last_modified": "2026-02-01 09:00:00", "expires": "2027-04-01 00:00:00"})
             for u, b in more]
    run_tool(self.build, dict(os.environ), ["import", "-"], stdin=("\n".join(lines) + "\n").encode())
    find = self.t.find(self.a.ROLE_TEXT, "Найти в списке", root=self.window, showing=True)
    if find:
        find.queryEditableText().setTextContents("")
    self.t.wait(lambda: "the one row left shown (it holds %d)" % self.table().nRows, lambda: self.table().nRows == 1)
    grid = self.control(self.a.ROLE_TABLE, "Список объектов кеша")
    box = self.table().getAccessibleAt(0, 1).queryComponent().getExtents(self.a.DESKTOP_COORDS)
    # Without a window manager nothing gives the window the X input focus back after a box
    # closed; a window manager would, on the click.
    def focused():
        if grid.getState().contains(self.a.STATE_FOCUSED):
            return True
        focus_window()
        self.a.Registry.generateMouseEvent(box.x + 10, box.y + box.height // 2, "b1c")
        time.sleep(0.3)
        return grid.getState().contains(self.a.STATE_FOCUSED)
    self.t.wait("the list with the keyboard focus", focused)
    key(self, 0xffc2)  # F5
    self.t.wait(lambda: "4 rows after F5 (it holds %d)" % self.table().nRows, lambda: self.table().nRows == 4)
    _headers, rows = self.grid_rows(5)
    # The first row, then Shift+Down twice: three rows selected, the status line counts them.
    first = self.table().getAccessibleAt(0, 1).queryComponent().getExtents(self.a.DESKTOP_COORDS)
    self.a.Registry.generateMouseEvent(first.x + 10, first.y + first.height // 2, "b1c")
    time.sleep(0.6)  # not a double click
    key(self, 0xff54, shift=True)  # Shift+Down
    key(self, 0xff54, shift=True)
    status = self.control(self.a.ROLE_LABEL, "Итоги списка")
    self.t.wait(lambda: "the status line counting the selection (it reads %r)" % text_of(status),
                lambda: "выделено: 3 объекта" in text_of(status))
    chosen = [r[1] for r in rows[:3]]

    # Save asks for a folder and writes each object under its URL's last part.
    folder = os.path.join(self.scratch, "saved")
    os.makedirs(folder, exist_ok=True)
    self.press("Сохранить")
    dialog = self.t.wait("the folder dialog", lambda: self.t.find(self.a.ROLE_DIALOG, None, root=self.t.app, showing=True))
    field = self.t.wait("the folder field", lambda: next(
        (n for n in self.t.walk(dialog) if n.getRole() == self.a.ROLE_TEXT and
         any(w in (n.name or "").lower() for w in ("name", "имя", "каталог", "directory", "folder"))), None))
    field.queryEditableText().setTextContents(folder)
    choose = self.t.wait("the dialog's choose button", lambda: next(
        (n for n in self.t.walk(dialog) if n.getRole() == self.a.ROLE_PUSH_BUTTON and
         n.name in ("Choose", "Выбрать", "Open", "Открыть")), None))
    act(choose, "Press")
    info = self.t.wait("the save summary", lambda: next(
        (n for n in self.t.walk(self.t.app) if n.getRole() == self.a.ROLE_LABEL and
         (n.name or "").startswith("Сохранено объектов: 3")), None), timeout=30)
    self.press("OK", root=self.t.wait_for(self.a.ROLE_ALERT, "Qorvan Gate cache viewer", root=self.t.app))
    self.t.wait("the save summary closing",
                lambda: not self.t.find(self.a.ROLE_ALERT, None, root=self.t.app, showing=True))
    want = sorted(u.rsplit("/", 1)[1] for u in chosen)
    self.expect("the files saved", sorted(os.listdir(folder)), want)

    # Delete takes the three after one question, with the summary of a delete of several.
    self.press("Удалить")
    question = "Удалить с сервера 3 объекта"
    label = self.t.wait("the question %r" % question, lambda: next(
        (n for n in self.t.walk(self.t.app) if n.getRole() == self.a.ROLE_LABEL and
         (n.name or "").startswith(question)), None))
    box = label.parent
    while box is not None and box.getRole() != self.a.ROLE_ALERT:
        box = box.parent
    self.press("Удалить", root=box)
    self.t.wait("the delete summary", lambda: next(
        (n for n in self.t.walk(self.t.app) if n.getRole() == self.a.ROLE_LABEL and
         (n.name or "").startswith("Удалено объектов: 3. Не удалось удалить: 0.")), None), timeout=30)
    self.press("OK", root=self.t.wait_for(self.a.ROLE_ALERT, "Qorvan Gate cache viewer", root=self.t.app))
    self.t.wait(lambda: "one row left (it holds %d)" % self.table().nRows, lambda: self.table().nRows == 1)

    # The smallest window: every control whole inside it.
    xdotool, window = main_window_id()
    wid = [window]
    # The window's minimum size (without a window manager nothing holds the window to it).
    subprocess.run([xdotool, "windowsize", wid[0], "560", "300"], check=True)
    frame = self.window.queryComponent()
    self.t.wait("the window at its minimum size", lambda: frame.getExtents(self.a.DESKTOP_COORDS).width == 560)
    time.sleep(0.5)
    outer_box = frame.getExtents(self.a.DESKTOP_COORDS)
    for n in self.t.walk(self.window):
        if n.getRole() not in (self.a.ROLE_PUSH_BUTTON, self.a.ROLE_TEXT, self.a.ROLE_CHECK_BOX, self.a.ROLE_LABEL):
            continue
        st = n.getState()
        if not st.contains(self.a.STATE_SHOWING) or not n.name:
            continue
        b = n.queryComponent().getExtents(self.a.DESKTOP_COORDS)
        inside = (b.x >= outer_box.x and b.y >= outer_box.y and b.x + b.width <= outer_box.x + outer_box.width and
                  b.y + b.height <= outer_box.y + outer_box.height)
        if not inside:
            raise Failure("%r is cut off at the minimum size: %r in %r" % (n.name, (b.x, b.y, b.width, b.height),
                                                                           (outer_box.x, outer_box.y, outer_box.width,
                                                                            outer_box.height)))
    subprocess.run([xdotool, "windowsize", wid[0], "747", "471"], check=True)


Steps.daily_use = steps_daily_use
Steps.sort = steps_sort
Steps.find = steps_find
Steps.export = steps_export
Steps.delete_shown = steps_delete_shown


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    p.add_argument("--timeout", type=int, default=200, help="seconds for the whole run")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    p.add_argument("--server-home", metavar="FOLDER",
                   help="the empty store of a server already running as --server-user, which the "
                        "viewer's own registration names (an installation), instead of a scratch store")
    p.add_argument("--server-user", metavar="ACCOUNT", default="qorvan-gate")
    p.add_argument("--inner", metavar="SCRATCH", help=argparse.SUPPRESS)
    args = p.parse_args()
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
