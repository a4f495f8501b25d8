"""The host programs' errors, each with its message and exit code: one table, run on the built
veskar-host and veskar-ntlm-auth with a scratch directory file (never /etc/veskar or the caller's
VESKAR_DIRECTORY).

    errors_test.py VESKAR_HOST VESKAR_NTLM_AUTH
"""
import os
import re
import subprocess
import sys
import tempfile

HOST, HELPER = sys.argv[1], sys.argv[2]
HOST_HINT = "run 'veskar-host --help' or 'veskar-host COMMAND --help' for the options"
HELPER_HINT = "run 'veskar-ntlm-auth --help' for the options"

USERS = '{"users": [{"user": "User", "domain": "Domain", "password": "Password"}]}\n'
BOM = b"\xef\xbb\xbf"


def cases(scratch):
    """(name, argv, exit code, [patterns the output must match], [texts it must not hold])."""
    users = os.path.join(scratch, "users.json")
    with_bom = os.path.join(scratch, "bom.json")
    not_json = os.path.join(scratch, "users.yaml")
    d = ["--directory", users]
    return [
        ("login of an unknown user: refused, no usage hint",
         [HOST, *d, "login", "--user", "Nobody", "--password", "x"], 1,
         [rf"^veskar-host: no user 'Nobody' in the directory {re.escape(users)}$"],
         ["--help", "COMMAND"]),
        ("veskar-host: an unknown option, its value not shown",
         [HOST, *d, "login", "--bogus=Secret-1"], 2,
         [r"^veskar-host: unknown option --bogus$", "^" + re.escape(HOST_HINT) + "$"],
         ["Secret-1"]),
        ("veskar-ntlm-auth: an unknown option in the same words",
         [HELPER, *d, "--helper-protocol=squid-2.5-ntlmssp", "--bogus=Secret-1"], 2,
         [r"^veskar-ntlm-auth: unknown option --bogus$", "^" + re.escape(HELPER_HINT) + "$"],
         ["Secret-1", "not expected"]),
        ("veskar-ntlm-auth: a stray argument",
         [HELPER, *d, "stray"], 2,
         [r"^veskar-ntlm-auth: unexpected argument 'stray'$"], []),
        ("veskar-ntlm-auth: --level 0x5 refused",
         [HELPER, *d, "--helper-protocol=squid-2.5-ntlmssp", "--level", "0x5"], 2,
         [r"^veskar-ntlm-auth: --level: takes a decimal number from 0 to 5, not '0x5'$"], []),
        ("veskar-ntlm-auth: --level 010 refused alike",
         [HELPER, *d, "--helper-protocol=squid-2.5-ntlmssp", "--level", "010"], 2,
         [r"^veskar-ntlm-auth: --level: takes a decimal number from 0 to 5, not '010'$"], []),
        ("a directory file that begins with a UTF-8 byte order mark is read",
         [HOST, "--directory", with_bom, "login", "--password", "Password"], 0,
         [r"^status +6 \(authenticated\)$"], []),
        ("a directory file that is not JSON says so",
         [HOST, "--directory", not_json, "login", "--password", "Password"], 2,
         [rf"^veskar-host: {re.escape(not_json)}:1: invalid JSON: expected an object, found 'u' "
          r"\(a directory file is a JSON object: \{\"users\": \[\.\.\.\]\}\)$"], []),
        ("the helper names the same error for it",
         [HELPER, "--directory", not_json, "--helper-protocol=squid-2.5-ntlmssp"], 2,
         [rf"{re.escape(not_json)}:1: invalid JSON: expected an object, found 'u'"], []),
        ("--bind with a port: the port goes in --port",
         [HOST, *d, "serve", "--bind", "0.0.0.0:8080"], 2,
         [r"^veskar-host: --bind: takes an address only: the port goes in --port "
          r"\(--bind 0\.0\.0\.0 --port 8080\)$", "^" + re.escape(HOST_HINT) + "$"],
         ["listening"]),
        ("--bind with a host name",
         [HOST, *d, "serve", "--bind", "localhost"], 2,
         [r"^veskar-host: --bind: 'localhost' is not an IPv4 or IPv6 address"], ["listening"]),
        ("veskar-host: --level 0x5 refused",
         [HOST, *d, "login", "--password", "Password", "--level", "0x5"], 2,
         [r"^veskar-host: --level: takes a decimal number from 0 to 5, not '0x5'$"], []),
        ("veskar-host: --level 010 refused alike",
         [HOST, *d, "login", "--password", "Password", "--level", "010"], 2,
         [r"^veskar-host: --level: takes a decimal number from 0 to 5, not '010'$"], []),
        ("serve: --level 0x5 refused before listening",
         [HOST, *d, "serve", "--level", "0x5"], 2,
         [r"^veskar-host: --level: takes a decimal number from 0 to 5, not '0x5'$"],
         ["listening"]),
        ("replay --in a folder says so",
         [HOST, *d, "replay", "--in", scratch], 2,
         [rf"^veskar-host: {re.escape(scratch)}: is a folder, not a file$"], []),
        ("replay --in a missing file says so",
         [HOST, *d, "replay", "--in", os.path.join(scratch, "none.bin")], 2,
         [r": cannot open: No such file or directory$"], []),
    ]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "users.json"), "w", encoding="utf-8") as f:
            f.write(USERS)
        with open(os.path.join(scratch, "bom.json"), "wb") as f:
            f.write(BOM + USERS.encode())
        with open(os.path.join(scratch, "users.yaml"), "w", encoding="utf-8") as f:
            f.write("users:\n  - user: User\n    password: Password\n")
        for name in ("users.json", "bom.json", "users.yaml"):
            os.chmod(os.path.join(scratch, name), 0o600)
        env = {k: v for k, v in os.environ.items() if k != "VESKAR_DIRECTORY"}
        for name, argv, code, patterns, absent in cases(scratch):
            p = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env,
                               stdin=subprocess.DEVNULL)
            out = p.stdout + p.stderr
            problems = []
            if p.returncode != code:
                problems.append(f"exit {p.returncode}, expected {code}")
            problems += [f"no line matches {pat!r}" for pat in patterns
                         if not re.search(pat, out, re.MULTILINE)]
            problems += [f"holds {text!r}" for text in absent if text in out]
            print(("ok   " if not problems else "FAIL ") + name)
            if problems:
                failed += 1
                print("     " + "; ".join(problems) + "\n     output: " + out.replace("\n", "\n     "))
    print(f"{failed} failed" if failed else "all passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
