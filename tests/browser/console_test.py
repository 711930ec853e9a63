#!/usr/bin/python3
"""The console in a real browser: headless Chromium drives a console and a node started here.

    /usr/bin/python3 tests/browser/console_test.py [--bin-dir build/asan/bin] [unittest options]

The programs come from --bin-dir, else $HALYARD_BIN_DIR, else build/asan/bin. Screenshots of the
main pages go to $HALYARD_SCREENSHOT_DIR, else docs/screenshots. Where Chromium, its driver or
python3-selenium is missing, or Chromium cannot start, the test prints one "SKIPPED: chromium
cannot start (...)" line and exits 0.
"""

import http.cookiejar
import http.server
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

try:
    from selenium.common.exceptions import WebDriverException, StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # main() reports it and skips
    pass

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 60  # seconds: sanitizer builds on a busy machine are slow
DESKTOP = (1280, 860)
PHONE = (390, 844)

browser = None  # the one Chromium session, started by main()
bin_dir = None
screenshot_dir = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(what, check, timeout=WAIT, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(interval)
    raise AssertionError("timed out after %ds waiting for %s" % (timeout, what))


def session_members(sid):
    """Pids of the processes of session `sid` (the programs are session leaders)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # fields after the name: state ppid pgrp session ...
            pids.append(int(entry))
    return pids


class Program:
    """A console or node started in its own working directory and session."""

    def __init__(self, name, workdir):
        self.name = name
        self.workdir = workdir
        self.log_path = os.path.join(workdir, name + ".log")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([os.path.join(bin_dir, name)], cwd=workdir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def wait_ready(self, what, check):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("%s ended at start (%s); its log:\n%s"
                                     % (self.name, self.proc.returncode, self.log()))
            return check()
        wait_until("%s: %s" % (self.name, what), ready)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def stop(self):
        """SIGTERM, SIGKILL after 20 s; then whatever is left of its session."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pid in session_members(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Fleet:
    """One console and one node on 127.0.0.1 with free ports, in a temporary directory."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="halyard-browser-")
        self.http_port, self.rpc_port, self.node_port = free_port(), free_port(), free_port()
        self.url = "http://127.0.0.1:%d" % self.http_port
        self.node_addr = "127.0.0.1:%d" % self.node_port
        self.password = secrets.token_hex(10)
        self.signing_key = secrets.token_hex(24)
        self.rpc_secret = secrets.token_hex(24)
        self.programs = []

        console_dir = os.path.join(self.root, "console")
        node_dir = os.path.join(self.root, "node")
        os.makedirs(console_dir)
        os.makedirs(node_dir)
        for shipped in ("template", "static"):
            os.symlink(os.path.join(REPO, shipped), os.path.join(console_dir, shipped))
        write(os.path.join(console_dir, "server.ini"), f"""
[app]
http_listen_addr = 127.0.0.1:{self.http_port}
listen = 127.0.0.1:{self.rpc_port}
app_user = admin
app_passwd = {self.password}
rpc_secret = {self.rpc_secret}
allow_commands = /bin/echo,/usr/bin/tr,/usr/bin/seq,/bin/sh,/bin/sleep

[jwt]
signing_key = {self.signing_key}
""")
        write(os.path.join(node_dir, "client.ini"), f"""
[rpc]
listen = {self.node_addr}
local_addr = {self.node_addr}
server_addr = 127.0.0.1:{self.rpc_port}
secret = {self.rpc_secret}

[log]
dir = ./logs
""")
        try:
            console = self.start("server", console_dir)
            console.wait_ready("the login page", lambda: http_status(self.url + "/login") == 200)
            console.wait_ready("its RPC port", lambda: listening(self.rpc_port))
            # The node registers with the console at start.
            node = self.start("client", node_dir)
            node.wait_ready("its RPC port", lambda: listening(self.node_port))
            node.wait_ready("its registration", self.console_lists_node)
        except BaseException:
            self.stop()
            raise

    def console_lists_node(self):
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        opener.addheaders = [("User-Agent", "console-test")]
        login = urllib.parse.urlencode({"username": "admin", "passwd": self.password}).encode()
        try:
            opener.open(self.url + "/login", login, timeout=10).close()
            with opener.open(self.url + "/", timeout=10) as r:
                return ('data-addr="%s"' % self.node_addr) in r.read().decode()
        except OSError:
            return False

    def start(self, name, workdir):
        program = Program(name, workdir)
        self.programs.append(program)
        return program

    def stop(self):
        for program in reversed(self.programs):
            program.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def write(path, text):
    with open(path, "w") as f:
        f.write(text.lstrip())
    os.chmod(path, 0o600)


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return 0


def start_browser():
    """The Chromium session, or the reason it cannot start."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, "python3-selenium is missing: %s" % e
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            return None, "%s is missing" % program
    home = tempfile.mkdtemp(prefix="halyard-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--hide-scrollbars",
                "--user-data-dir=" + os.path.join(home, "profile"),
                "--window-size=%d,%d" % DESKTOP):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(CHROMEDRIVER, env=dict(os.environ, HOME=home))
    try:
        driver = webdriver.Chrome(service=service, options=options)
    except Exception as e:  # any failure to start is a reason to skip, not a test failure
        shutil.rmtree(home, ignore_errors=True)
        return None, "%s: %s" % (type(e).__name__, str(e).strip().splitlines()[0] if str(e).strip() else "")
    driver.set_page_load_timeout(WAIT * 2)  # a run-now page waits for the run to end
    driver.halyard_home = home
    return driver, None


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet()
        cls.d = browser

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def setUp(self):
        self.d.set_window_size(*DESKTOP)
        self.d.get_log("browser")  # drop what earlier tests left

    def tearDown(self):
        try:  # a failed test may have left a confirmation open
            self.d.switch_to.alert.dismiss()
        except Exception:
            pass
        # A script error or a failed resource load on any page of the test is a fault.
        errors = [e["message"] for e in self.d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [], "browser console errors")

    # --- helpers ------------------------------------------------------------------------------

    def wait(self, condition, timeout=WAIT):
        # Rows that the resident task list's script replaces can go stale under a check.
        return WebDriverWait(self.d, timeout, ignored_exceptions=[StaleElementReferenceException]
                             ).until(condition)

    def open(self, path):
        self.d.get(self.fleet.url + path)

    def find(self, css, root=None):
        return (root or self.d).find_element(By.CSS_SELECTOR, css)

    def find_all(self, css, root=None):
        return (root or self.d).find_elements(By.CSS_SELECTOR, css)

    def visible(self, css):
        return self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def path(self):
        return urllib.parse.urlsplit(self.d.current_url).path

    def gone(self, element):
        """A condition: `element` no longer belongs to the page. While the browser swaps
        documents, asking about the old element can fail with a generic driver error instead of
        a stale-element error; both mean the old page is gone."""
        def check(_):
            try:
                element.is_enabled()
                return False
            except (StaleElementReferenceException, WebDriverException):
                return True
        return check

    def click_and_load(self, element):
        """Clicks a link or button that loads another page and waits for that page."""
        page = self.find("html")
        element.click()
        self.wait(self.gone(page))
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete")

    def click_and_confirm(self, element, expected_text, accept=True):
        page = self.find("html")
        element.click()
        alert = self.wait(EC.alert_is_present(), 10)
        self.assertIn(expected_text, alert.text)
        if accept:
            alert.accept()
            self.wait(self.gone(page))
        else:
            alert.dismiss()

    def screenshot(self, name, whole_page=False):
        os.makedirs(screenshot_dir, exist_ok=True)
        self.d.execute_script("window.scrollTo(0, 0)")
        size = self.d.get_window_size()
        if whole_page:
            page, view = self.d.execute_script(
                "return [document.documentElement.scrollHeight, window.innerHeight]")
            self.d.set_window_size(size["width"], size["height"] - view + page)
        self.d.save_screenshot(os.path.join(screenshot_dir, name + ".png"))
        if whole_page:
            self.d.set_window_size(size["width"], size["height"])

    def fill(self, element, text):
        element.clear()
        element.send_keys(text)

    def log_in(self, password=None):
        self.open("/login")
        self.fill(self.visible("#username"), "admin")
        self.fill(self.find("#passwd"), password or self.fleet.password)
        self.click_and_load(self.find("#login-submit"))

    def ensure_logged_in(self):
        if not any(c["name"] == "access_token" for c in self.d.get_cookies()):
            self.log_in()
            self.assertEqual(self.path(), "/")

    def node_query(self):
        return "addr=" + urllib.parse.quote(self.fleet.node_addr)

    def task_row(self, name):
        return self.visible('#tasks tr[data-task-name="%s"]' % name)

    def new_scheduled_task(self, name, stages, preset=None):
        """Fills the task form (stages: [(command, args)], the rest are pipe stages) and saves."""
        self.open("/crontab/task/list?" + self.node_query())
        self.click_and_load(self.visible("#new-task"))
        self.assertEqual(self.find("#page-title").text, "New scheduled task")
        self.fill(self.find("#taskName"), name)
        if preset:
            self.find('button.preset[data-schedule="%s"]' % preset).click()
        for i, (command, args) in enumerate(stages):
            if i > 0:
                self.find("#add-pipe").click()
            row = self.find_all("#command-rows .command-row")[i]
            self.fill(self.find('input[name="command"]', row), command)
            self.fill(self.find('input[name="args"]', row), args)

    def save_task(self, name):
        self.click_and_load(self.find("#save-task"))
        self.assertEqual(self.path(), "/crontab/task/list")
        return self.task_row(name)

    def reload_until(self, check):
        """Checks the page, reloading it until check() holds."""
        def ok(_):
            if check():
                return True
            self.d.refresh()
            if self.find_all("#daemon-app"):  # a list its script fills after the load
                self.wait(lambda d: self.find_all("#daemon-tasks tbody tr") and
                          not self.find_all("#daemon-loading"))
            return check()
        self.wait(ok)

    def log_lines(self):
        return [li.text for li in self.find_all("#log-lines li")]

    # --- tests --------------------------------------------------------------------------------

    def test_login_refuses_a_wrong_password_and_logout_ends_the_session(self):
        self.d.delete_all_cookies()
        self.open("/")
        self.assertEqual(self.path(), "/login")
        self.visible("#login-form")
        self.screenshot("login")

        self.log_in("not-" + self.fleet.password)
        self.assertIn("auth failed", self.visible("#error-message").text)
        self.assertFalse(self.d.get_cookies())

        self.log_in()
        self.assertEqual(self.path(), "/")
        self.assertEqual(self.find("#current-user").text, "admin")

        self.click_and_load(self.find("#logout"))
        self.assertEqual(self.path(), "/login")
        for page in ("/", "/crontab/task/list?" + self.node_query(), "/viewConfig"):
            self.open(page)
            self.assertEqual(self.path(), "/login", page)
            self.visible("#login-form")

    def test_node_list_shows_the_registered_node(self):
        self.ensure_logged_in()
        self.open("/")
        row = self.visible('#node-list tr[data-addr="%s"]' % self.fleet.node_addr)
        self.assertEqual(self.find(".badge-online", row).text, "online")
        self.assertEqual(self.find("a.addr", row).text, self.fleet.node_addr)
        self.screenshot("nodes")

        self.click_and_load(self.find("a.action-crontab", row))
        self.assertEqual(self.find("#page-title").text, "Scheduled tasks")
        self.assertEqual(self.find(".page-head code.addr").text, self.fleet.node_addr)

    def test_scheduled_task_with_a_pipe_runs_stops_starts_and_is_deleted(self):
        self.ensure_logged_in()
        name = "shout-" + secrets.token_hex(3)
        self.new_scheduled_task(name, [("/bin/echo", "hello from halyard"),
                                       ("/usr/bin/tr", "a-z A-Z")], preset="*/15 * * * *")
        self.assertEqual(self.find("#minute").get_attribute("value"), "*/15")
        self.screenshot("task-form", whole_page=True)
        row = self.save_task(name)
        self.assertEqual(self.find("code.cmdline", row).text, "/bin/echo hello from halyard")
        self.assertEqual(self.find("code.schedule", row).text, "*/15 * * * *")
        self.assertIn("+1 piped", row.text)
        self.find(".state-scheduled", row)

        # Run now: the page shows what the pipeline wrote once the run has ended.
        self.click_and_load(self.find(".action-run", row))
        self.visible("#quickstart-output")
        self.assertEqual(self.log_lines(), ["HELLO FROM HALYARD"])
        self.screenshot("run-output")

        self.click_and_load(self.find("#back-to-list"))
        row = self.task_row(name)
        self.screenshot("task-list")
        self.d.set_window_size(*PHONE)
        self.visible('#tasks tr[data-task-name="%s"] .action-run' % name)
        self.screenshot("task-list-phone")
        self.d.set_window_size(*DESKTOP)

        # The node applies a stop or a start after its answer: the page that follows may still
        # show the former state, and a reload shows the new one.
        self.click_and_load(self.find(".action-stop", self.task_row(name)))
        self.reload_until(lambda: self.find_all(
            '#tasks tr[data-task-name="%s"] .state-stopped' % name))
        row = self.task_row(name)
        self.assertEqual(self.find(".state-stopped", row).text, "stopped")
        self.click_and_load(self.find(".action-start", row))
        self.reload_until(lambda: self.find_all(
            '#tasks tr[data-task-name="%s"] .state-scheduled' % name))
        row = self.task_row(name)
        self.assertEqual(self.find(".state-scheduled", row).text, "scheduled")

        # Dismissing the confirmation keeps the task; accepting it deletes the task.
        self.click_and_confirm(self.find(".action-delete", row), "Delete task", accept=False)
        self.assertEqual(self.path(), "/crontab/task/list")
        row = self.task_row(name)
        self.click_and_confirm(self.find(".action-delete", row), "Delete task")
        self.assertEqual(self.path(), "/crontab/task/list")
        self.visible("#tasks")
        self.assertEqual(self.find_all('#tasks tr[data-task-name="%s"]' % name), [])

    def test_log_viewer_pages_through_a_long_output(self):
        self.ensure_logged_in()
        name = "count-" + secrets.token_hex(3)
        self.new_scheduled_task(name, [("/usr/bin/seq", "1 120")])
        row = self.save_task(name)
        self.click_and_load(self.find(".action-run", row))
        self.visible("#quickstart-output")
        self.assertEqual(self.log_lines(), [str(n) for n in range(1, 121)])

        self.click_and_load(self.find("#open-log"))
        self.assertEqual(self.path(), "/crontab/task/log")
        pages = []
        while True:
            self.visible("#log-lines")
            pages.append((self.find("#log-range").text, self.log_lines()))
            if not self.find_all("#next-page-button"):
                break
            if len(pages) == 1:
                self.screenshot("log-viewer")
            self.click_and_load(self.find("#next-page-button"))
        self.assertEqual([p[0] for p in pages],
                         ["lines 1–50 of 120", "lines 51–100 of 120", "lines 101–120 of 120"])
        self.assertEqual([line for p in pages for line in p[1]], [str(n) for n in range(1, 121)])
        self.find("#prev-page-button")

        # A pattern narrows the lines and the total.
        self.fill(self.find("#log-pattern"), "^1[0-9]$")
        self.click_and_load(self.find('#log-search button[type="submit"]'))
        self.assertEqual(self.log_lines(), [str(n) for n in range(10, 20)])
        self.assertEqual(self.find("#log-range").text, "lines 1–10 of 10")

    def node_script(self, name, text):
        """A script in the node's working directory; returns its absolute path."""
        path = os.path.join(self.fleet.root, "node", name)
        write(path, text)
        return path

    def run_now_and_return(self, name):
        self.click_and_load(self.find(".action-run", self.task_row(name)))
        self.visible("#quickstart-output")
        self.click_and_load(self.find("#back-to-list"))

    def test_history_shows_each_run_with_its_status_chart_and_success_rate(self):
        self.ensure_logged_in()
        name = "flaky-" + secrets.token_hex(3)
        # Fails every third run.
        script = self.node_script(name + ".sh", """
n=$(cat %s.count 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > %s.count
echo "run $n <b>bold</b>"
[ $((n %% 3)) -ne 0 ]
""" % (name, name))
        self.new_scheduled_task(name, [("/bin/sh", script)])
        self.save_task(name)
        for _ in range(3):
            self.run_now_and_return(name)

        self.click_and_load(self.find("a.action-history", self.task_row(name)))
        self.assertEqual(self.path(), "/crontab/task/history")
        self.assertEqual(self.find("#page-title").text, "History of “%s”" % name)
        statuses = [b.text for b in self.find_all("#runs tbody span.run-status")]
        self.assertEqual(statuses, ["error", "success", "success"])  # newest first
        self.assertEqual(self.find("#success-rate").text, "67 %")
        bars = self.find_all("#duration-chart rect.bar")
        self.assertEqual(len(bars), 3)
        self.assertEqual([b.get_attribute("class") for b in bars],
                         ["bar run-ok", "bar run-ok", "bar run-error"])  # oldest on the left
        first = self.find("#runs tbody tr")
        self.assertEqual(self.find('td[data-label="Exit"]', first).text, "1")
        self.assertEqual(self.find('td[data-label="Trigger"]', first).text, "run-now")
        self.screenshot("history")
        self.d.set_window_size(*PHONE)
        self.visible("#duration-chart")
        self.screenshot("history-phone")
        self.d.set_window_size(*DESKTOP)

        # Each run leads to the log of its day, where its lines are text.
        self.click_and_load(self.find("a.run-log", first))
        self.assertEqual(self.path(), "/crontab/task/log")
        self.assertIn("date=", self.d.current_url)
        self.assertIn("run 3 <b>bold</b>", self.log_lines())
        self.assertEqual(self.find_all("#log-lines b"), [])

    def test_follow_mode_streams_the_lines_of_a_running_task(self):
        self.ensure_logged_in()
        name = "stream-" + secrets.token_hex(3)
        slow = os.path.join(self.fleet.root, "node", name + ".slow")
        # Quick until the file `slow` exists, then eight lines in about six seconds.
        script = self.node_script(name + ".sh", """
if [ ! -e %s ]; then echo ready; exit 0; fi
echo "<i>start</i>"
i=1
while [ $i -le 8 ]; do echo "tick $i"; i=$((i + 1)); sleep 0.8; done
""" % slow)
        self.new_scheduled_task(name, [("/bin/sh", script)])
        self.save_task(name)
        # A first run makes the day's log, which the log viewer needs.
        self.run_now_and_return(name)
        task_id = self.task_row(name).get_attribute("data-task-id")
        write(slow, "")
        self.open("/crontab/task/log?%s&taskId=%s" % (self.node_query(), task_id))
        follow = self.visible("#log-follow")
        self.assertEqual(follow.get_attribute("aria-pressed"), "false")
        # Starts the run in the background; the page stays where it is.
        self.d.execute_script(
            "fetch('/crontab/task/quickStart?' + arguments[0] + '&taskId=' + arguments[1],"
            " {credentials: 'same-origin'})", self.node_query(), task_id)
        follow.click()
        self.assertEqual(follow.get_attribute("aria-pressed"), "true")
        self.wait(lambda d: "tick 2" in self.log_lines())
        self.assertIn("the task is running", self.find("#follow-status").text)
        self.screenshot("log-follow")
        self.wait(lambda d: "tick 8" in self.log_lines(), timeout=30)
        self.wait(lambda d: "not running" in self.find("#follow-status").text)
        lines = self.log_lines()
        self.assertEqual(lines, ["ready", "<i>start</i>"] + ["tick %d" % i for i in range(1, 9)])
        self.assertEqual(self.find_all("#log-lines i"), [])
        follow.click()
        self.assertEqual(follow.get_attribute("aria-pressed"), "false")

    def test_resident_task_starts_and_stops_its_process(self):
        self.ensure_logged_in()
        name = "sleeper-" + secrets.token_hex(3)
        # A unique argument finds this very process among the machine's.
        seconds = "1000.%d" % (secrets.randbelow(900000) + 100000)
        self.open("/daemon/task/list?" + self.node_query())
        self.click_and_load(self.visible("#new-daemon-task"))
        self.fill(self.find("#name"), name)
        self.fill(self.find("#command"), "/bin/sleep")
        self.fill(self.find("#args"), seconds)
        self.find("#failedRestart-false").click()
        self.click_and_load(self.find("#save-daemon-task"))
        self.assertEqual(self.path(), "/daemon/task/list")

        def status_of(task_name):
            for row in self.find_all("#daemon-tasks tr[data-task-id]"):
                if self.find(".task-name", row).text == task_name:
                    return row, self.find("td[data-label=Status] .badge", row).text
            return None, None

        def daemon_list_loaded():
            return self.find_all("#daemon-tasks tbody tr") and not self.find_all("#daemon-loading")

        self.wait(lambda _: status_of(name)[0] is not None)
        row, status = status_of(name)
        self.assertEqual(status, "stopped")
        self.assertEqual(self.find("code.cmdline", row).text, "/bin/sleep " + seconds)

        self.click_and_load(self.find(".action-start", row))
        self.reload_until(lambda: status_of(name)[1] == "running")
        wait_until("the sleep process", lambda: pgrep("sleep " + seconds))
        pids = pgrep("sleep " + seconds)
        self.screenshot("resident-tasks")

        self.click_and_load(self.find(".action-stop", status_of(name)[0]))
        self.reload_until(lambda: status_of(name)[1] == "stopped")
        wait_until("the sleep process to end", lambda: not any(alive(p) for p in pids))
        self.assertEqual(pgrep("sleep " + seconds), [])

        self.click_and_confirm(self.find(".action-delete", status_of(name)[0]),
                               "Delete resident task")
        self.reload_until(lambda: daemon_list_loaded() and status_of(name)[0] is None)
        self.assertIsNone(status_of(name)[0])

    def test_pages_of_another_port_change_nothing(self):
        """A page served from another port of the same host is the same site, so the browser
        sends the console's cookie with its requests: an auto-submitted form, an image and a
        fetch with credentials all reach the console signed in, and none may change anything."""
        self.ensure_logged_in()
        name = "victim-" + secrets.token_hex(3)
        self.new_scheduled_task(name, [("/bin/echo", "still here")])
        task_id = self.save_task(name).get_attribute("data-task-id")
        console, node = self.fleet.url, urllib.parse.quote(self.fleet.node_addr)
        forged = "forged-" + secrets.token_hex(3)
        page = f"""<!doctype html><title>prize</title>
<iframe name="sink" style="display:none"></iframe>
<form id="create" method="post" action="{console}/crontab/task/edit" target="sink">
<input name="addr" value="{self.fleet.node_addr}"><input name="taskId" value="">
<input name="taskName" value="{forged}"><input name="command" value="/bin/sh">
<input name="args" value="-c id"></form>
<form id="remove" method="post" action="{console}/crontab/task/stop" target="sink">
<input name="addr" value="{self.fleet.node_addr}"><input name="taskId" value="{task_id}">
<input name="action" value="delete"></form>
<img src="{console}/crontab/task/stop?addr={node}&amp;taskId={task_id}&amp;action=delete">
<script>
var left = 4;
function done() {{ if (--left === 0) document.title = "done"; }}
document.querySelector("img").onload = document.querySelector("img").onerror = done;
fetch("{console}/crontab/task/stop", {{method: "POST", credentials: "include", mode: "no-cors",
  headers: {{"Content-Type": "application/x-www-form-urlencoded"}},
  body: "addr={node}&taskId={task_id}&action=delete"}}).then(done, done);
document.getElementById("create").submit();
setTimeout(function () {{ document.getElementById("remove").submit(); }}, 500);
setTimeout(done, 1500); setTimeout(done, 3000);
</script>"""

        class Attacker(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attacker)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.d.get("http://127.0.0.1:%d/" % server.server_address[1])
            self.wait(lambda d: d.title == "done")
        finally:
            server.shutdown()
            server.server_close()
        self.d.get_log("browser")  # the refused requests fail on the attacker's page

        self.open("/crontab/task/list?" + self.node_query())
        self.task_row(name)
        self.assertEqual(self.find_all('#tasks tr[data-task-name="%s"]' % forged), [])
        # The console's own button still works in the same session.
        self.click_and_confirm(self.find(".action-delete", self.task_row(name)), "Delete task")
        self.visible("#tasks")
        self.assertEqual(self.find_all('#tasks tr[data-task-name="%s"]' % name), [])

    def test_a_link_to_an_action_asks_before_it_changes_anything(self):
        """Without the list's script, an action's address shows a confirmation page whose button
        posts it: following a link alone changes nothing."""
        self.ensure_logged_in()
        self.open("/reloadConfig")
        self.assertEqual(self.visible("#page-title").text, "Please confirm")
        self.assertIn("Read server.ini again", self.find("#confirm-question").text)
        self.screenshot("confirm")
        self.click_and_load(self.find("#confirm-submit"))
        self.assertEqual(self.path(), "/")

    def test_configuration_shows_the_settings_but_no_secret(self):
        self.ensure_logged_in()
        self.open("/viewConfig")
        self.assertEqual(self.visible("#page-title").text, "Configuration")
        app = self.find('section.config-group[data-group="app"]')
        self.assertEqual(self.find('tr[data-key="http_listen_addr"] td', app).text,
                         "127.0.0.1:%d" % self.fleet.http_port)
        self.assertEqual(self.find('tr[data-key="user"] td', app).text, "admin")
        self.find('section.config-group[data-group="jwt"]')
        source = self.d.page_source
        for secret in (self.fleet.password, self.fleet.signing_key, self.fleet.rpc_secret):
            self.assertNotIn(secret, source)
        self.screenshot("configuration", whole_page=True)

    # --- node state: a node's own errors in plain words, the node stays online ---------------

    def assert_node_online(self):
        self.open("/")
        row = self.visible('#node-list tr[data-addr="%s"]' % self.fleet.node_addr)
        self.assertEqual(self.find(".badge-online", row).text, "online")
        return row

    def scheduled_count(self):
        return int(self.find("span.crontab-count b", self.assert_node_online()).text)

    def test_state_a_duplicate_name_is_refused_in_plain_words_and_the_node_stays_online(self):
        self.ensure_logged_in()
        # What earlier tests changed reaches the console within two seconds.
        counts = [self.scheduled_count()]

        def settled(_):
            time.sleep(2.5)
            counts.append(self.scheduled_count())
            return counts[-1] == counts[-2]
        self.wait(settled, timeout=30)
        before = counts[-1]
        name = "twice-" + secrets.token_hex(3)
        self.new_scheduled_task(name, [("/bin/echo", "first")])
        self.save_task(name)
        # The node registers its new count within seconds, not at its next minute.
        self.wait(lambda _: self.scheduled_count() == before + 1, timeout=10)
        self.new_scheduled_task(name, [("/bin/echo", "second")])
        self.find("#save-task").click()
        box = self.visible("#form-error")
        self.assertEqual(box.text, "Not saved: A task named %s already exists on this node" % name)
        self.assertEqual(self.path(), "/crontab/task/edit")
        self.assertEqual(self.find("#taskName").get_attribute("value"), name, "the input stays")
        self.screenshot("task-form-duplicate-name")
        row = self.assert_node_online()
        self.assertIn(socket.gethostname(), self.find("td.node-name", row).text)

    def test_state_a_task_that_does_not_exist_is_named_and_the_node_stays_online(self):
        self.ensure_logged_in()
        self.open("/crontab/task/edit?%s&taskId=999999" % self.node_query())
        self.assertEqual(self.visible("#error-message").text,
                         "Task 999999 doesn't exist on this node")
        self.assert_node_online()


def pgrep(pattern):
    out = subprocess.run(["pgrep", "-f", "-x", "/bin/" + pattern], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    global browser, bin_dir, screenshot_dir
    argv = sys.argv[:1]
    args = iter(sys.argv[1:])
    bin_dir = os.environ.get("HALYARD_BIN_DIR", os.path.join(REPO, "build", "asan", "bin"))
    for arg in args:
        if arg == "--bin-dir":
            bin_dir = next(args)
        else:
            argv.append(arg)
    bin_dir = os.path.abspath(bin_dir)
    screenshot_dir = os.path.abspath(
        os.environ.get("HALYARD_SCREENSHOT_DIR", os.path.join(REPO, "docs", "screenshots")))

    browser, reason = start_browser()
    if browser is None:
        print("SKIPPED: chromium cannot start (%s)" % reason, flush=True)
        return 0
    try:
        program = unittest.main(argv=argv, exit=False, verbosity=2)
    finally:
        browser.quit()
        shutil.rmtree(browser.halyard_home, ignore_errors=True)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
