#!/usr/bin/env python3
"""The web remote's page in a real browser.

Starts a quaver-directory, a headless peer "dj" sharing generated songs and the client under test
"guest" with its web remote, then drives the page in headless Chromium: log in, search for a song
of the peer, download it and watch its progress bar reach 100 %, compare the saved file with the
peer's byte for byte, make a wish, browse the peer and sort its list, exchange private messages
with the peer, who answers on its console, and come back after the program restarts.
Screenshots at desktop and phone width go to <build>/test-artifacts/.

    browser_test.py --build-dir BUILD [--source-dir SOURCE] [--keep]

Exits 77 (skipped) only when no browser, no driver or no Selenium can be found.
"""
import argparse
import filecmp
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PASSWORD = "web remote pass 7"
# Addresses of this test alone: the search port is fixed, so the client and the peer need
# loopback addresses no other test binds at the same time.
CLIENT_ADDR = "127.0.61.1"
PEER_ADDR = "127.0.61.2"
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


def write_home(source, home, nick, shared, server_port, extra=""):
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
        f.write(b"[timer]\r\nn0=EFnet: nothing hereSERVER:127.0.0.1:9GROUP:EFnet\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--all-pages", action="store_true",
                        help="also take a screenshot of every tab at both widths")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    source = os.path.abspath(args.source_dir)

    load_selenium()
    browser, driver_path = find_browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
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
        write_home(source, home_guest, "guest", guest_songs, server_port,
                   "SaveDir=%s/\r\n" % saved)

        set_pw = subprocess.run([quaver, "--set-web-password", "--home", home_guest],
                                input=(PASSWORD + "\n").encode(), capture_output=True, timeout=60)
        assert set_pw.returncode == 0, "--set-web-password: %r" % set_pw.stderr
        with open(os.path.join(home_guest, "Quaver.ini"), "rb") as f:
            assert PASSWORD.encode() not in f.read(), "the web password is stored in the clear"

        peer = Program("dj", [quaver, "--headless", "--home", home_dj, "--bind", PEER_ADDR],
                       os.path.join(root, "dj.log"))
        programs.append(peer)
        peer.wait_for("ready\t")
        peer.wait_for("online\t")

        web_port = free_port(CLIENT_ADDR)
        client_args = [quaver, "--headless", "--home", home_guest, "--bind", CLIENT_ADDR,
                       "--web", "%s:%d" % (CLIENT_ADDR, web_port)]
        client = Program("guest", client_args, os.path.join(root, "guest.log"))
        programs.append(client)
        client.wait_for("ready\t")
        client.wait_for("online\t", match=lambda f: int(f[1]) >= 2)
        url = "http://%s:%d/" % (CLIENT_ADDR, web_port)

        # The browser: headless, its own profile, its console kept for the end.
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-first-run", "--window-size=1280,800", "--hide-scrollbars",
                  "--user-data-dir=" + os.path.join(root, "chromium")):
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver_log = os.path.join(root, "chromedriver.log")
        try:
            service = Service(driver_path, log_output=driver_log)
        except TypeError:  # Selenium before 4.11
            service = Service(driver_path, log_path=driver_log)
        driver = webdriver.Chrome(service=service, options=options)
        viewport(driver, 1280, 800, False)
        wait = WebDriverWait(driver, 60, poll_frequency=0.2)

        def shown(css):
            return wait.until(lambda d: next((e for e in d.find_elements(By.CSS_SELECTOR, css)
                                              if e.is_displayed()), None))

        def tab(name):
            driver.find_element(By.CSS_SELECTOR, '#tabs [data-tab="%s"]' % name).click()

        # The page's event stream can be held back (window.holdEvents), as a slow network or a
        # tab in the background would: the page then shows rows of a search it is not told is over.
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

        # 1. The password form first; a wrong password is refused, the right one opens the tabs.
        driver.get(url)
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
        driver.find_element(By.CSS_SELECTOR, "#settings-form button[type=submit]").click()
        wait.until(lambda d: d.find_element(By.ID, "settings-error").text == ""
                   and "saved" in d.find_element(By.ID, "note").text)
        client.send("limits")
        assert client.wait_for("limits\t")[1] == "77"
        # Back to no limit for the download below.
        client.send("limits\t0\t0")
        client.wait_for("limits\t0\t0")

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
        expected = ("/favicon.ico", "/api/session", "/api/login", "/api/set", "/api/getresult",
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


def viewport(driver, width, height, mobile):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


if __name__ == "__main__":
    sys.exit(main())
