#!/usr/bin/env python3
"""Real servers that run veskar-ntlm-auth: Squid, Dovecot and FreeRADIUS.

    servers_test.py HELPER GROUP AUTHD [HOST]   GROUP: freeradius, squid, dovecot or haproxy

The servers' configuration is the one the deployment guides in docs/deploy give: each marked
block (an HTML comment `<!-- tested: NAME -->` before a fenced block) is read from its page, and
only the page's default paths and addresses are replaced by the scratch ones; a missing block
fails the test. The haproxy group runs HAProxy in front of serve (HOST: veskar-host).

The helper asks veskar-authd (AUTHD, started here on a scratch socket of the server's group) to run
every login; the directory file is readable by the daemon alone (root, mode 0600). With the daemon
stopped every login is refused, with a log line that names the socket.

Each group starts its daemon in the foreground with a scratch configuration in a temporary
folder, listening on 127.0.0.1 on a free port, under a time limit, and stops it by its PID on
every path. The clients are the servers' own test clients and curl; the expected keys are computed
here from the known password (RFC 1320 MD4, RFC 2548/3079), not by the helper. Exit 77: the
daemon or client is not installed here.
"""
import os
import pwd
import random
import grp
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import threading
import http.server

SKIP = 77
USER, DOMAIN, PASSWORD = "User", "Domain", "Password"
WRONG = "Passwort"
GRACE_PASSWORD = "Winter-2026"
AUTHD = None  # veskar-authd, from the command line
# A name and a password outside ASCII (NTLMv2 upper-cases the name in the helper's locale).
UUSER, UPASSWORD = "Jürgen", "Pässwörd"
OPENSSL_LEGACY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                              "serve_openssl.cnf")
DEADLINE = time.monotonic() + 240  # the whole group, whatever happens
DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs",
                      "deploy")
# What the guides write where the admin puts the package's paths; the tests put theirs.
PAGE_HELPER = "/usr/bin/veskar-ntlm-auth"
PAGE_SOCKET = "/run/veskar/authd.sock"


def log(*args):
    print(*args, flush=True)


# --- RFC 1320 MD4, so that the expected keys come from neither the helper nor OpenSSL's legacy
# provider.
def md4(data: bytes) -> bytes:
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, s): return ((v << s) | (v >> (32 - s))) & 0xffffffff
    msg = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rol((a + f(b, c, d) + x[k]) & 0xffffffff, s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rol((a + g(b, c, d) + x[k] + 0x5a827999) & 0xffffffff, s), b, c
        for i in range(16):
            k = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i]
            s = (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rol((a + h(b, c, d) + x[k] + 0x6ed9eba1) & 0xffffffff, s), b, c
        a, b, c, d = [(v + w) & 0xffffffff for v, w in zip((a, b, c, d), (aa, bb, cc, dd))]
    return struct.pack("<4I", a, b, c, d)


assert md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"  # RFC 1320 A.5


def nt_hash_hash(password: str) -> bytes:
    """NtPasswordHashHash (RFC 3079 3.2): MD4 of MD4 of the password's UTF-16LE form."""
    return md4(md4(password.encode("utf-16-le")))


def page_block(page, name):
    """The configuration the guide docs/deploy/PAGE marks `<!-- tested: NAME -->`."""
    with open(os.path.join(DEPLOY, page), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^<!-- tested: " + re.escape(name) + r" -->\n```[^\n]*\n(.*?)^```", text,
                  re.S | re.M)
    if not m:
        raise AssertionError(f"docs/deploy/{page}: no fenced block marked 'tested: {name}'")
    return m.group(1)


def substitute(block, *pairs):
    """The block with each of the page's values replaced by the test's: every one must be there,
    so that a guide that changes its paths is noticed, not silently left untested."""
    for old, new in pairs:
        if old not in block:
            raise AssertionError(f"the guide's block lost {old!r}:\n{block}")
        block = block.replace(old, new)
    return block


def missing(*tools):
    """Whether a program the group needs is not installed here (and which, in the log)."""
    absent = [tool for tool in tools if not shutil.which(tool)]
    if absent:
        log("not installed:", " ".join(absent))
    return bool(absent)


def free_port(kind=socket.SOCK_STREAM) -> int:
    """A free loopback port below the kernel's ephemeral range: a port the kernel hands out is
    free only until some client's outgoing connection takes it, before the server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free loopback port below the ephemeral range")


def remaining(limit: float) -> float:
    return max(1.0, min(limit, DEADLINE - time.monotonic()))


class Daemon:
    """One daemon in its own process group, stopped by its PID on every path."""

    def __init__(self, name, argv, logfile, env=None):
        self.name = name
        self.logfile = logfile
        self.out = open(logfile, "ab")
        log("starting", name + ":", " ".join(argv))
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True, env=env)

    def text(self) -> str:
        with open(self.logfile, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, limit=30.0):
        end = time.monotonic() + remaining(limit)
        while time.monotonic() < end:
            if re.search(pattern, self.text()):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"{self.name} did not say {pattern!r} (exit {self.proc.poll()}):\n"
                             + self.text()[-4000:])

    def wait_port(self, port, limit=30.0):
        end = time.monotonic() + remaining(limit)
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError(f"{self.name} is not listening on {port} (exit "
                             f"{self.proc.poll()}):\n" + self.text()[-4000:])

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)  # the group the daemon leads: its PID
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.out.close()


def run(argv, limit=30.0, **kw):
    log("$", " ".join(argv))
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=remaining(limit), **kw)
    log(p.stdout.rstrip())
    return p


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Authd:
    """veskar-authd for one group: the directory root-only, the socket in the server's group."""

    def __init__(self, tmp, group_name=None):
        self.folder = os.path.join(tmp, "authd")
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o755)
        self.users = os.path.join(self.folder, "users.json")
        write(self.users, '{"users": [{"user": "%s", "domain": "%s", "password": "%s"},'
                          ' {"user": "%s", "domain": "%s", "password": "%s"},'
                          ' {"user": "Expired", "domain": "%s", "password": "Winter-2025",'
                          ' "expired": true, "grace_logins": 0},'
                          ' {"user": "Grace", "domain": "%s", "password": "%s", "expired": true,'
                          ' "grace_logins": 2}]}\n'
              % (USER, DOMAIN, PASSWORD, UUSER, DOMAIN, UPASSWORD, DOMAIN, DOMAIN,
                 GRACE_PASSWORD), 0o600)
        self.socket = os.path.join(self.folder, "authd.sock")
        self.group = group_name if group_name and os.geteuid() == 0 else \
            grp.getgrgid(os.getgid()).gr_name
        self.logfile = os.path.join(tmp, "authd.log")
        self.daemon = None
        self.start()

    def start(self):
        self.daemon = Daemon("veskar-authd", [
            AUTHD, "--foreground", "--socket", self.socket, "--directory", self.users,
            "--state-dir", os.path.join(self.folder, "state"), "--group", self.group],
            self.logfile)
        self.daemon.wait_for(r"listening on")

    def stop(self):
        if self.daemon:
            self.daemon.stop()

    def text(self):
        with open(self.logfile, "rb") as f:
            return f.read().decode("utf-8", "replace")


def unreachable_line(authd, text):
    """The log line of a login refused because the daemon is down: it names the socket."""
    return f"veskar-authd at {authd.socket}" in text


def helper_lines(path):
    """The helper's log lines (no trace lines) from a daemon's log."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return [line for line in text.splitlines()
            if re.search(r"(mschap|squid-2\.5-ntlmssp|squid-2\.5-basic|gss-spnego) user \"",
                         line)]


def assert_no_secret(lines):
    joined = "\n".join(lines)
    for secret in (PASSWORD, WRONG, UPASSWORD, GRACE_PASSWORD, nt_hash_hash(PASSWORD).hex(),
                   md4(PASSWORD.encode("utf-16-le")).hex()):
        assert secret.lower() not in joined.lower(), "a secret in the helper's log"


# ------------------------------------------------------------------------------------------------
# FreeRADIUS: radtest MS-CHAP, eapol_test EAP-MSCHAPv2 and PEAP/MSCHAPv2.

def freeradius(helper, tmp):
    mschap = page_block("freeradius.md", "freeradius mschap")
    if missing("freeradius", "radtest", "eapol_test", "openssl"):
        return SKIP
    raddb = os.path.join(tmp, "raddb")
    os.makedirs(os.path.join(raddb, "mods-enabled"))
    os.makedirs(os.path.join(raddb, "sites-enabled"))
    os.makedirs(os.path.join(tmp, "log"))
    os.makedirs(os.path.join(tmp, "run"))
    # FreeRADIUS drops to its own user; the helper it runs reads the directory as that user.
    rad_user = "freerad"
    try:
        pw = pwd.getpwnam(rad_user) if os.geteuid() == 0 else None
    except KeyError:
        pw = None
    os.chmod(tmp, 0o755)
    authd = Authd(tmp, rad_user if pw else None)
    for sub in ("log", "run"):
        if pw:
            os.chown(os.path.join(tmp, sub), pw.pw_uid, pw.pw_gid)
    port = free_port(socket.SOCK_DGRAM)
    secret = "veskar-test-secret"
    key, cert = os.path.join(raddb, "server.key"), os.path.join(raddb, "server.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=veskar-test-radius"])
    if pw:
        for path in (key, cert):
            os.chown(path, 0, pw.pw_gid)
            os.chmod(path, 0o640)
    security = f"\tuser = {rad_user}\n\tgroup = {rad_user}\n" if pw else ""
    write(os.path.join(raddb, "radiusd.conf"), f"""
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
logdir = {tmp}/log
raddbdir = {raddb}
radacctdir = {tmp}/log
name = freeradius
confdir = {raddb}
modconfdir = {raddb}/mods-config
certdir = {raddb}
cadir = {raddb}
run_dir = {tmp}/run
db_dir = {raddb}
libdir = /usr/lib/freeradius
pidfile = {tmp}/run/freeradius.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 1024
hostname_lookups = no
log {{
\tdestination = stdout
\tauth = yes
}}
security {{
{security}\tallow_core_dumps = no
\tmax_attributes = 200
\treject_delay = 0
\tstatus_server = no
}}
thread pool {{
\tstart_servers = 1
\tmax_servers = 4
\tmin_spare_servers = 1
\tmax_spare_servers = 2
\tmax_requests_per_server = 0
}}
client localhost {{
\tipaddr = 127.0.0.1
\tsecret = {secret}
}}
modules {{
\t$INCLUDE mods-enabled/
}}
$INCLUDE sites-enabled/
""")
    # The mschap module as the guide gives it, with the scratch helper (--debug: its log lines)
    # and socket.
    write(os.path.join(raddb, "mods-enabled", "mschap"),
          substitute(mschap, (PAGE_HELPER, f"{helper} --debug"), (PAGE_SOCKET, authd.socket)))
    write(os.path.join(raddb, "mods-enabled", "eap"), f"""
eap {{
\tdefault_eap_type = mschapv2
\ttimer_expire = 60
\tignore_unknown_eap_types = no
\tcisco_accounting_username_bug = no
\tmax_sessions = 64
\ttls-config tls-common {{
\t\tprivate_key_file = {key}
\t\tcertificate_file = {cert}
\t\tca_file = {cert}
\t\tcipher_list = "DEFAULT"
\t\ttls_min_version = "1.2"
\t\ttls_max_version = "1.2"
\t\tcache {{
\t\t\tenable = no
\t\t}}
\t}}
\tmschapv2 {{
\t}}
\tpeap {{
\t\ttls = tls-common
\t\tdefault_eap_type = mschapv2
\t\tvirtual_server = "inner-tunnel"
\t}}
}}
""")
    sections = """
\tauthorize {
\t\tmschap
\t\teap {
\t\t\tok = return
\t\t}
\t}
\tauthenticate {
\t\tAuth-Type MS-CHAP {
\t\t\tmschap
\t\t}
\t\tmschap
\t\teap
\t}
"""
    write(os.path.join(raddb, "sites-enabled", "default"), f"""
server default {{
\tlisten {{
\t\ttype = auth
\t\tipaddr = 127.0.0.1
\t\tport = {port}
\t}}
{sections}}}
server inner-tunnel {{
{sections}}}
""")
    if pw:
        for root, dirs, files in os.walk(raddb):
            for name in dirs + files:
                os.chown(os.path.join(root, name), 0, pw.pw_gid)
        os.chown(raddb, 0, pw.pw_gid)
        os.chmod(raddb, 0o750)
    logfile = os.path.join(tmp, "freeradius.log")
    daemon = Daemon("freeradius", ["freeradius", "-X", "-d", raddb], logfile)
    failures = []
    try:
        daemon.wait_for(r"Ready to process requests")
        server = f"127.0.0.1:{port}"
        want_key = nt_hash_hash(PASSWORD).hex()

        # MS-CHAPv1 (radtest -t mschap): MS-CHAP-MPPE-Keys is the LM key (8 bytes; FreeRADIUS
        # knows no LM hash here, so zero) followed by the NT key, MD4 of the NT hash.
        p = run(["radtest", "-t", "mschap", USER, PASSWORD, server, "0", secret])
        keys = re.search(r"MS-CHAP-MPPE-Keys = 0x([0-9a-fA-F]+)", p.stdout)
        if "Access-Accept" not in p.stdout or not keys:
            failures.append("radtest mschap right password: no Access-Accept with MPPE keys")
        elif keys.group(1).lower()[16:48] != want_key:
            failures.append(f"MS-CHAP-MPPE-Keys {keys.group(1)}: NT key is not {want_key}")
        else:
            log("radtest mschap: Access-Accept, MS-CHAP-MPPE-Keys carries MD4(NT hash)")
        p = run(["radtest", "-t", "mschap", USER, WRONG, server, "0", secret])
        if "Access-Reject" not in p.stdout or "E=691" not in p.stdout:
            failures.append("radtest mschap wrong password: no Access-Reject with E=691")
        p = run(["radtest", "-t", "mschap", "Expired", "Winter-2025", server, "0", secret])
        if "Access-Reject" not in p.stdout or "E=648" not in p.stdout:
            failures.append("radtest mschap expired password: no Access-Reject with E=648")
        # Two grace logins, one helper process each (as FreeRADIUS runs them) and a restart of
        # the daemon between them: exactly two more logins, then the expired password's refusal.
        grace = []
        for restart in (False, True, False):
            if restart:
                authd.stop()
                authd.start()
            p = run(["radtest", "-t", "mschap", "Grace", GRACE_PASSWORD, server, "0", secret])
            grace.append("Received Access-Accept" in p.stdout)
        if grace != [True, True, False]:
            failures.append(f"grace logins across helpers and a restart: {grace}, expected "
                            "[True, True, False]")

        for method, extra in (("MSCHAPV2", ""),
                              ("PEAP", f'\tphase1="peapver=0"\n\tphase2="auth=MSCHAPV2"\n'
                                       f'\tca_cert="{cert}"\n')):
            for password, good in ((PASSWORD, True), (WRONG, False)):
                conf = os.path.join(tmp, f"eapol-{method}-{int(good)}.conf")
                write(conf, f'network={{\n\tssid="veskar-test"\n\tkey_mgmt=WPA-EAP\n'
                            f'\teap={method}\n\tidentity="{USER}"\n\tpassword="{password}"\n'
                            f'{extra}}}\n')
                p = run(["eapol_test", "-c", conf, "-a", "127.0.0.1", "-p", str(port), "-s",
                         secret, "-t", "20", "-r", "0"], limit=60)
                ok = p.stdout.rstrip().endswith("SUCCESS")
                mppe = "MPPE keys OK: 1  mismatch: 0" in p.stdout
                if good and not (ok and mppe):
                    failures.append(f"eapol_test {method}: no SUCCESS with matching MPPE keys")
                if not good and (ok or "Access-Accept" in p.stdout):
                    failures.append(f"eapol_test {method} wrong password: accepted")
        # With the daemon stopped, the right password is refused, with a line naming the socket.
        authd.stop()
        p = run(["radtest", "-t", "mschap", USER, PASSWORD, server, "0", secret])
        if "Received Access-Reject" not in p.stdout:
            failures.append("radtest mschap with veskar-authd stopped: no Access-Reject")
    finally:
        daemon.stop()
        authd.stop()
    if not unreachable_line(authd, daemon.text()):
        failures.append("with veskar-authd stopped, no log line naming its socket")
    lines = helper_lines(logfile)
    log("--- the helper's log lines")
    for line in lines:
        log(line)
    assert_no_secret(lines)
    if not any("outcome authenticated match NTLMv1" in line for line in lines):
        failures.append("no authenticated login in the helper's log")
    assert_no_secret(authd.text().splitlines())
    for f in failures:
        log("FAIL:", f)
    return 1 if failures else 0


# ------------------------------------------------------------------------------------------------
# Squid: NTLM proxy authentication, curl through Squid to an origin on loopback.

class Origin:
    """A tiny HTTP origin on loopback behind the proxy."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"origin ok\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def clean_env():
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return env


def curl_status(args, limit=30.0):
    p = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20"] + args,
            limit=limit, env=clean_env())
    return p.stdout.strip()[-3:]


REQUESTS_NTLM = r"""
import sys, requests, requests_ntlm
session = requests.Session()
session.trust_env = False
r = session.get(sys.argv[1], proxies={"http": sys.argv[2]}, timeout=20,
                auth=requests_ntlm.HttpNtlmAuth(sys.argv[3], sys.argv[4]))
print(r.status_code)
"""


def requests_ntlm_status(url, proxy, user, password):
    """A login through the proxy by python3-requests-ntlm (python3-ntlm-auth's NTLMv2, with the
    Unicode upper-casing of the name), which needs OpenSSL's legacy provider for MD4."""
    try:
        import requests_ntlm  # noqa: F401
    except ImportError:
        log("not installed: python3-requests-ntlm")
        return None
    env = dict(clean_env(), OPENSSL_CONF=OPENSSL_LEGACY)
    p = run(["/usr/bin/python3", "-c", REQUESTS_NTLM, url, proxy, user, password], env=env)
    return p.stdout.strip()[-3:]


def curl_negotiate_status(args, password, tmp):
    """curl --proxy-negotiate through GSSAPI's SPNEGO with gss-ntlmssp, credentials from a
    scratch NTLM_USER_FILE."""
    users = os.path.join(tmp, "ntlm-users")
    write(users, f"{DOMAIN}:{USER}:{password}\n", 0o600)
    p = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
             "--proxy-negotiate", "-U", ":"] + args, env=dict(clean_env(), NTLM_USER_FILE=users))
    return p.stdout.strip()[-3:]


def have_gss_ntlmssp():
    try:
        import gssapi
        import gssapi.raw
        return gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10") in gssapi.raw.indicate_mechs()
    except ImportError:
        return False


def squid(helper, tmp):
    if missing("squid", "curl"):
        return SKIP
    # NTLM with the classic answers (AF/NA) as ntlm_auth gives them, Squid's key-value ones
    # (OK/ERR), and a CHALLENGE without extended session security at level 3, to which curl
    # answers NTLMv1, and at the default level, which refuses it; Basic; Negotiate (gss-spnego).
    status = 0
    os.chmod(tmp, 0o755)
    for name, scheme, extra, kind in (
            ("classic", "ntlm", "--debug", "NTLMv2"),
            ("kv", "ntlm", "--answers=kv --debug", "NTLMv2"),
            ("ntlmv1", "ntlm", "--challenge-mode=ntlmv1 --level=3 --debug", "NTLMv1"),
            ("default-level", "ntlm", "--challenge-mode=ntlmv1", None),
            ("basic", "basic", "--debug", "NTLMv2"),
            ("negotiate", "negotiate", "--debug", "NTLMv2")):
        if scheme == "negotiate" and not have_gss_ntlmssp():
            log("not installed: python3-gssapi or gss-ntlmssp: no Negotiate through Squid")
            continue
        scratch = os.path.join(tmp, name)
        os.makedirs(scratch)
        log(f"=== Squid {name}: {scheme} {extra}")
        status |= squid_once(helper, scratch, scheme, extra, kind)
    return status


def squid_once(helper, tmp, scheme, extra, kind):
    page_auth = page_block("squid.md", f"squid.conf {scheme}")
    page_access = page_block("squid.md", "squid.conf access")
    # Squid started as root runs itself and its helpers as its own user (Debian: proxy).
    try:
        pw = pwd.getpwnam("proxy") if os.geteuid() == 0 else None
    except KeyError:
        pw = None
    os.chmod(tmp, 0o755)
    authd = Authd(tmp, grp.getgrgid(pw.pw_gid).gr_name if pw else None)
    run_dir = os.path.join(tmp, "squid")
    os.makedirs(run_dir)
    if pw:
        os.chown(run_dir, pw.pw_uid, pw.pw_gid)
    port = free_port()
    origin = Origin()
    effective = f"cache_effective_user {pw.pw_name}\n" if pw and os.geteuid() == 0 else ""
    conf = os.path.join(tmp, "squid.conf")
    # The guide's lines, with the helper given the test's options.
    auth = substitute(page_auth, (PAGE_HELPER, f"{helper} {extra}"), (PAGE_SOCKET, authd.socket))
    write(conf, f"""
http_port 127.0.0.1:{port}
visible_hostname veskar-test
{effective}pid_filename {run_dir}/squid.pid
cache_log {run_dir}/cache.log
access_log stdio:{run_dir}/access.log
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir {run_dir}
shutdown_lifetime 1 seconds
dns_nameservers 127.0.0.1
icp_port 0
htcp_port 0
{auth}acl veskar_loopback dst 127.0.0.1
http_access deny !veskar_loopback
{page_access}http_access deny all
""")
    logfile = os.path.join(tmp, "squid.out")
    daemon = Daemon("squid", ["squid", "-N", "-f", conf], logfile)
    failures = []
    want_right = "200" if kind else "407"  # the default level refuses curl's NTLMv1
    try:
        daemon.wait_port(port)
        proxy_url = f"http://127.0.0.1:{port}"
        proxy = ["-x", proxy_url]
        url = f"http://127.0.0.1:{origin.port}/"
        if scheme == "ntlm":
            def login(user, password, target=url):
                return curl_status(proxy + ["--proxy-ntlm", "-U", f"{DOMAIN}\\{user}:{password}",
                                            target])
        elif scheme == "basic":
            def login(user, password, target=url):
                return curl_status(proxy + ["--proxy-basic", "-U", f"{user}:{password}", target])
        else:
            def login(user, password, target=url):
                return curl_negotiate_status(proxy + [target], password, tmp) \
                    if user == USER else None
        got = login(USER, PASSWORD)
        if got != want_right:
            failures.append(f"right password through Squid: {got}, expected {want_right}")
        got = login(USER, WRONG)
        if got != "407":
            failures.append(f"wrong password through Squid: {got}, expected 407")
        got = curl_status(proxy + [url])
        if got != "407":
            failures.append(f"no credentials through Squid: {got}, expected 407")
        # Every destination but loopback is refused before authentication, so that nothing
        # leaves the machine (an address literal: Squid asks no resolver).
        got = login(USER, PASSWORD, "http://192.0.2.1/")
        if got != "403":
            failures.append(f"a destination off loopback: {got}, expected 403")
        # A name outside ASCII: Basic carries it as UTF-8 (curl), NTLM as UTF-16
        # (python3-requests-ntlm; curl widens bytes and cannot).
        if scheme == "basic":
            got = login(UUSER, UPASSWORD)
            if got != "200":
                failures.append(f"{UUSER} through Squid (Basic): {got}, expected 200")
        elif scheme == "ntlm" and kind == "NTLMv2":
            for password, want in ((UPASSWORD, "200"), (WRONG, "407")):
                got = requests_ntlm_status(url, proxy_url, f"{DOMAIN}\\{UUSER}", password)
                if got is not None and got != want:
                    failures.append(f"{UUSER} through Squid (NTLM, python3-requests-ntlm) "
                                    f"password {password == UPASSWORD}: {got}, expected {want}")
        # With the daemon stopped, the right password is refused (the helper answers BH).
        authd.stop()
        if login(USER, PASSWORD) == "200":
            failures.append("right password through Squid with veskar-authd stopped: 200")
    finally:
        daemon.stop()
        origin.stop()
        authd.stop()
    assert_no_secret(authd.text().splitlines())
    # Squid took the user name from the answer (AF, OK user=, or Basic's own): its access log
    # names it.
    access_log = os.path.join(run_dir, "access.log")
    with open(access_log) as f:
        access = f.read()
    # (Basic: Squid lower-cases the name, as its casesensitive off has it.)
    named = r"user " if scheme == "basic" else r"Domain\\\\User "
    if kind and not re.search(r"TCP_MISS/200 .* " + named, access):
        failures.append(f"Squid's access log names no {named.strip()} for the 200")
    cache_log = os.path.join(run_dir, "cache.log")
    lines = helper_lines(cache_log) if os.path.exists(cache_log) else []
    log("--- the helper's log lines (Squid's cache.log)")
    for line in lines:
        log(line)
    assert_no_secret(lines)
    if kind and not any("outcome authenticated" in line and f"kind {kind}" in line
                        for line in lines):
        failures.append(f"no authenticated {kind} login in the helper's log")
    if not kind and not any("outcome refused" in line and "kind NTLMv1" in line
                            for line in lines):
        failures.append("no refused NTLMv1 login in the helper's log")
    if not any("outcome refused" in line for line in lines):
        failures.append("no refused login in the helper's log")
    if not os.path.exists(cache_log) or not unreachable_line(authd, open(cache_log).read()):
        failures.append("with veskar-authd stopped, no line in cache.log naming its socket")
    for f in failures:
        log("FAIL:", f)
    if failures and os.path.exists(cache_log):
        with open(cache_log) as f:
            log(f.read()[-4000:])
    return 1 if failures else 0


# ------------------------------------------------------------------------------------------------
# Dovecot: IMAP and POP3 logins with SASL NTLM through the winbind mechanism.

def curl_mail(url, password, limit=30.0):
    return run(["curl", "-s", "-S", "--max-time", "20", "--login-options", "AUTH=NTLM", "-u",
                f"{DOMAIN}\\{USER}:{password}", url], limit=limit, env=clean_env())


# An IMAP login with SASL GSS-SPNEGO: gss-ntlmssp's SPNEGO initiator through python3-gssapi
# (credentials from NTLM_USER_FILE), the final token (the server's mechListMIC) checked by the
# client before it answers the last continuation. Prints "OK", "NO ..." or what went wrong.
IMAP_SPNEGO = r"""
import base64, socket, sys, gssapi
spnego = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
ctx = gssapi.SecurityContext(
    name=gssapi.Name("imap@localhost", gssapi.NameType.hostbased_service),
    creds=gssapi.Credentials(name=gssapi.Name(sys.argv[2], gssapi.NameType.user),
                             usage="initiate", mechs=[spnego]),
    mech=spnego, usage="initiate", flags=gssapi.RequirementFlag.integrity)
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
f = s.makefile("rwb")
f.readline()
f.write(b"a AUTHENTICATE GSS-SPNEGO\r\n"); f.flush()
token = ctx.step()
while True:
    line = f.readline().decode().rstrip("\r\n")
    if not line.startswith("+"):
        break
    data = base64.b64decode(line[2:]) if len(line) > 2 else b""
    if data and not ctx.complete:
        token = ctx.step(data)
    elif data:
        token = b""
    if ctx.complete and data:
        f.write(b"\r\n"); f.flush()  # the final token taken: nothing more to say
        continue
    f.write(base64.b64encode(token or b"") + b"\r\n"); f.flush()
print(line.split(" ", 1)[1] if " " in line else line, "complete=%s" % ctx.complete)
"""


def imap_spnego(port, password, tmp):
    users = os.path.join(tmp, "ntlm-users")
    write(users, f"{DOMAIN}:{USER}:{password}\n", 0o600)
    env = dict(clean_env(), NTLM_USER_FILE=users)
    p = run(["/usr/bin/python3", "-c", IMAP_SPNEGO, str(port), f"{DOMAIN}\\{USER}"], env=env)
    return p.stdout.strip().splitlines()[-1] if p.stdout.strip() else f"exit {p.returncode}"


def got_log(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def dovecot(helper, tmp):
    page_auth = page_block("dovecot.md", "dovecot.conf auth")
    page_passdb = page_block("dovecot.md", "dovecot.conf passdb")
    if missing("dovecot", "curl"):
        return SKIP
    if not os.path.exists("/usr/lib/dovecot/imap") or not os.path.exists("/usr/lib/dovecot/pop3"):
        log("not installed: dovecot-imapd or dovecot-pop3d")
        return SKIP
    # Dovecot runs its auth process (and so the helper) as its own user, its login processes as
    # dovenull and the mail processes as the userdb's user (nobody here): it starts as root.
    if os.geteuid() != 0:
        log("dovecot needs to start as root to run its processes as their users")
        return SKIP
    internal = "dovecot"
    try:
        pwd.getpwnam(internal)
        pwd.getpwnam("dovenull")
        mail_pw = pwd.getpwnam("nobody")
    except KeyError as e:
        log("no such user:", e)
        return SKIP
    os.chmod(tmp, 0o755)
    authd = Authd(tmp, internal)
    for sub in ("run", "state", "home"):
        os.makedirs(os.path.join(tmp, sub))
    os.chown(os.path.join(tmp, "home"), mail_pw.pw_uid, mail_pw.pw_gid)
    empty = os.path.join(tmp, "no-passwords")
    write(empty, "")  # the passdb Dovecot requires: nobody in it, so no other login works
    imap_port, pop3_port = free_port(), free_port()
    # Dovecot caps its auth process's address space (256 MB): too little for a helper built with
    # AddressSanitizer or ThreadSanitizer, whose shadow memory alone is larger.
    with open(helper, "rb") as f:
        image = f.read()
        sanitized = b"__asan_init" in image or b"__tsan_init" in image
    auth_service = "service auth {\n  vsz_limit = 0\n}\n" if sanitized else ""
    conf = os.path.join(tmp, "dovecot.conf")
    logfile = os.path.join(tmp, "dovecot.log")
    # The guide's lines: auth_winbind_helper_path takes a bare path (Dovecot appends
    # --helper-protocol), so the helper finds the daemon's socket through VESKAR_AUTHD_SOCKET,
    # which import_environment hands on.
    auth = substitute(page_auth, (PAGE_HELPER, helper), (PAGE_SOCKET, authd.socket))
    passdb = substitute(page_passdb, ("/etc/dovecot/no-passwords", empty))
    write(conf, f"""
base_dir = {tmp}/run
state_dir = {tmp}/state
log_path = {logfile}
protocols = imap pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
{auth}auth_verbose = yes
auth_debug = yes
default_internal_user = {internal}
default_internal_group = {internal}
default_login_user = dovenull
mail_location = maildir:{tmp}/home/%n/Maildir
{passdb}userdb {{
  driver = static
  args = uid={mail_pw.pw_uid} gid={mail_pw.pw_gid} home={tmp}/home/%n
}}
{auth_service}service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap_port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {pop3_port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
""")
    daemon = Daemon("dovecot", ["dovecot", "-F", "-c", conf], os.path.join(tmp, "dovecot.out"))
    failures = []
    # GSS-SPNEGO only where the guide offers it.
    spnego = have_gss_ntlmssp() and "gss-spnego" in page_auth
    try:
        daemon.wait_port(imap_port)
        daemon.wait_port(pop3_port)
        # The right passwords first: a success writes nothing on the helper's standard error,
        # which Dovecot files under "Error".
        for proto, port in (("imap", imap_port), ("pop3", pop3_port)):
            p = curl_mail(f"{proto}://127.0.0.1:{port}/", PASSWORD)
            if p.returncode != 0:
                failures.append(f"{proto} right password: curl exit {p.returncode}")
        if spnego:
            got = imap_spnego(imap_port, PASSWORD, tmp)
            nul = "Unexpected NUL in auth data" in got_log(logfile)
            if nul and not got.startswith("OK"):
                # Dovecot 2.3's winbind GSS-SPNEGO mechanism refuses auth data with a NUL byte
                # before its helper sees it, and every NTLMSSP message has one ("NTLMSSP\0"):
                # no NTLMSSP login can pass it. A Dovecot that lets them through must log in.
                log("Dovecot refused the SPNEGO token itself (\"Unexpected NUL in auth data\"): "
                    "its GSS-SPNEGO cannot carry NTLMSSP; the helper's gss-spnego lines are "
                    "checked in Dovecot's format by protocols_test.py")
                spnego = False
            elif not got.startswith("OK") or "complete=True" not in got:
                failures.append(f"imap GSS-SPNEGO right password: {got}")
        else:
            log("no GSS-SPNEGO login: not in the guide's auth_mechanisms, or python3-gssapi or "
                "gss-ntlmssp not installed")
        with open(logfile) as f:
            errors = [line for line in f.read().splitlines() if ": Error: " in line]
        if errors:
            failures.append("Dovecot filed errors after the successful logins: " + errors[0])
        for proto, port in (("imap", imap_port), ("pop3", pop3_port)):
            p = curl_mail(f"{proto}://127.0.0.1:{port}/", WRONG)
            if p.returncode != 67:  # CURLE_LOGIN_DENIED
                failures.append(f"{proto} wrong password: curl exit {p.returncode}, expected 67")
        if spnego:
            got = imap_spnego(imap_port, WRONG, tmp)
            if not got.startswith("NO"):
                failures.append(f"imap GSS-SPNEGO wrong password: {got}, expected NO")
        authd.stop()
        p = curl_mail(f"imap://127.0.0.1:{imap_port}/", PASSWORD)
        if p.returncode == 0:
            failures.append("imap right password with veskar-authd stopped: logged in")
    finally:
        daemon.stop()
        authd.stop()
    assert_no_secret(authd.text().splitlines())
    lines = helper_lines(logfile) if os.path.exists(logfile) else []
    log("--- the helper's log lines (Dovecot's log)")
    for line in lines:
        log(line)
    assert_no_secret(lines)
    refused = sum("outcome refused" in line for line in lines)
    if refused < (3 if spnego else 2) or any("outcome authenticated" in line for line in lines):
        failures.append(f"the helper's log: {refused} refusals, expected one per wrong password "
                        "and no success")
    if not os.path.exists(logfile) or not unreachable_line(authd, open(logfile).read()):
        failures.append("with veskar-authd stopped, no line in Dovecot's log naming its socket")
    # Dovecot took the user from the AF answer (DOMAIN\user becomes user@domain).
    with open(logfile) as f:
        text = f.read()
    for service, method in (("imap", "NTLM"), ("pop3", "NTLM")) + \
            ((("imap", "GSS-SPNEGO"),) if spnego else ()):
        if not re.search(service + r"-login: Info: Login: user=<user@domain>, method=" + method,
                         text):
            failures.append(f"Dovecot's log shows no {service} {method} login of user@domain")
    for f in failures:
        log("FAIL:", f)
    if failures and os.path.exists(logfile):
        with open(logfile) as f:
            log(f.read()[-5000:])
    return 1 if failures else 0


# ------------------------------------------------------------------------------------------------
# HAProxy in front of serve: a login passes in TCP mode and in HTTP mode with keep-alive, and
# fails once the server side is closed after each response (NTLM authenticates the connection).

def haproxy(host, tmp):
    tcp = page_block("serve.md", "haproxy.cfg tcp")
    http = page_block("serve.md", "haproxy.cfg http")
    if missing("haproxy", "curl"):
        return SKIP
    if "    option http-keep-alive\n" not in http:
        raise AssertionError("the guide's HTTP mode has no 'option http-keep-alive' line")
    server_close = http.replace("    option http-keep-alive\n", "    option http-server-close\n")
    os.chmod(tmp, 0o755)
    authd = Authd(tmp)
    serve = Daemon("serve", [host, "serve", "--bind", "127.0.0.1", "--port", "0", "--socket",
                             authd.socket], os.path.join(tmp, "serve.log"))
    failures = []
    try:
        serve.wait_for(r"listening on 127\.0\.0\.1:\d+")
        serve_port = re.search(r"listening on 127\.0\.0\.1:(\d+)", serve.text()).group(1)

        def login(port, password):
            return curl_status(["--ntlm", "-u", f"{DOMAIN}\\{USER}:{password}",
                                f"http://127.0.0.1:{port}/"])

        for name, block, works in (("tcp", tcp, True), ("http", http, True),
                                   ("http-server-close", server_close, False)):
            port = free_port()
            conf = os.path.join(tmp, f"haproxy-{name}.cfg")
            write(conf, "global\n    maxconn 64\n\n" + substitute(
                block, ("*:80", f"127.0.0.1:{port}"), ("127.0.0.1:8080", f"127.0.0.1:{serve_port}")))
            proxy = Daemon(f"haproxy ({name})", ["haproxy", "-db", "-f", conf],
                           os.path.join(tmp, f"haproxy-{name}.log"))
            try:
                proxy.wait_port(port)
                got = login(port, PASSWORD)
                want = "200" if works else "401"
                if got != want:
                    failures.append(f"HAProxy {name}: right password {got}, expected {want}")
                got = login(port, WRONG)
                if got != "401":
                    failures.append(f"HAProxy {name}: wrong password {got}, expected 401")
            finally:
                proxy.stop()
    finally:
        serve.stop()
        authd.stop()
    assert_no_secret(authd.text().splitlines())
    for f in failures:
        log("FAIL:", f)
    if failures:
        log(serve.text()[-3000:])
    return 1 if failures else 0


GROUPS = {"freeradius": freeradius, "squid": squid, "dovecot": dovecot, "haproxy": haproxy}


def main():
    global AUTHD
    helper, group = os.path.abspath(sys.argv[1]), sys.argv[2]
    AUTHD = os.path.abspath(sys.argv[3])
    program = os.path.abspath(sys.argv[4]) if group == "haproxy" else helper
    tmp = tempfile.mkdtemp(prefix=f"veskar-{group}-")
    try:
        return GROUPS[group](program, tmp)
    finally:
        if os.environ.get("VESKAR_KEEP_SCRATCH"):
            log("scratch kept in", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
