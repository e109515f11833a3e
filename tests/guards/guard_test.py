#!/usr/bin/env python3
"""The guards' table check: a goal that no group holds, a row switched off
without a reason and a row of no goal are named (guard_table checks the
table as it stands)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guard  # noqa: E402


class TableFaults(unittest.TestCase):
    def test_faults_are_named(self):
        whole = dict(guard.GROUPS)
        cases = [
            ("a goal left out of every group",
             {g: v for g, v in whole.items() if g != "sdcard"},
             ["goal sd_read"]),
            ("a row off without a reason",
             dict(whole, futex=(["futex/bench_futex.py:guard"],
                                [("futex_round_trip", " "), "pipe_round_trip"])),
             ["group futex: row futex_round_trip is off without a reason"]),
            ("a row of no goal",
             dict(whole, extra=([], ["no_such_goal"])),
             ["group extra: row no_such_goal is no goal"]),
        ]
        for what, groups, named in cases:
            with self.subTest(what):
                faults = guard.table_faults(groups)
                self.assertEqual(len(faults), len(named), faults)
                for fault, start in zip(faults, named):
                    self.assertTrue(fault.startswith(start), fault)


if __name__ == "__main__":
    unittest.main()
