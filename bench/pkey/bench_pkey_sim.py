#!/usr/bin/env python3
"""Public-key operations on the console: the default image with
"rdinit=/bench/pkey_verify" runs /bench/pkey_verify as its first program,
which verifies a PKCS#1 v1.5 SHA-256 signature with a certificate's RSA-2048
key through the key-control call (command 28) 50 times, signs with the
private key (command 27) 5 times, calls getpid 1000 times, and prints each
in simulated instructions a call. These figures have no goal of their own."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line  # noqa: E402


def main():
    m = bench_line("pkey", r"(?s)pkey verify +(\d+) instructions.*?pkey sign +(\d+) instructions"
                   r".*?getpid +(\d+) instructions",
                   budget=3000000000, image="bootwrap", dtb="tests/user/pkey_bench.dtb")
    if not m:
        print("pkey: no figure (the program did not report)")
        return 1
    verify, sign, getpid = m
    print("key-control RSA-2048 PKCS#1 SHA-256: verify %d insns, sign %d insns a call"
          " (getpid: %d insns); no goal set for these" % (verify, sign, getpid))
    return 0


if __name__ == "__main__":
    sys.exit(main())
