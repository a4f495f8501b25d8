#!/usr/bin/env python3
"""veskar-authd on a scratch socket, spoken to with a codec of this test's own.

    authd_test.py AUTHD HOST

The request records come from `veskar-host login --save-request` (its independent NTLM client);
the framing is written here from the protocol's description, not taken from the daemon. Each
daemon runs in the foreground in a temporary folder, under a time limit, stopped by its PID.
"""
import grp
import json
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

AUTHD, HOST = sys.argv[1], sys.argv[2]
LOGIN, ANSWER, CONCLUDE, CONCLUDED = 1, 2, 3, 4
PASSWORDS = ["Password", "Winter-2025", "Later-2027", "Typo-2026"]
FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<H", len(b)) + b


def frame(kind, body):
    return b"VA" + bytes([1, kind]) + struct.pack("<I", len(body)) + body


def login_frame(record, user, domain="Domain", client="192.0.2.1:5000", trace=False):
    return frame(LOGIN, text(record) + text(user) + text(domain) + text("test") + text(client) +
                 bytes([1 if trace else 0]))


class Reader:
    def __init__(self, b):
        self.b, self.at = b, 0

    def take(self, n):
        out = self.b[self.at:self.at + n]
        assert len(out) == n, "short answer"
        self.at += n
        return out

    def u8(self): return self.take(1)[0]
    def i32(self): return struct.unpack("<i", self.take(4))[0]
    def u64(self): return struct.unpack("<Q", self.take(8))[0]
    def text(self): return self.take(struct.unpack("<H", self.take(2))[0]).decode()


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("closed")
        out += chunk
    return out


def exchange(sock, data):
    sock.sendall(data)
    header = recv_exactly(sock, 8)
    assert header[:3] == b"VA\x01", header
    return header[3], recv_exactly(sock, struct.unpack("<I", header[4:])[0])


def decode_answer(body):
    r = Reader(body)
    a = {"kind": r.u8()}
    has_retry, retry = r.u8(), r.i32()
    a["retry_after"] = retry if has_retry else None
    a["error"] = r.text()
    a["found"] = r.u8()
    a["account_user"], a["account_domain"] = r.text(), r.text()
    a["veskar"], a["replied"] = r.i32(), r.u8()
    a["status"], a["errorCode"], a["detailCode"] = r.i32(), r.i32(), r.i32()
    has_end, end = r.u8(), r.i32()
    a["end"] = end if has_end else None
    a["fetches"] = r.i32()
    a["key"] = r.take(32)
    a["trace"] = [r.text() for _ in range(struct.unpack("<H", r.take(2))[0])]
    a["ticket"] = r.u64()
    assert r.at == len(body), "bytes after the answer"
    a["raw"] = body
    return a


class Daemon:
    def __init__(self, folder, directory, extra=(), group=None, env=None):
        self.socket = os.path.join(folder, "run", "authd.sock")
        self.log = open(os.path.join(folder, "authd.log"), "ab")
        self.group = group or grp.getgrgid(os.getgid()).gr_name
        self.proc = subprocess.Popen(
            [AUTHD, "--foreground", "--socket", self.socket, "--directory", directory,
             "--state-dir", os.path.join(folder, "state"), "--group", self.group, *extra],
            stdout=self.log, stderr=self.log, env=env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("veskar-authd did not start")

    def connect(self):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(10)
        s.connect(self.socket)
        return s

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def login(daemon, record, user, conclude=True, sock=None, **kw):
    own = sock is None
    sock = sock or daemon.connect()
    try:
        kind, body = exchange(sock, login_frame(record, user, **kw))
        assert kind == ANSWER
        a = decode_answer(body)
        if conclude and a["ticket"]:
            auth = conclude is True
            kind, body = exchange(sock, frame(CONCLUDE, struct.pack("<Q", a["ticket"]) +
                                              bytes([1 if auth else 0]) + text(
                                                  "" if auth else "wrong mechListMIC")))
            a["concluded"] = kind == CONCLUDED and body == b"\x01"
        return a
    finally:
        if own:
            sock.close()


def record_of(folder, host_dir, user, password, kind="ntlmv2"):
    path = os.path.join(folder, f"{user}-{password}-{kind}.bin")
    subprocess.run([HOST, "--directory", host_dir, "login", "--user", user, "--password",
                    password, "--kind", kind, "--level", "3", "--save-request", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    with open(path, "rb") as f:
        return f.read()


def write_directory(path, users):
    with open(path, "w") as f:
        json.dump({"users": users}, f)
    os.chmod(path, 0o600)


def curl(port, password):
    p = subprocess.run(["curl", "-s", "-w", "\\n%{http_code}", "--max-time", "20", "--ntlm", "-u",
                        "Domain\\User:" + password, f"http://127.0.0.1:{port}/"],
                       capture_output=True, text=True, timeout=30)
    body, _, code = p.stdout.rpartition("\n")
    return int(code or 0), body


def serve_through_daemon(folder, directory):
    """serve without --directory asks the daemon; with the daemon gone, 503 naming the socket."""
    d = Daemon(folder, directory)
    serve = subprocess.Popen([HOST, "serve", "--port", "0", "--socket", d.socket],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = serve.stdout.readline()
        port = int(line.rsplit(":", 1)[1])
        right, body = curl(port, "Password")
        wrong, _ = curl(port, "Typo-2026")
        check(right == 200 and body.strip() == "User" and wrong == 401,
              f"serve through the daemon: {right} {body.strip()!r}, wrong {wrong}")
        d.stop()
        down, body = curl(port, "Password")
        check(down == 503 and d.socket in body, f"serve without the daemon: {down} {body!r}")
    finally:
        d.stop()
        serve.send_signal(signal.SIGTERM)
        try:
            serve.wait(10)
        except subprocess.TimeoutExpired:
            serve.kill()
            serve.wait()


def notices(folder, directory):
    """READY=1 to $NOTIFY_SOCKET once listening; RELOADING=1 and READY=1 around a reload."""
    path = os.path.join(folder, "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as listener:
        listener.bind(path)
        listener.settimeout(10)
        d = Daemon(folder, directory, env=dict(os.environ, NOTIFY_SOCKET=path))
        try:
            first = listener.recv(4096)
            d.proc.send_signal(signal.SIGHUP)
            reloading, ready = listener.recv(4096), listener.recv(4096)
        except OSError as e:
            first, reloading, ready = b"", b"", str(e).encode()
        finally:
            d.stop()
        check(first == b"READY=1" and reloading.startswith(b"RELOADING=1\nMONOTONIC_USEC=") and
              ready == b"READY=1", f"service manager notices: {first} {reloading} {ready}")


def main():
    base_users = [
        {"user": "User", "domain": "Domain", "password": "Password"},
        {"user": "Grace", "domain": "Domain", "password": "Winter-2025", "expired": True,
         "grace_logins": 2},
    ]
    with tempfile.TemporaryDirectory() as folder:
        host_dir = os.path.join(folder, "host.json")
        write_directory(host_dir, base_users + [
            {"user": "Later", "domain": "Domain", "password": "Later-2027"},
            {"user": "Nobody", "domain": "Domain", "password": "Password"}])
        directory = os.path.join(folder, "users.json")
        write_directory(directory, base_users)
        right = record_of(folder, host_dir, "User", "Password")
        wrong = record_of(folder, host_dir, "User", "Typo-2026")
        unknown = record_of(folder, host_dir, "Nobody", "Password")
        grace = record_of(folder, host_dir, "Grace", "Winter-2025")
        later = record_of(folder, host_dir, "Later", "Later-2027")

        # Fail-closed: no directory, a missing one, the built-in one.
        for args, code, words in (([], 2, "no --directory"),
                                  (["--directory", "builtin"], 2, "for demo only"),
                                  (["--directory", os.path.join(folder, "none.json")], 1,
                                   "cannot open the directory file")):
            env = {k: v for k, v in os.environ.items() if k != "CREDENTIALS_DIRECTORY"}
            p = subprocess.run([AUTHD, "--foreground", "--socket",
                                os.path.join(folder, "x.sock"), *args],
                               capture_output=True, text=True, timeout=10, env=env)
            check(p.returncode == code and words in p.stderr and
                  not os.path.exists(os.path.join(folder, "x.sock")),
                  f"refuses to start {args or 'without a directory'}: {p.returncode} "
                  f"{p.stderr.strip()!r}")

        d = Daemon(folder, directory)
        try:
            st = os.stat(d.socket)
            check(stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o660 and
                  grp.getgrgid(st.st_gid).gr_name == d.group,
                  f"socket mode {oct(stat.S_IMODE(st.st_mode))} group {st.st_gid}")

            a = login(d, right, "User")
            check(a["kind"] == 0 and a["status"] == 6 and a["end"] == 0 and a["found"] and
                  a["account_user"] == "User" and a["ticket"] != 0 and a["concluded"] and
                  any(a["key"]), f"right password authenticated: {a['status']} {a['end']}")
            a = login(d, wrong, "User", client="192.0.2.9:1")
            check(a["kind"] == 0 and a["status"] == 1 and a["errorCode"] == 222 and
                  a["ticket"] == 0 and not any(a["key"]), "wrong password refused")
            u = login(d, unknown, "Nobody", client="192.0.2.9:2")
            check(u["kind"] == 0 and u["status"] == 1 and u["errorCode"] == a["errorCode"] and
                  u["fetches"] == a["fetches"] and u["end"] == a["end"] and not u["found"],
                  f"an unknown user costs what a wrong password costs: fetches {u['fetches']} "
                  f"vs {a['fetches']}, errorCode {u['errorCode']}")

            # Grace logins: 2, across connections (separate helper processes) and a restart.
            g1 = login(d, grace, "Grace", client="192.0.2.20:1")
            # A login the front end refused after the method (mechListMIC) spends none.
            gx = login(d, grace, "Grace", conclude="refused", client="192.0.2.20:2")
            check(g1["status"] == 6 and gx["status"] == 6 and gx["concluded"],
                  "first grace login, and one refused after the method")
        finally:
            d.stop()
        d = Daemon(folder, directory)
        try:
            # The user's own address becomes familiar: the per-user limit spares it below.
            check(login(d, right, "User", client="192.0.2.30:9")["status"] == 6, "familiar")
            g2 = login(d, grace, "Grace", client="192.0.2.20:3")
            g3 = login(d, grace, "Grace", client="192.0.2.20:4")
            check(g2["status"] == 6 and g3["status"] == 1 and g3["errorCode"] == -5042,
                  f"exactly 2 grace logins across a restart: then {g3['status']} "
                  f"{g3['errorCode']}")
            # Logins the method accepted but the front end refused count as failures.
            throttled = None
            for i in range(8):
                a = login(d, right, "User", conclude="refused", client="198.51.100.7:1")
                if a["kind"] == 1:
                    throttled = i
                    break
            check(throttled == 5, f"5 logins refused after the method, then throttled "
                                  f"(at {throttled})")
            # An unconcluded login counts as a failure when its connection goes.
            for i in range(5):
                login(d, right, "User", conclude=False, client="198.51.100.8:1")
            time.sleep(0.2)
            a = login(d, right, "User", client="198.51.100.8:1")
            check(a["kind"] == 1 and a["retry_after"] >= 1, "unconcluded logins count as failures")

            # Reload: a bad file is refused, the old directory stays; a good one is taken.
            with open(directory, "w") as f:
                f.write('{ "users": [\n  { "user": "Later", "password": 7 } ] }\n')
            d.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            a = login(d, right, "User", client="192.0.2.30:1")
            b = login(d, later, "Later", client="192.0.2.30:2")
            check(a["status"] == 6 and b["status"] == 1, "a bad file leaves the old directory")
            write_directory(directory, base_users + [
                {"user": "Later", "domain": "Domain", "password": "Later-2027"}])
            d.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            b = login(d, later, "Later", client="192.0.2.30:3")
            check(b["status"] == 6, "a good file is taken on SIGHUP")

            # A malformed frame closes that connection only.
            with d.connect() as s:
                s.sendall(b"VA\x01\x01" + struct.pack("<I", 1 << 30))
                check(s.recv(1) == b"", "an oversized frame closes the connection")
            with d.connect() as s:
                s.sendall(b"VA\x07\x01" + struct.pack("<I", 0))
                check(s.recv(1) == b"", "another version closes the connection")
            check(login(d, right, "User", client="192.0.2.30:4")["status"] == 6,
                  "the daemon serves on")
            answers = [login(d, r, n, client="192.0.2.30:5")["raw"] for r, n in
                       ((right, "User"), (wrong, "User"), (unknown, "Nobody"))]
        finally:
            d.stop()
        serve_through_daemon(folder, directory)
        notices(folder, directory)
        with open(os.path.join(folder, "authd.log"), "rb") as f:
            logged = f.read()
        print(logged.decode(errors="replace"))
        reload_line = b"reload refused, the old directory stays in force: " + \
            directory.encode() + b":2: users[0].password"
        check(reload_line in logged, "the reload refusal names file, line and field")
        check(b"notice: login" in logged and b"info: login" in logged,
              "refusals at notice, successes at info")
        secrets = [p.encode() for p in PASSWORDS] + \
            [p.encode("utf-16-le") for p in PASSWORDS]
        leaked = [s for s in secrets for blob in [logged] + answers if s in blob]
        check(not leaked, f"no password in the answers or the log: {leaked}")
        with open(os.path.join(folder, "state", "grace-logins.json")) as f:
            ledger = json.load(f)
        check(ledger["users"].get("grace", {}).get("used") == 2, f"ledger {ledger}")
    if FAILURES:
        print(f"{len(FAILURES)} failed", flush=True)
        sys.exit(1)


main()
