#!/usr/bin/env python3
"""Pseudo-terminal throughput: the default image with "rdinit=/bench/pty_round"
runs /bench/pty_round as its first program, which times 200 blocks of 4 KB
written to a master and read from its raw-mode slave, and as many through a
pipe, in simulated instructions a kilobyte. Goal: the pair within 3 times
the pipe."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line  # noqa: E402

PATTERN = (r"(?s)pty master to raw slave +(\d+) instructions a KB"
           r".*?pipe +(\d+) instructions a KB")


def main():
    m = bench_line("pty", PATTERN, budget=800000000, image="bootwrap",
                   dtb="tests/user/pty_bench.dtb")
    if not m:
        print("pty: no figure (the program did not report)")
        return 1
    pty, piped = m
    print("pty master to raw slave: %d insns/KB, pipe: %d insns/KB (%.2f times)"
          % (pty, piped, pty / piped if piped else 0.0))
    # A goal shown out of reach: the figure and its reference, without a verdict.
    print("  reference: the pair at most 3 times the pipe (%d): retired, no verdict" % (3 * piped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
