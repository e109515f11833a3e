#!/usr/bin/env python3
"""The strict console symbol check over small objects: an undefined name
passes only when something the image links defines it or the missing-service
list names it, and a listed name that is now defined fails the check."""
import os
import subprocess
import sys
import tempfile
import unittest

CLANG, NM, SCRIPT = sys.argv[1:4]


class StrictConsoleCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.kernel = self.object("kernel", "void wanted(void); void listed(void);"
                                  "extern char _etext[];"
                                  "char *own(void) { wanted(); listed(); return _etext; }")
        self.lib = self.object("lib", "void wanted(void) {}")
        self.lds = self.file("image.lds", "SECTIONS { .text : { *(.text) _etext = .; } }")

    def tearDown(self):
        self.dir.cleanup()

    def file(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def object(self, name, code):
        src = self.file(name + ".c", code)
        out = os.path.join(self.dir.name, name + ".o")
        subprocess.run([CLANG, "--target=powerpc-unknown-elf", "-c", "-o", out, src], check=True)
        return out

    def check(self, missing, provided=True, script=True):
        args = [sys.executable, SCRIPT, "console", "--strict", "--nm", NM,
                "--input", self.kernel, "--missing", self.file("missing.txt", missing)]
        if provided:
            args.append(f"--provided={self.lib}")
        if script:
            args += ["--linker-script", self.lds]
        return subprocess.run(args, capture_output=True, text=True)

    def test_accounted_for(self):
        result = self.check("listed    an area\n")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_unlisted_service_fails(self):
        result = self.check("# nothing listed\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("  listed\n", result.stderr)
        self.assertNotIn("wanted", result.stderr)

    def test_unprovided_names_fail(self):
        result = self.check("listed    an area\n", provided=False, script=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("  wanted\n", result.stderr)
        self.assertIn("  _etext\n", result.stderr)

    def test_stale_line_fails(self):
        result = self.check("listed    an area\nown    built already\nwanted  provided\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("own (built already)", result.stderr)
        self.assertIn("wanted (provided)", result.stderr)

    def test_line_without_area_is_refused(self):
        result = self.check("listed\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("area expected", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
