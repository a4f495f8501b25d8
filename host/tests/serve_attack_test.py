#!/usr/bin/python3
"""veskar-host serve under attack on loopback: memory, slow clients, pipelining, round trips.

    serve_attack_test.py HOST GROUP     GROUP: flood | slowloris | pipelined | roundtrip

With SERVE_TLS=1 serve runs HTTPS and the attackers and logins speak TLS (serve_fixture.py).

Each group starts its own server on a free loopback port and stops it by its PID on every path.
The server's memory is read from /proc/PID/status (VmHWM: the peak resident set). Logins are
computed by python3-ntlm-auth, an independent client. Figures are printed; what is asserted is
behaviour (answers, bounds), not speed, except the slowloris group's one-second bound, which is
what "the login is not held by the attack" means.
Run with Debian's /usr/bin/python3; OPENSSL_CONF must enable the legacy provider (MD4).
"""
import base64
import functools
import http.client
import os
import re
import resource
import select
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

import serve_fixture

HOST_BIN = sys.argv[1]
GROUP = sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
USERS = os.path.join(HERE, "serve_users.json")
MIB = 1024 * 1024
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + detail), flush=True)
    if not ok:
        failures.append(name)


die_with_parent = serve_fixture.dying_with_parent(signal.SIGKILL)


def raise_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= need


# serve with the test users on a free port; it and the attacker are killed when the test dies.
Server = functools.partial(serve_fixture.Server, HOST_BIN, users=USERS,
                           death_signal=signal.SIGKILL, check=check)


try:
    import ntlm_auth.ntlm
except ImportError as e:
    print("skipped: python3-ntlm-auth is not installed for %s (%s)" % (sys.executable, e))
    sys.exit(77)


def login(port, password="Password", timeout=10):
    """One NTLM login on a new keep-alive connection; returns the final HTTP status."""
    ctx = ntlm_auth.ntlm.NtlmContext("User", password, "Domain", ntlm_compatibility=3)
    c = serve_fixture.connection(port, timeout=timeout)
    try:
        c.request("GET", "/", headers={"Authorization": "NTLM " + base64.b64encode(ctx.step()).decode()})
        r = c.getresponse()
        r.read()
        www = r.getheader("WWW-Authenticate") or ""
        if r.status != 401 or not www.startswith("NTLM "):
            return r.status
        token = ctx.step(base64.b64decode(www[5:]))
        c.request("GET", "/", headers={"Authorization": "NTLM " + base64.b64encode(token).decode()})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def read_answer(sock, timeout=5):
    """The first HTTP status line's code the server sent on `sock`, or None."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    return int(m.group(1)) if m else None


# ---------------------------------------------------------------------------------------------
# Memory: header floods and a chunked body.

def flood_connection(port, first, piece, total):
    """Sends `first` then `piece` repeatedly until `total` bytes or the server closes; returns
    (bytes sent, status answered)."""
    s = serve_fixture.wrap(socket.create_connection(("127.0.0.1", port), timeout=10))
    sent = 0
    try:
        s.sendall(first)
        sent = len(first)
        while sent < total:
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    status = read_answer(s)
    s.close()
    return sent, status


def group_flood():
    with Server() as server:
        rss0, _ = server.memory()
        # Under a sanitizer (VESKAR_SANITIZE from the build) the bound is on the growth: its
        # shadow memory and quarantine are not serve's.
        base = rss0 if os.environ.get("VESKAR_SANITIZE") else 0
        line = b"X-Flood: " + b"a" * 8180 + b"\r\n"  # 8 KiB header lines, never the blank one
        results = []
        lock = threading.Lock()

        def flooder(quota):
            done = 0
            while done < quota:
                sent, status = flood_connection(server.port, b"GET / HTTP/1.1\r\n", line,
                                                quota - done)
                with lock:
                    results.append((sent, status))
                done += sent

        threads = [threading.Thread(target=flooder, args=(64 * MIB,)) for _ in range(4)]
        started = time.monotonic()
        for t in threads:
            t.start()
        peak_seen = 0
        while any(t.is_alive() for t in threads):
            peak_seen = max(peak_seen, server.memory()[0])
            time.sleep(0.05)
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        rss1, hwm = server.memory()
        total = sum(sent for sent, _ in results)
        print("header flood: %d MiB in %d connections over %.1f s; serve RSS %.1f MB before, "
              "%.1f MB after, peak %.1f MB; most one connection took: %d KiB" % (
                  total // MIB, len(results), elapsed, rss0 / 1e6, rss1 / 1e6, hwm / 1e6,
                  max(sent for sent, _ in results) // 1024), flush=True)
        check("flood: 256 MiB of header lines were sent", total >= 256 * MIB, str(total))
        check("flood: the server answers 431", any(st == 431 for _, st in results),
              str(set(st for _, st in results)))
        check("flood: peak RSS under 64 MB", hwm - base < 64 * 1000 * 1000, "%d" % hwm)

        # One chunked body announced as 256 MiB in 64 KiB chunks.
        chunk = b"10000\r\n" + b"b" * 0x10000 + b"\r\n"
        sent, status = flood_connection(
            server.port, b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
            256 * MIB)
        _, hwm = server.memory()
        print("chunked body: the server closed after %d KiB of 256 MiB; peak RSS %.1f MB" % (
            sent // 1024, hwm / 1e6), flush=True)
        check("flood: a chunked body past the limit is answered 413", status == 413, str(status))
        check("flood: a chunked body is refused early", sent < 16 * MIB, str(sent))
        check("flood: peak RSS still under 64 MB", hwm - base < 64 * 1000 * 1000, "%d" % hwm)
        check("flood: logins still succeed", login(server.port) == 200)


# ---------------------------------------------------------------------------------------------
# Slow clients: 1,000 connections that trickle a header byte now and then or send nothing, held
# open (reopened when the server drops them), while a client logs in again and again.

WOULD_BLOCK = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)


def attacker(port, count, seconds, addresses=20, idle_only=False):
    """Runs in its own process: keeps `count` slow connections open for `seconds`, from
    `addresses` loopback addresses (127.0.0.2 on), all silent when `idle_only`."""
    raise_descriptor_limit(count + 64)
    conns = {}
    end = time.monotonic() + seconds
    request = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 4000

    def open_one(i):
        try:
            source = ("127.0.0.%d" % (2 + i % addresses), 0)
            if serve_fixture.TLS and i % 2 == 0 and not idle_only:
                # The trickling half completes its TLS handshake; the idle half never sends a
                # ClientHello, which the handshake's deadline must end.
                s = serve_fixture.wrap(socket.create_connection(("127.0.0.1", port), timeout=5,
                                                                source_address=source))
            else:
                s = socket.socket()
                s.bind(source)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
            s.setblocking(False)
            conns[i] = [s, 0]
        except OSError:
            conns.pop(i, None)

    for i in range(count):
        open_one(i)
    reopened = 0
    while time.monotonic() < end:
        for i in range(count):
            if i not in conns:
                open_one(i)
                continue
            s, at = conns[i]
            if i % 2 or idle_only:
                continue  # the idle half sends nothing
            try:
                if at < len(request):
                    s.send(request[at:at + 1])
                    conns[i][1] = at + 1
            except WOULD_BLOCK:
                pass
            except OSError:
                s.close()
                reopened += 1
                open_one(i)
        # Notice the connections the server closed (poll: descriptors beyond select's 1024).
        poller = select.poll()
        by_fd = {}
        for i, c in conns.items():
            poller.register(c[0].fileno(), select.POLLIN)
            by_fd[c[0].fileno()] = i
        for fd, _ in poller.poll(0):
            i = by_fd[fd]
            s = conns[i][0]
            try:
                if s.recv(4096) == b"":
                    raise OSError
            except WOULD_BLOCK:
                pass
            except OSError:
                s.close()
                reopened += 1
                open_one(i)
        time.sleep(1.0)
    print("attacker: %d connections held, %d reopened after the server closed them" % (
        len(conns), reopened), flush=True)


def open_connections(pid, port):
    """Established connections to `port` that the server process holds."""
    count = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count - 1  # the listening socket


def group_slowloris():
    count = 1000
    if not raise_descriptor_limit(64):
        print("skipped: no descriptors")
        sys.exit(77)
    with Server() as server:
        atk = subprocess.Popen([sys.executable, __file__, HOST_BIN, "attacker", str(server.port),
                                str(count), "70"], preexec_fn=die_with_parent)
        try:
            # Until all connections are open and trickling: the attacker makes half of them TLS
            # handshakes one after another, which takes seconds on a loaded machine.
            deadline = time.monotonic() + 30
            while True:
                held = open_connections(server.proc.pid, server.port)
                if held >= count * 9 // 10 or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            print("serve holds %d connections" % held, flush=True)
            check("slowloris: the server holds the slow connections", held >= count * 9 // 10,
                  str(held))
            times = []
            statuses = []
            end = time.monotonic() + 25
            while time.monotonic() < end:
                t0 = time.monotonic()
                try:
                    statuses.append(login(server.port, timeout=10))
                except (OSError, http.client.HTTPException) as e:
                    statuses.append(repr(e))
                times.append(time.monotonic() - t0)
                time.sleep(0.02)
            rss, hwm = server.memory()
        finally:
            atk.send_signal(signal.SIGTERM)
            atk.wait(10)
        times.sort()
        fast = sum(1 for t in times if t < 1.0)
        print("slowloris: %d logins during the attack, %d under 1 s; p50 %.1f ms, p99 %.1f ms, "
              "max %.1f ms; serve RSS %.1f MB, peak %.1f MB" % (
                  len(times), fast, 1000 * statistics.median(times),
                  1000 * times[min(len(times) - 1, len(times) * 99 // 100)], 1000 * times[-1],
                  rss / 1e6, hwm / 1e6), flush=True)
        check("slowloris: every login succeeds", all(s == 200 for s in statuses),
              str([s for s in statuses if s != 200][:5]))
        check("slowloris: at least 99% of logins under 1 s", fast * 100 >= len(times) * 99,
              "%d of %d" % (fast, len(times)))


# ---------------------------------------------------------------------------------------------
# Pipelining: requests sent together are answered in order.

def read_response(f):
    """(status, WWW-Authenticate) of the next response on the file `f`."""
    status = int(f.readline().split()[1])
    headers = {}
    while True:
        line = f.readline().decode("latin-1").strip()
        if not line:
            break
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    f.read(int(headers.get("content-length", "0")))
    return status, headers.get("www-authenticate", "")


def group_pipelined():
    with Server() as server:
        first = ntlm_auth.ntlm.NtlmContext("User", "Password", "Domain", ntlm_compatibility=3)
        last = ntlm_auth.ntlm.NtlmContext("User", "Password", "Domain", ntlm_compatibility=3)
        neg1 = base64.b64encode(first.step()).decode()
        neg3 = base64.b64encode(last.step()).decode()
        requests = b"".join(
            ("GET /%d HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n" % (i, a)).encode()
            for i, a in [(1, "NTLM " + neg1), (2, "NTLM !!!!"), (3, "NTLM " + neg3)])
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        f = s.makefile("rb")
        try:
            s.sendall(requests)  # three requests in one send
            answers = [read_response(f) for _ in range(3)]
            statuses = [a[0] for a in answers]
            check("pipelined: three answers in order (CHALLENGE, 400, CHALLENGE)",
                  statuses == [401, 400, 401] and answers[0][1].startswith("NTLM ") and
                  answers[2][1].startswith("NTLM "), str(statuses))
            check("pipelined: each NEGOTIATE got its own challenge", answers[0][1] != answers[2][1])
            # The last CHALLENGE is the connection's: its AUTHENTICATE logs in.
            token = last.step(base64.b64decode(answers[2][1][5:]))
            s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: NTLM %s\r\n\r\n" %
                       base64.b64encode(token).decode()).encode())
            status, _ = read_response(f)
            check("pipelined: the AUTHENTICATE after them logs in", status == 200, str(status))
        finally:
            f.close()
            s.close()


# ---------------------------------------------------------------------------------------------
# Round trips: curl --ntlm through serve (each login is two requests on one connection).

def group_roundtrip():
    if subprocess.run(["curl", "--version"], capture_output=True).returncode != 0:
        print("skipped: curl is not installed")
        sys.exit(77)
    with Server() as server:
        times = []
        statuses = []
        for _ in range(50):
            out = subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                 "--max-time", "10", "--ntlm", "-u", "Domain\\User:Password",
                 "http://127.0.0.1:%d/" % server.port],
                capture_output=True, text=True, timeout=20)
            code, total = out.stdout.split()
            statuses.append(int(code))
            times.append(float(total))
        times.sort()
        # A fixed port that is taken, even by a socket that would share it, is an error.
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        try:
            taken = subprocess.run(
                [HOST_BIN, "--directory", USERS, "serve", "--port",
                 str(holder.getsockname()[1])], capture_output=True, text=True, timeout=10)
        finally:
            holder.close()
        check("roundtrip: a taken port is exit 2 with a message",
              taken.returncode == 2 and "is already in use" in taken.stderr,
              "%d %r" % (taken.returncode, taken.stderr))
        print("curl --ntlm through serve: %d logins, time_total p50 %.2f ms, max %.2f ms" % (
            len(times), 1000 * statistics.median(times), 1000 * times[-1]), flush=True)
        check("roundtrip: every curl --ntlm login succeeds", all(s == 200 for s in statuses),
              str(statuses))


# ---------------------------------------------------------------------------------------------
# Connection slots: one address cannot take them all, the slots fit the descriptors, and a flood
# of idle connections leaves no memory behind.

def start_attacker(port, count, seconds, addresses, idle_only=False):
    return subprocess.Popen([sys.executable, __file__, HOST_BIN, "attacker", str(port), str(count),
                             str(seconds), str(addresses), "idle" if idle_only else "slow"],
                            preexec_fn=die_with_parent)


def logins_for(port, seconds):
    """Logins one after another for `seconds`: their statuses."""
    statuses = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            statuses.append(login(port, timeout=10))
        except (OSError, http.client.HTTPException) as e:
            statuses.append(repr(e))
        time.sleep(0.02)
    return statuses


def group_slots():
    if not raise_descriptor_limit(10000 + 200):
        print("skipped: fewer than 10,200 descriptors")
        sys.exit(77)
    # One address holds as many connections as it can (3,000 asked of 500 slots): serve keeps 100
    # of them and answers the rest 503, and the legitimate client from another address logs in
    # every time.
    with Server("--max-connections", "500") as server:
        atk = start_attacker(server.port, 3000, 30, 1)
        try:
            time.sleep(5)
            held = open_connections(server.proc.pid, server.port)  # with those answered 503
            statuses = logins_for(server.port, 15)
        finally:
            atk.send_signal(signal.SIGTERM)
            atk.wait(10)
        ok = sum(1 for st in statuses if st == 200)
        print("one address asking 3000 connections: serve holds %d sockets; the other client's "
              "logins: "
              "%d of %d succeeded (%.1f%%)" % (held, ok, len(statuses),
                                                100.0 * ok / max(1, len(statuses))), flush=True)
        check("slots: every login from another address succeeds", ok == len(statuses) > 0,
              str([st for st in statuses if st != 200][:5]))
        check("slots: the address's excess is logged",
              "too many connections from this address" in server.text())

    # 10,000 idle connections from 100 addresses, then 10,000 of which half trickle a header (each
    # of those holds a read buffer): RSS before, while they are held, and once they closed. The
    # freed buffers go back to the system; what idle connections leave (Asio keeps the state of
    # every socket it registered in a pool for the next ones) is reused by the next flood.
    with Server("--idle-timeout", "600", "--request-timeout", "600") as server:
        time.sleep(0.5)
        figures = [server.memory()[0]]
        held = {}
        for idle in (True, False):
            atk = start_attacker(server.port, 10000, 20, 100, idle_only=idle)
            try:
                for _ in range(40):
                    time.sleep(0.5)
                    held[idle] = open_connections(server.proc.pid, server.port)
                    if held[idle] >= 10000:
                        break
                time.sleep(3)
                figures.append(server.memory()[0])
            finally:
                atk.send_signal(signal.SIGTERM)
                atk.wait(10)
            for _ in range(20):
                time.sleep(0.5)
                if open_connections(server.proc.pid, server.port) == 0:
                    break
            time.sleep(2.5)  # the next check returns the freed heap
            figures.append(server.memory()[0])
        before, idle_during, idle_after, slow_during, slow_after = figures
        print("flood of 10,000 idle connections: serve RSS %.1f MB before, %.1f MB while held "
              "(%.2f KiB a connection), %.1f MB after; then 10,000 of which half trickle: %.1f MB "
              "while held, %.1f MB after" % (
                  before / 1e6, idle_during / 1e6, (idle_during - before) / 1024.0 / 10000,
                  idle_after / 1e6, slow_during / 1e6, slow_after / 1e6), flush=True)
        check("slots: 10,000 idle connections held", held[True] >= 10000, str(held))
        check("slots: 10,000 trickling connections held", held[False] >= 10000, str(held))
        # AddressSanitizer keeps freed blocks in its quarantine (256 MB): nothing is returned
        # under it, by design.
        if not os.environ.get("VESKAR_SANITIZE"):
            check("slots: the memory of the trickling flood is returned",
                  slow_after - before < (slow_during - before) / 2, str(figures))
            check("slots: what the idle flood left is reused, not grown",
                  slow_after < idle_after + 4 * MIB, str(figures))
        check("slots: logins succeed after the floods", login(server.port) == 200)

    # 256 descriptors: serve fits its slots to them and says so; a client beyond them is answered
    # at once, never left waiting in the kernel's queue. Each io thread holds descriptors of its
    # own, which 64 threads make a quarter of the 256.
    for threads in ("4", "64"):
        slots_fit_descriptors(threads)


def slots_fit_descriptors(threads):
    with Server("--max-connections", "10000", "--threads", threads, descriptors=256) as server:
        time.sleep(0.3)
        start = server.text()
        check("slots: the slots fitted to 256 descriptors are logged",
              "connections of the 10000 asked, to fit the descriptor limit of 256" in start, start)
        atk = start_attacker(server.port, 400, 20, 8, idle_only=True)
        try:
            time.sleep(4)
            times = []
            for _ in range(20):
                t0 = time.monotonic()
                try:
                    login(server.port, timeout=10)
                except (OSError, http.client.HTTPException):
                    pass
                times.append(time.monotonic() - t0)
        finally:
            atk.send_signal(signal.SIGTERM)
            atk.wait(10)
        print("256 descriptors, %s io threads, 400 idle connections: the slowest of 20 answers "
              "took %.1f ms" % (threads, 1000 * max(times)), flush=True)
        check("slots: with the slots full a client is answered at once (%s io threads)" % threads,
              max(times) < 1.0, str(max(times)))


if GROUP == "attacker":  # the slow connections' own process
    attacker(int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
             int(sys.argv[6]) if len(sys.argv) > 6 else 20,
             len(sys.argv) > 7 and sys.argv[7] == "idle")
    sys.exit(0)


def out_of_time(*_):
    raise TimeoutError("the group ran out of time")


signal.signal(signal.SIGALRM, out_of_time)
signal.alarm(240)
{"flood": group_flood, "slowloris": group_slowloris, "pipelined": group_pipelined,
 "roundtrip": group_roundtrip, "slots": group_slots}[GROUP]()
print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
