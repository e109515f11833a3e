#!/usr/bin/env python3
"""make run with piped input: the run ends by itself once the input is
taken and the guest idles, with status 0, and shows what the input asked.

    piped_run.py RUN_CONSOLE HOST_DIR CONSOLE_DIR INPUT EXPECTED_LINE
"""
import subprocess
import sys


def main():
    run, host, console, text, want = sys.argv[1:]
    try:
        r = subprocess.run([run, host, console], input=text.encode().decode("unicode_escape")
                           .encode(), capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        print("FAILED: the run did not end by itself")
        return 1
    out = r.stdout.decode("utf-8", "replace")
    lines = [l.rstrip("\r") for l in out.splitlines()]
    if r.returncode != 0 or want not in lines:
        print("FAILED: status %d; output:\n%s\n%s" % (r.returncode, out[-2000:],
                                                      r.stderr.decode()[-2000:]))
        return 1
    print("the run printed %r and ended with status 0" % want)
    return 0


if __name__ == "__main__":
    sys.exit(main())
