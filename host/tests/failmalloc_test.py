#!/usr/bin/env python3
"""failmalloc_test.py FAILMALLOC_SO COMMAND...: runs COMMAND (a login that must be answered) with
each of its allocations failing in turn, once (FAILMALLOC_AT) and from there on (FAILMALLOC_FROM),
and checks that every run ends with an exit code of the program's own (0 authenticated, 1 refused,
2 error), never a signal or std::terminate. With --refused, the command's login must never be
accepted (exit 0), whichever allocation fails."""
import concurrent.futures
import os
import subprocess
import sys
import tempfile


def run(command, env, timeout=30):
    return subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, check=False)


def main():
    args = sys.argv[1:]
    refused = False
    if args and args[0] == "--refused":
        refused = True
        args = args[1:]
    failer, command = args[0], args[1:]
    base = dict(os.environ, LD_PRELOAD=failer)
    with tempfile.TemporaryDirectory() as scratch:
        count_file = os.path.join(scratch, "count")
        plain = run(command, dict(base, FAILMALLOC_COUNT=count_file))
        with open(count_file, encoding="ascii") as f:
            total = int(f.read())
    print(f"{' '.join(command)}: exit {plain.returncode}, {total} allocations from main")
    if total < 10 or plain.returncode != (1 if refused else 0):
        print("the command without failures did not answer as expected", file=sys.stderr)
        return 1
    allowed = {1, 2} if refused else {0, 1, 2}

    def check(job):
        variable, index = job
        r = run(command, dict(base, **{variable: str(index)}))
        err = r.stderr.decode("utf-8", "replace")
        if r.returncode not in allowed or "terminate called" in err:
            return f"{variable}={index}: exit {r.returncode}: {err[-300:]!r}"
        return None

    jobs = [(v, i) for v in ("FAILMALLOC_AT", "FAILMALLOC_FROM") for i in range(1, total + 2)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(check, jobs) if f]
    for f in failures[:20]:
        print(f, file=sys.stderr)
    print(f"{len(jobs)} runs, {len(failures)} ended other than by an answer")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
