#!/usr/bin/env python3
"""Instructions per byte on the simulator: the crypto self-test kernel
(bootwrap-crypto, case "bench") times rounds of AES-128-CBC encryption and
SHA-256 over 4 KB, and memcpy of 4 KB beside them, with the time base,
which the simulator advances once every 12 retired instructions."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import TB_INSNS, bench_line  # noqa: E402


def main():
    groups = bench_line("crypto", r"crypto-bench: (\d+) rounds of (\d+) bytes: aes-cbc (\d+), "
                        r"sha256 (\d+), memcpy (\d+) time-base ticks", budget=400000000)
    if not groups:
        print("crypto: no figure (the test kernel did not report)")
        return 1
    rounds, size, aes, sha, copy = groups
    per_byte = [ticks * TB_INSNS / (rounds * size) for ticks in (aes, sha, copy)]
    print("AES-128-CBC encrypt: %.1f simulated instructions per byte" % per_byte[0])
    print("SHA-256:             %.1f simulated instructions per byte" % per_byte[1])
    print("  reference: memcpy, same run: %.2f simulated instructions per byte" % per_byte[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
