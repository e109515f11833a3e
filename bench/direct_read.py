"""The direct-read benchmarks' run: a test image whose first program reads
8 MiB with O_DIRECT from a device and from the test disk and prints both
in simulated instructions per byte; the figure is judged against a goal."""
import os
import re
import subprocess
import sys

from goals import GOALS, judged


def run(label, device, goal, what, args):
    """Runs the simulator with args (after the binary); prints and judges
    "<label>: <device> X insns/byte, tda Y insns/byte"."""
    con = os.environ.get("NORVA_CONSOLE_DIR", sys.argv[1] if len(sys.argv) > 1 else "")
    host = os.environ.get("NORVA_HOST_DIR", sys.argv[2] if len(sys.argv) > 2 else "")
    r = subprocess.run([os.path.join(host, "sim", "consolesim")] + args(con, host),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    m = re.search(r"%s: %s ([0-9.]+) insns/byte, tda ([0-9.]+) insns/byte" % (label, device), out)
    if not m:
        print("%s: no figure (the program did not report)" % label)
        return 1
    dev, disk = float(m.group(1)), float(m.group(2))
    print("%s: %s %.2f insns/byte, tda %.2f insns/byte" % (label, device, dev, disk))
    print("  reference: the %s at most %.1f instruction per byte: %s"
          % (what, GOALS[goal].bound, judged(goal, dev)))
    return 0
