#!/usr/bin/env python3
"""Virtual-console output: the default image with "rdinit=/bench/vt_round"
runs /bench/vt_round as its first program, which writes 4 KB of 80-column
text in one call (16 times) to a terminal that is not shown (/dev/tty2: the
virtual terminals' own path, the framebuffer console drawing nothing), the
same with a colour change every 8 characters, and the plain text to
/dev/console, in simulated instructions a byte; then an 80-character kernel
message sent to that terminal (scrolling a line each time) beside the
Gecko console's write of it, in simulated instructions a message. Goals:
plain text on the terminal within 1.5 times /dev/console; the terminal's
share of a kernel message at most half the Gecko's. The same text and
message on the shown terminal (/dev/tty1, drawn by the framebuffer console,
each line feed redrawing the cells that change) are printed beside them,
without a goal."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_kernel_figures import bench_line, judged  # noqa: E402

PATTERN = (r"(?s)vt plain text +(\d+)\.(\d+) instructions a byte"
           r".*?vt colour every 8 characters +(\d+)\.(\d+) instructions a byte"
           r".*?console plain text +(\d+)\.(\d+) instructions a byte"
           r".*?shown vt plain text +(\d+)\.(\d+) instructions a byte"
           r".*?shown vt colour every 8 +(\d+)\.(\d+) instructions a byte"
           r".*?vt kernel message +(\d+)\.(\d+) instructions a message"
           r".*?gecko kernel message +(\d+)\.(\d+) instructions a message"
           r".*?shown vt kernel message +(\d+)\.(\d+) instructions a message")


def main():
    m = bench_line("vt", PATTERN, budget=1500000000, image="bootwrap",
                   dtb="tests/user/vt_bench.dtb")
    if not m:
        print("vt: no figure (the program did not report)")
        return 1
    text, sgr, console, shown, shown_sgr, kvt, kgecko, kshown = (
        m[i] + m[i + 1] / 100.0 for i in range(0, 16, 2))
    print("vt plain text: %.2f insns/byte, with colour changes: %.2f, /dev/console: %.2f"
          % (text, sgr, console))
    print("  reference: plain text at most 1.5 times /dev/console (%.2f): %s"
          % (1.5 * console, judged("vt_plain_text", text / console)))
    print("vt kernel message: %.2f insns, the Gecko console's write of it: %.2f" % (kvt, kgecko))
    print("  reference: at most half the Gecko's (%.2f): %s"
          % (kgecko / 2, judged("vt_kernel_message", kvt / kgecko)))
    print("shown on the framebuffer console: plain text %.2f insns/byte, with colour changes "
          "%.2f, a kernel message %.2f insns (no goal)" % (shown, shown_sgr, kshown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
