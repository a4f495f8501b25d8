"""veskar-host users on the built program, each group in a scratch folder of its own:

  logins    add, then a login of that user through veskar-host login succeeds; passwd, set and
            remove change what the login gets (the old password, an expired one, no such user)
  files     a new file is 0600 and root's (never the socket's group veskar); a changed one keeps its
            owner, group and mode; a symbolic link is followed and kept
  failures  every refused or failed change leaves the file byte for byte as it was and no
            temporary file behind: a user already there or missing, a file the reader refuses, a
            write the kernel refuses (a file size limit), a folder the caller cannot write
  reload    --pid-file: SIGHUP to veskar-authd, never to another process the file names
  terminal  the password read from a terminal without echo, asked twice; never from the
            command line

    users_test.py VESKAR_HOST GROUP
"""
import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

HOST = sys.argv[1]
FAILED = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        FAILED.append(name)


def run(*args, stdin=None, preexec_fn=None, user=None):
    """veskar-host ARGS with `stdin` as its input; (exit code, stdout, stderr)."""
    command = [HOST, *args]
    if user is not None:  # run as another user, through setpriv
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    env = {k: v for k, v in os.environ.items() if k != "VESKAR_DIRECTORY"}
    p = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=60,
                       preexec_fn=preexec_fn, env=env)
    return p.returncode, p.stdout, p.stderr


def login(directory, user, password):
    code, out, err = run("--directory", directory, "login", "--user", user, "--password", password,
                         "--kind", "ntlmv2", "--level", "3")
    return code, out + err


def users(directory, *args, password=None):
    """veskar-host --directory DIRECTORY users ARGS (a change with --no-reload), `password` and a
    newline on standard input."""
    changes = args[0] in ("add", "passwd", "set", "remove")
    return run("--directory", directory, "users", *args, *(["--no-reload"] if changes else []),
               stdin=None if password is None else password + "\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def names(folder):
    return sorted(os.listdir(folder))


def group_logins(folder):
    d = os.path.join(folder, "users.json")
    code, out, err = users(d, "add", "Bob", "--password-stdin", "--domain", "Corp",
                           password="Bob's S3cret é")
    check("add exits 0", code == 0, err)
    check("add says what it did", f"added user 'Bob' (domain Corp) to {d}" in out, out)
    code, text = login(d, "Bob", "Bob's S3cret é")
    check("the added user logs in", code == 0 and "status               6" in text, text)
    code, text = login(d, "bob", "wrong")
    check("with a wrong password refused", code == 1 and "errorCode            222" in text, text)

    code, _, err = users(d, "passwd", "BOB", "--password-stdin", password="Other-2027")
    check("passwd exits 0", code == 0, err)
    check("after passwd the old password is refused", login(d, "Bob", "Bob's S3cret é")[0] == 1)
    check("after passwd the new one logs in", login(d, "Bob", "Other-2027")[0] == 0)

    code, _, err = users(d, "set", "Bob", "--expired", "--grace-logins", "0")
    check("set --expired exits 0", code == 0, err)
    code, text = login(d, "Bob", "Other-2027")
    check("expired with no grace login: refused -5042", code == 1 and "-5042" in text, text)
    users(d, "set", "Bob", "--grace-logins", "255")
    check("expired with unlimited grace logins: in", login(d, "Bob", "Other-2027")[0] == 0)
    code, out, _ = users(d, "show", "Bob")
    check("show tells expiry and grace, not the password",
          "expired       yes" in out and "grace logins  unlimited" in out
          and "Other-2027" not in out, out)
    users(d, "set", "Bob", "--not-expired")
    code, out, _ = users(d, "list")
    check("list shows the user, never the password",
          code == 0 and "Bob" in out and "Corp" in out and "Other" not in out, out)

    code, out, err = users(d, "remove", "bob")
    check("remove exits 0", code == 0 and f"removed user 'Bob' from {d}" in out, out + err)
    code, text = login(d, "Bob", "Other-2027")
    check("the removed user is refused, without a usage hint",
          code == 1 and "no user 'Bob' in the directory" in text and "--help" not in text, text)


def group_files(folder):
    d = os.path.join(folder, "users.json")
    users(d, "add", "Ann", "--password-stdin", password="Ann-Pass")
    st = os.stat(d)
    check("a new file is mode 0600", st.st_mode & 0o7777 == 0o600, oct(st.st_mode))
    if os.geteuid() == 0:
        check("a new file is root:root", (st.st_uid, st.st_gid) == (0, 0),
              f"{st.st_uid}:{st.st_gid}")
        os.chown(d, 4321, 8765)
    os.chmod(d, 0o604)
    code, _, err = users(d, "add", "Ben", "--password-stdin", password="Ben-Pass")
    st = os.stat(d)
    check("a change keeps the mode", code == 0 and st.st_mode & 0o7777 == 0o604,
          oct(st.st_mode) + err)
    if os.geteuid() == 0:
        check("a change keeps the owner and group", (st.st_uid, st.st_gid) == (4321, 8765),
              f"{st.st_uid}:{st.st_gid}")
    check("only the file and its lock in the folder",
          names(folder) == ["users.json", "users.json.lock"], str(names(folder)))

    os.rename(d, os.path.join(folder, "real.json"))
    os.symlink("real.json", d)
    code, _, err = users(d, "remove", "Ann")
    check("through a symbolic link: the link kept, its file changed",
          code == 0 and os.path.islink(d) and b"Ann" not in read(os.path.join(folder, "real.json"))
          and b"Ben" in read(os.path.join(folder, "real.json")), err)


def group_failures(folder):
    d = os.path.join(folder, "users.json")
    # Laid out by hand: any rewrite shows in the bytes.
    many = ",".join(f'{{"user":"u{i}","password":"p{i}"}}' for i in range(200))
    original = ('{"users":[{"user":"User","domain":"Domain","password":"Password"},' + many
                + ']}').encode()
    with open(d, "wb") as f:
        f.write(original)
    os.chmod(d, 0o640)

    def unchanged(name, result, code, message):
        got_code, out, err = result
        check(f"{name}: exit {code}", got_code == code, f"{got_code} {out}{err}")
        check(f"{name}: says why", message in err, err)
        check(f"{name}: the file byte for byte as it was", read(d) == original)
        check(f"{name}: nothing left behind",
              set(names(folder)) <= {"users.json", "users.json.lock"}, str(names(folder)))

    unchanged("a user already there", users(d, "add", "user", "--password-stdin", password="x"),
              1, "user 'User' is already in")
    unchanged("no such user to remove", users(d, "remove", "Nobody"), 1, "no user 'Nobody' in")
    unchanged("no such user to set", users(d, "set", "Nobody", "--expired"), 1, "no user")
    unchanged("no password given", users(d, "passwd", "User", "--password-stdin", password=""),
              2, "an empty password is refused; nothing changed")
    unchanged("the built-in directory", users("builtin", "remove", "User"), 2,
              "the built-in example directory is compiled in and cannot be changed")
    unchanged("a password on the command line", users(d, "add", "Eve", "--password", "x"), 2,
              "unknown option --password")

    # The kernel refuses the write: a file size limit below the new file's size (SIGXFSZ
    # ignored, so that the write fails with EFBIG instead of ending the program).
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(original) // 2, len(original) // 2))

    unchanged("a write the kernel refuses",
              run("--directory", d, "users", "add", "Eve", "--password-stdin", "--no-reload",
                  stdin="Eve-Pass\n", preexec_fn=small_files),
              1, "cannot write the new directory: File too large")

    # A folder the caller may not write in (as another user when run as root).
    os.chmod(folder, 0o755)
    os.chmod(d, 0o666)
    os.chmod(os.path.join(folder, "users.json.lock"), 0o666)
    as_user = None
    if os.geteuid() == 0:
        as_user = 65534
    os.chmod(folder, 0o555)
    try:
        unchanged("a folder without write permission",
                  run("--directory", d, "users", "remove", "User", "--no-reload", user=as_user),
                  1, "cannot create a temporary file beside users.json")
    finally:
        os.chmod(folder, 0o700)
    os.chmod(d, 0o640)

    with open(d, "wb") as f:
        f.write(b"not json\n")
    code, _, err = users(d, "add", "Eve", "--password-stdin", password="Eve-Pass")
    check("a file the reader refuses is left alone",
          code == 1 and "(the file is left as it is)" in err and read(d) == b"not json\n", err)


def group_reload(folder):
    d = os.path.join(folder, "users.json")
    users(d, "add", "Ann", "--password-stdin", password="Ann-Pass")
    # A stand-in daemon: bash through a link named veskar-authd, so that its process name is.
    daemon = os.path.join(folder, "veskar-authd")
    os.symlink(shutil.which("bash"), daemon)
    got = os.path.join(folder, "got-hup")
    fake = subprocess.Popen([daemon, "-c", f"trap 'echo hup >> {got}' HUP; "
                             "for i in $(seq 600); do sleep 0.1; done"])
    other = subprocess.Popen(["sleep", "60"])
    pid_file = os.path.join(folder, "authd.pid")
    try:
        time.sleep(0.3)
        with open(pid_file, "w") as f:
            f.write(f"{fake.pid}\n")
        code, out, err = run("--directory", d, "users", "add", "Ben", "--password-stdin",
                             "--pid-file", pid_file, stdin="Ben-Pass\n")
        check("--pid-file: says it sent SIGHUP",
              code == 0 and f"sent SIGHUP to veskar-authd (pid {fake.pid})" in out, out + err)
        deadline = time.time() + 5
        while not os.path.exists(got) and time.time() < deadline:
            time.sleep(0.05)
        check("--pid-file: the daemon got SIGHUP", os.path.exists(got))

        with open(pid_file, "w") as f:
            f.write(f"{other.pid}\n")
        code, out, err = run("--directory", d, "users", "remove", "Ben", "--pid-file", pid_file)
        time.sleep(0.3)
        check("a pid file naming another program: not signalled, said, the change made",
              code == 0 and "is 'sleep', not veskar-authd; nothing was told to reload" in err
              and other.poll() is None and b"Ben" not in read(d), out + err)
        os.unlink(pid_file)
        code, out, err = run("--directory", d, "users", "remove", "Ann", "--pid-file", pid_file)
        check("a missing pid file: said, the change made",
              code == 0 and "nothing was told to reload" in err and b"Ann" not in read(d),
              out + err)
    finally:
        for p in (fake, other):
            p.kill()
            p.wait()


def group_terminal(folder):
    d = os.path.join(folder, "users.json")

    def on_terminal(args, answers):
        """veskar-host ARGS on a pseudo-terminal, `answers` typed at each prompt; (code, text,
        whether the terminal echoes at the end)."""
        pid, fd = pty.fork()
        if pid == 0:
            env = {k: v for k, v in os.environ.items() if k != "VESKAR_DIRECTORY"}
            os.execve(HOST, [HOST, *args], env)
        seen = b""
        pending = list(answers)
        deadline = time.time() + 30
        while time.time() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
                if pending and seen.rstrip().endswith(b":"):
                    time.sleep(0.1)
                    os.write(fd, pending.pop(0).encode() + b"\n")
        _, status = os.waitpid(pid, 0)
        echoes = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), seen.decode(errors="replace"), echoes

    code, text, echoes = on_terminal(["--directory", d, "users", "add", "Tess", "--no-reload"],
                                     ["Tty-Secret-1", "Tty-Secret-1"])
    check("from a terminal: asked twice, added", code == 0 and "again:" in text
          and "added user 'Tess'" in text, text)
    check("from a terminal: the password never echoed", "Tty-Secret-1" not in text, text)
    check("from a terminal: echo on again afterwards", echoes)
    check("from a terminal: the password is the one typed", login(d, "Tess", "Tty-Secret-1")[0] == 0)
    before = read(d)
    code, text, _ = on_terminal(["--directory", d, "users", "passwd", "Tess", "--no-reload"],
                                ["One-Thing", "Another"])
    check("two passwords that differ: refused, file unchanged",
          code == 2 and "the two passwords differ" in text and read(d) == before, text)
    # Ctrl-C at the prompt (the terminal's interrupt character): the program ends, the
    # terminal echoes again, the file is unchanged.
    code, text, echoes = on_terminal(["--directory", d, "users", "passwd", "Tess", "--no-reload"],
                                     ["\x03"])
    check("Ctrl-C at the prompt: ended by SIGINT, echo back on, file unchanged",
          code == -signal.SIGINT and echoes and read(d) == before, f"{code} {text}")
    code, _, err = run("--directory", d, "users", "passwd", "Tess", stdin="x\n")
    check("no terminal and no --password-stdin: refused",
          code == 2 and "--password-stdin" in err and read(d) == before, err)


GROUPS = {"logins": group_logins, "files": group_files, "failures": group_failures,
          "reload": group_reload, "terminal": group_terminal}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch:
        GROUPS[sys.argv[2]](scratch)
    print(f"{len(FAILED)} failed" if FAILED else "all passed")
    sys.exit(1 if FAILED else 0)
