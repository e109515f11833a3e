#!/usr/bin/env python3
"""The cost of unpacking the initial archive: the archive test kernel
(bootwrap-archive) times the unpacking of its built-in test archive (LZ4
legacy frames of a newc archive, into a file system that only counts what
it is asked to make) and, in the same run, LZ4 decompression alone of the
same stream, with the time base, which the simulator advances once every
12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import GOALS, TB_INSNS, bench_line, judged  # noqa: E402



def main():
    groups = bench_line("archive", r"archive-bench: (\d+) archive bytes, (\d+) unpacked, "
                        r"unpacking in (\d+) time-base ticks, decompression alone in (\d+)",
                        budget=400000000)
    if not groups:
        print("archive unpacking: no figure (the test kernel did not report)")
        return 1
    packed, unpacked, unpack_ticks, lz4_ticks = groups
    unpack = unpack_ticks * TB_INSNS
    lz4 = lz4_ticks * TB_INSNS
    print("archive unpacking: %.1f simulated instructions per archive byte (%d bytes, %d unpacked)"
          % (unpack / unpacked, packed, unpacked))
    print("  LZ4 decompression alone, same run: %.1f per archive byte" % (lz4 / unpacked))
    ratio = unpack / lz4
    print("  reference: goal unpacking within %d times the decompression: %.2f times: %s"
          % (GOALS["archive_unpack"].bound, ratio, judged("archive_unpack", ratio)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
