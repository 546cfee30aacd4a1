#!/usr/bin/env python3
"""tolvexctl.exe under Wine against tolvex-server of the Linux build, end to end.

    windows_e2e.py WIN_BIN_DIR NATIVE_BIN_DIR

Starts the server with its demo data on a free loopback port, then runs the Windows program as a
user would: login (no --settings, so the remembered login goes to the registry of the Wine
prefix), balance, list, add, recharge, export twice to one name (the second replaces the first),
reads the workbook back with xlrd and the registry with Wine's reg.exe. Every step is bounded.
Wine runs the program on this machine's TCP stack, so what is checked here is the program's
side: its Winsock calls, wide-character paths, UTF-8 arguments and the registry; not Windows'
own network stack.
"""
import csv
import io
import os
import re
import subprocess
import sys
import tempfile
import time

import xlrd

WINE = "/usr/lib/wine/wine64"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    win_bin, native_bin = sys.argv[1], sys.argv[2]
    exe = os.path.join(win_bin, "tolvexctl.exe")
    env = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8", TOLVEX_PASSWORD="demo123")
    with tempfile.TemporaryDirectory(prefix="tolvex-win-e2e-") as tmp:
        out_path = os.path.join(tmp, "server.out")
        with open(out_path, "wb") as out:
            server = subprocess.Popen(
                [os.path.join(native_bin, "tolvex-server"), "--listen", "127.0.0.1:0", "--data",
                 os.path.join(tmp, "data"), "--demo", "--settings", os.path.join(tmp, "ss")],
                stdout=out, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 20
            text = ""
            while not re.search(r"listening (?:on )?127\.0\.0\.1:\d+", text) and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
                text = open(out_path, encoding="utf-8", errors="replace").read()
            if not re.search(r"listening (?:on )?127\.0\.0\.1:\d+", text):
                print("the server did not start:\n" + text)
                return 1
            endpoint = "127.0.0.1:" + re.search(r"listening (?:on )?127\.0\.0\.1:(\d+)", text).group(1)

            def ctl(*args, stdin=None):
                r = subprocess.run([WINE, exe, "--endpoint", endpoint, "--user", "demo", *args],
                                   input=stdin, capture_output=True, env=env, timeout=120)
                return r.returncode, r.stdout.decode("utf-8", "replace"), \
                    r.stderr.decode("utf-8", "replace")

            # The window's "remember password" box, ticked: the login then keeps the protected
            # password too.
            subprocess.run([WINE, "reg", "add", "HKCU\\Software\\norvane\\Tolvex_Client\\Loginfo",
                            "/v", "AutoPW", "/d", "True", "/f"], capture_output=True, env=env,
                           timeout=60, check=True)
            code, out, err = ctl("login")
            check(code == 0 and out.startswith("accepted "), "login: %d %r %r" % (code, out, err))

            code, out, err = ctl("balance")
            check(code == 0 and out.strip() == "25", "balance 25: %d %r %r" % (code, out, err))

            code, out, err = ctl("list", "--format", "csv")
            rows = list(csv.reader(io.StringIO(out)))
            check(code == 0 and len(rows) == 10 and rows[0][-1] == "rec_id",
                  "list: 9 keywords and the header (%d rows) %r" % (len(rows), err))
            flowers = [r for r in rows[1:] if r[1] == "杭州鲜花速递"]
            check(len(flowers) == 1, "list: the Chinese keyword comes through as UTF-8")

            words = os.path.join(tmp, "新词.txt")
            with open(words, "w", encoding="utf-8") as f:
                f.write("窗口新词一\r\n窗口新词二\r\n")
            code, out, err = ctl("add", "--group", "鲜花速递", windows_path(words))
            check(code == 0 and "added 2 keywords to group 鲜花速递" in out and
                  "balance: 23" in out, "add from a file in a Chinese-named path: %r %r" % (out, err))

            rec_id = "5"  # a keyword of the demo data that may be extended
            code, out, err = ctl("recharge", rec_id, "--yes")
            check(code == 0 and "recharged 1 keyword by a month; balance: 22" in out,
                  "recharge %s: %r %r" % (rec_id, out, err))

            folder = os.path.join(tmp, "导出")
            os.mkdir(folder)
            xls = os.path.join(folder, "列表.xls")
            for attempt in (1, 2):  # the second replaces the first (MoveFileExW)
                code, out, err = ctl("export", windows_path(xls))
                check(code == 0 and os.path.isfile(xls),
                      "export #%d to a Chinese-named file: %d %r %r" % (attempt, code, out, err))
            if os.path.isfile(xls):
                sheet = xlrd.open_workbook(xls).sheet_by_index(0)
                texts = [str(sheet.cell_value(r, c)) for r in range(sheet.nrows)
                         for c in range(sheet.ncols)]
                check(sheet.nrows == 12 and "窗口新词一" in texts,
                      "the workbook holds the header and 11 keywords (%d rows)" % sheet.nrows)

            r = subprocess.run([WINE, "reg", "query",
                                "HKCU\\Software\\norvane\\Tolvex_Client\\Loginfo"],
                               capture_output=True, env=env, timeout=60)
            reg = r.stdout.decode("utf-8", "replace")
            values = {}
            for line in reg.splitlines():
                parts = line.split()
                if len(parts) >= 3 and parts[1] == "REG_SZ":
                    values[parts[0]] = parts[2]
            check(values.get("Username") == "demo" and len(values.get("Password", "")) == 16 and
                  "AutoPW" in values and "AutoLogin" in values,
                  "the remembered login is in the registry: %r" % values)

            # The remembered password serves the next call without $TOLVEX_PASSWORD.
            env.pop("TOLVEX_PASSWORD")
            code, out, err = ctl("balance")
            check(code == 0 and out.strip() == "22",
                  "balance with the remembered password: %d %r %r" % (code, out, err))
        finally:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
