"""veskar-host serve as the python serve tests start it: on 127.0.0.1 and a port the kernel picks
(or the one given), with its directory file and its log in a scratch folder, a time limit on its
start and its stop, and stopped by its PID on every path (and by the kernel when the test dies).

    with Server(host_bin, "--threads", "1", users=path, check=check) as server:
        ... server.port, server.url(), server.new_log(), server.text(), server.memory() ...

`check(name, ok, detail)` is the test's own: the fixture reports through it that serve exited 0
on SIGTERM and, unless scan_sanitizer is false, that its log holds no sanitizer report.

With SERVE_TLS=1 in the environment every Server serves HTTPS with a certificate made for it
(openssl, in its scratch folder), and connection() and wrap() give the tests TLS connections, so
that one test runs over plain HTTP and over TLS unchanged.
"""
import ctypes
import http.client
import os
import re
import resource
import select
import signal
import ssl
import subprocess
import tempfile

START_SECONDS = 10  # for the "listening on" line
STOP_SECONDS = 10  # after SIGTERM, before SIGKILL


TLS = os.environ.get("SERVE_TLS") == "1"


def client_context():
    """TLS for the tests' clients: the certificate is the test's own, not checked."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connection(port, timeout=10, source_address=None):
    """An http.client connection to serve on 127.0.0.1, over TLS under SERVE_TLS=1."""
    if TLS:
        return http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout,
                                           source_address=source_address,
                                           context=client_context())
    return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=source_address)


def wrap(sock):
    """A connected socket, after a TLS handshake under SERVE_TLS=1."""
    return client_context().wrap_socket(sock) if TLS else sock


def make_certificate(folder):
    """A self-signed ECDSA P-256 certificate for 127.0.0.1; returns (certificate, key) paths."""
    cert = os.path.join(folder, "serve.pem")
    key = os.path.join(folder, "serve.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-sha256", "-nodes", "-keyout", key, "-out",
                    cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o600)
    return cert, key


def dying_with_parent(death_signal, descriptors=None):
    """A preexec_fn: the child gets `death_signal` when the test dies, however it dies; with
    `descriptors`, its soft and hard limits on descriptors are that number."""

    def arm():
        ctypes.CDLL(None, use_errno=True).prctl(1, death_signal)  # PR_SET_PDEATHSIG
        if descriptors is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    return arm


class Server:
    """veskar-host [--trace] --directory USERS serve --port PORT ARGS..., its log in a file.

    users       the directory file's path, or
    users_text  the directory's JSON text, written to a scratch file readable by its owner only
    trace       the method's trace on (--trace)
    port        0: the kernel picks one; `port` is the one serve took either way (None: no start)
    env         serve's environment (None: the test's)
    death_signal  what serve gets when the test dies
    descriptors  serve's soft and hard limits on descriptors (None: the test's)
    check       the test's check(name, ok, detail)
    scan_sanitizer  check on stop that the log holds no sanitizer report
    """

    def __init__(self, host_bin, *args, check, users=None, users_text=None, trace=False, port=0,
                 env=None, death_signal=signal.SIGTERM, scan_sanitizer=True, descriptors=None):
        self.check = check
        self.scan_sanitizer = scan_sanitizer
        self.stopped = False
        self.scratch = tempfile.TemporaryDirectory()
        if users_text is not None:
            users = os.path.join(self.scratch.name, "users.json")
            with open(users, "w", encoding="utf-8") as f:
                f.write(users_text)
            os.chmod(users, 0o600)
        self.log_path = os.path.join(self.scratch.name, "serve.log")
        self.log = open(self.log_path, "w+", encoding="utf-8")
        self.read_at = 0
        self.port = None
        self.first_line = ""
        if TLS:
            cert, key = make_certificate(self.scratch.name)
            args = ("--tls-cert", cert, "--tls-key", key) + tuple(args)
        command = [host_bin] + (["--trace"] if trace else []) + [
            "--directory", users, "serve", "--port", str(port), *args]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     env=env, preexec_fn=dying_with_parent(death_signal, descriptors))
        try:
            ready, _, _ = select.select([self.proc.stdout], [], [], START_SECONDS)
            self.first_line = self.proc.stdout.readline() if ready else ""
            m = re.match(r"listening on 127\.0\.0\.1:(\d+)$", self.first_line.strip())
            if m:
                self.port = int(m.group(1))
        except BaseException:
            self.stop()
            raise

    def url(self):
        return "%s://127.0.0.1:%d/" % ("https" if TLS else "http", self.port)

    def text(self):
        """The whole log so far."""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def new_log(self):
        """The log lines written since the last call."""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            f.seek(self.read_at)
            text = f.read()
            self.read_at = f.tell()
        return text

    def memory(self):
        """(VmRSS, VmHWM) in bytes."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            text = f.read()
        kib = {k: int(v) for k, v in re.findall(r"^(VmRSS|VmHWM):\s+(\d+) kB", text, re.M)}
        return kib["VmRSS"] * 1024, kib["VmHWM"] * 1024

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Stops serve by its PID; returns its exit code (negative: the signal it died of). The
        log stays readable until the scratch folder is cleaned up."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        if self.scan_sanitizer and not self.stopped:
            report = re.search(r".*(runtime error|Sanitizer).*", self.text())
            self.check("no sanitizer report from the server", report is None,
                       report.group(0) if report else "")
        self.stopped = True
        return self.proc.returncode

    def __enter__(self):
        if self.port is None:
            self.stop()
            log = self.text()
            self.scratch.cleanup()
            raise RuntimeError("serve did not start: %r %s" % (self.first_line, log))
        return self

    def __exit__(self, *exc):
        code = self.stop()
        if exc[0] is None:
            self.check("server exits 0 on SIGTERM", code == 0, "exit %s" % code)
        self.scratch.cleanup()
