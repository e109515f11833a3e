#!/usr/bin/env python3
"""The cost of journalling a block: the journal test kernel (bootwrap-jbd2,
case "bench") reads and holds /data's buffers, then runs 200 transactions,
each dirtying 16 of them in a handle and committed (the caller waits for
it), checkpointed when the log needs room and all at the end, on an ext4 image without metadata
checksums (a journal without checksums); in the same run it writes the
same blocks through the block layer twice, at a log position and home, 16
bios under a plug and waited for each time. Both are timed with the time
base, which the simulator advances once every 12 retired instructions, and
printed in simulated instructions per block."""
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree: filled in where the build copies this script, else two levels up.
TOP = "@NORVA_TOP@"
if TOP.startswith("@"):
    TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "jbd2"))
sys.path.insert(0, os.path.join(HERE, ".."))
import jbd2_scenario  # noqa: E402
from test_kernel_figures import TB_INSNS, judged  # noqa: E402
LINE = r"jbd2-bench: (\d+) blocks, journal (\d+) time-base ticks, raw (\d+)"


def main():
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    with tempfile.TemporaryDirectory() as run:
        src = os.path.join(run, "src")
        jbd2_scenario.data_file(src)
        img = os.path.join(run, "bench.img")
        jbd2_scenario.make_image(img, "4k-plain", src)
        journal = jbd2_scenario.one_extent(img, "<8>")
        data = jbd2_scenario.one_extent(img, "/data")
        dtb = img + ".dtb"
        jbd2_scenario.write_dtb(os.path.join(host, "tests", "jbd2", "jbd2.dtb"), "fdtput", dtb,
                                ["jbd2-test=bench", "jbd2-test-journal=%d,%d" % journal,
                                 "jbd2-test-data=%d,%d" % data])
        r = jbd2_scenario.run([os.path.join(host, "sim", "consolesim"), "--max-insns",
                               "6000000000", "--dtb", dtb, "--disk", img,
                               os.path.join(con, "bootwrap-jbd2")], timeout=600)
    m = re.search(LINE, r.stdout)
    if not m or "0 failed" not in r.stdout:
        print("journal: no figure (the test kernel did not report)")
        return 1
    blocks, journal_ticks, raw_ticks = (int(g) for g in m.groups())
    n = journal_ticks * TB_INSNS / blocks
    raw = raw_ticks * TB_INSNS / blocks
    print("journal: %.0f insns per block, raw %.0f" % (n, raw))
    print("  reference: goal at most 1.3 times raw: %s" % judged("journal_block", n / raw))
    return 0


if __name__ == "__main__":
    sys.exit(main())
