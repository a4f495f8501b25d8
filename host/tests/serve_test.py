#!/usr/bin/python3
"""veskar-host serve against real NTLM clients: Debian's curl and python3-requests-ntlm.

    serve_test.py HOST GROUP       GROUP: curl | requests | malformed | connections | gssapi |
                                          negotiate | acceptor | options | openjdk | go

Each group starts its own server on a free loopback port and stops it on every path. What a right
password gives is decided by the clients (they compute the responses), and which response kind a
client sends for each CHALLENGE is the clients' documented behaviour; both are checked against the
server's log line and the method's trace.
Run with Debian's /usr/bin/python3; OPENSSL_CONF must enable the legacy provider (MD4).
"""
import base64
import functools
import http.client
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import serve_fixture

HOST_BIN = sys.argv[1]
GROUP = sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
USERS = os.path.join(HERE, "serve_users.json")
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + detail))
    if not ok:
        failures.append(name)


# serve with the method's trace on and the test users, on a free port (or `port=`), with `env=`.
Server = functools.partial(serve_fixture.Server, HOST_BIN, users=USERS, trace=True, check=check)


def attempt_line(log):
    """The log line of the attempt in `log` (the one with a user), or ''."""
    lines = [l for l in log.splitlines() if " user " in l and " outcome " in l]
    return lines[-1] if lines else ""


def check_attempt(name, status, want_status, log, want_kind, want_trace):
    line = attempt_line(log)
    if name.endswith("unknown user"):
        # The method ran on a throwaway password: what a wrong password shows, no failed fetch.
        check(name + ": no failed password fetch", UNKNOWN_USER_TRACE not in log, log)
        check(name + ": logged as a wrong password", 'reason "the method refused"' in line, line)
    check(name + ": HTTP %d" % want_status, status == want_status, "got %s" % status)
    if want_kind:
        check(name + ": client sent " + want_kind, (" kind %s " % want_kind) in line, line)
    if want_trace:
        check(name + ": method traced " + want_trace, "trace: " + want_trace in log, log)


# ---------------------------------------------------------------------------------------------
# curl

def curl(url, user, password):
    out = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--ntlm",
         "-u", "%s:%s" % (user, password), url],
        capture_output=True, text=True, timeout=30)
    return int(out.stdout or 0)


def wget(url, user, password):
    """wget's final HTTP status (0 when it printed none)."""
    out = subprocess.run(["wget", "-S", "-O", "/dev/null", "--tries", "1", "--timeout", "20",
                          "--http-user", user, "--http-password", password, url],
                         capture_output=True, text=True, timeout=30)
    codes = re.findall(r"HTTP/1\.[01] (\d{3})", out.stderr)
    return int(codes[-1]) if codes else 0


# CHALLENGE setting -> what curl 7.88 answers and which check the method runs.
CURL_KINDS = [
    ("ntlmv2", "NTLMv2+LMv2", "NTLMSSP: NTLMv2 Request"),
    ("ntlm2", "NTLMv2+LMv2", "NTLMSSP: NTLMv2 Request"),
    ("ntlmv1", "NTLMv1+LM", "NTLMSSP: NTLMv1 Request"),
]
LOGINS = [  # name, user, password, HTTP status
    ("right password", "Domain\\User", "Password", 200),
    ("wrong password", "Domain\\User", "Passw0rd", 401),
    ("unknown user", "Domain\\Nobody", "Password", 401),
]
# What an unknown user's login showed while it had no password answer (a user-existence oracle).
UNKNOWN_USER_TRACE = "Veskar: NTLMV1 GetMD4 Hash returned error: -1697 "


# serve's default level (5) verifies NTLMv2 and LMv2 only; the tables of what each client sends
# run at level 3, where the 24-byte responses verify too.
LEVEL_3 = ("--level", "3")


def group_curl():
    for mode, kind, trace in CURL_KINDS:
        with Server("--challenge", mode, *LEVEL_3) as server:
            for name, user, password, want in LOGINS:
                status = curl(server.url(), user, password)
                check_attempt("curl %s %s" % (mode, name), status, want, server.new_log(), kind,
                              trace)
    # wget offers OEM and not Unicode, and sends its names as OEM bytes in an AUTHENTICATE whose
    # flags follow the CHALLENGE: it logs in only when the CHALLENGE selects OEM.
    if subprocess.run(["wget", "--version"], capture_output=True).returncode == 0:
        with Server(*LEVEL_3) as server:
            for name, user, password, want in LOGINS:
                status = wget(server.url(), user, password)
                log = server.new_log()
                check_attempt("wget (OEM) " + name, status, want, log, None, None)
                if want == 200:
                    check("wget (OEM) right password: its names read as OEM",
                          'user "User" domain "Domain"' in attempt_line(log), log)
    else:
        check("wget is installed (scripts/install-deps.sh)", False)
    # The default level lets in NTLMv2 and LMv2 only; a lower one says at start what else.
    with Server("--challenge", "ntlmv1") as server:
        start = server.new_log()
        check("default level: no warning at start", "warning: level" not in start, start)
        status = curl(server.url(), "Domain\\User", "Password")
        log = server.new_log()
        check("default level: curl's NTLMv1 with the right password is refused", status == 401,
              str(status))
        check("default level: the method ran at level 5", " kind NTLMv1+LM " in attempt_line(log)
              and " errorCode 222 " in attempt_line(log), log)
    with Server(*LEVEL_3) as server:
        time.sleep(0.2)
        start = server.new_log()
        check("level 3: the start warning names what it lets in",
              "warning: level 3 lets in LM, NTLMv1 and NTLM2 session responses and the pre-NT "
              "LM hash beside NTLMv2 and LMv2" in start, start)


# ---------------------------------------------------------------------------------------------
# python3-requests-ntlm (ntlm_auth underneath); its LMCompatibilityLevel is an argument of
# ntlm_auth's context, which requests_ntlm leaves at 3.

try:
    import requests
    import requests_ntlm
    import ntlm_auth.ntlm
except ImportError as e:  # ctest reports the group as skipped
    print("skipped: python3-requests-ntlm is not installed for %s (%s)" % (sys.executable, e))
    sys.exit(77)
if subprocess.run(["curl", "--version"], capture_output=True).returncode != 0:
    print("skipped: curl is not installed")
    sys.exit(77)

ORIGINAL_NTLM = ntlm_auth.ntlm.Ntlm


def requests_login(url, user, password, level):
    ntlm_auth.ntlm.Ntlm = functools.partial(ORIGINAL_NTLM, ntlm_compatibility=level)
    try:
        return requests.get(url, auth=requests_ntlm.HttpNtlmAuth(user, password), timeout=20)
    finally:
        ntlm_auth.ntlm.Ntlm = ORIGINAL_NTLM


# (CHALLENGE setting, client level) -> kind sent, check the method runs. With MsvAvTimestamp in
# the target information ntlm_auth sends Z(24) as the LM response (MS-NLMP 3.1.5.12).
REQUESTS_KINDS = [
    ("ntlmv2", 3, "NTLMv2", "NTLMSSP: NTLMv2 Request"),
    ("ntlmv2", 1, "NTLM2", "Veskar: Got NTLMV1 GetNTLM2Response()"),
    ("ntlm2", 3, "NTLMv2+LMv2", "NTLMSSP: NTLMv2 Request"),
    ("ntlm2", 2, "NTLM2", "Veskar: Got NTLMV1 GetNTLM2Response()"),
    ("ntlmv1", 1, "NTLMv1+LM", "NTLMSSP: NTLMv1 Request"),
]
REQUESTS_LOGINS = LOGINS + [
    ("non-ASCII right password", "Domain\\J\u00fcrgen", "P\u00e4ssw\u00f6rd", 200),
    ("non-ASCII wrong password", "Domain\\J\u00fcrgen", "Passw\u00f6rd", 401),
]


def group_requests():
    for mode, level, kind, trace in REQUESTS_KINDS:
        with Server("--challenge", mode, *LEVEL_3) as server:
            for name, user, password, want in REQUESTS_LOGINS:
                r = requests_login(server.url(), user, password, level)
                label = "requests %s level %d %s" % (mode, level, name)
                check_attempt(label, r.status_code, want, server.new_log(), kind, trace)
                if want == 200:
                    check(label + ": body names the user", r.text.strip() == user.split("\\")[1],
                          repr(r.text))


# ---------------------------------------------------------------------------------------------
# Raw tokens on one keep-alive connection.

SIGNATURE = b"NTLMSSP\x00"


def negotiate_token(flags=0x00088207):
    return SIGNATURE + struct.pack("<II", 1, flags) + bytes(16)


def authenticate_token(lm=b"", nt=b"\x00" * 24, domain="Domain", user="User", flags=0x00088201,
                       fields=None):
    """An AUTHENTICATE_MESSAGE with a 64-byte header; `fields` overrides (length, offset) pairs."""
    payload = [lm, nt, domain.encode("utf-16-le"), user.encode("utf-16-le"), b"WS".hex().encode(),
               b""]
    offset = 64
    header = SIGNATURE + struct.pack("<I", 3)
    body = b""
    for i, value in enumerate(payload):
        length, at = len(value), offset + len(body)
        if fields and i in fields:
            length, at = fields[i]
        header += struct.pack("<HHI", length, length, at)
        body += value
    return header + struct.pack("<I", flags) + body


def b64(token):
    return base64.b64encode(token).decode()


class Conn:
    def __init__(self, port):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def get(self, authorization=None, headers=None):
        h = dict(headers or {})
        if authorization is not None:
            h["Authorization"] = authorization
        self.c.request("GET", "/", headers=h)
        r = self.c.getresponse()
        r.read()
        return r.status, r.getheader("WWW-Authenticate") or ""

    def close(self):
        self.c.close()


def handshake(conn, user, password, domain="Domain"):
    """A full ntlm_auth handshake on `conn`; returns (CHALLENGE status, AUTHENTICATE token)."""
    ctx = ntlm_auth.ntlm.NtlmContext(user, password, domain, ntlm_compatibility=3)
    status, www = conn.get("NTLM " + b64(ctx.step()))
    if status != 401 or not www.startswith("NTLM "):
        return status, None
    return status, ctx.step(base64.b64decode(www[5:]))


def after_negotiate(token):
    return [("NTLM " + b64(negotiate_token()), 401), ("NTLM " + b64(token), None)]


MALFORMED = [  # name, the Authorization values sent in order on one connection, last status
    ("no token after NTLM", ["NTLM"], 400),
    ("not base64", ["NTLM !!!!****"], 400),
    ("base64 with a bad length", ["NTLM TlRMTVNT"[:-1]], 400),
    ("wrong signature", ["NTLM " + b64(b"NTLMSSQ\x00" + struct.pack("<II", 1, 0))], 400),
    ("CHALLENGE type from a client", ["NTLM " + b64(SIGNATURE + struct.pack("<II", 2, 0))], 400),
    ("unknown type", ["NTLM " + b64(SIGNATURE + struct.pack("<II", 9, 0))], 400),
    ("truncated NEGOTIATE", ["NTLM " + b64(negotiate_token()[:12])], 400),
    ("truncated AUTHENTICATE", ["NTLM " + b64(authenticate_token()[:40])], 400),
    # A token past the decoder's bound is also a header line past the server's (8 KiB): refused
    # as it arrives, before any decoding.
    ("oversized token", ["NTLM " + b64(negotiate_token() + bytes(7000))], 431),
    ("NEGOTIATE field outside the token",
     ["NTLM " + b64(SIGNATURE + struct.pack("<IIHHIHHI", 1, 0, 8, 8, 4000, 0, 0, 0))], 400),
]
MALFORMED_AFTER_NEGOTIATE = [  # the same, after a NEGOTIATE on the connection
    ("AUTHENTICATE field past the end", authenticate_token(fields={1: (24, 4000)}), 400),
    ("AUTHENTICATE offset wrapping around", authenticate_token(fields={3: (8, 0xFFFFFFFC)}), 400),
    ("odd UTF-16 user name length", authenticate_token(fields={3: (7, 64 + 24 + 12)}), 400),
    ("user name longer than its field", authenticate_token(user="U" * 136), 401),
    ("domain name longer than its field", authenticate_token(domain="D" * 64), 401),
    ("NT response longer than its field", authenticate_token(nt=bytes(1025)), 401),
    ("anonymous AUTHENTICATE", authenticate_token(nt=b"", user=""), 401),
    ("OEM user name not ASCII",
     authenticate_token(flags=0x00088202, fields=None, user="U").replace(
         "U".encode("utf-16-le"), b"\xfc\x00"), 401),
]


def group_malformed():
    with Server() as server:
        cases = [(n, seq, want) for n, seq, want in MALFORMED]
        cases += [(n, after_negotiate(tok), want) for n, tok, want in MALFORMED_AFTER_NEGOTIATE]
        cases.append(("AUTHENTICATE before any NEGOTIATE",
                      ["NTLM " + b64(authenticate_token())], 401))
        cases.append(("another scheme", ["Basic VXNlcjpQYXNzd29yZA=="], 401))
        for name, sequence, want in cases:
            conn = Conn(server.port)
            try:
                status = None
                for item in sequence:
                    value, step_want = item if isinstance(item, tuple) else (item, None)
                    status, www = conn.get(value)
                    if step_want is not None and status != step_want:
                        break
                check("malformed: %s -> %d" % (name, want), status == want, "got %s" % status)
                if want == 401:
                    offered = [w.strip() for w in www.split(",")]
                    check("malformed: %s offers Negotiate and NTLM" % name,
                          offered == ["Negotiate", "NTLM"], www)
            except (OSError, http.client.HTTPException) as e:
                check("malformed: %s -> %d" % (name, want), False, repr(e))
            finally:
                conn.close()
        server.new_log()

        # Headers beyond the limits of one line (8 KiB) and of all (16 KiB), refused as they
        # arrive.
        for name, headers, want in [
            ("one header line of 10000 bytes", {"X-Big": "a" * 10000}, 431),
            ("40 headers of 1000 bytes", {"X-H%d" % i: "b" * 1000 for i in range(40)}, 431),
        ]:
            conn = Conn(server.port)
            try:
                status, _ = conn.get(headers=headers)
            except (OSError, http.client.HTTPException) as e:
                status = repr(e)
            finally:
                conn.close()
            check("malformed: %s -> %d" % (name, want), status == want, str(status))

        status = curl(server.url(), "Domain\\User", "Password")
        check("malformed: the server still logs users in afterwards", status == 200, str(status))
        check("malformed: no secret in the log", "Password" not in server.new_log())


# ---------------------------------------------------------------------------------------------
# Connections: each has its own handshake; limits.

def group_connections():
    with Server("--threads", "8") as server:
        # Eight handshakes interleaved: every NEGOTIATE first, then the AUTHENTICATEs in reverse
        # order; each connection must be answered from its own CHALLENGE.
        users = [("User", "Password" if i % 2 == 0 else "Wrong%d" % i) for i in range(8)]
        conns = [Conn(server.port) for _ in users]
        try:
            tokens = [handshake(c, u, p) for c, (u, p) in zip(conns, users)]
            check("connections: eight CHALLENGEs", all(t[0] == 401 and t[1] for t in tokens))
            results = [None] * len(conns)
            for i in reversed(range(len(conns))):
                results[i] = conns[i].get("NTLM " + b64(tokens[i][1]))[0]
            want = [200 if p == "Password" else 401 for _, p in users]
            check("connections: interleaved handshakes keep their own challenge", results == want,
                  "%s != %s" % (results, want))
            # The same AUTHENTICATE again on its connection: the challenge is spent.
            check("connections: an AUTHENTICATE is not accepted twice",
                  conns[0].get("NTLM " + b64(tokens[0][1]))[0] == 401)
        finally:
            for c in conns:
                c.close()

        # An AUTHENTICATE on another connection than its NEGOTIATE.
        a, b = Conn(server.port), Conn(server.port)
        try:
            _, token = handshake(a, "User", "Password")
            check("connections: an AUTHENTICATE from another connection is refused",
                  b.get("NTLM " + b64(token))[0] == 401)
        finally:
            a.close()
            b.close()

        # Several clients at once, from threads.
        statuses = []
        lock = threading.Lock()

        def login(password):
            s = curl(server.url(), "Domain\\User", password)
            with lock:
                statuses.append((password, s))

        threads = [threading.Thread(target=login, args=("Password" if i % 3 else "Bad",))
                   for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        check("connections: twelve concurrent curl logins",
              sorted(statuses) == sorted((p, 200 if p == "Password" else 401) for p, _ in statuses)
              and len(statuses) == 12, str(statuses))

    # A challenge older than the handshake timeout is refused.
    with Server("--handshake-timeout", "1") as server:
        conn = Conn(server.port)
        try:
            ctx = ntlm_auth.ntlm.NtlmContext("User", "Password", "Domain", ntlm_compatibility=3)
            _, www = conn.get("NTLM " + b64(ctx.step()))
            token = ctx.step(base64.b64decode(www[5:]))
            time.sleep(2.5)
            conn2 = Conn(server.port)  # the first connection's keep-alive may not last that long
            status = None
            try:
                status = conn.get("NTLM " + b64(token))[0]
            except (OSError, http.client.HTTPException):
                status = "closed"
            finally:
                conn2.close()
            log = server.new_log()
            check("connections: an expired challenge is refused",
                  status == "closed" or (status == 401 and "challenge expired" in log), str(status))
        finally:
            conn.close()

    # One io thread: a silent client does not hold it, and connections beyond --max-connections
    # get 503 at once instead of waiting.
    with Server("--threads", "1", "--max-connections", "5") as server:
        silent = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        try:
            status = curl(server.url(), "Domain\\User", "Password")
            check("connections: a silent client does not hold the only worker", status == 200,
                  str(status))
        finally:
            silent.close()
        # Five open connections are the most this server holds.
        held = []
        for _ in range(5):
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
            time.sleep(0.1)
        try:
            time.sleep(0.5)
            status = None
            try:
                extra = Conn(server.port)
                status = extra.get()[0]
                extra.close()
            except (OSError, http.client.HTTPException) as e:
                status = repr(e)
            check("connections: a connection beyond --max-connections gets 503", status == 503,
                  str(status))
        finally:
            for s in held:
                s.close()


# ---------------------------------------------------------------------------------------------
# gss-ntlmssp, the GSSAPI NTLM mechanism, through python3-gssapi: each login runs in a child
# process of its own, since gss-ntlmssp reads LM_COMPAT_LEVEL and NTLM_USER_FILE from the
# environment of the process.

NTLMSSP_OID = "1.3.6.1.4.1.311.2.2.10"
SPNEGO_OID = "1.3.6.1.5.5.2"


def gss_client(port, scheme, mech_name):
    """In a child: one login with gss-ntlmssp under `scheme` (NTLM: raw NTLMSSP tokens; Negotiate:
    the NTLM mechanism's raw tokens, or with `mech_name` spnego MIT's SPNEGO around them); prints
    the final HTTP status, and for SPNEGO whether the client accepted the server's last token
    (its mechListMIC)."""
    import gssapi
    ntlm = gssapi.OID.from_int_seq(NTLMSSP_OID)
    mech = gssapi.OID.from_int_seq(SPNEGO_OID) if mech_name == "spnego" else ntlm
    target = gssapi.Name("HTTP@localhost", gssapi.NameType.hostbased_service)
    cred = gssapi.Credentials(name=gssapi.Name("Domain\\User", gssapi.NameType.user),
                              usage="initiate", mechs=[ntlm])
    ctx = gssapi.SecurityContext(name=target, mech=mech, usage="initiate", creds=cred)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    token = ctx.step()
    for _ in range(3):
        conn.request("GET", "/", headers={"Authorization": "%s %s" % (scheme, b64(token))})
        r = conn.getresponse()
        r.read()
        www = r.getheader("WWW-Authenticate") or ""
        if r.status != 401 or not www.startswith(scheme + " "):
            break
        token = ctx.step(base64.b64decode(www[len(scheme) + 1:]))
    print("status %d" % r.status)
    if mech_name == "spnego" and r.status == 200:
        try:
            ctx.step(base64.b64decode(www[len(scheme) + 1:]))
            print("client complete %s" % ctx.complete)
        except gssapi.exceptions.GSSError as e:
            print("client refused the final token: %s" % e)


def gss_login(port, password, level, scheme="NTLM", mech="ntlm", out_lines=None):
    with tempfile.NamedTemporaryFile(mode="w", suffix=".users") as users:
        users.write("Domain:User:%s\n" % password)
        users.flush()
        env = dict(os.environ, NTLM_USER_FILE=users.name, LM_COMPAT_LEVEL=str(level))
        try:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), HOST_BIN,
                                  "gss-client", str(port), scheme, mech],
                                 capture_output=True, text=True, timeout=30, env=env)
        except subprocess.TimeoutExpired:
            return "timeout"
        m = re.search(r"status (\d+)", out.stdout)
        if out_lines is not None:
            out_lines.append(out.stdout + out.stderr[-300:])
        return int(m.group(1)) if m else "no status: " + out.stderr[-300:]


# (CHALLENGE setting, LM_COMPAT_LEVEL) -> the kind gss-ntlmssp 1.2 sends (seen in serve's log).
GSS_KINDS = {
    ("ntlmv2", 0): "NTLM2", ("ntlmv2", 1): "NTLM2", ("ntlmv2", 2): "NTLM2",
    ("ntlmv2", 3): "NTLMv2",
    ("ntlm2", 0): "NTLM2", ("ntlm2", 1): "NTLM2", ("ntlm2", 2): "NTLM2", ("ntlm2", 3): "NTLMv2+LMv2",
    ("ntlmv1", 0): "NTLMv1+LM", ("ntlmv1", 1): "NTLMv1+LM", ("ntlmv1", 2): "NTLMv1",
    ("ntlmv1", 3): "NTLMv2+LMv2",
}


def have_gssapi():
    try:
        import gssapi  # noqa: F401
    except ImportError:
        return False
    return os.path.exists("/etc/gss/mech.d/mech.ntlmssp.conf") or os.path.exists("/etc/gss/mech")


def group_gssapi():
    if not have_gssapi():
        print("skipped: python3-gssapi or gss-ntlmssp is not installed")
        sys.exit(77)
    for mode in ("ntlmv2", "ntlm2", "ntlmv1"):
        with Server("--challenge", mode, *LEVEL_3) as server:
            for level in range(4):
                kind = GSS_KINDS[(mode, level)]
                for name, password, want in (("right password", "Password", 200),
                                             ("wrong password", "Passw0rd", 401)):
                    label = "gssapi %s LM_COMPAT_LEVEL %d %s" % (mode, level, name)
                    status = gss_login(server.port, password, level)
                    check_attempt(label, status, want, server.new_log(), kind, None)
    # At serve's default level the NTLMv2 of LM_COMPAT_LEVEL 3 logs in; the NTLM2 session
    # response of the lower levels does not.
    with Server() as server:
        check("gssapi default level: NTLMv2 logs in", gss_login(server.port, "Password", 3) == 200)
        check("gssapi default level: the NTLM2 session response is refused",
              gss_login(server.port, "Password", 1) == 401)


# ---------------------------------------------------------------------------------------------
# Negotiate: raw NTLMSSP under Negotiate (gss-ntlmssp's own tokens) and SPNEGO (curl --negotiate
# through MIT's SPNEGO over gss-ntlmssp).

def der(tag, content):
    n = len(content)
    length = bytes([n]) if n < 0x80 else (bytes([0x81, n]) if n < 0x100 else
                                          bytes([0x82, n >> 8, n & 0xFF]))
    return bytes([tag]) + length + content


SPNEGO_DER = bytes.fromhex("2b0601050502")
KRB5_DER = bytes.fromhex("2a864886f712010202")
NTLMSSP_DER = bytes.fromhex("2b06010401823702020a")


def neg_token_resp(token):
    """A client's NegTokenResp carrying `token` as responseToken."""
    return der(0xA1, der(0x30, der(0xA2, der(0x04, token))))


def spnego_ntlm_auth_login(port, edit):
    """One SPNEGO login of Domain\\User through python3-ntlm-auth (LM_COMPAT_LEVEL 3), its
    mechListMIC passed through `edit`; returns (final status, the MIC as the client made it)."""
    conn = Conn(port)
    try:
        ctx = ntlm_auth.ntlm.NtlmContext("User", "Password", "Domain", ntlm_compatibility=3)
        mech_types = der(0x30, der(0x06, NTLMSSP_DER))
        init = der(0x60, der(0x06, SPNEGO_DER) + der(0xA0, der(0x30, der(0xA0, mech_types) + der(
            0xA2, der(0x04, ctx.step())))))
        status, www = conn.get("Negotiate " + b64(init))
        answer = base64.b64decode(www.split(" ", 1)[1]) if " " in www else b""
        at = answer.find(SIGNATURE + b"\x02")
        if status != 401 or at < 0:
            return status, b""
        authenticate = ctx.step(answer[at:])
        mic = ctx._session_security._get_signature(mech_types)  # the first signature, sequence 0
        response = der(0xA1, der(0x30, der(0xA2, der(0x04, authenticate)) +
                                 der(0xA3, der(0x04, edit(mic)))))
        status, _ = conn.get("Negotiate " + b64(response))
        return status, mic
    finally:
        conn.close()


def curl_negotiate(url, password):
    with tempfile.NamedTemporaryFile(mode="w", suffix=".users") as users:
        users.write("Domain:User:%s\n" % password)
        users.flush()
        env = dict(os.environ, NTLM_USER_FILE=users.name)
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
             "--negotiate", "-u", ":", url], capture_output=True, text=True, timeout=30, env=env)
        return int(out.stdout or 0)


def group_negotiate():
    if not have_gssapi():
        print("skipped: python3-gssapi or gss-ntlmssp is not installed")
        sys.exit(77)
    with Server() as server:
        conn = Conn(server.port)
        try:
            status, www = conn.get()
            check("negotiate: a request without credentials is offered Negotiate and NTLM",
                  status == 401 and [w.strip() for w in www.split(",")] == ["Negotiate", "NTLM"],
                  www)
        finally:
            conn.close()
        for name, password, want in (("right password", "Password", 200),
                                     ("wrong password", "Passw0rd", 401)):
            status = gss_login(server.port, password, 3, scheme="Negotiate")
            check_attempt("negotiate: raw NTLMSSP from gss-ntlmssp, " + name, status, want,
                          server.new_log(), "NTLMv2", None)
        for name, password, want in (("right password", "Password", 200),
                                     ("wrong password", "Passw0rd", 401)):
            out = []
            status = gss_login(server.port, password, 3, scheme="Negotiate", mech="spnego",
                               out_lines=out)
            label = "negotiate: SPNEGO from python3-gssapi, " + name
            check_attempt(label, status, want, server.new_log(), "NTLMv2", None)
            if want == 200:
                check(label + ": the client takes the final token and its mechListMIC",
                      "client complete True" in out[0], out[0])
    # A NegTokenInit that prefers another mechanism: serve chooses NTLMSSP with request-mic, and a
    # login that then comes without a mechListMIC is refused (RFC 4178, 5).
    with Server() as server:
        conn = Conn(server.port)
        try:
            init = der(0x60, der(0x06, SPNEGO_DER) + der(0xA0, der(0x30, der(0xA0, der(
                0x30, der(0x06, KRB5_DER) + der(0x06, NTLMSSP_DER))))))
            status, www = conn.get("Negotiate " + b64(init))
            answer = base64.b64decode(www.split(" ", 1)[1]) if " " in www else b""
            check("negotiate: NTLMSSP not first -> request-mic, supportedMech NTLMSSP",
                  status == 401 and b"\x0a\x01\x03" in answer and NTLMSSP_DER in answer, www)
            ctx = ntlm_auth.ntlm.NtlmContext("User", "Password", "Domain")
            status, www = conn.get("Negotiate " + b64(neg_token_resp(ctx.step())))
            answer = base64.b64decode(www.split(" ", 1)[1]) if " " in www else b""
            at = answer.find(SIGNATURE + b"\x02")
            check("negotiate: the CHALLENGE comes in a NegTokenResp", status == 401 and at >= 0,
                  www)
            status, _ = conn.get("Negotiate " + b64(neg_token_resp(ctx.step(answer[at:]))))
            log = server.new_log()
            check("negotiate: ... and a login without the mechListMIC is refused",
                  status == 401 and "no mechListMIC" in log, log)
        finally:
            conn.close()
        # The same CHALLENGE answered outside SPNEGO (the AUTHENTICATE unwrapped and sent under
        # NTLM, or bare under Negotiate) skips the mechListMIC: such a switch ends the handshake.
        for scheme in ("NTLM", "Negotiate"):
            conn = Conn(server.port)
            try:
                conn.get("Negotiate " + b64(init))
                ctx = ntlm_auth.ntlm.NtlmContext("User", "Password", "Domain")
                _, www = conn.get("Negotiate " + b64(neg_token_resp(ctx.step())))
                answer = base64.b64decode(www.split(" ", 1)[1]) if " " in www else b""
                at = answer.find(SIGNATURE + b"\x02")
                status, _ = conn.get(scheme + " " + b64(ctx.step(answer[at:])))
                log = server.new_log()
                check("negotiate: a SPNEGO CHALLENGE answered by a bare AUTHENTICATE under %s "
                      "is refused" % scheme, status == 401 and at >= 0, "%s %s" % (status, log))
            finally:
                conn.close()

    # Without extended session security (--challenge ntlmv1) python3-ntlm-auth signs the mechanism
    # list with the RandomPad zero; the pad is not compared, so it logs in, as it does with the
    # pad sealed (random bytes here), and a change to the checksum or sequence number is refused.
    with Server("--challenge", "ntlmv1") as server:
        for name, edit, want in (
                ("the pad zero (as the client sends it)", lambda mic: mic, 200),
                ("the pad sealed", lambda mic: mic[:4] + os.urandom(4) + mic[8:], 200),
                ("the checksum changed", lambda mic: mic[:8] + bytes([mic[8] ^ 1]) + mic[9:], 401),
                ("the sequence number changed", lambda mic: mic[:15] + bytes([mic[15] ^ 1]), 401)):
            status, mic = spnego_ntlm_auth_login(server.port, edit)
            log = server.new_log()
            label = "negotiate: mechListMIC without extended session security, " + name
            check(label + ": HTTP %d" % want, status == want, "%s %s" % (status, log))
            if name.startswith("the pad zero"):
                check(label + ": the client wrote the pad as zero", mic[4:8] == bytes(4), mic.hex())
            if want == 401:
                check(label + ": logged", "wrong mechListMIC" in log, log)

    # curl --negotiate (MIT's SPNEGO over gss-ntlmssp, LM_COMPAT_LEVEL 3) on every setting, at the
    # default level: it sends NTLMv2 whatever the CHALLENGE, with a MIC when it can.
    for mode, kind, mic in (("ntlmv2", "NTLMv2", " mic ok "), ("ntlm2", "NTLMv2+LMv2", " mic none "),
                            ("ntlmv1", "NTLMv2+LMv2", " mic none ")):
        with Server("--challenge", mode) as server:
            for name, password, want in (("right password", "Password", 200),
                                         ("wrong password", "Passw0rd", 401)):
                status = curl_negotiate(server.url(), password)
                log = server.new_log()
                label = "negotiate: curl --negotiate (SPNEGO) %s, %s" % (mode, name)
                check_attempt(label, status, want, log, kind, None)
                if want == 200:
                    check(label + ": MIC as sent (%s)" % mic.strip(), mic in log, log)


# ---------------------------------------------------------------------------------------------
# The acceptor seen from the wire: flags, target, fresh challenges, the MIC of a real client, the
# short AUTHENTICATE, DOMAIN\user names.

def fields_of(token):
    """The six (length, offset) fields of an AUTHENTICATE."""
    return [struct.unpack("<HHI", token[12 + 8 * i:20 + 8 * i])[0::2] for i in range(6)]


def short_layout(token, header):
    """The same AUTHENTICATE in the older layout whose payload starts at `header` (52: no
    EncryptedRandomSessionKey, NegotiateFlags, Version or MIC; 60: an empty session key field)."""
    fields = fields_of(token)[:5]
    payloads = [token[at:at + n] for n, at in fields]
    out = SIGNATURE + struct.pack("<I", 3)
    offset = header
    for p in payloads:
        out += struct.pack("<HHI", len(p), len(p), offset)
        offset += len(p)
    if header == 60:
        out += struct.pack("<HHI", 0, 0, offset)
    return out + b"".join(payloads)


def challenge_of(www):
    return base64.b64decode(www.split(" ", 1)[1])


def login_on(port, authenticate_from, user="User", password="Password", domain="Domain",
             level=3):
    """A handshake with ntlm_auth whose AUTHENTICATE passes through `authenticate_from`."""
    conn = Conn(port)
    try:
        ctx = ntlm_auth.ntlm.NtlmContext(user, password, domain, ntlm_compatibility=level)
        status, www = conn.get("NTLM " + b64(ctx.step()))
        if status != 401 or not www.startswith("NTLM "):
            return status
        token = ctx.step(base64.b64decode(www[5:]))
        return conn.get("NTLM " + b64(authenticate_from(token)))[0]
    finally:
        conn.close()


def moved_lmv2_login(port, password="Password"):
    """What a man in the middle makes of a login that carried NTLMv2, LMv2 and a MIC: the LMv2
    moved into the NT field, the LM field empty, the NTLMv2 response (and with it the MIC's
    announcement) dropped. Returns the final status."""
    from ntlm_auth.compute_response import ComputeResponse
    conn = Conn(port)
    try:
        _, www = conn.get("NTLM " + b64(negotiate_token(0x00000207)))
        server_challenge = challenge_of(www)[24:32]
        lmv2 = ComputeResponse._get_LMv2_response("User", password, "Domain", server_challenge,
                                                  os.urandom(8))
        return conn.get("NTLM " + b64(authenticate_token(lm=b"", nt=lmv2, flags=0x00000201)))[0]
    finally:
        conn.close()


# (serve's settings, status, the kind and reason logged) for the moved LMv2.
MOVED_LMV2 = [
    ((), 401, " kind NTLMv1 ", 'reason "24-byte NT response to a CHALLENGE with a timestamp"'),
    (LEVEL_3, 401, " kind LMv2 ", 'reason "24-byte NT response to a CHALLENGE with a timestamp"'),
    # Without target information there is no timestamp and no MIC to drop: the method matched an
    # LMv2 response, and the log says so.
    (("--challenge", "ntlmv1"), 200, " kind LMv2 ", " outcome authenticated "),
]


# ---------------------------------------------------------------------------------------------
# More independent clients, built at test time from clients/: OpenJDK's built-in HTTP NTLM
# (HttpURLConnection with an Authenticator) and Go's Azure/go-ntlmssp, built offline against
# Debian's /usr/share/gocode.

CLIENTS = os.path.join(HERE, "clients")


def build_client(command, scratch, env=None):
    out = subprocess.run(command, cwd=scratch, capture_output=True, text=True, timeout=240,
                         env=env)
    check("client built: " + " ".join(command[:2]), out.returncode == 0, out.stderr[-1000:])
    return out.returncode == 0


def run_client(command):
    """(final status or the output, how many times the Authenticator was asked, or None)."""
    out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    m = re.search(r"status (\d+)", out.stdout)
    asked = re.search(r"asked (\d+)", out.stdout)
    return (int(m.group(1)) if m else out.stdout + out.stderr[-500:],
            int(asked.group(1)) if asked else None)


def group_openjdk():
    if subprocess.run(["javac", "-version"], capture_output=True).returncode != 0:
        print("skipped: javac is not installed (openjdk-17-jdk-headless)")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as scratch:
        if not build_client(["javac", "-d", scratch, os.path.join(CLIENTS, "NtlmLogin.java")],
                            scratch):
            return
        with Server() as server:
            java = ["java", "-cp", scratch, "-Dhttp.auth.preference=NTLM", "NtlmLogin",
                    server.url(), "Domain\\User"]
            status, asked = run_client(java + ["Password"])
            line = attempt_line(server.new_log())
            check("openjdk: right password: HTTP 200", status == 200, "%s %s" % (status, line))
            check("openjdk: right password: it sent NTLMv2 (with LMv2), asked once",
                  " kind NTLMv2+LMv2 " in line and asked == 1, "%s %s" % (asked, line))
            # With a wrong stored password OpenJDK asks its Authenticator again and retries within
            # the one request: the guard lets the first five reach the method, then answers 429.
            status, asked = run_client(java + ["Passw0rd"])
            log = server.new_log()
            tried = log.count('reason "the method refused"')
            held = log.count('reason "too many failed logins"')
            print("openjdk: a wrong stored password: asked %s times, %d refused by the method, %d "
                  "by the guard, final status %s" % (asked, tried, held, status), flush=True)
            check("openjdk: wrong password: refused (401, or 429 once the guard holds the user)",
                  status in (401, 429), "%s %s" % (status, log))
            check("openjdk: wrong password: at most the guard's threshold reach the method",
                  1 <= tried <= 5 and (held > 0) == (status == 429), log)


def group_go():
    if subprocess.run(["go", "version"], capture_output=True).returncode != 0 or \
            not os.path.isdir("/usr/share/gocode/src/github.com/Azure/go-ntlmssp"):
        print("skipped: golang-go or golang-github-azure-go-ntlmssp-dev is not installed")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, GOPATH="/usr/share/gocode", GO111MODULE="off", GOPROXY="off",
                   GOFLAGS="", GOCACHE=os.path.join(scratch, "cache"), GOTOOLCHAIN="local")
        binary = os.path.join(scratch, "ntlm_login")
        if not build_client(["go", "build", "-o", binary, os.path.join(CLIENTS, "ntlm_login.go")],
                            scratch, env):
            return
        with Server() as server:
            for name, password, want in (("right password", "Password", 200),
                                         ("wrong password", "Passw0rd", 401)):
                status, _ = run_client([binary, server.url(), "Domain\\User", password])
                check_attempt("go-ntlmssp " + name, status, want, server.new_log(), "NTLMv2",
                              None)


def group_acceptor():
    for settings, want, kind, reason in MOVED_LMV2:
        with Server(*settings) as server:
            status = moved_lmv2_login(server.port)
            line = attempt_line(server.new_log())
            label = "acceptor: LMv2 moved into the NT field, serve %s" % (" ".join(settings) or
                                                                          "defaults")
            check(label + ": HTTP %d" % want, status == want, "%s %s" % (status, line))
            check(label + ": logged" + kind + reason, kind in line and reason in line, line)

    with Server(*LEVEL_3) as server:
        conn = Conn(server.port)
        try:
            gss_flags = 0xE2088237  # gss-ntlmssp's NEGOTIATE
            asked = 0x00000010 | 0x00000020 | 0x00008000 | 0x40000000 | 0x20000000 | 0x80000000 \
                | 0x02000000  # SIGN SEAL ALWAYS_SIGN KEY_EXCH 128 56 VERSION
            _, www = conn.get("NTLM " + b64(negotiate_token(gss_flags)))
            first = challenge_of(www)
            flags = struct.unpack("<I", first[20:24])[0]
            check("acceptor: CHALLENGE grants SIGN, SEAL, ALWAYS_SIGN, KEY_EXCH, 128, 56, VERSION",
                  flags & asked == asked, hex(flags))
            check("acceptor: CHALLENGE does not grant LM_KEY", not flags & 0x80, hex(flags))
            check("acceptor: CHALLENGE carries the server's version", first[48:56] != bytes(8))
            n, _, at = struct.unpack("<HHI", first[12:20])
            check("acceptor: TargetName is the directory's domain",
                  first[at:at + n] == "Domain".encode("utf-16-le"), repr(first[at:at + n]))
            _, www = conn.get("NTLM " + b64(negotiate_token(0x00088207)))
            second = challenge_of(www)
            flags = struct.unpack("<I", second[20:24])[0]
            check("acceptor: nothing of those granted unasked but ALWAYS_SIGN",
                  flags & asked == 0x00008000, hex(flags))
            check("acceptor: VERSION not granted, no version", second[48:56] == bytes(8))
            check("acceptor: a fresh server challenge per CHALLENGE", first[24:32] != second[24:32])
        finally:
            conn.close()
        server.new_log()

        # ntlm_auth answers a CHALLENGE with MsvAvTimestamp with a MIC (MS-NLMP 3.1.5.12).
        status = login_on(server.port, lambda t: t)
        log = server.new_log()
        check("acceptor: ntlm_auth's MIC holds", status == 200 and " mic ok " in log, log)

        # Every byte of the MIC counts: each one changed alone is refused (with the guard off,
        # which would answer 429 after the first few).
        with Server("--guard-threshold", "0", *LEVEL_3) as mic_server:
            for at in range(72, 88):
                def altered(token, at=at):
                    t = bytearray(token)
                    t[at] ^= 0x01
                    return bytes(t)
                status = login_on(mic_server.port, altered)
                log = mic_server.new_log()
                check("acceptor: MIC byte %d altered is refused" % (at - 72), status == 401 and
                      'reason "wrong MIC"' in log and " status 6 " in log, "%s %s" % (status, log))

        def altered_av_pairs(token):
            # The MIC covers the whole AUTHENTICATE: change the client's MsvAvNbComputerName.
            t = bytearray(token)
            n, at = fields_of(token)[1]
            pos = token.find("VESKAR".encode("utf-16-le"), at, at + n)
            t[pos] ^= 0x20
            return bytes(t)
        status = login_on(server.port, altered_av_pairs)
        log = server.new_log()
        check("acceptor: an AUTHENTICATE changed under its MIC is refused", status == 401, log)

        # A CHALLENGE is spent by its first AUTHENTICATE, also a failed one: the right password's
        # AUTHENTICATE for the same CHALLENGE is refused afterwards.
        conn = Conn(server.port)
        try:
            wrong = ntlm_auth.ntlm.NtlmContext("User", "Passw0rd", "Domain")
            _, www = conn.get("NTLM " + b64(wrong.step()))
            challenge = base64.b64decode(www[5:])
            first = conn.get("NTLM " + b64(wrong.step(challenge)))[0]
            right = ntlm_auth.ntlm.NtlmContext("User", "Password", "Domain")
            right.step()
            second = conn.get("NTLM " + b64(right.step(challenge)))[0]
            log = server.new_log()
            check("acceptor: a failed AUTHENTICATE spends its CHALLENGE",
                  (first, second) == (401, 401) and "AUTHENTICATE without a CHALLENGE" in log,
                  "%s %s %s" % (first, second, log))
        finally:
            conn.close()

        # The short layouts verify like the long one (no MIC: the CHALLENGE has no timestamp).
    with Server("--challenge", "ntlm2", *LEVEL_3) as server:
        for header in (52, 60):
            for level, kind in ((3, "NTLMv2+LMv2"), (1, "NTLM2")):
                for password, want in (("Password", 200), ("Passw0rd", 401)):
                    status = login_on(server.port, lambda t, h=header: short_layout(t, h),
                                      password=password, level=level)
                    check_attempt("acceptor: short AUTHENTICATE (payload at %d), %s, %s" % (
                        header, kind, password), status, want, server.new_log(), kind, None)

    # DOMAIN\\user and user@domain in the user field, with an empty domain field: the lookup uses
    # the split names, the responses are over the names as sent.
    with Server() as server:
        for user, want in (("Domain\\User", 200), ("User@Domain", 200), ("Other\\User", 401),
                           ("User@Other", 401)):
            status = login_on(server.port, lambda t: t, user=user, domain="")
            log = server.new_log()
            check("acceptor: user field %r, empty domain -> %d" % (user, want), status == want,
                  log)
            check("acceptor: user field %r logged as sent, with its lookup" % user,
                  ('user %s domain ""' % json_quote(user)) in log and " lookup " in log, log)
        # The domain is part of the lookup when it comes in its own field too.
        status = login_on(server.port, lambda t: t, user="User", domain="Other")
        check("acceptor: user of another domain is refused", status == 401, str(status))


def json_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---------------------------------------------------------------------------------------------
# Options: a fixed port already in use, bad values, the locale.

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run_host(*args, env=None):
    return subprocess.run([HOST_BIN, "--directory", USERS, *args], capture_output=True,
                          text=True, timeout=20, env=env)


def group_options():
    port = free_port()
    with Server(port=port) as server:
        second = run_host("serve", "--port", str(port))
        check("options: a second serve on a port in use exits 2", second.returncode == 2,
              "exit %s" % second.returncode)
        check("options: ... saying so", "port %d on 127.0.0.1 is already in use" % port
              in second.stderr, second.stderr)
        check("options: the first server still answers", curl(server.url(), "Domain\\User",
                                                             "Password") == 200)
    for args, message in ((("serve", "--level", "9"), "--level"),
                          (("serve", "--level", "-1"), "--level"),
                          (("serve", "--port", "70000"), "--port"),
                          (("serve", "--challenge", "ntlm3"), "--challenge"),
                          (("serve", "--threads", "0"), "--threads"),
                          (("serve", "--target", "A" * 16), "--target"),
                          (("login", "--level", "6", "--password", "x"), "--level")):
        out = run_host(*args)
        check("options: %s is refused" % " ".join(args), out.returncode == 2 and message in
              out.stderr, "exit %s: %s" % (out.returncode, out.stderr))
    out = subprocess.run([HOST_BIN, "serve", "--help"], capture_output=True, text=True,
                         timeout=20)
    for option, default in (("--bind", "127.0.0.1"), ("--port", "0"), ("--challenge", "ntlmv2"),
                            ("--level", "5"), ("--threads", "4"), ("--max-connections", "10000"),
                            ("--handshake-timeout", "30"),
                            ("--target", "the directory's domain"),
                            ("--directory", "veskar-authd runs the logins"),
                            ("--socket", "/run/veskar/authd.sock"),
                            ("--library", "default"), ("--trace", "")):
        check("options: serve --help lists %s with its default" % option,
              out.returncode == 0 and option in out.stdout and default in out.stdout, out.stdout)

    # Under tr_TR.UTF-8 towupper('i') is U+0130: the host uses C.UTF-8 whatever the environment.
    with tempfile.TemporaryDirectory() as locales:
        made = subprocess.run(["localedef", "-i", "tr_TR", "-f", "UTF-8",
                               os.path.join(locales, "tr_TR.UTF-8")], capture_output=True,
                              timeout=60)
        if made.returncode not in (0, 1) or not os.path.isdir(os.path.join(locales, "tr_TR.UTF-8")):
            print("skipped: cannot build the tr_TR.UTF-8 locale (%s)" % made.stderr[-200:])
            return
        env = dict(os.environ, LOCPATH=locales, LC_ALL="tr_TR.UTF-8", LANG="tr_TR.UTF-8")
        with Server(env=env) as server:
            status = login_on(server.port, lambda t: t, user="emil", password="Password")
            check("options: under tr_TR.UTF-8 the NTLMv2 login of 'emil' holds", status == 200,
                  server.new_log())


def out_of_time(*_):
    raise TimeoutError("the group ran out of time")


if GROUP == "gss-client":
    gss_client(int(sys.argv[3]), sys.argv[4], sys.argv[5])
    sys.exit(0)
signal.signal(signal.SIGALRM, out_of_time)
signal.alarm(240)  # the whole group; the servers are stopped on the way out
{"curl": group_curl, "requests": group_requests, "malformed": group_malformed,
 "connections": group_connections, "gssapi": group_gssapi, "negotiate": group_negotiate,
 "acceptor": group_acceptor, "options": group_options,
 "openjdk": group_openjdk, "go": group_go}[GROUP]()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
