#!/usr/bin/env python3
"""veskar-ntlm-auth --helper-protocol=squid-2.5-ntlmssp on a stream of malformed lines.

    stream_test.py HELPER

Feeds one process a seeded stream of garbage (binary bytes, NUL bytes, oversized lines, KK
without YR, tokens that are not NTLMSSP, truncated and corrupted NEGOTIATE and AUTHENTICATE
messages, a last line without its line end) mixed with well-formed YR lines, and checks that the
helper answers every line with exactly one line, BH for each malformed one and TT for each
well-formed YR, never AF, and exits 0 at the end of its input; and that the log on standard error
accounts for every BH answer in a few lines (the first with its reason, then counts), with none of
the lines' tokens.
"""
import base64
import random
import re
import struct
import subprocess
import sys
import time

NEGOTIATE = b"NTLMSSP\x00" + struct.pack("<II", 1, 0xa2088207) + b"\x00" * 16


def authenticate_like(rng):
    """An AUTHENTICATE header whose fields point anywhere."""
    fields = b"".join(struct.pack("<HHI", rng.randrange(0, 400), rng.randrange(0, 400),
                                  rng.randrange(0, 2000)) for _ in range(6))
    body = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
    return b"NTLMSSP\x00" + struct.pack("<I", 3) + fields + struct.pack("<I", 0xe2888215) + body


def cases(rng):
    """(line bytes, expected answer prefix) pairs."""
    yield b"YR " + base64.b64encode(NEGOTIATE), b"TT "
    for _ in range(1500):
        r = rng.randrange(12)
        if r == 0:
            yield bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 80))).replace(
                b"\n", b"x"), b"BH"
        elif r == 1:
            yield b"KK " + base64.b64encode(authenticate_like(rng)), b"BH"  # no YR before it
        elif r == 2:
            yield b"YR " + base64.b64encode(NEGOTIATE), b"TT "
        elif r == 3:
            # After a challenge: a structurally broken AUTHENTICATE, or the wrong message.
            yield b"YR", b"TT "
            token = authenticate_like(rng)[:rng.randrange(8, 64)]
            yield b"KK " + base64.b64encode(token), b"BH"
        elif r == 4:
            yield b"X" * rng.randrange(16400, 40000), b"BH"
        elif r == 5:
            yield b"YR " + base64.b64encode(NEGOTIATE)[:-2] + b"\x00\x01", b"BH"
        elif r == 6:
            yield b"YR " + base64.b64encode(bytes(rng.randrange(256) for _ in range(40))), b"BH"
        elif r == 7:
            yield rng.choice([b"", b"YR ", b"KK", b"KK ", b"TT abc=", b"AF x", b"YR  QQ==",
                              b"yr", b"GK", b"GF", b"PW c2VjcmV0"]), b"BH"
        elif r == 8:
            yield b"KK " + base64.b64encode(NEGOTIATE), b"BH"  # a NEGOTIATE where KK belongs
        elif r == 9:
            yield b"YR " + base64.b64encode(b"A" * 7000), b"BH"  # above the token limit
        elif r == 10:
            yield b"YR", b"TT "
            yield b"\x00" * rng.randrange(1, 50), b"BH"
            yield b"KK " + base64.b64encode(authenticate_like(rng)), b"BH"  # challenge forgotten
        else:
            bad = bytearray(NEGOTIATE)
            bad[rng.randrange(len(bad))] ^= 1 << rng.randrange(8)
            line = b"YR " + base64.b64encode(bytes(bad))
            yield line, None  # a flipped bit may still leave a NEGOTIATE: TT or BH


def main():
    helper = sys.argv[1]
    rng = random.Random(20261224)
    pairs = list(cases(rng))
    stream = b"\n".join(line for line, _ in pairs[:-1]) + b"\n" + pairs[-1][0] + b"\r\nYR"
    pairs.append((b"YR", b"TT "))  # the last line has no line end
    start = time.monotonic()
    p = subprocess.run([helper, "--helper-protocol=squid-2.5-ntlmssp"], input=stream,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    elapsed = time.monotonic() - start
    answers = p.stdout.split(b"\n")
    if answers and answers[-1] == b"":
        answers.pop()
    failures = []
    if p.returncode != 0:
        failures.append(f"exit {p.returncode}")
    if len(answers) != len(pairs):
        failures.append(f"{len(answers)} answers to {len(pairs)} lines")
    for i, ((line, want), got) in enumerate(zip(pairs, answers)):
        if got.startswith(b"AF") or got.startswith(b"NA"):
            failures.append(f"line {i}: {got[:60]!r}")
        elif want is None:
            if not (got.startswith(b"TT ") or got.startswith(b"BH ")):
                failures.append(f"line {i} {line[:40]!r}: answer {got[:60]!r}")
        elif not got.startswith(want):
            failures.append(f"line {i} {line[:40]!r}: answer {got[:60]!r}, expected {want!r}")
    # The BH lines of the log: the first BH of a burst with its reason, then summaries that count
    # the rest ("TIME squid-2.5-ntlmssp outcome bad-token repeated N errors M last-reason "..."").
    # Every BH answer is accounted for, in a bounded number of lines.
    broken = [got[3:] for got in answers if got.startswith(b"BH")]
    full = [m.group(1) for m in re.finditer(
        rb"^\S+ squid-2\.5-ntlmssp outcome (?:bad-token|error) reason \"(.*)\"$", p.stderr, re.M)]
    summaries = [(int(m.group(1)), m.group(3)) for m in re.finditer(
        rb"^\S+ squid-2\.5-ntlmssp outcome bad-token repeated (\d+) errors (\d+) "
        rb"last-reason \"(.*)\"$", p.stderr, re.M)]
    counted = len(full) + sum(n for n, _ in summaries)
    if counted != len(broken):
        failures.append(f"the log accounts for {counted} BH answers of {len(broken)}")
    if not full or full[0] != broken[0]:
        failures.append(f"the first BH {broken[:1]!r} is not logged with its reason: {full[:1]!r}")
    if summaries and summaries[-1][1] != broken[-1]:
        failures.append(f"the last summary names {summaries[-1][1]!r}, the last BH {broken[-1]!r}")
    bound = 2 + 2 * int(elapsed / 10 + 1)
    if len(full) + len(summaries) > bound:
        failures.append(f"{len(full) + len(summaries)} BH log lines in {elapsed:.1f} s")
    for i, (line, _) in enumerate(pairs):
        token = line[3:] if line[:3] in (b"YR ", b"KK ") else line
        if len(token) >= 8 and (token[:40] in p.stderr or token[-40:] in p.stderr):
            failures.append(f"line {i}: its bytes {token[:40]!r} are in the log")
    counts = {}
    for got in answers:
        counts[got[:2]] = counts.get(got[:2], 0) + 1
    print(f"{len(pairs)} lines, {len(stream)} bytes; answers: " +
          ", ".join(f"{k.decode(errors='replace')} {v}" for k, v in sorted(counts.items())))
    print("stderr:", len(p.stderr.splitlines()), "lines, e.g.",
          p.stderr.splitlines()[1:3] if p.stderr else "none")
    for f in failures[:20]:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
