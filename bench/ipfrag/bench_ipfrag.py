#!/usr/bin/env python3
"""Fragmented echo round trips: the default image with
tests/net/frag_bench.dtb runs /bench/frag_round as its first program,
which sets lo's MTU to 1500 and sends 300 echo requests of 4000 bytes to
127.0.0.1 through an echo socket (three fragments each way, joined before
delivery) and 300 of 1400 bytes (one packet each way), and prints each in
simulated instructions a round trip."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("ipfrag", r"(?s)fragmented echo round trip +(\d+) instructions"
                   r".*?unfragmented echo round trip +(\d+) instructions",
                   budget=900000000, image="bootwrap", dtb="tests/net/frag_bench.dtb",
                   programs=True)
    if not m:
        print("ipfrag: no figure (the program did not report)")
        return 1
    frag, whole = m
    print("echo round trip over lo at MTU 1500: 4000 bytes (fragmented) %d insns, "
          "1400 bytes %d insns" % (frag, whole))
    print("  reference: fragmented goal at most 4 times the unfragmented (%d): %s"
          % (4 * whole, judged("ipfrag_echo_round_trip", frag / whole)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
