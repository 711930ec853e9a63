#!/usr/bin/python3
"""scripts/demo end to end: it starts a console and a node, the console lists the node and the
example tasks, a rerun keeps the settings and adds no task twice, and both ways of stopping
(scripts/demo stop, and Ctrl-C) leave no process behind.

    /usr/bin/python3 tests/e2e/demo_test.py --bin-dir build/asan/bin

The programs come from --bin-dir (else $HALYARD_BIN_DIR): the demo uses them instead of building
the release ones.
"""

import http.cookiejar
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(REPO, "scripts", "demo")
WAIT = 180  # seconds for the demo to start sanitizer builds on a busy machine
bin_dir = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("timed out after %ds waiting for %s" % (timeout, what))


class Demo:
    """One run of scripts/demo in the foreground, as a terminal would hold it."""

    def __init__(self, env):
        self.lines = []
        self.printed = threading.Event()
        self.proc = subprocess.Popen([DEMO], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if "stop it:" in line:
                self.printed.set()
        self.proc.stdout.close()
        self.printed.set()

    def output(self):
        return "\n".join(self.lines)

    def wait_started(self):
        if not self.printed.wait(WAIT) or self.proc.poll() is not None:
            raise AssertionError("the demo did not start:\n" + self.output())
        text = self.output()
        self.url = re.search(r"console:\s+(http://127\.0\.0\.1:\d+)/", text).group(1)
        self.password = re.search(r"password:\s+(\S+)", text).group(1)
        self.user = re.search(r"login:\s+(\S+)", text).group(1)
        return self

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class Console:
    """A logged-in HTTP session with the console, as curl or a browser keeps it."""

    def __init__(self, url, user, password):
        self.url = url
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.opener.addheaders = [("User-Agent", "demo-test")]
        body = urllib.parse.urlencode({"username": user, "passwd": password}).encode()
        with self.opener.open(url + "/login", body, timeout=30) as r:
            page = r.read().decode()
        if urllib.parse.urlsplit(r.url).path != "/":
            raise AssertionError("login refused:\n" + page[-500:])
        # Posts carry the session's form token, which every page holds.
        found = re.search(r'<meta name="csrf-token" content="([0-9a-f]+)">', page)
        if not found:
            raise AssertionError("no form token on the home page:\n" + page[-500:])
        self.form_token = found.group(1)

    def get(self, path, headers=None, body=None):
        headers = dict(headers or {})
        if body is not None:
            headers["X-CSRF-Token"] = self.form_token
        req = urllib.request.Request(self.url + path, data=body, headers=headers)
        with self.opener.open(req, timeout=60) as r:
            return r.read().decode()

    def crontab_tasks(self, addr):
        answer = json.loads(self.get("/crontab/task/list?addr=" + urllib.parse.quote(addr),
                                     {"X-Requested-With": "XMLHttpRequest"}))
        assert answer["code"] == 0, answer
        return answer["data"]["taskList"]

    def daemon_tasks(self, addr):
        answer = json.loads(self.get("/daemon/task/list", {"Accept": "application/json"},
                                     urllib.parse.urlencode({"addr": addr}).encode()))
        assert answer["code"] == 0, answer
        return answer["data"]


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix="halyard-demo-")
        self.http_port, self.rpc_port, self.node_port = free_port(), free_port(), free_port()
        self.metrics_port = free_port()
        self.node_addr = "127.0.0.1:%d" % self.node_port
        self.env = dict(os.environ,
                        HALYARD_DEMO_BIN_DIR=bin_dir,
                        HALYARD_DEMO_RUN_DIR=self.run_dir,
                        HALYARD_DEMO_HTTP_PORT=str(self.http_port),
                        HALYARD_DEMO_RPC_PORT=str(self.rpc_port),
                        HALYARD_DEMO_NODE_PORT=str(self.node_port),
                        HALYARD_DEMO_METRICS_PORT=str(self.metrics_port),
                        ASAN_OPTIONS="detect_leaks=0")
        self.demos = []

    def tearDown(self):
        # Whatever a failed test left: the programs lead sessions of their own.
        for demo in self.demos:
            demo.kill()
        for pid in self.demo_pids():
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def start(self):
        demo = Demo(self.env)
        self.demos.append(demo)
        return demo.wait_started()

    def demo_pids(self):
        pids = []
        for name in ("console", "node"):
            try:
                with open(os.path.join(self.run_dir, name + ".pid")) as f:
                    pids.append(int(f.read()))
            except (OSError, ValueError):
                pass
        return pids

    def processes(self, demo):
        """The demo script, the console, the node and the resident example's shell."""
        pids = [demo.proc.pid] + self.demo_pids()
        self.assertEqual(len(pids), 3, os.listdir(self.run_dir))
        heartbeat = subprocess.run(["pgrep", "-f", os.path.join(self.run_dir, "node/heartbeat.sh")],
                                   capture_output=True, text=True).stdout.split()
        return pids + [int(p) for p in heartbeat]

    def check_lists(self, demo):
        console = Console(demo.url, demo.user, demo.password)
        self.assertIn('data-addr="%s"' % self.node_addr, console.get("/"))
        tasks = console.crontab_tasks(self.node_addr)
        self.assertEqual([(t["Name"], t["Command"], t["PipeCommands"], t["State"]) for t in tasks],
                         [("uppercase date", "/bin/date", [["/usr/bin/tr", "a-z A-Z"]], 1),
                          ("flaky check", "/bin/sh", None, 1),  # no pipe: null, as stored
                          ("count to thirty", "/bin/sh", None, 1)])
        residents = console.daemon_tasks(self.node_addr)
        self.assertEqual([(t["Name"], t["Command"]) for t in residents], [("heartbeat", "/bin/sh")])
        return console, residents[0]

    def ini_value(self, name, key):
        with open(os.path.join(self.run_dir, name)) as f:
            return re.search(r"^%s\s*=\s*(\S+)" % key, f.read(), re.M).group(1)

    def check_metrics(self, demo):
        """Both programs answer a bearer of their token, and nobody else."""
        for url, token in ((demo.url + "/metrics", self.ini_value("console/server.ini",
                                                                    "metrics_token")),
                           ("http://127.0.0.1:%d/metrics" % self.metrics_port,
                            self.ini_value("node/client.ini", "token"))):
            request = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
            with urllib.request.urlopen(request, timeout=10) as r:
                self.assertEqual(r.status, 200, url)
                self.assertIn("# TYPE halyard_", r.read().decode(), url)
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(url, timeout=10)
            self.assertEqual(refused.exception.code, 401, url)
        self.assertIn(self.ini_value("node/client.ini", "token"), demo.output())

    def assert_all_ended(self, demo, pids, how):
        self.assertEqual(demo.proc.wait(60), 0, demo.output())
        wait_until("the processes of the demo to end", lambda: not any(map(alive, pids)))
        self.assertFalse(any(map(alive, pids)), how)
        self.assertEqual(sorted(f for f in os.listdir(self.run_dir) if f.endswith(".pid")), [])

    def test_starts_lists_the_node_and_examples_reruns_and_stops(self):
        demo = self.start()
        self.assertEqual(demo.url, "http://127.0.0.1:%d" % self.http_port)
        console, _ = self.check_lists(demo)
        wait_until("the resident example to run",
                   lambda: console.daemon_tasks(self.node_addr)[0]["Status"] == 1)
        for ini in ("console/server.ini", "node/client.ini"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.run_dir, ini)).st_mode)
            self.assertEqual(mode, 0o600, ini)
        self.check_metrics(demo)

        pids = self.processes(demo)
        self.assertEqual(len(pids), 4, "demo, console, node and the heartbeat shell")
        stop = subprocess.run([DEMO, "stop"], env=self.env, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(stop.returncode, 0, stop.stdout + stop.stderr)
        self.assertIn("demo stopped", stop.stdout)
        self.assert_all_ended(demo, pids, "after scripts/demo stop")

        # Again, with the console's web port taken: another port, the same settings and data.
        with socket.socket() as squatter:
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind(("127.0.0.1", self.http_port))
            squatter.listen()
            again = self.start()
        self.assertNotEqual(again.url, demo.url)
        self.assertEqual(again.password, demo.password)
        self.check_lists(again)  # still one task of each kind

        pids = self.processes(again)
        os.killpg(again.proc.pid, signal.SIGINT)  # Ctrl-C in its terminal
        self.assert_all_ended(again, pids, "after Ctrl-C")
        self.assertIn("demo: stopping", again.output())


def main():
    global bin_dir
    argv = sys.argv[:1]
    args = iter(sys.argv[1:])
    bin_dir = os.environ.get("HALYARD_BIN_DIR", os.path.join(REPO, "build", "asan", "bin"))
    for arg in args:
        if arg == "--bin-dir":
            bin_dir = next(args)
        else:
            argv.append(arg)
    bin_dir = os.path.abspath(bin_dir)
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
