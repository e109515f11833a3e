#!/usr/bin/env python3
"""The simulator at a terminal (a pseudo-terminal): the default image boots
to the shell; Ctrl-C reaches the guest (it ends a cat that waits for input,
the shell survives and reports status 130); Ctrl-A then x ends the run with
status 0 and leaves the terminal's settings as they were.

    terminal_keys.py CONSOLESIM BOOTWRAP
"""
import os
import pty
import select
import sys
import termios
import time


def read_until(fd, seen, text, timeout, count=1):
    end = time.time() + timeout
    while seen[0].count(text) < count:
        left = end - time.time()
        if left <= 0:
            raise TimeoutError("no %r in the output" % text)
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError("the simulator ended before %r" % text)
            seen[0] += chunk.decode("utf-8", "replace")


def main():
    sim, image = sys.argv[1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sim, [sim, "--max-insns", "20000000000", image])
    before = termios.tcgetattr(fd)
    seen = [""]
    try:
        read_until(fd, seen, "TERM=", 60)
        read_until(fd, seen, "# ", 60)
        os.write(fd, b"cat\r")
        read_until(fd, seen, "# cat\r", 30)
        # A line cat gives back (after the terminal's own echo of it) shows that
        # cat runs in the foreground: Ctrl-C then cannot reach the shell first.
        os.write(fd, b"hello\r")
        read_until(fd, seen, "hello", 30, count=2)
        os.write(fd, b"\x03")
        read_until(fd, seen, "^C", 30)
        os.write(fd, b"echo status $?\r")
        read_until(fd, seen, "status 130", 30)
        os.write(fd, b"\x01x")
        _, status = os.waitpid(pid, 0)
    except (TimeoutError, EOFError) as e:
        print("FAILED: %s\n--- output ---\n%s" % (e, seen[0][-3000:]))
        os.kill(pid, 9)
        return 1
    after = termios.tcgetattr(fd)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        print("FAILED: the simulator's status after Ctrl-A x: %d" % status)
        return 1
    if after[3] != before[3] or after[0] != before[0]:
        print("FAILED: the terminal's settings were not put back")
        return 1
    print("Ctrl-C reached the guest, Ctrl-A x ended the run and restored the terminal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
