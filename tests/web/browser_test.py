#!/usr/bin/env python3
"""The web remote's page in a real browser.

Starts a quaver-directory, a headless peer "dj" sharing generated songs and the client under test
"guest" with its web remote, then drives the page in headless Chromium: log in, search for a song
of the peer, download it and watch its progress bar reach 100 %, compare the saved file with the
peer's byte for byte, make a wish, browse the peer and sort its list, exchange private messages
with the peer, who answers on its console, and come back after the program restarts.
Screenshots at desktop and phone width go to <build>/test-artifacts/.

    browser_test.py --build-dir BUILD [--source-dir SOURCE] [--keep] [--all-pages] [--bench]
                    [--https]

--https serves the web remote over TLS with a certificate of a CA the test makes with openssl,
which the browser trusts through its own certificate database (NSS, in a home folder of the
test's): the page, the API and the event socket (wss) go over TLS with every check on, the
cookie carries Secure. It runs the log-in, the settings, the search and the download, on
addresses of its own so that it can run beside the plain case.

--bench measures the page instead (rows arriving into a sorted table, a keep-alive, scrolling) and
prints its figures in the bench/README.md convention.

Exits 77 (skipped) only when no browser, no driver or no Selenium can be found.
"""
import argparse
import filecmp
import gzip
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
PASSWORD = "web remote pass 7"
# Addresses of this test alone: the search port is fixed, so the client and the peer need
# loopback addresses no other test binds at the same time.
CLIENT_ADDR = "127.0.61.1"
PEER_ADDR = "127.0.61.2"
HTTPS_CLIENT_ADDR = "127.0.61.3"
HTTPS_PEER_ADDR = "127.0.61.4"
SONGS = ["Sine Language - Remote Control Waltz", "Square Wave - Browser Blues"]


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIP)


def load_selenium():
    try:
        import selenium  # noqa: F401
        return
    except ImportError:
        pass
    # Debian's python3-selenium lives in the system interpreter; another python3 may come first
    # on PATH (a version manager's shim).
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK) \
            and not os.environ.get("QUAVER_BROWSER_TEST_REEXEC"):
        os.environ["QUAVER_BROWSER_TEST_REEXEC"] = "1"
        os.execv(system, [system] + sys.argv)
    skip("python3-selenium is not installed (scripts/install-deps installs it)")


def find_browser():
    browser = next((shutil.which(n) for n in ("chromium", "chromium-browser", "google-chrome")
                    if shutil.which(n)), None)
    driver = shutil.which("chromedriver")
    if not driver and os.access("/usr/lib/chromium/chromedriver", os.X_OK):
        driver = "/usr/lib/chromium/chromedriver"
    if not browser:
        skip("no Chromium found (scripts/install-deps installs chromium)")
    if not driver:
        skip("no chromedriver found (scripts/install-deps installs chromium-driver)")
    return browser, driver


def make_tls(root, address):
    """A CA of the test's own, a certificate it signs for address, and a browser home whose NSS
    database trusts that CA (and nothing else of the test's). Returns (cert, key, home)."""
    certutil = shutil.which("certutil")
    if not certutil:
        skip("certutil is not installed (scripts/install-deps installs libnss3-tools)")
    folder = os.path.join(root, "tls")
    os.makedirs(folder)

    def openssl(*arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quaver Browser Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "web.key", "-out", "web.csr", "-subj", "/CN=" + address)
    with open(os.path.join(folder, "web.ext"), "w") as f:
        f.write("subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n" % address)
    openssl("x509", "-req", "-in", "web.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "2", "-days", "2", "-extfile", "web.ext", "-out", "web.own.pem")
    with open(os.path.join(folder, "web.pem"), "wb") as chain:
        for name in ("web.own.pem", "ca.pem"):
            with open(os.path.join(folder, name), "rb") as part:
                chain.write(part.read())
    home = os.path.join(root, "browser-home")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run([certutil, "-d", "sql:" + nssdb, "-N", "--empty-password"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([certutil, "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "Quaver Browser Test CA",
                    "-i", os.path.join(folder, "ca.pem")], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "web.pem"), os.path.join(folder, "web.key"), home


def free_port(addr):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


class Program:
    """A child process whose stdout is read line by line on a thread of its own."""

    def __init__(self, name, args, log_path):
        self.name = name
        self.lines = []
        self.seen = 0
        self.cond = threading.Condition()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, start_new_session=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.log.write(raw)
            self.log.flush()
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, prefix, timeout=60, match=None):
        """The fields of the first line after the last one waited for that starts with prefix."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                while self.seen < len(self.lines):
                    line = self.lines[self.seen]
                    self.seen += 1
                    if line.startswith(prefix):
                        fields = line.split("\t")
                        if match is None or match(fields):
                            return fields
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and self.seen >= len(self.lines)):
                    raise AssertionError("%s: no line starting %r within %d s (exit %s)"
                                         % (self.name, prefix, timeout, self.proc.poll()))
                self.cond.wait(min(left, 0.5))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def stop(self, gentle=True):
        if self.proc.poll() is None and gentle:
            try:
                self.send("quit")
                self.proc.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.thread.join(timeout=5)
        self.log.close()
        return self.proc.returncode


def write_home(source, home, nick, shared, server_port, extra="", chat_port=9):
    os.makedirs(home, exist_ok=True)
    subprocess.run(["perl", os.path.join(source, "tools", "make-quaver-dat"), "-o",
                    os.path.join(home, "Quaver.dat"), "http://127.0.0.1:%d" % server_port],
                   check=True)
    # The stored login and the accepted first-run questions, so no question waits for an answer.
    with open(os.path.join(home, "Quaver.ini"), "wb") as f:
        f.write(("[Options]\r\nNickName=%s\r\nNickNamePwd=pw\r\nConnectionType=7\r\nBaseDir=%s\r\n"
                 "FirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=500\r\nSearchBatchInterval=200\r\n"
                 "%s" % (nick, shared, extra)).encode("utf-8"))
    # Port 9 on the loopback refuses at once: the chat reaches nobody and asks nothing.
    with open(os.path.join(home, "servers.ini"), "wb") as f:
        f.write(b"[timer]\r\nn0=EFnet: chatSERVER:127.0.0.1:%dGROUP:EFnet\r\n" % chat_port)


class IrcServer:
    """A real ngircd on 127.0.0.1 and a free port; None from start() when it is not installed."""

    @staticmethod
    def start(root):
        program = next((p for p in ("/usr/sbin/ngircd", shutil.which("ngircd") or "")
                        if p and os.access(p, os.X_OK)), None)
        if not program:
            return None
        server = IrcServer()
        server.port = free_port("127.0.0.1")
        conf = os.path.join(root, "ngircd.conf")
        with open(conf, "w") as f:
            f.write("[Global]\nName = irc.test\nInfo = Quaver page test\nListen = 127.0.0.1\n"
                    "Ports = %d\nMotdPhrase = Hello\n[Limits]\nMaxPenaltyTime = 0\n"
                    "[Options]\nPAM = no\nDNS = no\nIdent = no\n" % server.port)
        server.proc = subprocess.Popen([program, "-n", "-f", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", server.port), timeout=0.5).close()
                return server
            except OSError:
                time.sleep(0.1)
        server.stop()
        return None

    name = "ngircd"

    def stop(self, gentle=True):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class IrcUser:
    """Another person on the chat server: joins channels and keeps what is said to it."""

    def __init__(self, port, nick, channels):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.heard = []
        self.buffer = b""
        self.send("NICK %s" % nick)
        self.send("USER %s 0 * :%s" % (nick, nick))
        self.wait(lambda line: " 001 " in line)
        for c in channels:
            self.send("JOIN %s quelmarv" % c)

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def wait(self, match, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while b"\n" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").rstrip("\r")
                if line.startswith("PING"):
                    self.send("PONG" + line[4:])
                self.heard.append(line)
                if match(line):
                    return line
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                break
            if not data:
                break
            self.buffer += data
        raise AssertionError("the chat user never heard it; heard: %r" % self.heard[-10:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--all-pages", action="store_true",
                        help="also take a screenshot of every tab at both widths")
    parser.add_argument("--bench", action="store_true",
                        help="measure the page's tables instead of testing it")
    parser.add_argument("--https", action="store_true",
                        help="the web remote over TLS, its CA trusted by the browser")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    source = os.path.abspath(args.source_dir)

    load_selenium()
    browser, driver_path = find_browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait

    quaver = os.path.join(build, "src", "quaver")
    directory_program = os.path.join(build, "server", "quaver-directory")
    for p in (quaver, directory_program):
        if not os.access(p, os.X_OK):
            print("not built: " + p, file=sys.stderr)
            return 1
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)

    root = tempfile.mkdtemp(prefix="quaver-web-browser-")
    client_addr, peer_addr = (HTTPS_CLIENT_ADDR, HTTPS_PEER_ADDR) if args.https \
        else (CLIENT_ADDR, PEER_ADDR)
    programs = []
    driver = None
    ok = False
    try:
        # The network: a directory server, the peer sharing songs and the client under test.
        directory = Program("directory", [directory_program, "--listen", "127.0.0.1:0", "--data",
                                          os.path.join(root, "directory"), "--expire", "30"],
                            os.path.join(root, "directory.log"))
        programs.append(directory)
        server_port = int(directory.wait_for("listening\t", 30)[2])

        peer_songs = os.path.join(root, "songs-dj")
        subprocess.run(["perl", os.path.join(source, "scripts", "demo-songs"), peer_songs,
                        str(len(SONGS)), "5"] + SONGS, check=True, stdout=subprocess.DEVNULL)
        guest_songs = os.path.join(root, "songs-guest")
        saved = os.path.join(root, "saved")
        os.makedirs(guest_songs)
        os.makedirs(saved)
        home_dj = os.path.join(root, "dj")
        home_guest = os.path.join(root, "guest")
        write_home(source, home_dj, "dj", peer_songs, server_port)
        # The client's chat on a real server when there is one (the chat cases need it).
        irc = IrcServer.start(root)
        if irc:
            programs.append(irc)
        write_home(source, home_guest, "guest", guest_songs, server_port,
                   "SaveDir=%s/\r\n" % saved, irc.port if irc else 9)

        set_pw = subprocess.run([quaver, "--set-web-password", "--home", home_guest],
                                input=(PASSWORD + "\n").encode(), capture_output=True, timeout=60)
        assert set_pw.returncode == 0, "--set-web-password: %r" % set_pw.stderr
        with open(os.path.join(home_guest, "Quaver.ini"), "rb") as f:
            assert PASSWORD.encode() not in f.read(), "the web password is stored in the clear"

        peer = Program("dj", [quaver, "--headless", "--home", home_dj, "--bind", peer_addr],
                       os.path.join(root, "dj.log"))
        programs.append(peer)
        peer.wait_for("ready\t")
        peer.wait_for("online\t")

        web_port = free_port(client_addr)
        client_args = [quaver, "--headless", "--home", home_guest, "--bind", client_addr,
                       "--web", "%s:%d" % (client_addr, web_port)]
        browser_env = dict(os.environ)
        if args.https:
            cert, key, browser_env["HOME"] = make_tls(root, client_addr)
            client_args += ["--web-tls-cert", cert, "--web-tls-key", key]
        client = Program("guest", client_args, os.path.join(root, "guest.log"))
        programs.append(client)
        client.wait_for("ready\t")
        client.wait_for("online\t", match=lambda f: int(f[1]) >= 2)
        url = "%s://%s:%d/" % ("https" if args.https else "http", client_addr, web_port)

        # The browser: headless, its own profile, its console kept for the end.
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-first-run", "--window-size=1280,800", "--hide-scrollbars",
                  "--user-data-dir=" + os.path.join(root, "chromium")):
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver_log = os.path.join(root, "chromedriver.log")
        # The browser's home holds the certificate database that trusts the test's CA.
        try:
            service = Service(driver_path, log_output=driver_log, env=browser_env)
        except TypeError:  # Selenium before 4.11
            service = Service(driver_path, log_path=driver_log, env=browser_env)
        driver = webdriver.Chrome(service=service, options=options)
        # The page's event stream can be held back (window.holdEvents), as a slow network or a
        # tab in the background would: the page then shows rows of a search it is not told is over.
        # Registered first, so that the socket the feed below keeps is one that can be held.
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.holdEvents = false;
            window.heldEvents = [];
            const Real = window.WebSocket;
            window.WebSocket = class extends Real {
              set onmessage(fn) {
                super.onmessage = (e) => { if (window.holdEvents) window.heldEvents.push([fn, e]); else fn(e); };
              }
              get onmessage() { return super.onmessage; }
            };
            window.releaseEvents = () => {
              window.holdEvents = false;
              for (const [fn, e] of window.heldEvents.splice(0)) fn(e);
            };"""})
        # The page's event socket, kept where the test can hand it events of its own making
        # (thousands of results no peer of the test shares).
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FEED_SCRIPT})
        # Notes that would go after 15 s go after 150 ms: what stays, stays for good.
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FAST_NOTES})
        viewport(driver, 1280, 800, False)
        # The page draws its tables again on every event: a row found in one poll may be gone
        # by the time its text is read, and the next poll looks again.
        wait = WebDriverWait(driver, 60, poll_frequency=0.2,
                             ignored_exceptions=(StaleElementReferenceException,))

        def shown(css):
            return wait.until(lambda d: next((e for e in d.find_elements(By.CSS_SELECTOR, css)
                                              if e.is_displayed()), None))

        def tab(name):
            # A note coming or going moves the tabs: a click that missed is made again.
            button = driver.find_element(By.CSS_SELECTOR, '#tabs [data-tab="%s"]' % name)
            for _ in range(5):
                button.click()
                end = time.monotonic() + 2
                while time.monotonic() < end:
                    if button.get_attribute("aria-selected") == "true":
                        return
                    time.sleep(0.05)
            raise AssertionError("the %s tab does not open" % name)

        # The page's files: gzipped for a browser that takes it, tagged, revalidated with a 304.
        if not args.bench and not args.https:
            static_files(url)

        # 1. The password form first; a wrong password is refused, the right one opens the tabs.
        driver.get(url)
        # A user name beside the password, for password managers.
        assert args.bench or driver.find_elements(By.CSS_SELECTOR, "#login input[autocomplete=username]")
        shown("#password").send_keys("not the password")
        driver.find_element(By.CSS_SELECTOR, "#login button[type=submit]").click()
        wait.until(lambda d: d.find_element(By.ID, "login-error").text.strip() != "")
        field = shown("#password")
        field.clear()
        field.send_keys(PASSWORD)
        # Remembered: the cookie outlives the browser (30 days) instead of ending with it.
        driver.find_element(By.ID, "remember").click()
        driver.find_element(By.CSS_SELECTOR, "#login button[type=submit]").click()
        shown("#tabs")
        cookie = wait.until(lambda d: d.get_cookie("quaver_session"))
        assert cookie.get("expiry", 0) > time.time() + 29 * 86400, cookie
        # Captions come from the language table of the program (text 77: the Search tab).
        assert driver.find_element(By.CSS_SELECTOR, '#tabs [data-tab="search"]').text == "Search"
        wait.until(lambda d: "guest" in d.find_element(By.ID, "status").text)

        # A reload keeps the session, and the tab that was open.
        tab("wishlist")
        driver.refresh()
        shown("#tabs")
        wait.until(lambda d: "guest" in d.find_element(By.ID, "status").text)
        assert driver.find_element(By.CSS_SELECTOR, '#tabs [data-tab="wishlist"]') \
            .get_attribute("aria-selected") == "true"

        # The settings page: a folder that does not exist is refused with the other values
        # beside it left unchanged; then a good change is saved and shown.
        tab("settings")
        wait.until(lambda d: d.find_element(By.ID, "set-nick").get_attribute("value") == "guest")
        save_box = shown("#set-savedir")
        kept_folder = save_box.get_attribute("value")
        save_box.clear()
        save_box.send_keys("/no/such/folder")
        down_box = driver.find_element(By.ID, "set-downlimit")
        down_box.clear()
        down_box.send_keys("77")
        driver.find_element(By.CSS_SELECTOR, "#settings-form button[type=submit]").click()
        wait.until(lambda d: "no such folder" in d.find_element(By.ID, "settings-error").text)
        client.send("limits")
        assert client.wait_for("limits\t")[1] == "0", "a refused set changed the limits"
        save_box.clear()
        save_box.send_keys(kept_folder)
        # Plain notes go within 150 ms here: every note shown is recorded.
        driver.execute_script(
            "window.__setNotes = []; const n = document.getElementById('note');"
            "new MutationObserver(() => window.__setNotes.push(n.textContent))"
            ".observe(n, {subtree: true, childList: true, characterData: true});")
        driver.find_element(By.CSS_SELECTOR, "#settings-form button[type=submit]").click()
        wait.until(lambda d: d.find_element(By.ID, "settings-error").text == ""
                   and any("saved" in t for t in d.execute_script("return window.__setNotes")))
        client.send("limits")
        assert client.wait_for("limits\t")[1] == "77"
        # Back to no limit for the download below.
        client.send("limits\t0\t0")
        client.wait_for("limits\t0\t0")

        # Every check box of the form is a setting the program takes: each one flipped and saved
        # is what the console then lists.
        boxes = driver.find_elements(By.CSS_SELECTOR, "#set-switches input[type=checkbox]")
        assert len(boxes) >= 3, "the form has %d switches" % len(boxes)
        wanted = {b.get_attribute("data-setting"): "0" if b.is_selected() else "1" for b in boxes}

        def flipped(d):
            # A click the page did not take (while it waits for its event stream, say) is
            # clicked again.
            done = True
            for b in d.find_elements(By.CSS_SELECTOR, "#set-switches input[type=checkbox]"):
                if b.is_selected() != (wanted[b.get_attribute("data-setting")] == "1"):
                    b.click()
                    done = False
            return done
        wait.until(flipped)
        driver.execute_script("window.__setNotes = [];")
        driver.find_element(By.CSS_SELECTOR, "#settings-form button[type=submit]").click()
        wait.until(lambda d: d.find_element(By.ID, "settings-error").text == ""
                   and any("saved" in t for t in d.execute_script("return window.__setNotes")))
        listed = {}
        for _ in range(20):
            client.send("settings")
            listed = {}
            while True:
                fields = client.wait_for("", 30, match=lambda f: f[0] in ("setting", "end"))
                if fields[0] == "end":
                    break
                listed[fields[1]] = fields[2]
            if all(listed.get(n) == v for n, v in wanted.items()):
                break
            time.sleep(0.5)
        for name, value in wanted.items():
            assert listed.get(name) == value, "%s: set %s, listed %r" % (name, value, listed.get(name))

        if args.bench:
            bench(driver, wait, By)
            ok = True
            return 0

        # 2. Search for a song of the peer, pick it, download it.
        tab("users")
        wait.until(lambda d: any(td.text == "dj" for td in d.find_elements(By.CSS_SELECTOR, "#users td")))
        tab("search")
        query = shown("#query")
        query.send_keys("Remote Control")
        driver.find_element(By.ID, "search-go").click()
        song = SONGS[0] + ".mp3"
        cell = wait.until(lambda d: next((td for td in d.find_elements(By.CSS_SELECTOR, "#results td")
                                          if td.text == song), None))
        # The search says how it stands.
        wait.until(lambda d: "Remote Control" in d.find_element(By.ID, "search-state").text)
        cell.click()
        wait.until(lambda d: "selected" in cell.find_element(By.XPATH, "..").get_attribute("class"))
        driver.find_element(By.ID, "download").click()
        tab("transfers")

        def progress(d):
            for tr in d.find_elements(By.CSS_SELECTOR, "#downloads tbody tr"):
                if song in tr.text:
                    bar = tr.find_element(By.TAG_NAME, "progress")
                    return float(bar.get_attribute("value") or 0)
            return None
        wait.until(lambda d: progress(d) == 100)
        saved_file = os.path.join(saved, song)
        wait.until(lambda d: os.path.exists(saved_file))
        deadline = time.monotonic() + 30
        while not filecmp.cmp(saved_file, os.path.join(peer_songs, song), shallow=False):
            assert time.monotonic() < deadline, "the saved file differs from the peer's"
            time.sleep(0.2)
        # The finished row says so in the page, and its MPEG frames were checked.
        wait.until(lambda d: any(song in tr.text and "Done" in tr.text
                                 for tr in d.find_elements(By.CSS_SELECTOR, "#downloads tbody tr")))

        # A listing that comes back after newer events (a loaded machine answers late) leaves the
        # rows those events changed as they are: a download that ended meanwhile stays ended.
        driver.execute_script("""
            window.__fetch0 = window.fetch;
            window.fetch = (url, init) => window.__fetch0(url, init).then((r) =>
                String(url).endsWith('/api/downloads') ? new Promise((ok) => setTimeout(() => ok(r), 1500)) : r);""")
        late = os.path.join(saved, "Late Event.mp3")
        tab("search")
        tab("transfers")
        driver.execute_script("window.__quaverFeed(arguments[0])", [
            {"type": "download", "state": "done", "path": late, "percent": "100 %", "rate": "Done",
             "check": "ok"}])
        time.sleep(2.5)
        rows = wait.until(lambda d: [tr.text for tr in d.find_elements(By.CSS_SELECTOR,
                                                                       "#downloads tbody tr")])
        assert any("Late Event.mp3" in t for t in rows), "a late listing undid a newer event: %s" % rows
        assert any(song in t and "Done" in t for t in rows), rows
        # Asked for again with nothing newer meanwhile, the listing is the truth again.
        driver.execute_script("window.fetch = window.__fetch0")
        tab("search")
        tab("transfers")
        wait.until(lambda d: not any("Late Event.mp3" in tr.text
                                     for tr in d.find_elements(By.CSS_SELECTOR, "#downloads tbody tr")))

        if args.https:
            # All of it came over TLS that the browser checked: a secure context, the results and
            # the progress above on a wss event socket, and a cookie that is never sent in clear.
            assert driver.execute_script("return location.protocol") == "https:"
            assert driver.execute_script("return window.isSecureContext") is True
            assert driver.execute_script(
                "return window.__quaverSockets.length > 0 && window.__quaverSockets.every("
                "s => s.url.startsWith('wss://'))"), "the event socket is not wss"
            cookie = driver.get_cookie("quaver_session")
            assert cookie and cookie.get("secure") is True, cookie
            # The browser trusts the test's CA, not anything: a page that fails its checks
            # would have shown the browser's warning instead of the tabs above.
            ok = True
            print("WebBrowser (HTTPS): login, settings, search, download and wss events passed")
            return 0

        # A search made elsewhere (the console) while the page hears nothing: a double click on
        # the page's row of the older search is refused, never turned into the new row 1.
        tab("search")
        driver.execute_script("window.holdEvents = true;")
        client.send("search\tBrowser Blues")
        client.wait_for("result\t1\tdj\t" + SONGS[1] + ".mp3", 60)
        old_row = wait.until(lambda d: next((td for td in d.find_elements(By.CSS_SELECTOR, "#results td")
                                             if td.text == song), None))
        ActionChains(driver).double_click(old_row).perform()
        wait.until(lambda d: "no longer shown" in d.find_element(By.ID, "note").text)
        client.send("downloads")
        listed = []
        while True:
            fields = client.wait_for("", 30, match=lambda f: f[0] in ("download", "end"))
            if fields[0] == "end":
                break
            listed.append(fields[2])
        assert not any(SONGS[1] in p for p in listed), "the stale row downloaded %s" % listed
        # Once the events come, the page shows the search that is current, and says which.
        driver.execute_script("window.releaseEvents();")
        wait.until(lambda d: any(td.text == SONGS[1] + ".mp3"
                                 for td in d.find_elements(By.CSS_SELECTOR, "#results td")))
        wait.until(lambda d: "Browser Blues" in d.find_element(By.ID, "search-state").text)
        assert not any(td.text == song for td in driver.find_elements(By.CSS_SELECTOR, "#results td"))

        # A search while the program cannot be reached keeps the rows shown.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/search"]})
        query = shown("#query")
        query.clear()
        query.send_keys("anything")
        driver.find_element(By.ID, "search-go").click()
        wait.until(lambda d: "cannot be reached" in d.find_element(By.ID, "note").text)
        assert any(td.text == SONGS[1] + ".mp3" for td in driver.find_elements(By.CSS_SELECTOR, "#results td"))
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        query.clear()
        query.send_keys("Browser Blues")

        # The query becomes a wish, and goes again.
        tab("search")
        driver.find_element(By.ID, "wish-add").click()
        tab("wishlist")
        wish = wait.until(lambda d: next((td for td in d.find_elements(By.CSS_SELECTOR, "#wishes td")
                                          if td.text == "Browser Blues"), None))
        # Its hit from the peer is downloaded by hand with a double click.
        hit_song = SONGS[1] + ".mp3"
        hit = wait.until(lambda d: next((td for td in d.find_elements(By.CSS_SELECTOR, "#hits td")
                                         if td.text == hit_song), None))
        ActionChains(driver).double_click(hit).perform()
        peer.wait_for("upload\tsending\tguest\t", 60, match=lambda f: hit_song in f[3])
        tab("transfers")
        wait.until(lambda d: any(hit_song in tr.text
                                 for tr in d.find_elements(By.CSS_SELECTOR, "#downloads tbody tr")))
        tab("wishlist")
        wish.click()
        driver.find_element(By.ID, "wish-remove").click()
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#wishes tbody tr"))

        # Browsing the peer lists its songs; a click on a header sorts, a second click reverses.
        tab("users")
        row = wait.until(lambda d: next((tr for tr in d.find_elements(By.CSS_SELECTOR, "#users tbody tr")
                                         if tr.find_elements(By.XPATH, "td[text()='dj']")), None))
        row.find_element(By.XPATH, "td[text()='dj']").click()
        driver.find_element(By.ID, "browse").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tbody tr")) == len(SONGS))
        sizes = {s + ".mp3": os.path.getsize(os.path.join(peer_songs, s + ".mp3")) for s in SONGS}
        size_header = driver.find_elements(By.CSS_SELECTOR, "#files thead th:not(.sel)")[1]

        def listed():
            return [tr.find_elements(By.TAG_NAME, "td")[1].text
                    for tr in driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")]
        assert sorted(listed()) == sorted(sizes), listed()
        size_header.click()
        wait.until(lambda d: listed() == sorted(sizes, key=sizes.get))
        size_header.click()
        wait.until(lambda d: listed() == sorted(sizes, key=sizes.get, reverse=True))
        # Browsing the same user again shows the list fetched before at once: no fetch goes out,
        # so no files event comes to wait for.
        driver.find_element(By.ID, "browse").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tbody tr")) == len(SONGS))
        assert "(%d)" % len(SONGS) in shown("#files-count").text
        # After a reload the list is still the program's: browsing shows it whole at once.
        driver.refresh()
        shown("#tabs")
        tab("users")
        row = wait.until(lambda d: next((tr for tr in d.find_elements(By.CSS_SELECTOR, "#users tbody tr")
                                         if tr.find_elements(By.XPATH, "td[text()='dj']")), None))
        row.find_element(By.XPATH, "td[text()='dj']").click()
        driver.find_element(By.ID, "browse").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#files tbody tr")) == len(SONGS))

        # 3. A private message to the peer, answered on the peer's console.
        tab("messages")
        nick = shown("#msg-nick")
        nick.clear()
        nick.send_keys("dj")
        shown("#msg-text").send_keys("hello from the page <b>&amp;</b>")
        driver.find_element(By.CSS_SELECTOR, "#msg-form button[type=submit]").click()
        peer.wait_for("message\tguest\t", 30)
        reply = "Hi guest, <i>got it</i> & thanks"
        peer.send("msg\tguest\t" + reply)
        wait.until(lambda d: reply in d.find_element(By.ID, "conversation").text)
        # Text from the network is shown as typed, never as markup.
        assert not driver.find_elements(By.CSS_SELECTOR, "#conversation i, #conversation b b")

        # A reload shows the conversation again: the client keeps it, not the page.
        driver.refresh()
        shown("#tabs")
        tab("messages")
        wait.until(lambda d: reply in d.find_element(By.ID, "conversation").text
                   and "hello from the page" in d.find_element(By.ID, "conversation").text)

        # The chat: channels from the client, text to the channel shown, left channels removed.
        if irc:
            def options():
                # Read in one script: the list is rebuilt while channels come and go.
                return driver.execute_script(
                    "return [...document.querySelectorAll('#channel option')].map(o => o.value)")
            # #orlos was joined before this page opened.
            wait.until(lambda d: "chat\t#orlos\t*** Joined channel #orlos" in client.lines)
            driver.refresh()
            shown("#tabs")
            tab("chat")
            wait.until(lambda d: "#orlos" in options())
            carol = IrcUser(irc.port, "carol", ["#alpha", "#beta"])
            for name in ("#alpha", "#beta"):
                field = shown("#join-name")
                field.clear()
                field.send_keys(name)
                driver.find_element(By.ID, "join").click()
                wait.until(lambda d: name in options())
            # The console joined #beta last; the page shows #alpha and says it there.
            from selenium.webdriver.support.ui import Select
            Select(driver.find_element(By.ID, "channel")).select_by_value("#alpha")
            shown("#say-text").send_keys("for alpha only")
            driver.find_element(By.CSS_SELECTOR, "#say-form button[type=submit]").click()
            said = carol.wait(lambda line: "for alpha only" in line)
            assert "PRIVMSG #alpha " in said, said
            # A channel left, here by a typed /part, leaves the list.
            shown("#say-text").send_keys("/part #beta")
            driver.find_element(By.CSS_SELECTOR, "#say-form button[type=submit]").click()
            wait.until(lambda d: "#beta" not in options())
            # A private chat message is a conversation of the Messages tab, kept over a reload.
            carol.send("PRIVMSG guest :psst from chat")
            driver.refresh()
            shown("#tabs")
            tab("messages")
            wait.until(lambda d: any(b.text == "carol" for b in d.find_elements(By.CSS_SELECTOR, "#peers button")))
            next(b for b in driver.find_elements(By.CSS_SELECTOR, "#peers button") if b.text == "carol").click()
            wait.until(lambda d: "psst from chat" in d.find_element(By.ID, "conversation").text)
            # The answer goes back by chat.
            field = shown("#msg-text")
            field.send_keys("answered by chat")
            driver.find_element(By.CSS_SELECTOR, "#msg-form button[type=submit]").click()
            said = carol.wait(lambda line: "answered by chat" in line)
            assert "PRIVMSG carol " in said, said
        else:
            print("WebBrowser: ngircd is not installed, the chat cases did not run", flush=True)

        page_cases(driver, wait, By, song, shown, tab, artifacts)

        # 4. Screenshots: the search page on a desktop, then on a phone.
        tab("search")
        viewport(driver, 1280, 800, False)
        time.sleep(0.3)
        driver.save_screenshot(os.path.join(artifacts, "web-desktop.png"))
        viewport(driver, 390, 844, True)
        time.sleep(0.3)
        driver.save_screenshot(os.path.join(artifacts, "web-phone.png"))
        # Nothing wider than the phone: wide tables scroll inside their own box.
        for narrow in (390, 360):
            viewport(driver, narrow, 844, True)
            for name in ("search", "transfers", "users", "messages", "chat", "settings"):
                tab(name)
                width = driver.execute_script("return document.documentElement.scrollWidth")
                assert width <= narrow, "the %s tab is %d px wide at %d px" % (name, width, narrow)
        tab("search")
        if args.all_pages:
            for w, h, mobile, kind in ((1280, 800, False, "desktop"), (390, 844, True, "phone")):
                viewport(driver, w, h, mobile)
                for name in ("search", "wishlist", "transfers", "users", "favs", "messages", "chat",
                             "settings"):
                    tab(name)
                    time.sleep(0.2)
                    driver.save_screenshot(os.path.join(artifacts, "web-%s-%s.png" % (name, kind)))
            tab("search")

        # The page's own console: no script error, no blocked resource (a missing favicon aside).
        # The refused wrong password, the session asked for before the login, the settings
        # refused for their missing folder, the stale row refused and the search blocked on its
        # way are expected.
        expected = ("/favicon.ico", "/api/session", "/api/login", "/api/set", "/api/getresult", "/api/download",
                    "/api/search")
        problems = [e["message"] for e in driver.get_log("browser")
                    if e["level"] == "SEVERE" and not ("Failed to load resource" in e["message"]
                                                       and any(x in e["message"] for x in expected))]
        assert not problems, "browser console: %s" % problems

        # The program restarts: the page notices the dropped event stream and tries again with a
        # back-off; the session outlives the restart, so no password is asked and calls work.
        # quit ends the program with status 0 (under the sanitizers: with no finding either).
        status = client.stop()
        assert status == 0, "quit ended the client with status %s" % status
        # While it is gone the page says so and what it shows cannot be clicked.
        wait.until(lambda d: d.find_element(By.ID, "banner").is_displayed())
        assert driver.execute_script("return document.getElementById('app').inert") is True
        assert "retrying" in driver.find_element(By.ID, "banner").text
        client = Program("guest", client_args, os.path.join(root, "guest-2.log"))
        programs.append(client)
        client.wait_for("ready\t")
        wait.until(lambda d: "guest" in d.find_element(By.ID, "status").text
                   and "not connected" not in d.find_element(By.ID, "status").text)
        assert not driver.find_element(By.ID, "password").is_displayed()
        tab("search")
        query = shown("#query")
        query.clear()
        query.send_keys("Browser Blues")
        driver.find_element(By.ID, "search-go").click()
        wait.until(lambda d: any(td.text == SONGS[1] + ".mp3"
                                 for td in d.find_elements(By.CSS_SELECTOR, "#results td")))

        # Logging out ends the session: a reload shows the password form again.
        driver.find_element(By.ID, "logout").click()
        shown("#password")
        driver.refresh()
        shown("#password")
        ok = True
        print("WebBrowser: login, search, download, message and screenshots passed")
    finally:
        if driver is not None and not ok:
            # What the page showed and said when it failed.
            try:
                driver.save_screenshot(os.path.join(artifacts, "web-failure.png"))
                for e in driver.get_log("browser"):
                    print("browser: %s %s" % (e["level"], e["message"]), file=sys.stderr)
            except Exception as e:
                print("no picture of the failure: %s" % e, file=sys.stderr)
        if driver is not None:
            try:
                driver.quit()
            except Exception as e:  # the browser may be gone already
                print("closing the browser: %s" % e, file=sys.stderr)
        for p in reversed(programs):
            p.stop(gentle=p.name != "directory")
        if not ok:
            for name in ("guest.log", "dj.log", "directory.log", "chromedriver.log"):
                path = os.path.join(root, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        tail = f.read()[-4000:].decode("utf-8", "replace")
                    print("---- %s (end) ----\n%s" % (name, tail), file=sys.stderr)
        if args.keep or not ok:
            print("test folder kept: " + root, file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0


FEED_SCRIPT = """
(function () {
  const Real = window.WebSocket;
  window.__quaverSockets = [];
  window.WebSocket = function (url, protocols) {
    const ws = protocols === undefined ? new Real(url) : new Real(url, protocols);
    window.__quaverSockets.push(ws);
    return ws;
  };
  window.WebSocket.prototype = Real.prototype;
  window.WebSocket.OPEN = Real.OPEN;
  window.WebSocket.CLOSED = Real.CLOSED;
  // Event lines as if the program had sent them.
  window.__quaverFeed = function (lines) {
    const ws = window.__quaverSockets[window.__quaverSockets.length - 1];
    for (const o of lines) ws.onmessage({ data: JSON.stringify(o) });
  };
})();
"""

FAST_NOTES = """
(function () {
  const real = window.setTimeout;
  window.setTimeout = function (fn, ms) {
    const rest = Array.prototype.slice.call(arguments, 2);
    return real.apply(window, [fn, ms === 15000 ? 150 : ms].concat(rest));
  };
})();
"""


def fake_results(count, first=1, nick="dj", search=100000):
    # Rows belong to a search: its state line comes first (a new number clears the rows shown).
    return [{"type": "searchstate", "search": search, "state": "searching", "rows": 0,
             "query": "fake"}] + \
        [{"type": "result", "n": n, "nick": nick, "file": "Fake Song %05d.mp3" % n,
          "size": 1000000 + (n * 7919) % 9000000, "kbps": 128, "khz": 44.1,
          "folder": "fake", "search": search} for n in range(first, first + count)]


def http_get(url, headers):
    request = urllib.request.Request(url, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def static_files(url):
    for name in ("", "app.js", "style.css"):
        status, head, body = http_get(url + name, {"Accept-Encoding": "gzip"})
        assert status == 200, (name, status)
        assert head.get("Content-Encoding") == "gzip", (name, head)
        plain = gzip.decompress(body)
        assert len(body) < len(plain) / 2, (name, len(body), len(plain))
        tag = head.get("ETag")
        assert tag, (name, head)
        assert "no-cache" in head.get("Cache-Control", ""), head
        status, _, body = http_get(url + name, {"Accept-Encoding": "gzip", "If-None-Match": tag})
        assert status == 304 and body == b"", (name, status)


def page_cases(driver, wait, By, song, shown, tab, artifacts):
    """The page's own behaviour: units, layout at a phone's width, notes, keys and names."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    js = driver.execute_script
    tab("search")

    # The users list is not fetched again on every keep-alive (one each half second here): the
    # changes come as events.
    js("performance.clearResourceTimings()")
    time.sleep(2.5)
    fetched = js("return performance.getEntriesByType('resource')"
                 ".filter(e => /\\/api\\/(users|favs)$/.test(e.name)).length")
    assert fetched == 0, "the users list was fetched %d times in 2.5 s" % fetched

    # Sizes, rates and times as people read them; state words capitalised.
    # (The rows shown are those of the last search made above, whichever song it found.)
    rows = wait.until(lambda d: [tr for tr in d.find_elements(By.CSS_SELECTOR, "#results tbody tr")
                                 if ".mp3" in tr.text])
    size_cell = rows[0].find_elements(By.TAG_NAME, "td")[2].text
    assert size_cell.endswith((" KB", " MB")), size_cell
    tab("transfers")
    cells = wait.until(lambda d: next(([td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                                       for tr in d.find_elements(By.CSS_SELECTOR,
                                                                 "#downloads tbody tr")
                                       if song in tr.text), None))
    assert cells[2].endswith((" KB", " MB")), cells
    assert "Done" in cells[-1], cells
    js("window.__quaverFeed(arguments[0])", [
        {"type": "download", "state": "receiving", "path": "/x/Live Song.mp3", "percent": "40 %",
         "rate": "2048.00 kb/s"},
        {"type": "progress", "path": "/x/Live Song.mp3", "size": 5242880, "percent": "40 %",
         "done": 2097152, "rate": "2048.00 kb/s", "timeLeft": "01:02:03"}])
    live = wait.until(lambda d: next((tr for tr in d.find_elements(By.CSS_SELECTOR, "#downloads tbody tr")
                                      if "Live Song" in tr.text), None))
    cells = [td.text for td in live.find_elements(By.TAG_NAME, "td")]
    assert cells[2] == "5.00 MB" and cells[5] == "2.00 MB/s" and cells[6] == "01:02:03" \
        and cells[7] == "Receiving", cells

    # A round trip under a millisecond comes as 0: an answer, shown as "<1"; the headers name
    # what they show.
    tab("users")
    js("window.__quaverFeed(arguments[0])", [{"type": "ping", "nick": "dj", "ms": 0}])
    wait.until(lambda d: any(tr.find_elements(By.TAG_NAME, "td")[-1].text == "<1"
                             for tr in d.find_elements(By.CSS_SELECTOR, "#users tbody tr")
                             if "dj" in tr.text))
    heads = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#users thead th")]
    assert "Shared MB" in heads, heads
    tab("transfers")
    heads = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#downloads thead th")]
    assert "Time Left" in heads, heads

    # Many results: rows are no Tab stops of their own, each check box is named after its row.
    tab("search")
    js("window.__quaverFeed(arguments[0])", fake_results(100))
    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#results tbody tr")) == 100)
    names = js("return [...document.querySelectorAll('#results td.sel input')]"
               ".map(b => b.getAttribute('aria-label'))")
    assert names[0] == "Select Fake Song 00001.mp3" and len(set(names)) == 100, names[:3]
    heads = driver.find_elements(By.CSS_SELECTOR, "#results th:not(.sel)")
    assert all(h.get_attribute("aria-sort") == "none" and h.find_elements(By.TAG_NAME, "button")
               for h in heads)
    driver.find_element(By.ID, "query").click()
    presses = 0
    while js("return document.activeElement.id") != "download":
        ActionChains(driver).send_keys(Keys.TAB).perform()
        presses += 1
        assert presses <= 40, "Download Selected File(s) not reached in 40 Tab presses"
    # The arrows move along the rows, Ctrl+A takes them all, Enter downloads the selection.
    first_box = driver.find_element(By.CSS_SELECTOR, "#results tbody tr td.sel input[tabindex='0']")
    first_box.send_keys(Keys.ARROW_DOWN)
    assert js("return document.activeElement.getAttribute('aria-label')") == "Select Fake Song 00002.mp3"
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).perform()
    assert len(driver.find_elements(By.CSS_SELECTOR, "#results tbody tr.selected")) == 100
    # A row of a search the program does not have: the download is refused, and the refusal stays.
    js("window.__quaverFeed(arguments[0])", fake_results(1, 100000))
    stray = wait.until(lambda d: next((tr for tr in d.find_elements(By.CSS_SELECTOR, "#results tbody tr")
                                       if "Fake Song 100000" in tr.text), None))
    stray.find_element(By.CLASS_NAME, "c-file").click()
    assert len(driver.find_elements(By.CSS_SELECTOR, "#results tbody tr.selected")) == 1
    stray.find_element(By.CSS_SELECTOR, "td.sel input").send_keys(Keys.ENTER)
    wait.until(lambda d: "nothing was downloaded" in d.find_element(By.ID, "note").text)
    assert "bad" in driver.find_element(By.ID, "note").get_attribute("class")
    time.sleep(1)
    assert "nothing was downloaded" in driver.find_element(By.ID, "note").text, "an error note went away"
    driver.find_element(By.ID, "note-close").click()
    assert not driver.find_element(By.ID, "note").is_displayed()
    # / goes to the search box.
    driver.find_element(By.ID, "found").click()
    ActionChains(driver).send_keys("/").perform()
    assert js("return document.activeElement.id") == "query"

    # The tabs: one Tab stop, arrows move along them.
    stops = js("return [...document.querySelectorAll('#tabs [role=tab]')].filter(b => b.tabIndex === 0)"
               ".map(b => b.dataset.tab)")
    assert stops == ["search"], stops
    assert driver.find_element(By.ID, "p-search").get_attribute("aria-labelledby") == "tab-search"
    driver.find_element(By.ID, "tab-search").send_keys(Keys.ARROW_RIGHT)
    assert js("return document.activeElement.id") == "tab-wishlist"
    assert driver.find_element(By.ID, "p-wishlist").is_displayed()
    ActionChains(driver).send_keys(Keys.ARROW_LEFT).perform()
    assert driver.find_element(By.ID, "p-search").is_displayed()

    # Buy gives its address as a link; Rescan says when the scan ended.
    # Plain notes go within 150 ms here: every note shown is recorded.
    js("window.__notes = []; const n = document.getElementById('note');"
       "new MutationObserver(() => window.__notes.push(n.innerHTML))"
       ".observe(n, {subtree: true, childList: true, characterData: true});")

    def noted(pattern):
        return lambda d: any(re.search(pattern, h) for h in js("return window.__notes"))
    query = driver.find_element(By.ID, "query")
    if not query.get_attribute("value"):
        query.send_keys("Remote Control")
    driver.find_element(By.ID, "buy").click()
    wait.until(noted(r'<a href="http://[^"]+"[^>]* rel="noopener noreferrer"'))
    driver.find_element(By.ID, "rescan").click()
    wait.until(noted(r"Scan finished at .*: 0 songs"))
    # A plain note goes by itself.
    wait.until(lambda d: not d.find_element(By.ID, "note").is_displayed())

    # A phone: results and downloads as cards whose parts are all on screen, the Download button
    # in reach, touch targets of at least 44 px.
    viewport(driver, 390, 844, True)
    try:
        js("window.scrollTo(0, 0)")
        on_screen = """
          const r = arguments[0].getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= innerWidth;"""
        first = driver.find_element(By.CSS_SELECTOR, "#results tbody tr")
        for cls in ("c-file", "c-size", "c-kbps", "c-user"):
            assert js(on_screen, first.find_element(By.CLASS_NAME, cls)), "result " + cls
        button = js("return document.getElementById('download').getBoundingClientRect().toJSON()")
        assert button["bottom"] <= 844 and button["top"] >= 0, button
        small = js(SMALL_TARGETS)
        assert not small, "touch targets under 44 px on the search tab: %s" % small
        tab("transfers")
        row = next(tr for tr in driver.find_elements(By.CSS_SELECTOR, "#downloads tbody tr")
                   if song in tr.text)
        for cls in ("c-file", "c-bar", "c-rate", "c-state"):
            assert js(on_screen, row.find_element(By.CLASS_NAME, cls)), "download " + cls
        small = js(SMALL_TARGETS)
        assert not small, "touch targets under 44 px on the downloads tab: %s" % small
    finally:
        viewport(driver, 1280, 800, False)
        tab("search")

    # A dark system preference gives a dark page.
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    try:
        ground = js("return getComputedStyle(document.querySelector('.page')).backgroundColor")
        channels = [int(x) for x in ground[ground.index("(") + 1:-1].split(",")[:3]]
        assert sum(channels) < 3 * 80, ground
        driver.save_screenshot(os.path.join(artifacts, "web-dark-desktop.png"))
    finally:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    # A long table draws only the rows in sight, in the order of its sort however its rows came:
    # 1,000 results arrive in batches while sorted by size.
    size_button = driver.find_element(By.CSS_SELECTOR, "#results th.c-size button")
    if driver.find_element(By.CSS_SELECTOR, "#results th.c-size").get_attribute("aria-sort") != "ascending":
        size_button.click()
    assert driver.find_element(By.CSS_SELECTOR, "#results th.c-size").get_attribute("aria-sort") == "ascending"
    feed = fake_results(1000, search=100001)
    for i in range(0, len(feed), 50):
        js("window.__quaverFeed(arguments[0])", feed[i:i + 50])
    rows = [r for r in feed if r["type"] == "result"]
    wait.until(lambda d: d.find_element(By.ID, "found").text == "(1000)")
    by_size = sorted(rows, key=lambda r: r["size"])

    def drawn():
        return js("return [...document.querySelectorAll('#results tbody tr:not(.pad) td.c-file')]"
                  ".map(td => td.textContent)")
    wait.until(lambda d: drawn()[:5] == [r["file"] for r in by_size[:5]])
    assert len(drawn()) < 200, "%d rows drawn of 1,000" % len(drawn())
    js("const b = document.querySelector('#p-search .scroll'); b.scrollTop = b.scrollHeight;")
    wait.until(lambda d: drawn()[-5:] == [r["file"] for r in by_size[-5:]])
    # Ctrl+A takes the rows out of sight too; End moves to the last row and shows it.
    box = driver.find_element(By.CSS_SELECTOR, "#results tbody td.sel input")
    box.send_keys(Keys.HOME)
    wait.until(lambda d: drawn()[0] == by_size[0]["file"])
    unselected = ("return document.querySelectorAll('#results tbody tr:not(.pad):not(.selected)')"
                  ".length")
    ActionChains(driver).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).perform()
    assert js(unselected) == 0, (js(unselected), js("return document.activeElement.outerHTML"))
    ActionChains(driver).key_down(Keys.SHIFT).send_keys(Keys.END).key_up(Keys.SHIFT).perform()
    assert js("return document.activeElement.getAttribute('aria-label')") == "Select " + by_size[-1]["file"]
    wait.until(lambda d: drawn()[-1] == by_size[-1]["file"])
    assert js(unselected) == 0
    # Row 1 again: a new search empties the table.
    js("window.__quaverFeed(arguments[0])", fake_results(1, search=100002))
    wait.until(lambda d: d.find_element(By.ID, "found").text == "(1)")


# Visible controls of the shown tab under 44 px: buttons, fields and check boxes (the label around
# a check box is its target).
SMALL_TARGETS = """
  const out = [];
  for (const e of document.querySelectorAll('button, input, select')) {
    if (e.type === 'hidden' || e.closest('[hidden]') || !e.offsetParent) continue;
    const target = e.type === 'checkbox' ? (e.closest('label') || e) : e;
    const r = target.getBoundingClientRect();
    if (r.height < 44 || (e.type === 'checkbox' && r.width < 44)) out.push((e.id || e.type || e.tagName) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height));
  }
  return out.slice(0, 12);
"""

BENCH_SCRIPT = """
const [mode, done] = [arguments[0], arguments[arguments.length - 1]];
let frames = [], running = true, work = 0;
// The longest the page's own script held the thread: a batch of events handled, or a frame's
// callbacks (the table's placing and drawing), measured from the first callback of the frame.
function tick(t) {
  frames.push(t);
  const start = performance.now();
  if (running) requestAnimationFrame(tick);
  setTimeout(() => { work = Math.max(work, performance.now() - start); }, 0);
}
requestAnimationFrame(tick);
const feed = (lines) => { const t = performance.now(); window.__quaverFeed(lines); work = Math.max(work, performance.now() - t); };
const longest = () => { let m = 0; for (let i = 1; i < frames.length; i++) m = Math.max(m, frames[i] - frames[i - 1]); return m; };
// Rows belong to a search the page was told of: a number above any the program gave out.
const search = 1000000 + Math.floor(Math.random() * 1000000);
window.__quaverFeed([{ type: 'searchstate', search, state: 'searching', rows: 0, query: 'bench' }]);
const fake = (n) => ({ type: 'result', search, n, nick: 'u' + (n % 40), file: 'Song ' + ((n * 7919) % 100003) + '.mp3',
  size: 1000000 + (n * 7919) % 9000000, kbps: [128, 192, 320][n % 3], khz: 44.1, folder: 'f' + (n % 17) });
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await wait(300);
  frames = [];
  if (mode === 'sorted' || mode === 'unsorted') {
    const t0 = performance.now();
    let n = 1;
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        const batch = [];
        for (let i = 0; i < 50 && n <= 5000; i++) batch.push(fake(n++));
        feed(batch);
        if (n > 5000) { clearInterval(timer); resolve(); }
      }, 16);
    });
    // Every row counted, then placed and drawn by the next frame.
    while (document.getElementById('found').textContent !== '(5000)') await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    const all = performance.now() - t0;
    running = false;
    done({ ms: all, longest: longest(), work });
  } else if (mode === 'idle') {
    // The page doing nothing: how late frames come on this machine anyway.
    await wait(2000);
    running = false;
    const gaps = frames.slice(1).map((t, i) => t - frames[i]).sort((a, b) => a - b);
    done({ longest: longest(), median: gaps[gaps.length >> 1] || 0, fps: frames.length / 2 });
  } else if (mode === 'keepalive') {
    const lines = [];
    for (let n = 1; n <= 500; n++) lines.push(fake(n));
    window.__quaverFeed(lines);
    await wait(500);
    frames = [];
    const t0 = performance.now();
    const users = [{ type: 'online', count: 41 }];
    for (let i = 0; i < 40; i++) users.push({ type: 'user', nick: 'u' + i, ip: '10.0.0.' + i, port: 1, songs: i, mb: i, connection: 'DSL', ping: i });
    work = 0;
    feed(users);
    const sync = performance.now() - t0;
    await wait(1000);
    running = false;
    done({ sync, longest: longest(), work });
  } else if (mode === 'scroll') {
    const lines = [];
    for (let n = 1; n <= 1500; n++) lines.push(fake(n));
    window.__quaverFeed(lines);
    await wait(500);
    const box = document.querySelector('#p-search .scroll');
    frames = [];
    work = 0;
    const t0 = performance.now();
    let count = 0;
    await new Promise((resolve) => {
      function step(t) {
        count++;
        box.scrollTop = (box.scrollTop + 60) % (box.scrollHeight - box.clientHeight);
        if (t - t0 < 2000) requestAnimationFrame(step); else resolve();
      }
      requestAnimationFrame(step);
    });
    running = false;
    done({ fps: count / ((performance.now() - t0) / 1000), longest: longest(), work });
  }
})();
"""


def bench(driver, wait, By):
    """Figures of the page (bench/README.md): rows arriving at 50 per 16 ms with and without a
    sort, a keep-alive with 500 results shown, 1,500 rows scrolled."""
    driver.set_script_timeout(120)
    frame = 1000.0 / 60

    def fresh(sort):
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "tabs").is_displayed())
        wait.until(lambda d: d.execute_script("return (window.__quaverSockets || []).some("
                                              "w => w.readyState === 1)"))
        time.sleep(0.5)
        # The page comes back on the tab last shown; the figures are the Search page's.
        driver.find_element(By.ID, "tab-search").click()
        if sort:
            # The Size header (its button, or the header itself on a page without them).
            head = driver.find_element(By.CSS_SELECTOR, "#results thead th:nth-child(3)")
            (head.find_elements(By.TAG_NAME, "button") or [head])[0].click()

    def figure(name, value, unit, goal):
        print("figure\t%s\t%.3f\t%s\t%s" % (name, value, unit, goal), flush=True)

    fresh(False)
    r = driver.execute_async_script(BENCH_SCRIPT, "idle")
    print("idle: %s" % json.dumps(r), flush=True)
    figure("web page: idle / frames per second", r["fps"], "", "")
    figure("web page: idle / longest frame gap", r["longest"], "ms", "")
    runs = {}
    for mode, sort in (("unsorted", False), ("sorted", True), ("unsorted", False), ("sorted", True)):
        fresh(sort)
        r = driver.execute_async_script(BENCH_SCRIPT, mode)
        print("%s: %s" % (mode, json.dumps(r)), flush=True)
        runs.setdefault(mode, []).append(r)
    best = {m: min(rs, key=lambda r: r["ms"]) for m, rs in runs.items()}
    figure("web page: 5,000 rows at 50 per 16 ms, unsorted / all shown", best["unsorted"]["ms"], "ms", "")
    figure("web page: 5,000 rows at 50 per 16 ms, sorted / all shown", best["sorted"]["ms"], "ms", "")
    figure("web page: sorted against unsorted", best["sorted"]["ms"] / best["unsorted"]["ms"], "x", "<=1.5")
    figure("web page: sorted arrival / longest freeze",
           max(0.0, min(r["longest"] for r in runs["sorted"]) - frame), "ms", "<=50")
    figure("web page: sorted arrival / longest script work",
           min(r["work"] for r in runs["sorted"]), "ms", "<=50")
    fresh(True)
    r = driver.execute_async_script(BENCH_SCRIPT, "keepalive")
    print("keepalive: %s" % json.dumps(r), flush=True)
    figure("web page: keep-alive with 500 sorted results / longest freeze",
           max(0.0, r["longest"] - frame), "ms", "<=16")
    figure("web page: keep-alive with 500 sorted results / longest script work", r["work"], "ms", "<=16")
    fresh(False)
    r = driver.execute_async_script(BENCH_SCRIPT, "scroll")
    print("scroll: %s" % json.dumps(r), flush=True)
    figure("web page: 1,500 rows scrolled / frames per second", r["fps"], "", ">=58")


def viewport(driver, width, height, mobile):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


if __name__ == "__main__":
    sys.exit(main())
