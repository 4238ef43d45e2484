"""The web view in a real browser: headless Chromium (Debian's chromium and chromedriver,
driven by Debian's python3-selenium) loads the demo books' trial balance, follows an
account's link to its extract and an entry's link to the entry, checks each page's
figures against `qvole57 export`, and saves a screenshot of each page.

Usage: browser_test.py QVOLE57_BINARY SCREENSHOT_DIR

Everything runs in a temporary installation (the settings variables point into it); the
browser reaches only the server on 127.0.0.1. Prints "screenshot: PATH" per page. Exits 0
when every check passed, 1 when one failed, 77 (ctest's skip) when Chromium or Selenium is
missing outside CI; in CI (CI set to anything but "", "0" or "false") a missing browser is
a failure."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def running_in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def near(a, b):
    return abs(float(a) - float(b)) < 0.005


class Books:
    """A temporary installation with the demo company, and the export of its books."""

    def __init__(self, binary, root):
        self.binary = binary
        self.env = dict(os.environ)
        for name, rel in (("QVOLE57_USER_SETTINGS", "user.ini"),
                          ("QVOLE57_MACHINE_SETTINGS", "machine.ini"),
                          ("QVOLE57_LOCAL_APPDATA", "local"),
                          ("QVOLE57_COMMON_APPDATA", "common"),
                          ("QVOLE57_PROGRAM_FILES", "programs"),
                          ("HOME", "home")):
            self.env[name] = os.path.join(root, rel)
        self.env.pop("XDG_CONFIG_HOME", None)
        self.env.pop("XDG_DATA_HOME", None)
        os.makedirs(self.env["HOME"])
        subprocess.run([binary, "init", "--demo", os.path.join(root, "inst")], env=self.env,
                       check=True, stdout=subprocess.DEVNULL)
        self.header = os.path.join(root, "inst", "datos", "DEMO.QVT")

    def export(self, *what):
        out = subprocess.run([self.binary, "export", self.header, *what, "--format", "jsonl"],
                             env=self.env, check=True, stdout=subprocess.PIPE, text=True).stdout
        return [json.loads(line) for line in out.splitlines() if line]


def table_rows(driver, table_id):
    """The figures rows of a table: one dict per row, data-col -> text."""
    from selenium.webdriver.common.by import By
    rows = []
    for tr in driver.find_elements(By.CSS_SELECTOR, "#%s tr.row" % table_id):
        rows.append({td.get_attribute("data-col"): td.text
                     for td in tr.find_elements(By.CSS_SELECTOR, "td[data-col]")})
    return rows


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, shots = sys.argv[1], sys.argv[2]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
    except ImportError as e:
        missing = "python3-selenium: %s" % e
    else:
        missing = None if os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER) else (
            "%s or %s" % (CHROMIUM, CHROMEDRIVER))
    if missing:
        print("the browser test needs %s (scripts/install-deps installs it)" % missing,
              file=sys.stderr)
        return 1 if running_in_ci() else 77

    os.makedirs(shots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="qv-web-browser-")
    server = driver = None
    try:
        books = Books(binary, root)
        server = subprocess.Popen([binary, "web", "--listen", "127.0.0.1:0"], env=books.env,
                                  stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline().strip()
        check(line.startswith("listening on http://127.0.0.1:"), "server said %r" % line)
        base = line[len("listening on "):].rstrip("/")

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                    "--disable-dev-shm-usage", "--window-size=1280,900", "--no-first-run",
                    "--disable-extensions", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--disable-default-apps",
                    "--user-data-dir=" + os.path.join(root, "chromium")):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER),
                                  options=options)
        driver.set_page_load_timeout(30)

        def shot(name):
            path = os.path.abspath(os.path.join(shots, name + ".png"))
            check(driver.save_screenshot(path), "screenshot %s not saved" % path)
            print("screenshot: " + path)

        # The trial balance: every account's figures are the export's.
        driver.get(base + "/c/DEMO/trial-balance")
        expected = {r["account"]: r for r in books.export("trial-balance")}
        shown = table_rows(driver, "trial-balance")
        check(len(shown) == len(expected), "trial balance: %d rows, export %d" %
              (len(shown), len(expected)))
        for row in shown:
            want = expected[row["account"]]
            for col in ("debit", "credit", "balance"):
                check(near(row[col], want[col]), "trial balance %s %s: %s, export %s" %
                      (row["account"], col, row[col], want[col]))
        shot("trial-balance")

        # Its link to an account's extract.
        account = "43000001"
        driver.find_element(By.LINK_TEXT, account).click()
        check(driver.current_url.endswith("/c/DEMO/account/" + account),
              "the link led to " + driver.current_url)
        expected = books.export("extract", account)
        shown = table_rows(driver, "extract")
        check(len(shown) == len(expected) and shown, "extract: %d rows, export %d" %
              (len(shown), len(expected)))
        for row, want in zip(shown, expected):
            for col in ("date", "entry"):
                check(row[col] == want[col], "extract %s: %s, export %s" %
                      (col, row[col], want[col]))
            for col in ("debit", "credit", "balance"):
                check(near(row[col], want[col]), "extract %s: %s, export %s" %
                      (col, row[col], want[col]))
        shot("extract")

        # The extract's first line links to its entry.
        first = shown[0]
        driver.find_element(By.CSS_SELECTOR, "#extract tr.row td[data-col=entry] a").click()
        check(driver.current_url.endswith("/entry/%s/%s" % (first["date"], first["entry"])),
              "the entry link led to " + driver.current_url)
        expected = [r for r in books.export("journal", "--from", first["date"], "--to",
                                            first["date"])
                    if r["entry"] == first["entry"]]
        shown = table_rows(driver, "journal")
        check(len(shown) == len(expected) and shown, "entry: %d lines, export %d" %
              (len(shown), len(expected)))
        for row, want in zip(shown, expected):
            check(row["account"] == want["account"], "entry account %s, export %s" %
                  (row["account"], want["account"]))
            for col in ("debit", "credit"):
                check(near(row[col], want[col]), "entry %s: %s, export %s" %
                      (col, row[col], want[col]))
        shot("entry")

        # The monthly chart of the bank: drawn inline, a bar pair a month.
        driver.get(base + "/c/DEMO/account/57200000/monthly")
        bars = driver.find_elements(By.CSS_SELECTOR, "#monthly-chart rect.debit")
        check(len(bars) == 12, "monthly chart: %d debit bars" % len(bars))
        shot("monthly")

        # The server stops cleanly (a sanitizer's report would end it with another status).
        server.send_signal(signal.SIGTERM)
        status = server.wait(timeout=30)
        server = None
        check(status == 0, "qvole57 web ended with status %s" % status)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if server is not None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
