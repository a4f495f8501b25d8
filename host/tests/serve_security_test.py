#!/usr/bin/python3
"""The security behaviours of veskar-host serve, each against an independent client (ntlm_auth,
the library python3-requests-ntlm uses) on loopback:

    serve_security_test.py HOST GROUP [FAILMALLOC_SO]
    GROUP: challenge | lookup | log | guard | names | grace | memory | deadlines | failmalloc

challenge  every CHALLENGE carries a fresh server challenge; an AUTHENTICATE is taken only on the
           connection whose CHALLENGE it answers (not on another, nor on the next connection the
           same worker serves), and only once: its CHALLENGE is spent by the first AUTHENTICATE,
           whatever that one's outcome.
lookup     the domain is part of the directory lookup.
log        no log line carries the password, its hashes, a response, a proof or a key.
guard      past the threshold a user's or an address's attempts get 429 with Retry-After, other
           addresses are served at once, and the burst ends with one summary line.
names      the guard is asked about the names the directory is asked for: `Domain\\User` with an
           empty domain is the locked `User`.
grace      grace logins are counted down for the life of the process.
memory     after logins no copy of a user's NT hash or NTLMv2 hash is left in serve's writable
           memory (/proc/PID/mem: heap, stacks, every writable mapping).
deadlines  an idle connection is closed after --idle-timeout, a trickling request after
           --request-timeout, both as configured and at their defaults (5 s and 10 s).
failmalloc each allocation of a handshake fails in turn (an LD_PRELOAD failer): the server answers
           or drops that request, never dies, and then serves a login.

Each server listens on 127.0.0.1 and a port the kernel picks, with a scratch directory file, and
is stopped by its PID on every path. Run with Debian's /usr/bin/python3; OPENSSL_CONF must enable
the legacy provider (MD4).
"""
import base64
import concurrent.futures
import functools
import http.client
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import ntlm_auth.compute_hash
import ntlm_auth.ntlm

import serve_fixture

HOST_BIN = sys.argv[1]
GROUP = sys.argv[2]
failures = []

USERS = """{ "users": [
    { "user": "User", "domain": "Domain", "password": "Password" },
    { "user": "Other", "domain": "Domain", "password": "Secret-Other-7" },
    { "user": "Grace", "domain": "Domain", "password": "Summer-2026", "expired": true,
      "grace_logins": 2 } ] }
"""


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)[:2000]))
    if not ok:
        failures.append(name)


# serve on a free port with USERS in a scratch directory file; `trace=True` for the method's
# trace, `env=` for its environment.
Server = functools.partial(serve_fixture.Server, HOST_BIN, users_text=USERS,
                           scan_sanitizer=False, check=check)


def b64(token):
    return base64.b64encode(token).decode()


class Conn:
    """One keep-alive connection, from source address `source` (any 127.x address is loopback)."""

    def __init__(self, port, source="127.0.0.1", timeout=10):
        self.c = serve_fixture.connection(port, timeout=timeout, source_address=(source, 0))

    def get(self, token=None):
        headers = {} if token is None else {"Authorization": "NTLM " + b64(token)}
        self.c.request("GET", "/", headers=headers)
        r = self.c.getresponse()
        r.read()
        www = r.getheader("WWW-Authenticate") or ""
        challenge = base64.b64decode(www[5:]) if www.startswith("NTLM ") else None
        return r.status, challenge, r

    def close(self):
        self.c.close()


class Client:
    """One ntlm_auth handshake: NEGOTIATE, then the AUTHENTICATE for a CHALLENGE."""

    def __init__(self, user, password, domain="Domain"):
        self.ctx = ntlm_auth.ntlm.NtlmContext(user, password, domain, ntlm_compatibility=3)
        self.negotiate = self.ctx.step()

    def authenticate(self, challenge):
        return self.ctx.step(challenge)


def server_challenge(challenge):
    return challenge[24:32]


def login(conn, user, password, domain="Domain"):
    """A whole handshake on `conn`; returns the final status and the AUTHENTICATE sent."""
    client = Client(user, password, domain)
    status, challenge, _ = conn.get(client.negotiate)
    if status != 401 or challenge is None:
        return status, None, client
    token = client.authenticate(challenge)
    status, _, _ = conn.get(token)
    return status, token, client


# ---------------------------------------------------------------------------------------------


def group_challenge():
    with Server("--threads", "1") as s:
        # Fresh: every CHALLENGE, on one connection and on many, has a challenge of its own.
        seen = []
        conn = Conn(s.port)
        for _ in range(16):
            status, challenge, _ = conn.get(Client("User", "Password").negotiate)
            seen.append(server_challenge(challenge) if challenge else b"")
        conn.close()
        for _ in range(16):
            conn = Conn(s.port)
            _, challenge, _ = conn.get(Client("User", "Password").negotiate)
            seen.append(server_challenge(challenge) if challenge else b"")
            conn.close()
        check("32 CHALLENGEs carry 32 different server challenges",
              len(set(seen)) == 32 and b"" not in seen, [c.hex() for c in seen])

        # Bound to its connection: A's AUTHENTICATE on B (with B's own CHALLENGE) is refused,
        # and leaves A's CHALLENGE valid for A.
        a, b = Conn(s.port), Conn(s.port)
        client_a = Client("User", "Password")
        _, challenge_a, _ = a.get(client_a.negotiate)
        token_a = client_a.authenticate(challenge_a)
        b.get(Client("User", "Password").negotiate)
        status_b, _, _ = b.get(token_a)
        check("an AUTHENTICATE on another connection than its CHALLENGE's: 401", status_b == 401,
              status_b)
        a.close()
        b.close()

        # The next connection a worker serves does not inherit the last one's CHALLENGE (one
        # worker: --threads 1).
        a = Conn(s.port)
        client_a = Client("User", "Password")
        _, challenge_a, _ = a.get(client_a.negotiate)
        token_a = client_a.authenticate(challenge_a)
        a.close()
        time.sleep(0.2)
        b = Conn(s.port)
        status_b, _, _ = b.get(token_a)
        check("an AUTHENTICATE on the next connection of the same worker: 401", status_b == 401,
              status_b)
        b.close()

        # Control: the same steps on one connection log in.
        conn = Conn(s.port)
        status, token, _ = login(conn, "User", "Password")
        check("a whole handshake on one connection: 200", status == 200, status)
        # Spent: the same AUTHENTICATE again, on the same connection, is refused.
        status, _, _ = conn.get(token)
        check("the same AUTHENTICATE again after a success: 401", status == 401, status)
        conn.close()

        # Spent by a failure too: a wrong AUTHENTICATE, then the right one for the same CHALLENGE.
        conn = Conn(s.port)
        right = Client("User", "Password")
        _, challenge, _ = conn.get(right.negotiate)
        wrong_token = Client("User", "Wrong-guess").authenticate(challenge)
        right_token = right.authenticate(challenge)
        status_wrong, _, _ = conn.get(wrong_token)
        status_right, _, _ = conn.get(right_token)
        check("a wrong AUTHENTICATE: 401", status_wrong == 401, status_wrong)
        check("the right AUTHENTICATE after a wrong one for the same CHALLENGE: 401",
              status_right == 401, status_right)
        conn.close()


def group_lookup():
    with Server() as s:
        for name, user, domain, want in [
                ("the directory's domain", "User", "Domain", 200),
                ("the domain in another case", "User", "DOMAIN", 200),
                ("another domain, the response right for it", "User", "Elsewhere", 401),
        ]:
            conn = Conn(s.port)
            status, _, _ = login(conn, user, "Password", domain)
            conn.close()
            check("lookup with %s: %d" % (name, want), status == want, status)
        line = [l for l in s.text().splitlines() if 'domain "Elsewhere"' in l]
        check("the other domain's attempt is refused as a wrong password is",
              bool(line) and 'reason "the method refused"' in line[-1], line)


def secrets_of(password, client, token, user="User", domain="Domain"):
    """The secret byte strings of one handshake: hashes, responses, proof, keys."""
    def field(offset):
        length, _, at = struct.unpack("<HHI", token[offset:offset + 8])
        return token[at:at + length]
    lm, nt, key = field(12), field(20), field(52)
    out = {
        "NT hash": ntlm_auth.compute_hash._ntowfv1(password),
        "NTLMv2 hash": ntlm_auth.compute_hash._ntowfv2(user, password, domain),
        "NT response": nt,
        "NTLMv2 proof": nt[:16],
        "encrypted session key": key,
    }
    if any(lm):
        out["LM response"] = lm
    if client.ctx.session_key:
        out["exported session key"] = client.ctx.session_key
    return out


def forms(secret):
    yield secret.hex()
    yield secret.hex().upper()
    yield " ".join("%02x" % b for b in secret)
    yield base64.b64encode(secret).decode()
    # A long enough part of each (a log line may cut a value or start it elsewhere).
    if len(secret) >= 16:
        yield secret[:8].hex()
        yield secret[-8:].hex()


def group_log():
    with Server(trace=True) as s:
        handshakes = []
        for password in ("Password", "Wrong-guess-1"):
            conn = Conn(s.port)
            status, token, client = login(conn, "User", password)
            conn.close()
            handshakes.append((password, client, token, status))
        check("the right password logs in, the wrong one does not",
              [h[3] for h in handshakes] == [200, 401], [h[3] for h in handshakes])
        time.sleep(0.2)
        lines = s.text().splitlines()
        check("the log has a line per attempt", sum(" outcome " in l for l in lines) == 2, lines)
        found = []
        for password, client, token, _ in handshakes:
            secrets = secrets_of(password, client, token)
            for line in lines:
                if password in line:
                    found.append(("password", line))
                for name, secret in secrets.items():
                    for form in forms(secret):
                        if form.lower() in line.lower():
                            found.append((name, line))
        check("no log line carries a password, hash, response, proof or key", not found,
              found[:4])


def group_guard():
    with Server("--guard-threshold", "3", "--guard-max-delay", "60") as s:
        statuses = []
        for _ in range(3):
            conn = Conn(s.port)
            statuses.append(login(conn, "User", "Wrong-guess")[0])
            conn.close()
        conn = Conn(s.port)
        client = Client("User", "Password")
        _, challenge, _ = conn.get(client.negotiate)
        status, _, response = conn.get(client.authenticate(challenge))
        conn.close()
        retry = response.getheader("Retry-After")
        check("3 failures: 401 each", statuses == [401, 401, 401], statuses)
        check("past the threshold even the right password gets 429 with Retry-After: 1",
              status == 429 and retry == "1", (status, retry))
        # Another user from another address is served at once.
        conn = Conn(s.port, source="127.0.0.2")
        started = time.monotonic()
        status, _, _ = login(conn, "Other", "Secret-Other-7")
        took = time.monotonic() - started
        conn.close()
        check("another user from another address: 200 at once", status == 200, (status, took))
        # After the retry-after the user may try again.
        time.sleep(1.1)
        conn = Conn(s.port, source="127.0.0.3")
        status, _, _ = login(conn, "User", "Password")
        conn.close()
        check("after the retry-after the right password: 200", status == 200, status)
        s.stop()
        summaries = [l for l in s.text().splitlines() if "guard: burst against" in l]
        # Three failures pass only the threshold of the user at that address (the user's own is
        # twice it, the address's four times): one burst, one line.
        check("one summary line per burst (the user's at the address)",
              len(summaries) == 1 and 'user "user" at address "127.0.0.1" ended: 3 failed '
              'logins, 1 attempts refused' in summaries[0], summaries)


def group_names():
    with Server("--guard-threshold", "3", "--guard-max-delay", "60") as s:
        # Three failures of User at one address lock that user there (the address itself is far
        # from its own threshold); the same user by its other spellings is held the same.
        for _ in range(3):
            conn = Conn(s.port, source="127.0.0.4")
            login(conn, "User", "Wrong-guess")
            conn.close()
        for name, user, domain in (("User", "User", "Domain"),
                                   ("Domain\\User, empty domain", "Domain\\User", ""),
                                   ("User@Domain, empty domain", "User@Domain", "")):
            conn = Conn(s.port, source="127.0.0.4")
            status, _, _ = login(conn, user, "Password", domain)
            conn.close()
            check("guard: %s while User is locked: 429" % name, status == 429, status)


def group_memory():
    """Logins of every kind serve takes at its default level, right and wrong, then a search of
    serve's writable memory for the users' NT hashes and NTLMv2 hashes (computed by ntlm_auth)."""
    if os.environ.get("VESKAR_SANITIZE"):
        # AddressSanitizer runs frames on its own fake stack and keeps freed blocks in quarantine
        # unwiped by design: what it holds says nothing of the build that ships.
        print("skipped: under a sanitizer")
        sys.exit(77)
    with Server("--guard-threshold", "0") as s:
        for user, password in (("User", "Password"), ("User", "Wrong-guess"),
                               ("Other", "Secret-Other-7")) * 3:
            conn = Conn(s.port)
            login(conn, user, password)
            conn.close()
        for user, password in (("User", "Password"), ("Other", "Secret-Other-7")):
            subprocess.run(["curl", "-s", "-o", "/dev/null", "--ntlm", "-u",
                            "Domain\\%s:%s" % (user, password), s.url()], timeout=30)
        time.sleep(0.3)
        secrets = {}
        for user, password in (("User", "Password"), ("Other", "Secret-Other-7")):
            secrets["NT hash of " + user] = ntlm_auth.compute_hash._ntowfv1(password)
            secrets["NTLMv2 hash of " + user] = ntlm_auth.compute_hash._ntowfv2(user, password,
                                                                                 "Domain")
        # The directory keeps the passwords themselves (it answers the method with them): finding
        # one shows that the search reads serve's memory.
        secrets["control: the password"] = b"Secret-Other-7"
        try:
            found = memory_search(s.proc.pid, secrets)
        except PermissionError:
            # serve is not dumpable (PR_SET_DUMPABLE 0): only a caller with CAP_SYS_PTRACE (root)
            # reads its memory.
            print("skipped: /proc/%d/mem is not readable without CAP_SYS_PTRACE" % s.proc.pid)
            s.stop()
            sys.exit(77)
        check("memory: the search reads serve's memory (the directory's password)",
              found.pop("control: the password", []), "not found")
        check("memory: no NT or NTLMv2 hash left after logins", not found, found)


def memory_search(pid, patterns):
    """{name: [mapping, ...]} of the `patterns` found in the writable mappings of `pid`."""
    found = {}
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "w" not in fields[1]:
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            data = b""
            at = start
            while at < end:
                try:
                    mem.seek(at)
                    chunk = mem.read(min(end - at, 1 << 20))
                except OSError:
                    chunk = b""  # a guard page or a mapping that went away
                # The last 63 bytes of the previous chunk, so that a pattern across two is found.
                data = data[-63:] + chunk
                for name, pattern in patterns.items():
                    if data.find(pattern) >= 0 and line.strip() not in found.get(name, []):
                        found.setdefault(name, []).append(line.strip())
                at += 1 << 20
    return found


def group_deadlines():
    """The idle and the request deadline, each as configured (1 and 2 s) and at its default (5 and
    10 s): the connection is open a moment before the deadline and closed soon after it."""
    def closed_within(port, first, second, trickle):
        """Whether the connection is still open after `first` seconds and closed by `second`."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            sock.setblocking(False)
            started = time.monotonic()
            open_at_first = None
            request = b"GET / HTTP/1.1\r\nX-Slow: " + b"s" * 1000
            at = 0
            while time.monotonic() - started < second:
                if trickle and at < len(request):
                    try:
                        sock.send(request[at:at + 1])
                        at += 1
                    except OSError:
                        break
                try:
                    if sock.recv(4096) == b"":
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    break
                if open_at_first is None and time.monotonic() - started >= first:
                    open_at_first = True
                time.sleep(0.2)
            took = time.monotonic() - started
            return bool(open_at_first) and took < second, took
        finally:
            sock.close()

    for settings, idle, request in ((("--idle-timeout", "1", "--request-timeout", "2"), 1, 2),
                                    ((), 5, 10)):
        with Server(*settings) as s:
            label = " ".join(settings) or "defaults"
            ok, took = closed_within(s.port, idle - 0.5, idle + 1.5, trickle=False)
            check("deadlines (%s): an idle connection is closed after %d s" % (label, idle), ok,
                  "%.1f s" % took)
            ok, took = closed_within(s.port, request - 0.5, request + 1.5, trickle=True)
            check("deadlines (%s): a trickling request is closed after %d s" % (label, request),
                  ok, "%.1f s" % took)


def group_grace():
    with Server() as s:
        statuses = []
        for _ in range(4):
            conn = Conn(s.port)
            statuses.append(login(conn, "Grace", "Summer-2026")[0])
            conn.close()
        check("an expired password with 2 grace logins logs in twice, then not",
              statuses == [200, 200, 401, 401], statuses)
        refused = [l for l in s.text().splitlines() if 'user "Grace"' in l][2:]
        check("the refusals say -5042", len(refused) == 2 and
              all("errorCode -5042" in l for l in refused), refused)


def group_failmalloc():
    """The failer counts from a SIGUSR2 sent once the server has answered a plain request: a cold
    run fails an allocation of the server's first login, a warm run one of a login after a first
    one; each run then logs in again."""
    failer = sys.argv[3]

    def run(extra, warm, handshakes=1):
        env = dict(os.environ, LD_PRELOAD=failer, FAILMALLOC_ARM="signal", **extra)
        s = Server("--threads", "1", env=env)
        if s.port is None:
            code = s.stop()
            return code, ["no start"], s.text()
        statuses = []

        def one_login():
            try:
                conn = Conn(s.port, timeout=3)
                statuses.append(login(conn, "User", "Password")[0])
                conn.close()
            except (OSError, http.client.HTTPException) as e:
                statuses.append(type(e).__name__)

        # A plain request first: the HTTP server's threads are up before the count starts (the
        # HTTP layer's start-up is not a login's).
        try:
            conn = Conn(s.port)
            conn.get()
            conn.close()
        except (OSError, http.client.HTTPException) as e:
            statuses.append(type(e).__name__)
        if warm:
            one_login()
        s.proc.send_signal(signal.SIGUSR2)
        time.sleep(0.05)
        for _ in range(handshakes):
            one_login()
        code = s.stop()
        text = s.text()
        s.scratch.cleanup()
        return code, statuses, text

    with tempfile.TemporaryDirectory() as scratch:
        count = os.path.join(scratch, "count")
        totals = {}
        for warm in (False, True):
            code, statuses, _ = run({"FAILMALLOC_COUNT": count}, warm)
            with open(count, encoding="ascii") as f:
                totals[warm] = int(f.read())
            check("without failures (%s): logins succeed, exit 0" % ("warm" if warm else "cold"),
                  code == 0 and set(statuses) == {200}, (code, statuses))
    print("allocations of a login: %d cold, %d warm" % (totals[False], totals[True]))

    def one(job):
        warm, index = job
        code, statuses, text = run({"FAILMALLOC_AT": str(index)}, warm, handshakes=3)
        # The failed allocation may cost its request (any answer, or a dropped connection) in
        # the first or second login; the server goes on, the third login succeeds, and SIGTERM
        # ends it with 0.
        if code != 0 or "terminate called" in text or statuses[-1] != 200:
            return "%s index %d: exit %s, logins %s, %r" % (
                "warm" if warm else "cold", index, code, statuses, text[-300:])
        return None

    # Every index of a cold and of a warm login, and a few past the end.
    jobs = [(warm, i) for warm in (False, True) for i in range(1, totals[warm] + 20)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        problems = [p for p in pool.map(one, jobs) if p]
    check("a failed allocation at each of %d indices: the server goes on and logs in" % len(jobs),
          not problems, problems[:3])
    for p in problems[:40]:
        print("  " + p[:160])
    print("%d runs, %d where the server did not go on" % (len(jobs), len(problems)))


GROUPS = {"challenge": group_challenge, "lookup": group_lookup, "log": group_log,
          "guard": group_guard, "names": group_names, "grace": group_grace,
          "memory": group_memory, "deadlines": group_deadlines, "failmalloc": group_failmalloc}

if __name__ == "__main__":
    if not os.path.exists(HOST_BIN):
        print("no veskar-host at " + HOST_BIN)
        sys.exit(77)
    GROUPS[GROUP]()
    if failures:
        print("%d checks failed: %s" % (len(failures), ", ".join(failures)))
    sys.exit(1 if failures else 0)
