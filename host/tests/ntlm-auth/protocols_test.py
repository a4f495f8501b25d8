#!/usr/bin/python3
"""veskar-ntlm-auth's line protocols driven over its standard input by independent clients.

    protocols_test.py HELPER GROUP     GROUP: locale | level | silent | flood | basic | spnego

The NTLM client is python3-ntlm-auth (its own NTLMv1, NTLM2 and NTLMv2 code), the SPNEGO client
gss-ntlmssp through python3-gssapi, so that what the helper answers is checked against peers that
share none of its code. Run with Debian's /usr/bin/python3; OPENSSL_CONF must enable the legacy
provider (MD4) for python3-ntlm-auth (the helpers are started without it). Every helper reads a scratch directory file (mode 0600). Exit 77: a client
library is not installed.
"""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
USERS = [("User", "Domain", "Password"), ("Jürgen", "Domain", "Pässwörd"),
         ("emil", "Domain", "Password")]
FAILURES = []


def check(label, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + label + (f": {detail}" if detail and not ok else ""),
          flush=True)
    if not ok:
        FAILURES.append(label)


class Helper:
    """One helper process: request lines in, one answer line each, the log kept apart."""

    def __init__(self, helper, directory, *args, env=None):
        env = dict(os.environ if env is None else env)
        env.pop("OPENSSL_CONF", None)  # the clients' legacy provider (MD4) is not the helper's
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([helper, f"--directory={directory}", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=env)

    def ask(self, line: str) -> str:
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")

    def close(self) -> str:
        """Ends the input; the helper's log."""
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.log.seek(0)
        text = self.log.read().decode("utf-8", "replace")
        self.log.close()
        return text


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def ntlm_login(helper, directory, user, domain, password, compat, *args, env=None):
    """One squid-2.5-ntlmssp login of python3-ntlm-auth at its compatibility level `compat`:
    the final answer and the helper's log."""
    from ntlm_auth.ntlm import NtlmContext
    client = NtlmContext(user, password, domain, "WS", ntlm_compatibility=compat)
    h = Helper(helper, directory, "--helper-protocol=squid-2.5-ntlmssp", *args, env=env)
    try:
        tt = h.ask("YR " + b64(client.step()))
        if not tt.startswith("TT "):
            return tt, h.close()
        answer = h.ask("KK " + b64(client.step(base64.b64decode(tt[3:]))))
    except Exception as e:  # noqa: BLE001 - reported as the answer
        answer = f"client failure: {e}"
    return answer, h.close()


def have_ntlm_auth():
    try:
        import ntlm_auth.ntlm  # noqa: F401
        return True
    except ImportError:
        print("skipped: python3-ntlm-auth is not installed")
        return False


# ------------------------------------------------------------------------------------------------

def group_locale(helper, directory):
    """NTLMv2 upper-cases the user name with the Unicode mapping on both sides: a name outside
    ASCII logs in whatever locale the helper is started in (it sets C.UTF-8 itself)."""
    if not have_ntlm_auth():
        return SKIP
    bare = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    for label, env in (("no locale in the environment", bare),
                       ("LC_ALL=C", dict(bare, LC_ALL="C")),
                       ("LC_ALL=tr_TR.UTF-8", dict(bare, LC_ALL="tr_TR.UTF-8"))):
        for user, domain, password in USERS:
            answer, log = ntlm_login(helper, directory, user, domain, password, 3, env=env)
            check(f"{label}: NTLMv2 of {user}", answer == f"AF {domain}\\{user}",
                  answer + " " + log[-300:])
        answer, _ = ntlm_login(helper, directory, "Jürgen", "Domain", "Passwörd", 3, env=bare)
        check(f"{label}: a wrong password of Jürgen is refused",
              answer == "NA NT_STATUS_LOGON_FAILURE", answer)


def group_level(helper, directory):
    """The helper's default level is 5: NTLMv2 and LMv2 only. An NTLMv1 or NTLM2 response that is
    right for the password is refused unless a lower --level is asked for."""
    if not have_ntlm_auth():
        return SKIP
    # (python3-ntlm-auth level, --challenge-mode): the kind it answers with.
    for compat, mode, kind in ((1, "ntlmv1", "NTLMv1+LM"), (2, "ntlmv1", "NTLMv1"),
                               (1, "ntlm2", "NTLM2"), (0, "ntlmv1", "NTLMv1+LM")):
        args = [f"--challenge-mode={mode}"]
        answer, log = ntlm_login(helper, directory, "User", "Domain", "Password", compat, *args)
        check(f"default level: a right {kind} response is refused",
              answer == "NA NT_STATUS_LOGON_FAILURE" and f"kind {kind} " in log, answer + log)
        answer, log = ntlm_login(helper, directory, "User", "Domain", "Password", compat, *args,
                                 "--level=2")
        check(f"--level=2: the same {kind} response logs in", answer == "AF Domain\\User",
              answer + log)
    answer, _ = ntlm_login(helper, directory, "User", "Domain", "Password", 3)
    check("default level: NTLMv2 logs in", answer == "AF Domain\\User", answer)


def group_silent(helper, directory):
    """Nothing on standard error after a success unless --debug; a refusal is logged."""
    if not have_ntlm_auth():
        return SKIP
    answer, log = ntlm_login(helper, directory, "User", "Domain", "Password", 3)
    check("squid-2.5-ntlmssp success: standard error empty", answer.startswith("AF ") and log == "",
          repr(log))
    answer, log = ntlm_login(helper, directory, "User", "Domain", "Password", 3, "--debug")
    check("squid-2.5-ntlmssp success with --debug: its log line",
          answer.startswith("AF ") and "outcome authenticated" in log, repr(log))
    answer, log = ntlm_login(helper, directory, "User", "Domain", "Passwort", 3)
    check("squid-2.5-ntlmssp refusal: its log line",
          answer.startswith("NA ") and "outcome refused" in log, repr(log))
    h = Helper(helper, directory, "--helper-protocol=squid-2.5-basic")
    ok = h.ask("User Password")
    log = h.close()
    check("squid-2.5-basic success: standard error empty", ok == "OK" and log == "", ok + log)
    challenge = "--challenge=0123456789abcdef"
    right = "--nt-response=67c43011f30298a2ad35ece64f16331c44bdbed927841f94"
    for extra, silent in (([], True), (["--debug"], False)):
        p = subprocess.run([helper, f"--directory={directory}", "--request-nt-key",
                            "--username=User", challenge, right, *extra],
                           capture_output=True, text=True, timeout=30)
        check(f"--request-nt-key success {extra}: standard error "
              + ("empty" if silent else "has the login"),
              p.returncode == 0 and (p.stderr == "" if silent else "outcome authenticated"
                                     in p.stderr), p.stderr)


def group_flood(helper, directory):
    """A flood of malformed lines: every line its BH answer, a bounded number of log lines, and
    every BH counted in them."""
    lines = 200000
    tokens = [b"\x01\x02", b"YR  x", b"KK", b"GK", b"PW c2VjcmV0", b"YR !!!!", b"X" * 100]
    basic = [b"\x01\x02", b"KK", b"User Pass%zz", b"X" * 100, b"%%% %", b" Password"]
    for protocol, junk in (("squid-2.5-ntlmssp", tokens), ("gss-spnego", tokens),
                           ("squid-2.5-basic", basic)):
        stream = b"\n".join(junk[i % len(junk)] for i in range(lines)) + b"\n"
        start = time.monotonic()
        p = subprocess.run([helper, f"--directory={directory}", f"--helper-protocol={protocol}"],
                           input=stream, capture_output=True, timeout=240)
        elapsed = time.monotonic() - start
        answers = p.stdout.split(b"\n")[:-1]
        check(f"{protocol}: {lines} malformed lines, {lines} BH answers",
              len(answers) == lines and all(a.startswith(b"BH") for a in answers),
              f"{len(answers)} answers")
        log = p.stderr.decode("utf-8", "replace").splitlines()
        bound = 2 + 2 * int(elapsed / 10 + 1)
        counted = sum(int(m.group(1)) for m in
                      (re.search(r" repeated (\d+) ", line) for line in log) if m)
        counted += sum(1 for line in log if " reason " in line and " repeated " not in line)
        print(f"  {protocol}: {len(log)} log lines in {elapsed:.1f} s, {counted} BH counted")
        check(f"{protocol}: at most {bound} log lines", len(log) <= bound, "\n".join(log[:8]))
        check(f"{protocol}: the log counts every BH", counted == lines, str(counted))


def group_basic(helper, directory):
    """squid-2.5-basic: user and password URL-encoded as Squid sends them; OK, ERR, BH."""
    h = Helper(helper, directory, "--helper-protocol=squid-2.5-basic")
    cases = [
        ("User Password", "OK"),
        ("User Passwort", "ERR"),
        ("Domain%5CUser Password", "OK"),
        ("User@Domain Password", "OK"),
        ("User%40Domain Password", "OK"),
        ("Elsewhere%5CUser Password", "ERR"),
        ("J%C3%BCrgen P%C3%A4ssw%C3%B6rd", "OK"),
        ("Jürgen Pässwörd", "OK"),
        ("J%C3%BCrgen P%C3%A4ssw%C3%B6rt", "ERR"),
        ("user Password", "OK"),  # the directory's names ignore ASCII case
        ("Nobody Password", "ERR"),
        ("User P%61ssword extra=1", "OK"),  # Squid's key_extras after the password
        ("User %FF%FE", "ERR"),  # not UTF-8
        ("User", "BH malformed request"),
        (" Password", "BH malformed request"),
        ("User Pass%2", "BH malformed escape"),
        ("User Pass%zz", "BH malformed escape"),
    ]
    for line, want in cases:
        got = h.ask(line)
        check(f"basic {line!r} -> {want}", got == want, got)
    log = h.close()
    check("basic: the refusals are logged as NTLMv2 logins judged by the method",
          "kind NTLMv2" in log and "outcome refused" in log, log[-500:])
    for secret in ("Passwort", "ssw%C3%B6rt", "Pässwört"):
        check(f"basic: {secret!r} is not in the log", secret not in log)
    kv = Helper(helper, directory, "--helper-protocol=squid-2.5-basic", "--answers=kv")
    got = [kv.ask("User Password"), kv.ask("User Passwort")]
    kv.close()
    check("basic key-value answers", got == ["OK", 'ERR message="NT_STATUS_LOGON_FAILURE"'],
          str(got))


# gss-ntlmssp reads its credentials from NTLM_USER_FILE and its level from LM_COMPAT_LEVEL when
# it starts: each SPNEGO login runs in a child process of its own.
SPNEGO_CLIENT = r"""
import base64, sys, gssapi
spnego = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
user = gssapi.Name(sys.argv[1], gssapi.NameType.user)
ctx = gssapi.SecurityContext(
    name=gssapi.Name("HTTP@localhost", gssapi.NameType.hostbased_service),
    creds=gssapi.Credentials(name=user, usage="initiate", mechs=[spnego]), mech=spnego,
    usage="initiate", flags=gssapi.RequirementFlag.integrity)
token = ctx.step()
first = True
while True:
    print(("YR " if first else "KK ") + base64.b64encode(token).decode(), flush=True)
    first = False
    answer = sys.stdin.readline().split()
    if not answer or answer[0] != "TT":
        break
    token = ctx.step(base64.b64decode(answer[1]))
if answer and answer[0] == "AF":
    try:
        ctx.step(base64.b64decode(answer[1]))  # the final token, the server's mechListMIC
        print("RESULT AF " + answer[2] + " complete=" + str(ctx.complete), flush=True)
    except gssapi.exceptions.GSSError as e:
        print("RESULT final token refused by the client: " + str(e), flush=True)
else:
    print("RESULT " + " ".join(answer), flush=True)
"""


def spnego_login(helper, directory, user, password, scratch, *args, level=3):
    users = os.path.join(scratch, "ntlm-users")
    with open(users, "w", encoding="utf-8") as f:
        f.write(f"Domain:{user}:{password}\n")
    env = dict(os.environ, NTLM_USER_FILE=users, LM_COMPAT_LEVEL=str(level))
    client = subprocess.Popen(["/usr/bin/python3", "-c", SPNEGO_CLIENT, f"Domain\\{user}"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    h = Helper(helper, directory, "--helper-protocol=gss-spnego", *args)
    answers = []
    try:
        for _ in range(6):
            line = client.stdout.readline().rstrip("\n")
            if not line or line.startswith("RESULT "):
                break
            answer = h.ask(line)
            answers.append(answer)
            client.stdin.write(answer + "\n")
            client.stdin.flush()
        else:
            line = "RESULT too many rounds"
    finally:
        client.stdin.close()
        client.wait(timeout=30)
    return line, answers, h.close()


def group_spnego(helper, directory):
    """gss-spnego with gss-ntlmssp's SPNEGO initiator: TT <token> *, then AF <final token>
    DOMAIN\\user, the final token's mechListMIC accepted by the client; NA <token> reason."""
    try:
        import gssapi  # noqa: F401
        import gssapi.raw
        if gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10") not in gssapi.raw.indicate_mechs():
            raise ImportError("gss-ntlmssp")
    except ImportError:
        print("skipped: python3-gssapi or gss-ntlmssp is not installed")
        return SKIP
    scratch = tempfile.mkdtemp(prefix="veskar-spnego-")
    try:
        for user, password in (("User", "Password"), ("Jürgen", "Pässwörd")):
            result, answers, log = spnego_login(helper, directory, user, password, scratch)
            check(f"gss-spnego {user}: TT <token> * first",
                  bool(answers) and re.fullmatch(r"TT [A-Za-z0-9+/=]+ \*", answers[0]) is not None,
                  str(answers))
            check(f"gss-spnego {user}: AF <token> Domain\\{user}, final token accepted",
                  result == f"RESULT AF Domain\\{user} complete=True", result + " " + log)
            check(f"gss-spnego {user}: nothing on standard error", log == "", log)
        result, answers, log = spnego_login(helper, directory, "User", "Passwort", scratch)
        check("gss-spnego wrong password: NA <token> NT_STATUS_LOGON_FAILURE",
              re.fullmatch(r"RESULT NA [A-Za-z0-9+/=]+ NT_STATUS_LOGON_FAILURE", result)
              is not None, result)
        check("gss-spnego wrong password: logged", "outcome refused" in log, log)
        result, _, log = spnego_login(helper, directory, "User", "Password", scratch, "--debug")
        check("gss-spnego --debug: the success is logged",
              result.startswith("RESULT AF") and "outcome authenticated" in log, log)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    h = Helper(helper, directory, "--helper-protocol=gss-spnego")
    got = [h.ask("YR"), h.ask("KK " + b64(b"\x30\x00")), h.ask("YR " + b64(b"\xa1\x03\x30\x01\x00"))]
    h.close()
    check("gss-spnego: a bare YR, a KK without YR, a malformed token -> BH",
          all(g.startswith("BH ") for g in got), str(got))
    # A raw NTLMSSP handshake under Negotiate (some clients send no SPNEGO): raw tokens back, and
    # '*' for the final token there is none of.
    if have_ntlm_auth():
        from ntlm_auth.ntlm import NtlmContext
        client = NtlmContext("User", "Password", "Domain", "WS", ntlm_compatibility=3)
        h = Helper(helper, directory, "--helper-protocol=gss-spnego")
        tt = h.ask("YR " + b64(client.step()))
        af = h.ask("KK " + b64(client.step(base64.b64decode(tt.split()[1])))) \
            if tt.startswith("TT ") else tt
        h.close()
        check("gss-spnego raw NTLMSSP: AF * Domain\\User", af == "AF * Domain\\User", tt + af)


GROUPS = {"locale": group_locale, "level": group_level, "silent": group_silent,
          "flood": group_flood, "basic": group_basic, "spnego": group_spnego}


def main():
    helper, group = os.path.abspath(sys.argv[1]), sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="veskar-protocols-")
    try:
        directory = os.path.join(scratch, "users.json")
        with open(directory, "w", encoding="utf-8") as f:
            f.write('{"users": [' + ", ".join(
                '{"user": "%s", "domain": "%s", "password": "%s"}' % u for u in USERS) + "]}\n")
        os.chmod(directory, 0o600)
        result = GROUPS[group](helper, directory)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if result == SKIP:
        return SKIP
    print(f"{len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
