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
         [r"^veskar-ntlm-auth: --level takes a decimal number from 0 to 5, not '0x5'$"], []),
        ("veskar-ntlm-auth: --level 010 refused alike",
         [HELPER, *d, "--helper-protocol=squid-2.5-ntlmssp", "--level", "010"], 2,
         [r"^veskar-ntlm-auth: --level takes a decimal number from 0 to 5, not '010'$"], []),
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
        os.chmod(os.path.join(scratch, "users.json"), 0o600)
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
