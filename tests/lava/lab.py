#!/usr/bin/env python3
"""A LAVA lab on this machine: PostgreSQL, lava-server (its HTTP API, its
scheduler and its event publisher; the web pages come with the API) and one
lava-worker, run as Debian 12's packages install them, every piece of state
in one folder of its own.

    tests/lava/lab.py up [--dir DIR] [--port PORT] [--ws-port PORT] [--slots N] [--postgres BINDIR]
    tests/lava/lab.py submit [--dir DIR] JOB.yaml...
    tests/lava/lab.py lavacli [--dir DIR] ARGS...
    tests/lava/lab.py down [--dir DIR]

up      starts the lab in DIR (default build/lava-lab; emptied first): a
        PostgreSQL cluster of its own (no TCP, its socket in a private
        folder), lava-server's database, the user "qvlab" with a token (kept
        for lavacli in DIR/home/lavacli.yaml, identity "qvlab"), the API
        (gunicorn) on 127.0.0.1:PORT, the scheduler, the publisher
        (websocket on 127.0.0.1:WS-PORT), the worker "qvlab-worker" with N
        slots (default 5) and the devices: the QEMU devices qemu-arm64-01 to
        -0N, each lava-server's stock qemu device type with
        lava/devices/qemu-arm64-01.jinja2, and the S32G274A-RDB2 board
        s32g274a-rdb2-01 (the device type of lava/device-types/), known but
        retired, so never scheduled. PORT and WS-PORT default to free ports.
        The lab keeps running after `up`; DIR/lab.json records what it
        started.
submit  submits jobs with lavacli and prints one job id per line; a job the
        server refuses is printed with the server's reason.
lavacli runs lavacli with the lab's identity (lavacli jobs show ID, ...).
down    stops every process the lab started (and the jobs its worker runs),
        by the record in DIR/lab.json; the logs stay in DIR/log.

Run as root. A lab that does not come up stops what it had started and
says why. Exit status: 0 done; 1 the lab did not come up, a job was
refused or the lab is not up; 2 bad arguments.

Job ids start at a number unique to the lab, 1000000000 + 100 x the pid of
`up` (LAVA's dispatcher names its folders in /var/lib/lava/dispatcher/tmp
after them, and `down` removes those a stopped job left), so labs and
tests/lava/run.py's jobs (below 1000000000) run side by side.
"""
import argparse
import ast
import base64
import concurrent.futures
import contextlib
import glob
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEFAULT_DIR = os.path.join(ROOT, "build", "lava-lab")
QEMU_DICTIONARY = os.path.join(ROOT, "lava", "devices", "qemu-arm64-01.jinja2")
BOARD_TYPE = os.path.join(ROOT, "lava", "device-types", "s32g274a-rdb2.jinja2")
BOARD_DICTIONARY = os.path.join(ROOT, "lava", "devices", "s32g274a-rdb2-01.jinja2")
BOARD = "s32g274a-rdb2-01"
USER = "qvlab"
WORKER = "qvlab-worker"
SERVER_USER = "lavaserver"     # the packages' own users
DB_USER = "postgres"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
START_SECONDS = 60
JOB_IDS = 100                  # ids a lab has for itself
DISPATCHER_TMP = "/var/lib/lava/dispatcher/tmp"   # lava-run's folders, named by job id


class LabError(Exception):
    pass


class Interrupted(BaseException):
    """A stop signal: like KeyboardInterrupt, no `except Exception` takes it."""


def raise_interrupted(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


def catch_stop_signals():
    """An interrupt becomes an exception, so that whatever was started is stopped."""
    for s in STOP_SIGNALS:
        signal.signal(s, raise_interrupted)


@contextlib.contextmanager
def signals_held():
    """No interrupt between starting a process and recording it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


# -- processes, known by pid and start time (a pid alone may be reused) --

def proc_stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return {"state": fields[0], "ppid": int(fields[1]), "start": int(fields[19])}


def alive(pid, start):
    st = proc_stat(pid)
    if st is None or st["start"] != start:
        return False
    if st["state"] in ("Z", "X"):
        with contextlib.suppress(ChildProcessError, OSError):
            os.waitpid(pid, os.WNOHANG)   # our own child: reap it
        return False
    return True


def descendants(pids):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st:
                children.setdefault(st["ppid"], []).append((int(entry), st["start"]))
    found, todo = [], list(pids)
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def signal_processes(procs):
    """Sends each its stop signal (and SIGTERM to the descendants of those
    whose children live in process groups of their own: the worker's jobs).
    Returns all of them and their descendants, to wait for."""
    targets = []
    for p in procs:
        if not alive(p["pid"], p["start"]):
            continue
        tree = descendants([p["pid"]])
        targets += [(p["pid"], p["start"])] + tree
        with contextlib.suppress(ProcessLookupError):
            os.kill(p["pid"], p["signal"])
        if p.get("tree"):
            for pid, _ in tree:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGTERM)
    return targets


def wait_processes(targets, seconds=15):
    """Waits for them to end, kills what is left; returns what survived even that."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(alive(*t) for t in targets):
        time.sleep(0.1)
    for t in targets:
        if alive(*t):
            with contextlib.suppress(ProcessLookupError):
                os.kill(t[0], signal.SIGKILL)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(alive(*t) for t in targets):
        time.sleep(0.1)
    return [t for t in targets if alive(*t)]


def port_taken(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tail(path, n=8):
    with contextlib.suppress(OSError):
        with open(path, errors="replace") as f:
            lines = [l.rstrip() for l in f.readlines() if l.strip()]
        return "\n".join("    " + l for l in lines[-n:])
    return "    (no log)"


def find_postgres(given):
    if given:
        dirs = [given]
    else:
        dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: int(d.split("/")[-2]), reverse=True)
    for d in dirs:
        if all(os.access(os.path.join(d, p), os.X_OK) for p in ("initdb", "postgres", "pg_isready")):
            return d
    raise LabError("PostgreSQL not found: no initdb, postgres and pg_isready in %s (Debian package postgresql; "
                   "scripts/install-deps.sh installs it)" % (given or "/usr/lib/postgresql/*/bin"))


def check_installed():
    need = [("lava-server", "lava-server"), ("gunicorn3", "gunicorn"), ("lava-worker", "lava-dispatcher"),
            ("lavacli", "lavacli")]
    for prog, pkg in need:
        if not shutil.which(prog, path=PATH):
            raise LabError("%s not found (Debian package %s; scripts/install-deps.sh installs it)" % (prog, pkg))
    for user in (SERVER_USER, DB_USER):
        try:
            pwd.getpwnam(user)
        except KeyError:
            raise LabError("no user %r (made by the Debian packages lava-server and postgresql)" % user)


def server_reason(text):
    """The message of lavacli's "<Fault 400: 'MESSAGE'>", else the text."""
    m = re.fullmatch(r"<Fault \d+: (.*)>", text, re.S)
    if m:
        with contextlib.suppress(ValueError, SyntaxError):
            return ast.literal_eval(m.group(1))
    return text


class Lab:
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.record_path = os.path.join(self.dir, "lab.json")
        self.record = {"state": "down", "procs": []}
        with contextlib.suppress(OSError, ValueError):
            with open(self.record_path) as f:
                self.record = json.load(f)
        self.children = []

    def step(self, what):
        """A line with the time into DIR/log/lab.log: what took how long."""
        with open(self.path("log", "lab.log"), "a") as f:
            now = time.time()
            f.write("%s.%03d %s\n" % (time.strftime("%H:%M:%S", time.localtime(now)), now % 1 * 1000, what))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def save(self):
        tmp = self.record_path + ".new"
        with open(tmp, "w") as f:
            json.dump(self.record, f, indent=1)
        os.replace(tmp, self.record_path)

    def running(self):
        return [p for p in self.record.get("procs", []) if alive(p["pid"], p["start"])]

    # -- what lavacli needs --

    def cli_env(self):
        return {"PATH": PATH, "LANG": "C.UTF-8", "HOME": self.path("home"), "XDG_CONFIG_HOME": self.path("home")}

    def lavacli(self, *args, check=True, timeout=120):
        r = subprocess.run(["lavacli", "-i", USER] + list(args), env=self.cli_env(), capture_output=True, text=True,
                           timeout=timeout)
        if check and r.returncode:
            raise LabError("lavacli %s: %s" % (" ".join(args), (r.stdout + r.stderr).strip()))
        return r

    def submit(self, jobs):
        """Submits the jobs with one lavacli call. Returns, in their order,
        (job, id, None) for each job the server took and (job, None,
        reason) for each it refused, with the server's reason."""
        for j in jobs:
            if not os.path.isfile(j):
                raise LabError("%s: no such file" % j)
        r = self.lavacli("jobs", "submit", *jobs, check=False)
        out = []
        for line in r.stdout.splitlines():
            line = line.strip()
            if len(out) == len(jobs):
                break
            refusal = "Unable to submit %s: " % jobs[len(out)]
            if line.isdigit():
                out.append((jobs[len(out)], int(line), None))
            elif line.startswith(refusal):
                out.append((jobs[len(out)], None, server_reason(line[len(refusal):])))
        if len(out) != len(jobs):
            raise LabError("lavacli jobs submit: %s" % ((r.stdout + r.stderr).strip() or "status %d" % r.returncode))
        return out

    # -- starting --

    def spawn(self, name, args, log, user=None, stop=signal.SIGTERM, tree=False, env=None):
        out = open(self.path("log", log), "ab")
        kw = dict(user=user, group=user, extra_groups=[]) if user else {}
        with signals_held():
            # The child starts with the signals open again (a mask is inherited).
            p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir,
                                 env=env or self.env, start_new_session=True,
                                 preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS), **kw)
            st = proc_stat(p.pid)
            self.record["procs"].append({"name": name, "pid": p.pid, "start": st["start"] if st else 0,
                                         "signal": int(stop), "tree": tree, "log": log})
            self.save()
        out.close()
        self.children.append(p)
        return p

    def wait_for(self, what, ready, proc, log, seconds=START_SECONDS):
        deadline = time.monotonic() + seconds
        while True:
            if ready():
                return
            if proc.poll() is not None:
                raise LabError("%s exited with status %d before it was ready; its log (%s):\n%s" % (
                    what, proc.returncode, log, tail(log)))
            if time.monotonic() > deadline:
                raise LabError("%s not ready after %d s; its log (%s):\n%s" % (what, seconds, log, tail(log)))
            time.sleep(0.1)

    def run(self, what, args, user=None, env=None):
        kw = dict(user=user, group=user, extra_groups=[]) if user else {}
        r = subprocess.run(args, cwd=self.dir, env=env or self.env, capture_output=True, text=True, **kw)
        if r.returncode:
            raise LabError("%s failed (status %d):\n%s" % (what, r.returncode, (r.stdout + r.stderr).strip()))
        return r.stdout

    def prepare(self, port, ws_port):
        if os.path.isdir(self.dir) and os.listdir(self.dir) and not os.path.isfile(self.record_path):
            raise LabError("%s holds files but no lab.json: it is no lab's folder; give an empty or new one" % self.dir)
        if self.running():
            raise LabError("a lab is already up in %s (tests/lava/lab.py down --dir %s stops it)" % (self.dir, self.dir))
        for p, opt in ((port, "--port"), (ws_port, "--ws-port")):
            if p and port_taken(p):
                raise LabError("port %d on 127.0.0.1 is taken (another program listens there); choose another "
                               "with %s, or leave it out for a free one" % (p, opt))
        self.port = port or free_port()
        self.ws_port = ws_port or free_port()
        while self.ws_port == self.port:
            self.ws_port = free_port()
        if os.path.isdir(self.dir):
            self.clear_sockets()
            shutil.rmtree(self.dir)
        os.makedirs(self.dir, mode=0o755)
        os.chmod(self.dir, 0o755)
        self.record = {"state": "starting", "procs": [], "port": self.port, "ws_port": self.ws_port,
                       "url": "http://127.0.0.1:%d/" % self.port}
        self.save()
        server = pwd.getpwnam(SERVER_USER)
        for d in ("log", "media", "devices", "device-types", "health-checks", "worker", "home"):
            os.makedirs(self.path(d))
        for d in ("log", "media", "devices", "device-types", "health-checks"):
            os.chown(self.path(d), server.pw_uid, server.pw_gid)
        os.chmod(self.path("home"), 0o700)
        # The server writes its Django log from processes of its own user.
        open(self.path("log", "django.log"), "w").close()
        os.chown(self.path("log", "django.log"), server.pw_uid, server.pw_gid)
        for user in (SERVER_USER, DB_USER):
            if subprocess.run(["test", "-w", self.path("log")] if user == SERVER_USER else ["test", "-x", self.dir],
                              user=user, env={"PATH": PATH}).returncode:
                raise LabError("%s cannot reach %s (a folder above it is closed to other users); choose a "
                               "folder below /tmp or /srv" % (user, self.dir))
        # Unix sockets: a short private path (their names have a length limit).
        sockets = tempfile.mkdtemp(prefix="qvlab-sockets.")
        os.chmod(sockets, 0o755)
        self.record["sockets"] = sockets
        self.save()
        pg, events = os.path.join(sockets, "pg"), os.path.join(sockets, "events")
        os.mkdir(pg)
        os.mkdir(events)
        shutil.chown(pg, DB_USER, DB_USER)
        shutil.chown(events, SERVER_USER, SERVER_USER)
        return pg, events

    def settings(self, pg, events):
        """lava-server's settings, all in one variable of the environment:
        they override those of /etc/lava-server, which stays as the package
        left it."""
        s = {
            "DATABASES": {"default": {"ENGINE": "django.db.backends.postgresql", "NAME": "lavaserver",
                                      "USER": SERVER_USER, "HOST": pg, "PORT": ""}},
            "SECRET_KEY": secrets.token_urlsafe(50),
            "ALLOWED_HOSTS": ["127.0.0.1", "localhost"],
            "MEDIA_ROOT": self.path("media") + "/",
            "DJANGO_LOGFILE": self.path("log", "django.log"),
            "DEVICES_PATH": self.path("devices"),
            "DEVICE_TYPES_PATHS": [self.path("device-types"), "/usr/share/lava-server/device-types"],
            "HEALTH_CHECKS_PATH": self.path("health-checks"),
            "EVENT_NOTIFICATION": True,
            "INTERNAL_EVENT_SOCKET": "ipc://" + os.path.join(events, "internal"),
            "EVENT_SOCKET": "ipc://" + os.path.join(events, "pub"),
        }
        self.event_url = s["EVENT_SOCKET"]
        self.env = {"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/var/lib/lava-server/home",
                    "LAVA_JSON_SETTINGS": base64.b64encode(json.dumps(s).encode()).decode()}

    def start_database(self, bindir, pg):
        data = self.path("pg")
        os.mkdir(data, 0o700)
        shutil.chown(data, DB_USER, DB_USER)
        self.run("initdb", [os.path.join(bindir, "initdb"), "-D", data, "--auth-local=peer", "--auth-host=reject",
                            "-E", "UTF8", "--locale", "C.UTF-8"], user=DB_USER)
        # A test lab's database: no durability needed, nothing on TCP.
        p = self.spawn("postgres", [os.path.join(bindir, "postgres"), "-D", data, "-c", "listen_addresses=",
                                    "-c", "unix_socket_directories=" + pg, "-c", "fsync=off",
                                    "-c", "synchronous_commit=off", "-c", "full_page_writes=off"],
                       "postgres.log", user=DB_USER, stop=signal.SIGINT)
        isready = [os.path.join(bindir, "pg_isready"), "-q", "-h", pg]
        self.wait_for("PostgreSQL", lambda: subprocess.run(isready, env=self.env).returncode == 0, p,
                      self.path("log", "postgres.log"))
        self.psql = lambda db, sql: self.run("psql", [os.path.join(bindir, "psql"), "-q", "-v", "ON_ERROR_STOP=1",
                                                      "-h", pg, "-d", db, "-c", sql], user=DB_USER)
        self.psql("postgres", 'CREATE ROLE "%s" LOGIN' % SERVER_USER)
        self.psql("postgres", "CREATE DATABASE lavaserver OWNER \"%s\" ENCODING 'UTF8' LC_COLLATE 'C.UTF-8' "
                  "LC_CTYPE 'C.UTF-8' TEMPLATE template0" % SERVER_USER)

    def manage(self, *args):
        return self.run("lava-server manage " + args[0], ["lava-server", "manage"] + list(args), user=SERVER_USER)

    def start_server(self):
        self.manage("migrate", "--noinput")
        self.step("database migrated")
        # The services as the packages' systemd units start them.
        api = self.spawn("gunicorn", ["gunicorn3", "lava_server.wsgi", "--log-level", "INFO", "--log-file",
                                      self.path("log", "gunicorn.log"), "-u", SERVER_USER, "-g", SERVER_USER,
                                      "--worker-class", "eventlet", "--workers", "2",
                                      "--bind", "127.0.0.1:%d" % self.port], "gunicorn.out", stop=signal.SIGINT)
        pub = self.spawn("lava-publisher", ["lava-server", "manage", "lava-publisher", "--level", "DEBUG",
                                            "--log-file", self.path("log", "lava-publisher.log"),
                                            "--host", "127.0.0.1", "--port", str(self.ws_port)], "lava-publisher.out")
        sched = self.spawn("lava-scheduler", ["lava-server", "manage", "lava-scheduler", "--level", "DEBUG",
                                              "--log-file", self.path("log", "lava-scheduler.log"),
                                              "--event-url", self.event_url], "lava-scheduler.out")
        # The user and its token while the services come up.
        self.manage("users", "add", USER, "--superuser", "--staff")
        token = self.manage("tokens", "add", "--user", USER, "--description", "qvboot lab").strip()
        # Job ids from a number of this lab's own (see the top).
        first = 1_000_000_000 + (os.getpid() % 10_000_000) * JOB_IDS
        self.psql("lavaserver", "ALTER SEQUENCE lava_scheduler_app_testjob_id_seq RESTART WITH %d" % first)
        self.record["first_job"] = first
        self.save()
        identity = self.path("home", "lavacli.yaml")
        fd = os.open(identity, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:   # JSON is YAML, as lavacli reads it
            json.dump({USER: {"uri": self.record["url"] + "RPC2", "username": USER, "token": token}}, f)
        version = self.record["url"] + "api/v0.2/system/version/"

        def api_ready():
            with contextlib.suppress(OSError):
                with urllib.request.urlopen(version, timeout=2) as r:
                    return r.status == 200
            return False

        def listening(port):
            with contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            return False

        def scheduling():
            with contextlib.suppress(OSError):
                with open(self.path("log", "lava-scheduler.log")) as f:
                    return "Starting main loop" in f.read()
            return False

        self.wait_for("lava-server's API (gunicorn on port %d)" % self.port, api_ready, api,
                      self.path("log", "gunicorn.log"))
        self.wait_for("lava-publisher (port %d)" % self.ws_port, lambda: listening(self.ws_port), pub,
                      self.path("log", "lava-publisher.log"))
        self.wait_for("lava-scheduler", scheduling, sched, self.path("log", "lava-scheduler.log"))

    def add_devices(self, slots):
        """What a lab's administrator does for qvboot, through lavacli."""
        cli = self.lavacli

        def board_type():
            cli("device-types", "add", "s32g274a-rdb2", "--description", "NXP S32G274A-RDB2")
            cli("device-types", "template", "set", "s32g274a-rdb2", BOARD_TYPE)

        def worker():
            cli("workers", "add", WORKER, "--description", "qvboot test lab")
            cli("workers", "update", WORKER, "--job-limit", str(slots))
            return json.loads(cli("workers", "show", WORKER, "--json").stdout)["token"]

        def device(name, dtype, dictionary, health):
            cli("devices", "add", name, "--type", dtype, "--worker", WORKER, "--health", health)
            cli("devices", "dict", "set", name, dictionary)

        # Each step's lavacli calls in order, the steps side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=slots + 1) as pool:
            first = [pool.submit(cli, "device-types", "add", "qemu"), pool.submit(board_type), pool.submit(worker)]
            worker_token = [f.result() for f in first][-1]
            devices = [pool.submit(device, "qemu-arm64-%02d" % (i + 1), "qemu", QEMU_DICTIONARY, "GOOD")
                       for i in range(slots)]
            devices.append(pool.submit(device, BOARD, "s32g274a-rdb2", BOARD_DICTIONARY, "RETIRED"))
            for f in devices:
                f.result()
        return worker_token

    def start_worker(self, token):
        path = self.path("worker", "token")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(token)
        # As lava-worker.service starts it, polling every second.
        w = self.spawn("lava-worker", ["lava-worker", "--level", "DEBUG", "--name", WORKER,
                                       "--url", self.record["url"],
                                       "--ws-url", "http://127.0.0.1:%d/ws/" % self.ws_port,
                                       "--worker-dir", self.path("worker"), "--token-file", path,
                                       "--log-file", self.path("log", "lava-worker.log"),
                                       "--ping-interval", "1", "--job-log-interval", "1"],
                       "lava-worker.out", tree=True, env={"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/root"})

        def online():
            r = self.lavacli("workers", "show", WORKER, "--json", check=False)
            return r.returncode == 0 and json.loads(r.stdout).get("state") == "Online"

        self.wait_for("lava-worker", online, w, self.path("log", "lava-worker.log"))

    def up(self, port=0, ws_port=0, slots=5, postgres=None):
        check_installed()
        bindir = find_postgres(postgres)
        pg, events = self.prepare(port, ws_port)
        try:
            self.step("up: %s, API on port %d, publisher on port %d" % (self.dir, self.port, self.ws_port))
            self.settings(pg, events)
            self.start_database(bindir, pg)
            self.step("database up")
            self.start_server()
            self.step("server up")
            token = self.add_devices(slots)
            self.step("devices added")
            self.start_worker(token)
            self.step("worker online")
            self.record["state"] = "up"
            self.record["slots"] = slots
            self.save()
        except BaseException:
            self.down()
            raise

    # -- stopping --

    def clear_sockets(self):
        s = self.record.get("sockets")
        if s and os.path.basename(s).startswith("qvlab-sockets."):
            shutil.rmtree(s, ignore_errors=True)

    def down(self):
        """Stops the worker and its jobs first, then the server's parts, then
        the database. The publisher, which needs no database, alongside: it
        waits 5 s for events that no longer come before it leaves, and is
        killed after 1 s. Returns the processes that would not stop."""
        procs = self.record.get("procs", [])
        named = lambda *names: [p for p in procs if p["name"] in names]
        left = []
        with signals_held():
            publisher = signal_processes(named("lava-publisher"))
            left += wait_processes(signal_processes(named("lava-worker")))
            left += wait_processes(signal_processes([p for p in procs if p["name"] not in
                                                     ("lava-worker", "lava-publisher", "postgres")]))
            left += wait_processes(signal_processes(named("postgres")))
            left += wait_processes(publisher, seconds=1)
            for c in self.children:
                with contextlib.suppress(OSError):
                    c.poll()
            # A job stopped with the worker leaves its dispatcher's folder.
            first = self.record.get("first_job")
            if first and not left:
                for i in range(first, first + JOB_IDS):
                    shutil.rmtree(os.path.join(DISPATCHER_TMP, str(i)), ignore_errors=True)
            if os.path.isfile(self.record_path):
                self.clear_sockets()
                self.record = {"state": "down", "procs": [], "stuck": [list(t) for t in left]}
                self.save()
        return left


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.split("\n")[2:]))
    sub = ap.add_subparsers(dest="command", required=True)
    p_up = sub.add_parser("up", help="start the lab")
    p_up.add_argument("--port", type=int, default=0, help="the API's port (default: a free one)")
    p_up.add_argument("--ws-port", type=int, default=0, help="the publisher's websocket port (default: a free one)")
    p_up.add_argument("--slots", type=int, default=5, help="QEMU devices and worker slots (default 5)")
    p_up.add_argument("--postgres", metavar="BINDIR", help="PostgreSQL's programs (default: the newest "
                      "/usr/lib/postgresql/*/bin)")
    p_submit = sub.add_parser("submit", help="submit jobs, print their ids")
    p_submit.add_argument("jobs", nargs="+", metavar="JOB.yaml")
    p_cli = sub.add_parser("lavacli", help="lavacli with the lab's identity")
    p_cli.add_argument("args", nargs=argparse.REMAINDER)
    sub.add_parser("down", help="stop the lab")
    for p in (p_up, p_submit, p_cli, sub.choices["down"]):
        p.add_argument("--dir", default=DEFAULT_DIR, help="the lab's folder (default build/lava-lab)")
    a = ap.parse_args()
    if a.command == "up" and not (1 <= a.slots <= 20):
        ap.error("--slots takes 1 to 20")
    for p in ("port", "ws_port"):
        if a.command == "up" and not (0 <= getattr(a, p) <= 65535):
            ap.error("--%s takes a port number" % p.replace("_", "-"))

    if a.command == "up" and a.port and a.port == a.ws_port:
        ap.error("--port and --ws-port need two ports")
    if os.geteuid() != 0:
        print("lab: must run as root (PostgreSQL and lava-server run as users of their own)", file=sys.stderr)
        return 1
    lab = Lab(a.dir)
    catch_stop_signals()
    try:
        if a.command == "up":
            t0 = time.monotonic()
            lab.up(a.port, a.ws_port, a.slots, a.postgres)
            print("lab: up in %s after %.0f s: %s (lavacli: tests/lava/lab.py lavacli --dir %s ...)" % (
                lab.dir, time.monotonic() - t0, lab.record["url"], lab.dir))
        elif a.command == "down":
            was = lab.running()
            left = lab.down()
            if left:
                print("lab: %d processes would not stop: %s" % (len(left), " ".join(str(t[0]) for t in left)))
                return 1
            print("lab: %s in %s" % ("stopped %d processes" % len(was) if was else "nothing was running", lab.dir))
        else:
            if lab.record.get("state") != "up" or not lab.running():
                raise LabError("no lab is up in %s (tests/lava/lab.py up)" % lab.dir)
            if a.command == "submit":
                refused = 0
                for job, job_id, reason in lab.submit(a.jobs):
                    if job_id is None:
                        refused += 1
                        print("lab: the server refused %s: %s" % (job, reason), file=sys.stderr)
                    else:
                        print(job_id)
                return 1 if refused else 0
            else:
                r = subprocess.run(["lavacli", "-i", USER] + a.args, env=lab.cli_env())
                return r.returncode
    except LabError as e:
        print("lab: %s" % e, file=sys.stderr)
        return 1
    except Interrupted as e:
        print("lab: interrupted (%s); stopped what it had started" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
