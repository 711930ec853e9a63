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

    def __init__(self, name, workdir, extra_env=None):
        self.name = name
        self.workdir = workdir
        self.log_path = os.path.join(workdir, name + ".log")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", **(extra_env or {}))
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

    def __init__(self, console_env=None):
        """console_env: more environment for the console (its test knobs)."""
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
        for shipped in ("template", "static", "i18n"):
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
            console = self.start("server", console_dir, console_env)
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

    def start(self, name, workdir, extra_env=None):
        program = Program(name, workdir, extra_env)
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
    # The pages' language follows Accept-Language: the tests read English unless they ask.
    options.add_experimental_option("prefs", {"intl.accept_languages": "en-US,en"})
    service = Service(CHROMEDRIVER, env=dict(os.environ, HOME=home))
    try:
        driver = webdriver.Chrome(service=service, options=options)
    except Exception as e:  # any failure to start is a reason to skip, not a test failure
        shutil.rmtree(home, ignore_errors=True)
        return None, "%s: %s" % (type(e).__name__, str(e).strip().splitlines()[0] if str(e).strip() else "")
    driver.set_page_load_timeout(WAIT * 2)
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
        self.assertIn("Wrong user name or password.", self.visible("#login-error").text)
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

        # Run now: the run's page shows what the pipeline wrote and how the run ended.
        self.click_and_load(self.find(".action-run", row))
        self.wait_run_ended()
        self.wait(lambda d: "HELLO FROM HALYARD" in self.log_lines())
        self.assertEqual(self.find("#run-now-exit").text, "0")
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
        # A schedule that does not fire during the test: the run's page shows the day's log
        # from the run on, and a scheduled run would write there too.
        self.new_scheduled_task(name, [("/usr/bin/seq", "1 120")], preset="30 2 * * *")
        row = self.save_task(name)
        self.click_and_load(self.find(".action-run", row))
        self.wait_run_ended()
        self.assertEqual(self.log_lines(), [str(n) for n in range(1, 121)])

        self.click_and_load(self.find("#open-log"))
        self.assertEqual(self.path(), "/crontab/task/log")
        pages = []
        while True:  # from the newest lines back
            self.visible("#log-lines")
            pages.append((self.find("#log-range").text, self.log_lines()))
            if not self.find_all("#prev-page-button"):
                break
            if len(pages) == 1:
                self.screenshot("log-viewer")
            self.click_and_load(self.find("#prev-page-button"))
        self.assertEqual([p[0] for p in pages],
                         ["lines 71–120 of 120", "lines 21–70 of 120", "lines 1–20 of 120"])
        self.assertEqual([line for p in reversed(pages) for line in p[1]],
                         [str(n) for n in range(1, 121)])
        self.find("#next-page-button")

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

    def wait_run_ended(self, timeout=WAIT):
        """On a run-now page: waits until it shows how the run ended."""
        self.assertEqual(self.path(), "/crontab/task/runNow")
        self.wait(EC.visibility_of_element_located((By.CSS_SELECTOR, "#run-now-result")), timeout)
        self.wait(lambda d: "Following stopped" in self.find("#follow-status").text)

    def run_now_and_return(self, name):
        self.click_and_load(self.find(".action-run", self.task_row(name)))
        self.wait_run_ended()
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

        # Each run leads to its log, where its lines are text.
        self.click_and_load(self.find("a.run-log", first))
        self.assertEqual(self.path(), "/crontab/task/log")
        self.assertIn("run=", self.d.current_url)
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
        self.assertEqual(self.find('tr[data-key="app_user"] td', app).text, "admin")
        self.find('section.config-group[data-group="jwt"]')
        source = self.d.page_source
        for secret in (self.fleet.password, self.fleet.signing_key, self.fleet.rpc_secret):
            self.assertNotIn(secret, source)
        self.screenshot("configuration", whole_page=True)

    # --- runtime page, configuration names, remember-me, action messages, phone layout, login
    # error ---------------------------------------------------------------------------------------

    def flash(self):
        """The action message the page shows, or None."""
        found = self.find_all("#flash")
        return found[0].text if found else None

    def assert_flash_once(self, message, screenshot=None):
        self.assertEqual(self.flash(), message)
        self.assertEqual(self.find("#flash").get_attribute("role"), "status")
        if screenshot:
            self.screenshot(screenshot)
        self.d.refresh()
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete")
        self.assertIsNone(self.flash(), "shown once: a reload of the page no longer shows it")

    def daemon_row(self, name):
        self.wait(lambda _: self.find_all('#daemon-tasks tr[data-task-id]') and any(
            self.find(".task-name", r).text == name
            for r in self.find_all("#daemon-tasks tr[data-task-id]")))
        for row in self.find_all("#daemon-tasks tr[data-task-id]"):
            if self.find(".task-name", row).text == name:
                return row

    def new_resident_task(self, name, command, args):
        self.open("/daemon/task/list?" + self.node_query())
        self.click_and_load(self.visible("#new-daemon-task"))
        self.fill(self.find("#name"), name)
        self.fill(self.find("#command"), command)
        self.fill(self.find("#args"), args)
        self.find("#failedRestart-false").click()
        self.click_and_load(self.find("#save-daemon-task"))
        return self.daemon_row(name)

    def test_misc_each_action_shows_its_message_once(self):
        self.ensure_logged_in()
        name = "told-" + secrets.token_hex(3)
        self.new_scheduled_task(name, [("/bin/echo", "told")])
        task_id = self.save_task(name).get_attribute("data-task-id")
        self.assertIsNone(self.flash())

        self.click_and_load(self.find(".action-stop", self.task_row(name)))
        self.assert_flash_once("Task %s stopped." % task_id, "misc-flash")
        self.d.set_window_size(*PHONE)
        self.click_and_load(self.find(".action-start", self.task_row(name)))
        self.assert_flash_once("Task %s started." % task_id, "misc-flash-phone")
        self.d.set_window_size(*DESKTOP)
        self.click_and_confirm(self.find(".action-delete", self.task_row(name)), "Delete task")
        self.assertEqual(self.path(), "/crontab/task/list")
        self.assert_flash_once("Task %s deleted." % task_id)

        resident = "told-" + secrets.token_hex(3)
        row = self.new_resident_task(resident, "/bin/sleep", "1000.%d" % secrets.randbelow(10**6))
        resident_id = row.get_attribute("data-task-id")
        self.click_and_load(self.find(".action-start", row))
        self.assert_flash_once("Resident task %s started." % resident_id)
        self.click_and_confirm(self.find(".action-delete", self.daemon_row(resident)),
                               "Delete resident task")
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete")
        self.assert_flash_once("Resident task %s deleted." % resident_id)

        self.open("/viewConfig")
        self.fill(self.visible("#mailTo"), "ops@example.com")
        self.click_and_load(self.find("#send-test-mail"))
        self.assertEqual(self.path(), "/viewConfig")
        self.assert_flash_once("Mail is disabled in [mailer]: no test mail was sent.")
        self.click_and_confirm(self.find("#reload-config"), "Read server.ini again")
        self.wait(lambda d: d.execute_script("return document.readyState") == "complete")
        self.assertEqual(self.path(), "/")
        self.assert_flash_once("Configuration reloaded from server.ini.")

    def test_misc_no_page_scrolls_sideways_at_360px(self):
        self.ensure_logged_in()
        name = "wide-" + secrets.token_hex(3)
        # A command line, a log line and a path with no place to break.
        long_args = "/var/lib/halyard/" + "a-very-long-directory-name/" * 6 + " " + "x" * 240
        self.new_scheduled_task(name, [("/bin/echo", long_args)])
        task_id = self.save_task(name).get_attribute("data-task-id")
        self.run_now_and_return(name)
        resident_id = self.new_resident_task("wide-" + secrets.token_hex(3), "/bin/sleep",
                                             "9" * 200).get_attribute("data-task-id")
        node, task = self.node_query(), "taskId=" + task_id
        pages = ["/", "/crontab/task/list?" + node, "/crontab/task/edit?" + node,
                 "/crontab/task/edit?%s&%s" % (node, task),
                 "/crontab/task/log?%s&%s" % (node, task),
                 "/crontab/task/history?%s&%s" % (node, task),
                 "/crontab/task/quickStart?%s&%s" % (node, task),
                 "/daemon/task/list?" + node,
                 "/daemon/task/edit?%s&taskId=%s" % (node, resident_id),
                 "/daemon/task/log?%s&taskId=%s" % (node, resident_id),
                 "/runtime/info?" + node, "/viewConfig", "/readme", "/reloadConfig",
                 "/no-such-page", "/crontab/task/list?addr=%01"]
        self.d.set_window_size(360, 800)
        try:
            self.assertEqual(self.d.execute_script("return window.innerWidth"), 360)
            for page in pages + ["/login"]:
                if page == "/login":
                    self.d.delete_all_cookies()
                self.open(page)
                self.wait(lambda d: d.execute_script("return document.readyState") == "complete")
                if page.startswith("/daemon/task/list"):  # rows its script adds
                    self.visible("#daemon-tasks .task-name")
                widths = self.d.execute_script(
                    "var e = document.documentElement; return [e.scrollWidth, e.clientWidth]")
                if widths[0] > widths[1]:  # name what sticks out
                    wide = self.d.execute_script(
                        "var w = document.documentElement.clientWidth, out = [];"
                        "var it = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
                        "for (var n; (n = it.nextNode());) { var r = document.createRange();"
                        "  r.selectNodeContents(n); if (r.getBoundingClientRect().right > w)"
                        "    out.push(n.parentNode.tagName + ': ' + n.textContent.slice(0, 60)); }"
                        "return out.slice(0, 3)")
                    self.fail("%s is %d px wide: %s" % (page, widths[0], wide))
                if page in ("/readme", "/viewConfig") or page.startswith("/runtime/"):
                    self.screenshot("misc-360" + page.split("?")[0].replace("/", "-"))
            # Every navigation link stays in view.
            self.log_in()
            self.open("/runtime/info?" + node)
            for link in self.find_all("#main-nav a"):
                right = self.d.execute_script(
                    "return arguments[0].getBoundingClientRect().right", link)
                self.assertLessEqual(right, 360, link.text)
            self.screenshot("misc-360-nav")
        finally:
            self.d.set_window_size(*DESKTOP)
            self.d.get_log("browser")  # the unknown page answers 404

    def test_misc_runtime_page_shows_the_process_figures(self):
        self.ensure_logged_in()
        self.open("/runtime/info?" + self.node_query())
        rows = {r.get_attribute("data-key"): self.find("td", r).text
                for r in self.find_all("#system-info tr[data-key]")}
        self.assertEqual(list(rows), ["uptime", "resident", "peak-resident", "threads",
                                      "descriptors", "cpu-user", "cpu-system", "running",
                                      "processors"])
        self.assertNotIn("-", rows.values(), "a current node sends every figure")
        self.assertRegex(rows["resident"], r"^[0-9.]+ [KMG]?B$")
        self.assertRegex(rows["cpu-user"], r"^[0-9]+\.[0-9]{2} s$")
        self.assertRegex(rows["uptime"], r"^[0-9]+ d [0-9]+ h [0-9]+ min [0-9]+ s$")
        self.assertNotIn("GC", self.find("#system-info").text)
        self.screenshot("misc-runtime")
        self.d.set_window_size(*PHONE)
        self.screenshot("misc-runtime-phone")

    def test_misc_configuration_uses_the_names_of_server_ini(self):
        self.ensure_logged_in()
        self.open("/viewConfig")
        groups = [g.get_attribute("data-group") for g in self.find_all("section.config-group")]
        self.assertEqual(groups, ["app", "jwt", "mailer"])
        self.assertEqual(self.find('[data-group="app"] tr[data-key="listen"] td').text,
                         "127.0.0.1:%d" % self.fleet.rpc_port)
        self.assertEqual(self.find('[data-group="jwt"] tr[data-key="expires"] td').text, "2592000")
        text = self.find("#content").text
        for foreign in ("[mail]", "TokenCookieMaxAge", "rpc_listen_addr", "tpl_dir"):
            self.assertNotIn(foreign, text)
        self.d.set_window_size(*PHONE)
        self.screenshot("misc-configuration-phone", whole_page=True)

    def test_misc_a_wrong_password_shows_on_the_login_form(self):
        self.d.delete_all_cookies()
        self.log_in("not-" + self.fleet.password)
        self.assertEqual(self.path(), "/login")
        self.assertEqual(self.visible("#login-error").text, "Wrong user name or password.")
        self.assertEqual(self.find("#login-error").get_attribute("role"), "alert")
        self.assertEqual(self.find("#username").get_attribute("value"), "admin")
        self.assertEqual(self.find("#passwd").get_attribute("value"), "")
        self.assertNotIn("secret", self.find("#content").text)
        self.assertFalse(self.d.get_cookies())
        self.screenshot("misc-login-error")
        self.d.set_window_size(*PHONE)
        self.screenshot("misc-login-error-phone")
        self.d.set_window_size(*DESKTOP)

        # "Remember me" keeps the login for 30 days.
        self.fill(self.find("#passwd"), self.fleet.password)
        self.find("#remember").click()
        self.click_and_load(self.find("#login-submit"))
        self.assertEqual(self.path(), "/")
        cookie = self.d.get_cookie("access_token")
        self.assertGreater(cookie["expiry"], time.time() + 29 * 86400)

    # --- quoted arguments -----------------------------------------------------------------------

    def test_quoted_arguments_run_a_shell_command_line_and_an_open_quote_is_refused(self):
        self.ensure_logged_in()
        name = "quoted-" + secrets.token_hex(3)
        self.new_scheduled_task(name, [("/bin/sh", "-c 'echo a && echo b")])
        quoted = self.find("#quotedArgs")
        self.assertFalse(quoted.is_selected())
        quoted.click()
        self.find("#save-task").click()
        error = self.visible("#form-error")
        self.assertIn("args: unterminated single quote (opened at byte 4)", error.text)
        self.screenshot("task-form-quoted-refused", whole_page=True)

        self.fill(self.find("#args-0"), "-c 'echo a && echo b'")
        row = self.save_task(name)
        self.click_and_load(self.find(".action-run", row))
        self.wait_run_ended()
        self.assertEqual(self.log_lines(), ["a", "b"])

        self.click_and_load(self.find("#back-to-list"))
        self.click_and_load(self.find(".action-edit", self.task_row(name)))
        self.assertTrue(self.find("#quotedArgs").is_selected())
        self.assertEqual(self.find("#args-0").get_attribute("value"), "-c 'echo a && echo b'")

    # --- per-run logs; the log view opens at the newest lines ---------------------------------

    def last_line_in_view(self):
        return self.d.execute_script(
            "var li = document.querySelector('#log-lines li:last-child');"
            "var r = li.getBoundingClientRect();"
            "return window.scrollY > 0 && r.top >= 0 && r.bottom <= window.innerHeight + 1;")

    def test_each_run_links_to_its_own_lines_and_the_day_opens_at_the_newest(self):
        self.ensure_logged_in()
        name = "runs-" + secrets.token_hex(3)
        script = self.node_script(name + ".sh", """
n=$(cat %s.count 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > %s.count
i=1
while [ $i -le 30 ]; do echo "run $n line $i"; i=$((i + 1)); done
""" % (name, name))
        self.new_scheduled_task(name, [("/bin/sh", script)])
        task_id = self.save_task(name).get_attribute("data-task-id")
        for _ in range(3):
            self.run_now_and_return(name)

        self.click_and_load(self.find("a.action-history", self.task_row(name)))
        rows = self.find_all("#runs tbody tr")  # newest first
        self.assertEqual([self.find("a.run-log", r).text for r in rows], ["this run's log"] * 3)
        oldest = rows[2].get_attribute("data-run-id")
        self.click_and_load(self.find("a.run-log", rows[2]))
        self.assertEqual(self.find("#page-title").text,
                         "Log of run #%s of task #%s" % (oldest, task_id))
        self.assertEqual(self.log_lines(), ["run 1 line %d" % i for i in range(1, 31)])
        self.assertEqual(self.find("#log-range").text, "lines 1–30 of 30")
        self.assertEqual(self.find_all("#run-overlap"), [])
        self.screenshot("run-log")

        # A search stays within the run.
        self.fill(self.find("#log-pattern"), "line [12]0$")
        self.click_and_load(self.find('#log-search button[type="submit"]'))
        self.assertEqual(self.log_lines(), ["run 1 line 10", "run 1 line 20"])
        self.assertIn("of run #%s" % oldest, self.find("#page-title").text)

        # The whole day: 90 lines, opened at the newest 50, the last one in view.
        self.click_and_load(self.find("#open-day-log"))
        self.assertEqual(self.find("#page-title").text, "Log of task #%s" % task_id)
        self.assertEqual(self.find("#log-range").text, "lines 41–90 of 90")
        self.assertEqual(self.log_lines(), ["run 2 line %d" % i for i in range(11, 31)] +
                         ["run 3 line %d" % i for i in range(1, 31)])
        self.assertTrue(self.last_line_in_view())
        self.find("#prev-page-button")
        self.assertEqual(self.find_all("#next-page-button"), [])

    # --- run now in the background, schedule validation at save --------------------------------

    def test_a_schedule_that_never_fires_is_refused_next_to_its_field(self):
        self.ensure_logged_in()
        name = "never-" + secrets.token_hex(3)
        self.new_scheduled_task(name, [("/bin/echo", "x")])
        self.fill(self.find("#minute"), "61")
        self.find("#save-task").click()
        message = self.visible("#minute-error")
        self.assertEqual(message.text, "never: no time matches all five fields")
        self.assertEqual(self.find("#minute").get_attribute("aria-invalid"), "true")
        self.assertIn("Not saved", self.visible("#form-error").text)
        self.assertEqual(self.path(), "/crontab/task/edit")
        self.assertEqual(self.find("#minute").get_attribute("value"), "61")
        self.assertEqual(self.find("#taskName").get_attribute("value"), name)
        self.screenshot("task-form-refused")

        self.fill(self.find("#minute"), "5")
        row = self.save_task(name)
        self.assertEqual(self.find("code.schedule", row).text, "5 * * * *")

    def test_a_run_longer_than_the_call_timeout_keeps_the_page_live(self):
        call_timeout = 3  # seconds; the run lasts more than twice that
        fleet = Fleet(console_env={"HALYARD_TEST_RPC_CALL_TIMEOUT_MS": str(call_timeout * 1000)})
        self.fleet = fleet  # the helpers' fleet, for this test
        try:
            self.d.delete_all_cookies()
            self.log_in()
            name = "long-" + secrets.token_hex(3)
            script = os.path.join(fleet.root, "node", name + ".sh")
            write(script, "echo begin\nsleep %d\necho done\nexit 3\n" % (call_timeout * 2 + 1))
            self.new_scheduled_task(name, [("/bin/sh", script)])
            row = self.save_task(name)
            started = time.monotonic()
            self.click_and_load(self.find(".action-run", row))
            self.assertEqual(self.path(), "/crontab/task/runNow")
            self.assertLess(time.monotonic() - started, call_timeout * 2, "waited for the run")
            self.wait(lambda d: "begin" in self.log_lines())
            self.assertIn("going on", self.find("#run-now-state").text)
            self.screenshot("run-now-running")

            self.wait_run_ended()
            self.assertEqual(self.log_lines(), ["begin", "done", "exit status 3"])
            self.assertEqual(self.find("#run-now-status").text, "error")
            self.assertEqual(self.find("#run-now-exit").text, "3")
            self.assertRegex(self.find("#run-now-duration").text, r"^[789]\.\d s$")
            self.assertNotIn("timeout", self.find("#run-now").text)
            self.screenshot("run-now-ended")

            # The long call left the node reachable.
            self.open("/")
            row = self.visible('#node-list tr[data-addr="%s"]' % fleet.node_addr)
            self.assertEqual(self.find(".badge-online", row).text, "online")
        finally:
            del self.fleet
            fleet.stop()
            self.d.delete_all_cookies()

    # --- languages: Accept-Language, the footer's switch and the Chinese pages -----------------

    NAV_ZH = ["节点", "定时任务", "常驻任务", "运行状态", "配置", "帮助"]
    NAV_EN = ["Nodes", "Scheduled tasks", "Resident tasks", "Runtime", "Configuration", "Help"]

    def nav_texts(self):
        return [a.text for a in self.find_all("#main-nav a")]

    def switch_language(self):
        self.click_and_load(self.find("#language-switch-button"))

    def test_zh_accept_language_shows_the_login_page_in_chinese(self):
        self.d.delete_all_cookies()
        self.d.execute_cdp_cmd("Network.enable", {})
        self.d.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                               {"headers": {"Accept-Language": "fr;q=0.9, zh-TW;q=0.8, en;q=0.5"}})
        try:
            self.open("/login")
            self.assertEqual(self.find("html").get_attribute("lang"), "zh-CN")
            self.assertEqual(self.visible("#login-submit").text, "登录")
            self.assertEqual(self.find('label[for="passwd"]').text, "密码")
            self.assertEqual(self.find("#language-switch-button").text, "English")
            self.fill(self.find("#username"), "admin")
            self.fill(self.find("#passwd"), "wrong")
            self.click_and_load(self.find("#login-submit"))
            self.assertEqual(self.visible("#login-error").text, "用户名或密码错误。")
            self.assertEqual(self.find("#page-title").text, "登录 halyard")
        finally:
            self.d.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
        self.open("/login")
        self.assertEqual(self.visible("#login-submit").text, "Sign in")

    def test_zh_footer_switch_turns_every_page_chinese_and_back(self):
        self.ensure_logged_in()
        self.d.delete_cookie("lang")
        task_list = "/crontab/task/list?" + self.node_query()
        self.open(task_list)
        self.visible("#tasks")
        self.assertEqual(self.find("html").get_attribute("lang"), "en")
        self.screenshot("i18n-task-list-en")
        self.d.set_window_size(*PHONE)
        self.screenshot("i18n-task-list-en-phone")
        self.d.set_window_size(*DESKTOP)

        self.switch_language()
        self.assertEqual(urllib.parse.urlsplit(self.d.current_url)._replace(
            scheme="", netloc="").geturl(), task_list, "the switch returns to the same page")
        self.assertEqual(self.find("html").get_attribute("lang"), "zh-CN")
        self.assertEqual(self.nav_texts(), self.NAV_ZH)
        self.assertEqual(self.find("#logout").text, "退出登录")
        self.assertEqual(self.find("#new-task").text, "新建任务")
        self.screenshot("i18n-task-list-zh")
        self.d.set_window_size(*PHONE)
        self.screenshot("i18n-task-list-zh-phone")
        self.d.set_window_size(*DESKTOP)

        titles = {
            "/": "节点",
            "/daemon/task/list?" + self.node_query(): "常驻任务",
            "/runtime/info?" + self.node_query(): "运行状态",
            "/crontab/task/edit?" + self.node_query(): "新建定时任务",
            "/viewConfig": "配置",
            "/readme": "帮助",
        }
        for path, title in titles.items():
            with self.subTest(path=path):
                self.open(path)
                self.assertEqual(self.visible("#page-title").text, title)
                self.assertEqual(self.find("html").get_attribute("lang"), "zh-CN")
                self.assertEqual(self.nav_texts(), self.NAV_ZH[:1] + (
                    self.NAV_ZH[1:4] if "addr=" in path else []) + self.NAV_ZH[4:])
        self.open("/no-such-page")
        self.assertEqual(self.visible("#page-title").text, "页面不存在")
        errors = [e["message"] for e in self.d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertTrue(all("no-such-page" in e and "404" in e for e in errors), errors)
        # The resident task list is built by the script, from the texts the page gives it.
        self.open("/daemon/task/list?" + self.node_query())
        self.wait(lambda d: not self.find_all("#daemon-loading"))
        if self.find_all("#no-daemon-tasks"):
            self.assertEqual(self.find("#no-daemon-tasks").text, "这个节点还没有常驻任务。")
        else:
            self.assertEqual(self.find("#daemon-tasks tbody td").get_attribute("data-label"), "ID")
            self.assertTrue(self.find_all('#daemon-tasks tbody td[data-label="名称"]'))

        self.switch_language()
        self.assertEqual(self.find("html").get_attribute("lang"), "en")
        self.assertEqual(self.nav_texts(), self.NAV_EN)
        self.assertEqual(self.find("#page-title").text, "Resident tasks")
        self.d.delete_cookie("lang")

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
