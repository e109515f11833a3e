#!/usr/bin/env python3
"""TCP over 127.0.0.1 and ::1: the default image with tests/net/tcp_bench.dtb
runs /bench/tcp_stream as its first program, which sends 4 MB in 64 KB
writes from a parent to its child over TCP on 127.0.0.1, then on ::1, then
through a pipe (instructions a byte), and makes 200 connections (connect, accept and both closes)
beside 200 pipe pairs created and closed (instructions a round)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("tcp", r"(?s)tcp stream +(\d+)\.(\d\d) instructions a byte"
                   r".*?tcp6 stream +(\d+)\.(\d\d) instructions a byte"
                   r".*?pipe stream +(\d+)\.(\d\d) instructions a byte"
                   r".*?tcp connection +(\d+) instructions"
                   r".*?pipe pair +(\d+) instructions",
                   budget=1500000000, image="bootwrap", dtb="tests/net/tcp_bench.dtb",
                   programs=True)
    if not m:
        print("tcp: no figure (the program did not report)")
        return 1
    tcp, tcp6, pipe = m[0] + m[1] / 100.0, m[2] + m[3] / 100.0, m[4] + m[5] / 100.0
    conn, pair = m[6], m[7]
    print("4 MB in 64 KB writes: tcp %.2f insns a byte, tcp over ::1 %.2f insns a byte, "
          "pipe %.2f insns a byte" % (tcp, tcp6, pipe))
    print("  reference: tcp goal at most 3 times the pipe's (%.2f): %s"
          % (3 * pipe, judged("tcp_stream", tcp / pipe)))
    print("  reference: ::1 goal at most 1.1 times 127.0.0.1's (%.2f): %s"
          % (1.1 * tcp, judged("tcp6_stream", tcp6 / tcp)))
    print("connection set-up and close: tcp %d insns, pipe pair %d insns" % (conn, pair))
    print("  reference: tcp goal at most 25 times the pipe pair's (%d): %s"
          % (25 * pair, judged("tcp_connection", conn / pair)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
