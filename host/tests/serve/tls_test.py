#!/usr/bin/python3
"""veskar-host serve over HTTPS: channel binding and target names against real clients, and a
relay that terminates TLS with its own certificate.

    tls_test.py HOST GROUP     GROUP: binding | target | negotiate | options

Certificates are made at test time with openssl in a scratch folder; every server and the relay
listen on 127.0.0.1 and are stopped on every path. Which client sends a binding or a target name
is read from serve's log line ("binding none|zeros|matches|differs target none|NAME"), which the
clients' own computation decides: python3-requests-ntlm and gss-ntlmssp hash the certificate they
saw, so "matches" means serve's tls-server-end-point agrees with theirs.
Run with Debian's /usr/bin/python3; OPENSSL_CONF must enable the legacy provider (MD4).
"""
import base64
import http.client
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import serve_fixture  # noqa: E402

HOST_BIN = sys.argv[1]
GROUP = sys.argv[2]
USERS = os.path.join(os.path.dirname(HERE), "serve_users.json")
NTLMSSP_OID = "1.3.6.1.4.1.311.2.2.10"
SPNEGO_OID = "1.3.6.1.5.5.2"
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + detail), flush=True)
    if not ok:
        failures.append(name)


def make_cert(folder, name, kind="rsa"):
    """A self-signed certificate for localhost and 127.0.0.1: rsa (signed with SHA-256) or ec384
    (ECDSA with SHA-384, whose tls-server-end-point is a SHA-384 hash)."""
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    new_key = ["-newkey", "rsa:2048"] if kind == "rsa" else [
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"]
    digest = "-sha256" if kind == "rsa" else "-sha384"
    subprocess.run(["openssl", "req", "-x509", *new_key, digest, "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o600)
    return cert, key


def Server(cert, key, *args, **kw):
    return serve_fixture.Server(HOST_BIN, "--tls-cert", cert, "--tls-key", key, *args,
                                users=USERS, check=check, **kw)


class Relay:
    """A man in the middle on loopback: terminates TLS with its own certificate and forwards the
    bytes of each connection to serve over a TLS connection of its own, unchanged."""

    def __init__(self, cert, key, port):
        self.port_to = port
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(cert, key)
        self.client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.client_ctx.check_hostname = False
        self.client_ctx.verify_mode = ssl.CERT_NONE
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(raw,), daemon=True).start()

    def relay(self, raw):
        try:
            raw.settimeout(20)
            victim = self.server_ctx.wrap_socket(raw, server_side=True)
            target = self.client_ctx.wrap_socket(
                socket.create_connection(("127.0.0.1", self.port_to), timeout=20))
        except OSError:
            raw.close()
            return

        # One thread moves both directions: an SSL object must not be read on one thread while
        # it is written on another.
        # Reads do not block: a readable socket may carry only a TLS record with no data (a
        # session ticket).
        ends = {victim: target, target: victim}
        try:
            for s in ends:
                s.setblocking(False)
            done = False
            while not done:
                ready, _, _ = select.select(list(ends), [], [], 20)
                if not ready:
                    break
                for src in ready:
                    try:
                        data = src.recv(65536)
                        while data and src.pending():
                            data += src.recv(src.pending())
                    except ssl.SSLWantReadError:
                        continue
                    if not data:
                        done = True
                        break
                    dst = ends[src]
                    dst.settimeout(20)
                    dst.sendall(data)
                    dst.setblocking(False)
        except OSError:
            pass
        for s in (victim, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- the clients --------------------------------------------------------------------------


def requests_login(port, cafile, user="Domain\\User", password="Password"):
    """python3-requests-ntlm 1.1 (over python3-ntlm-auth): sends MsvAvChannelBindings from the
    certificate it saw; status code."""
    import requests
    import requests_ntlm
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = requests.get("https://localhost:%d/" % port, verify=cafile, timeout=20,
                         auth=requests_ntlm.HttpNtlmAuth(user, password))
    return r.status_code


def curl_login(port, cafile, password="Password"):
    """curl 7.88 --ntlm over HTTPS: no channel binding, no target name."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                          "--cacert", cafile, "--ntlm", "-u", "Domain\\User:" + password,
                          "https://localhost:%d/" % port],
                         capture_output=True, text=True, timeout=30)
    return int(out.stdout or 0)


def gss_client(port, scheme, mech_name, target_name, bind):
    """In a child (gss-ntlmssp reads its users from NTLM_USER_FILE): one login with gss-ntlmssp
    through python3-gssapi over HTTPS, with channel bindings from the certificate the TLS
    connection saw when `bind` is "bind"; prints the final status."""
    import gssapi
    import gssapi.raw
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    ntlm = gssapi.OID.from_int_seq(NTLMSSP_OID)
    mech = gssapi.OID.from_int_seq(SPNEGO_OID) if mech_name == "spnego" else ntlm
    ctx_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx_tls.check_hostname = False
    ctx_tls.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=ctx_tls)
    conn.connect()
    bindings = None
    if bind == "bind":
        der = conn.sock.getpeercert(binary_form=True)
        cert = x509.load_der_x509_certificate(der)
        algorithm = cert.signature_hash_algorithm
        if algorithm is None or algorithm.name in ("md5", "sha1"):
            algorithm = hashes.SHA256()
        digest = hashes.Hash(algorithm)
        digest.update(der)
        bindings = gssapi.raw.ChannelBindings(
            application_data=b"tls-server-end-point:" + digest.finalize())
    target = gssapi.Name(target_name, gssapi.NameType.hostbased_service)
    cred = gssapi.Credentials(name=gssapi.Name("Domain\\User", gssapi.NameType.user),
                              usage="initiate", mechs=[ntlm])
    ctx = gssapi.SecurityContext(name=target, mech=mech, usage="initiate", creds=cred,
                                 channel_bindings=bindings)
    token = ctx.step()
    status = 0
    for _ in range(3):
        conn.request("GET", "/", headers={
            "Authorization": "%s %s" % (scheme, base64.b64encode(token).decode())})
        r = conn.getresponse()
        r.read()
        status = r.status
        www = r.getheader("WWW-Authenticate") or ""
        if r.status != 401 or not www.startswith(scheme + " "):
            break
        token = ctx.step(base64.b64decode(www[len(scheme) + 1:]))
    print("status %d" % status)


def gss_login(port, scheme="NTLM", mech="ntlm", target="HTTP@localhost", bind="bind",
              password="Password"):
    with tempfile.NamedTemporaryFile(mode="w", suffix=".users") as users:
        users.write("Domain:User:%s\n" % password)
        users.flush()
        env = dict(os.environ, NTLM_USER_FILE=users.name, LM_COMPAT_LEVEL="3")
        try:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), HOST_BIN,
                                  "gss-client", str(port), scheme, mech, target, bind],
                                 capture_output=True, text=True, timeout=30, env=env)
        except subprocess.TimeoutExpired:
            return "timeout"
    m = re.search(r"status (\d+)", out.stdout)
    return int(m.group(1)) if m else "no status: " + out.stderr[-300:]


def have_gssapi():
    try:
        import gssapi  # noqa: F401
        import cryptography  # noqa: F401
    except ImportError:
        return False
    return os.path.exists("/etc/gss/mech.d/mech.ntlmssp.conf") or os.path.exists("/etc/gss/mech")


def last_login_line(server):
    lines = [l for l in server.new_log().splitlines() if " outcome " in l and " user " in l]
    return lines[-1] if lines else ""


def run_case(server, name, login, want_status, want_in_line):
    status = login()
    line = last_login_line(server)
    check(name + ": %s" % want_status, status == want_status, "got %s; %s" % (status, line))
    for text in want_in_line:
        check(name + ": the log says " + text, text in line, line)
    return line


# ---- the groups ---------------------------------------------------------------------------

# client -> (sends a binding, login(port, cafile)); gss-ntlmssp joins when it is installed.
def clients(scratch):
    table = [("requests-ntlm", True, requests_login), ("curl", False, curl_login)]
    if have_gssapi():
        table.append(("gss-ntlmssp", True, lambda port, cafile: gss_login(port)))
    else:
        print("note: python3-gssapi or gss-ntlmssp is not installed; its cases are skipped")
    return table


def group_binding():
    """Every client straight to serve and through the relay, in each mode."""
    with tempfile.TemporaryDirectory() as scratch:
        serve_cert, serve_key = make_cert(scratch, "serve")
        ec_cert, ec_key = make_cert(scratch, "serve-ec", "ec384")
        mitm_cert, mitm_key = make_cert(scratch, "mitm")
        table = clients(scratch)
        for mode in ("off", "accept", "require"):
            with Server(serve_cert, serve_key, "--channel-binding", mode) as server, \
                    Relay(mitm_cert, mitm_key, server.port) as relay:
                for client, binds, login in table:
                    label = "%s, %s" % (mode, client)
                    want = 401 if mode == "require" and not binds else 200
                    run_case(server, label + " direct", lambda: login(server.port, serve_cert),
                             want, ["binding " + ("matches" if binds else "none")])
                    if mode == "off":
                        want, reason = 200, []
                    elif binds:
                        want = 401
                        reason = ['reason "channel binding does not match', "binding differs"]
                    else:
                        want = 401 if mode == "require" else 200
                        reason = ['reason "no channel binding"'] if mode == "require" else []
                    run_case(server, label + " relayed", lambda: login(relay.port, mitm_cert),
                             want, reason)
                # A wrong password stays wrong with a matching binding.
                run_case(server, mode + ", requests-ntlm wrong password",
                         lambda: requests_login(server.port, serve_cert, password="Wrong"), 401,
                         ['reason "the method refused"'])
        # An ECDSA certificate signed with SHA-384: tls-server-end-point is a SHA-384 hash.
        with Server(ec_cert, ec_key, "--channel-binding", "require") as server:
            run_case(server, "ECDSA-SHA384 certificate, requests-ntlm",
                     lambda: requests_login(server.port, ec_cert), 200, ["binding matches"])
            if have_gssapi():
                run_case(server, "ECDSA-SHA384 certificate, gss-ntlmssp",
                         lambda: gss_login(server.port), 200, ["binding matches"])


def group_target():
    """MsvAvTargetName: gss-ntlmssp names its target; the other clients name none."""
    with tempfile.TemporaryDirectory() as scratch:
        cert, key = make_cert(scratch, "serve")
        names = ("--service-name", "http/LOCALHOST", "--service-name", "HTTP/host.example.org")
        for mode in ("accept", "require"):
            with Server(cert, key, *names, "--target-name-check", mode) as server:
                run_case(server, mode + ", requests-ntlm (no target name)",
                         lambda: requests_login(server.port, cert),
                         200 if mode == "accept" else 401,
                         ["target none"] + (['reason "no target name"'] if mode == "require"
                                            else []))
                # (The start lines follow the "listening on" line; a login later they are written.)
                check(mode + ": serve names both service names at start",
                      "target name %s (http/LOCALHOST, HTTP/host.example.org)" % mode
                      in server.text(), server.text())
                if not have_gssapi():
                    continue
                run_case(server, mode + ", gss-ntlmssp to HTTP/localhost",
                         lambda: gss_login(server.port), 200, ['target "HTTP/localhost"'])
                run_case(server, mode + ", gss-ntlmssp to another host",
                         lambda: gss_login(server.port, target="HTTP@elsewhere.example.org"),
                         401, ['reason "target name HTTP/elsewhere.example.org is not'])
                run_case(server, mode + ", gss-ntlmssp to another service class",
                         lambda: gss_login(server.port, target="CIFS@localhost"), 401,
                         ['reason "target name CIFS/localhost is not'])
        with Server(cert, key, *names, "--target-name-check", "off") as server:
            if have_gssapi():
                run_case(server, "off, gss-ntlmssp to another host",
                         lambda: gss_login(server.port, target="HTTP@elsewhere.example.org"),
                         200, [])


def group_negotiate():
    """The same checks for NTLMSSP under Negotiate, raw and inside SPNEGO."""
    if not have_gssapi():
        print("skipped: python3-gssapi or gss-ntlmssp is not installed")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as scratch:
        cert, key = make_cert(scratch, "serve")
        mitm_cert, mitm_key = make_cert(scratch, "mitm")
        with Server(cert, key, "--channel-binding", "require", "--service-name",
                    "HTTP/localhost") as server, Relay(mitm_cert, mitm_key, server.port) as relay:
            for mech in ("ntlm", "spnego"):
                label = "Negotiate (%s)" % mech
                run_case(server, label + " direct",
                         lambda: gss_login(server.port, "Negotiate", mech), 200,
                         ["binding matches"])
                run_case(server, label + " relayed",
                         lambda: gss_login(relay.port, "Negotiate", mech), 401,
                         ['reason "channel binding does not match'])
                run_case(server, label + " without bindings",
                         lambda: gss_login(server.port, "Negotiate", mech, bind="none"), 401,
                         ['reason "no channel binding"'])
                run_case(server, label + " to another host",
                         lambda: gss_login(server.port, "Negotiate", mech,
                                           target="HTTP@elsewhere.example.org"), 401,
                         ['reason "target name HTTP/elsewhere.example.org'])


def start_fails(args, want, env=None):
    out = subprocess.run([HOST_BIN, "--directory", USERS, "serve", "--port", "0", *args],
                         capture_output=True, text=True, timeout=20, env=env)
    return out.returncode == 2 and want in out.stderr, "exit %d: %s" % (out.returncode,
                                                                       out.stderr[-300:])


def group_options():
    """Options refused at start, the key file's mode, and SIGHUP reloading the certificate."""
    with tempfile.TemporaryDirectory() as scratch:
        cert, key = make_cert(scratch, "serve")
        other_cert, other_key = make_cert(scratch, "other")
        cases = [
            ("--channel-binding over plain HTTP", ["--channel-binding", "accept"],
             "--channel-binding needs HTTPS"),
            ("a certificate without its key", ["--tls-cert", cert], "go together"),
            ("a key that is not the certificate's", ["--tls-cert", cert, "--tls-key", other_key],
             "the key is not the certificate's"),
            ("a missing certificate", ["--tls-cert", cert + ".none", "--tls-key", key],
             "cannot open the certificate file"),
            ("a folder as the key", ["--tls-cert", cert, "--tls-key", scratch],
             "the key file is not a regular file"),
            ("a key file that is not PEM", ["--tls-cert", cert, "--tls-key", USERS],
             "not a PEM private key"),
            ("a target name check without service names",
             ["--tls-cert", cert, "--tls-key", key, "--target-name-check", "require"],
             "needs at least one --service-name"),
            ("a service name without a service class",
             ["--tls-cert", cert, "--tls-key", key, "--service-name", "localhost"],
             "--service-name takes SERVICE/HOST"),
        ]
        for name, args, want in cases:
            ok, detail = start_fails(args, want)
            check("refused at start: " + name, ok, detail)
        open_key = os.path.join(scratch, "open.key")
        with open(key) as src, open(open_key, "w") as dst:
            dst.write(src.read())
        os.chmod(open_key, 0o644)
        with Server(cert, open_key) as server:
            check("serve logs in with that key", requests_login(server.port, cert) == 200)
            check("a key readable by every user gets a warning",
                  "the key file is readable by every user" in server.text(), server.text())
        # SIGHUP: the new certificate serves new connections, and the binding follows it.
        live_cert = os.path.join(scratch, "live.pem")
        live_key = os.path.join(scratch, "live.key")
        for src, dst in ((cert, live_cert), (key, live_key)):
            with open(src) as f, open(dst, "w") as g:
                g.write(f.read())
        os.chmod(live_key, 0o600)
        with Server(live_cert, live_key, "--channel-binding", "require") as server:
            run_case(server, "before SIGHUP", lambda: requests_login(server.port, cert), 200,
                     ["binding matches"])
            for src, dst in ((other_cert, live_cert), (other_key, live_key)):
                with open(src) as f, open(dst, "w") as g:
                    g.write(f.read())
            server.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            check("SIGHUP reloads the certificate", "reloaded the TLS certificate /CN=other"
                  in server.text(), server.text()[-500:])
            run_case(server, "after SIGHUP, the new certificate",
                     lambda: requests_login(server.port, other_cert), 200, ["binding matches"])
            with open(live_key, "w") as g:
                g.write("not a key\n")
            server.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            check("a broken key on SIGHUP keeps the certificate",
                  "kept the TLS certificate" in server.text(), server.text()[-500:])
            run_case(server, "after a failed reload", lambda: requests_login(server.port,
                                                                              other_cert),
                     200, ["binding matches"])
            # Plain HTTP on the HTTPS port is not answered, and serve goes on.
            with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    data = s.recv(100)
                except OSError:
                    data = b""
            check("plain HTTP on the HTTPS port gets no HTTP answer",
                  not data.startswith(b"HTTP/"), repr(data))
            check("serve goes on after a plain HTTP request", requests_login(
                server.port, other_cert) == 200)
            # A handshake that stalls halfway (five bytes of a TLS record header) is ended by the
            # first request's deadline (10 s), like a request that stalls.
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
                s.sendall(b"\x16\x03\x01\x02\x00")
                started = time.monotonic()
                try:
                    closed = s.recv(100) == b""
                except OSError:
                    closed = True
                waited = time.monotonic() - started
            check("a stalled TLS handshake is closed at the request deadline",
                  closed and 5 < waited < 25, "closed %s after %.1f s" % (closed, waited))


def out_of_time(*_):
    raise TimeoutError("the group ran out of time")


if GROUP == "gss-client":
    gss_client(int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7])
    sys.exit(0)
try:
    import requests_ntlm  # noqa: F401
except ImportError as e:
    print("skipped: python3-requests-ntlm is not installed (%s)" % e)
    sys.exit(77)
signal.signal(signal.SIGALRM, out_of_time)
signal.alarm(280)
{"binding": group_binding, "target": group_target, "negotiate": group_negotiate,
 "options": group_options}[GROUP]()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
