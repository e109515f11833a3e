#!/usr/bin/env python3
"""Checks that an archive packed from a directory of built files depends on
each of them: every file under ROOT must be an explicit input of the
archive's build step in the console tree's Ninja graph, or of a step the
archive explicitly depends on (a stamp), so that a changed program
repacks the archive (an order-only dependency would not)."""
import os
import subprocess
import sys


def main():
    if len(sys.argv) != 5:
        print("usage: archive_inputs.py NINJA BUILD_DIR ARCHIVE ROOT", file=sys.stderr)
        return 2
    ninja, build, archive, root = sys.argv[1:]
    root = os.path.normpath(root)
    inputs, pending, seen = set(), [archive], set()
    while pending:
        node = pending.pop()
        if node in seen or len(seen) > 200:
            continue
        seen.add(node)
        out = subprocess.run([ninja, "-C", build, "-t", "query", node], capture_output=True,
                             text=True)
        if out.returncode:
            sys.stderr.write(out.stdout + out.stderr)
            return 1
        section = None
        for line in out.stdout.splitlines():
            stripped = line.strip()
            if stripped.startswith("input:"):
                section = "input"
            elif stripped.startswith("outputs:"):
                section = None
            elif section == "input" and stripped and not stripped.startswith("||"):
                path = os.path.normpath(os.path.join(build, stripped))
                inputs.add(path)
                # Follow explicit inputs that are built steps of their own (stamps),
                # not the files of the tree itself.
                if not path.startswith(root + os.sep) and path.startswith(
                        os.path.normpath(build) + os.sep):
                    pending.append(stripped)
    missing = []
    for top, _, files in os.walk(root):
        for f in files:
            path = os.path.normpath(os.path.join(top, f))
            if path not in inputs:
                missing.append(os.path.relpath(path, root))
    if missing:
        print("%s does not depend on: %s" % (archive, " ".join(sorted(missing))))
        return 1
    print("%s depends on all %d files of %s" % (archive, sum(len(f) for _, _, f in os.walk(root)),
                                                root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
