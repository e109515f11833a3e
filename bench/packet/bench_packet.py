#!/usr/bin/env python3
"""Packet capture: the default image with tests/net/packet_bench.dtb runs
/bench/packet_capture as its first program, which sends batches of frames
on lo and times taking them, through a version-3 mapped ring and with
recvfrom() on a plain packet socket, and prints both in simulated
instructions a frame."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402


def main():
    m = bench_line("packet", r"(?s)ring capture +(\d+) instructions a frame"
                   r".*?recvfrom capture +(\d+) instructions a frame",
                   budget=400000000, image="bootwrap", dtb="tests/net/packet_bench.dtb",
                   programs=True)
    if not m:
        print("packet: no figure (the program did not report)")
        return 1
    ring, plain = (int(v) for v in m)
    print("TPACKET_V3 ring: %d insns a frame, recvfrom(): %d insns a frame" % (ring, plain))
    print("  reference: ring goal at most 0.5 times recvfrom's (%d): %s"
          % (plain // 2, judged("packet_ring_capture", ring / plain)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
