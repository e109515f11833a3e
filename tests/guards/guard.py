#!/usr/bin/env python3
"""The guards of the figures counted in simulated instructions: each group
runs the benchmarks that measure its figures (bench/, as make bench runs
them: one boot serves every benchmark that reads it) and checks every
figure against its goal (bench/goals.py). The same build gives the same
count on every run, so a figure above its bound fails make test, with the
figure and the bound in the failure.

    guard.py GROUP          (NORVA_CONSOLE_DIR and NORVA_HOST_DIR set)
    guard.py --groups       the groups, one a line
    guard.py --table        checks the table below against bench/goals.py

A row switched off names its reason: it is printed with the figure and not
judged. Every goal that a group's benchmarks judge has a row here, so that
a new goal of a guarded benchmark is not left unguarded; and every goal that
a benchmark judges belongs to a group (--table names those that do not, and
the rows switched off without a reason).
"""
import importlib.util
import io
import os
import sys
from contextlib import redirect_stdout

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
sys.path.insert(0, BENCH)
from goals import GOALS, RESULTS, shown  # noqa: E402

# The rows whose figure waits for work on the paths they measure.
OFF_DEADLINE_APART = ("off: at its bound, moved 0.02 either way by the image's layout; over a "
                      "quarter of what mq-deadline adds is its kblockd runs' sleep, wake and switch")

# group: (benchmarks, as bench/<path> or bench/<path>:<function>; rows, as
# goal key or (goal key, why the row is off))
GROUPS = {
    "boot": (["boot/bench_boot.py:guard"], ["boot_first_user", "memory_after_boot"]),
    "syscall": (["exc/bench_syscall.py", "stat/bench_stat.py"], ["getpid", "fstat64"]),
    "fork": (["fork/bench_fork.py"], ["fork_round", "fork_round_first"]),
    "exec": (["exec/bench_exec.py"], ["execve"]),
    "fault": (["fault/bench_fault.py"], ["anon_fault"]),
    "sched": (["sched/bench_sched_switch.py", "mm/bench_page_alloc_sim.py:guard",
               "mm/bench_kmalloc_sim.py"],
              ["switch_pair", "switch_pair_cheaper", "page_pair", "kmalloc_pair"]),
    "futex": (["futex/bench_futex.py:guard"], ["futex_round_trip", "pipe_round_trip"]),
    "fileio": (["fileio/bench_fileio.py"], ["cached_read"]),
    "mm": (["mm/bench_fork_copy.py"], ["fork_copy"]),
    "migrate": (["mm/bench_migrate.py"], ["page_migration"]),
    "reclaim": (["reclaim/bench_reclaim.py"], ["reclaim"]),
    "tasks": (["tasks/bench_tasks_fork.py"], ["fork_and_reap"]),
    "deferred": (["deferred/bench_deferred.py"], ["work_item", "soft_interrupt"]),
    "time": (["time/bench_time.py"], ["ktime_get"]),
    "irq": (["irq/bench_irq.py"], ["external_interrupt"]),
    "emu": (["emu/bench_align.py"], ["alignment_fix_up"]),
    "static_branch": (["static_branch/bench_static_branch.py"], ["static_branch"]),
    "pagecache": (["pagecache/bench_pagecache.py"], ["pagecache_lookup"]),
    "archive": (["archive/bench_archive.py"], ["archive_unpack"]),
    "proc": (["proc/bench_proc.py"], ["proc_stat"]),
    "settings": (["settings/bench_settings.py"], ["settings_proc", "settings_sys"]),
    "mounts": (["mounts/bench_mounts.py"], ["mount_queries"]),
    "splice": (["splice/bench_splice.py"], ["splice"]),
    "cgroup": (["cgroup/bench_cgroup.py"], ["cgroup_move"]),
    "epoll": (["epoll/bench_epoll.py"], ["epoll_wait"]),
    "eventfd": (["eventfd/bench_eventfd.py"], ["eventfd_round_trip"]),
    "netlink": (["netlink/bench_netlink.py"], ["netlink_getlink"]),
    "net": (["net/bench_socket.py"], ["socket_create"]),
    "unix": (["unix/bench_unix.py"], ["unix_stream_round_trip"]),
    "ping": (["ping/bench_ping.py"], ["ping_echo_round_trip"]),
    "udp": (["udp/bench_udp.py"], ["udp_round_trip"]),
    "tcp": (["tcp/bench_tcp.py"], ["tcp_stream", "tcp6_stream", "tcp_connection"]),
    "ipfrag": (["ipfrag/bench_ipfrag.py"], ["ipfrag_echo_round_trip"]),
    "packet": (["packet/bench_packet.py"], ["packet_ring_capture"]),
    "gpio": (["gpio/bench_gpio.py"], ["gpio_set_values"]),
    "rtc": (["rtc/bench_rtc.py"], ["rtc_read_time"]),
    "mtd": (["mtd/bench_mtd.py"], ["mtd_page_read"]),
    "input": (["input/bench_input.py"], ["input_packet", "input_packet_keyboard"]),
    "sysv": (["sysv/bench_sysv_msg.py"], ["sysv_msg_round_trip"]),
    "seccomp": (["seccomp/bench_seccomp.py"], ["seccomp_cached"]),
    "bio": (["bio/bench_bio.py"], ["bio_alloc"]),
    "blkmq": (["blkmq/bench_blkmq.py"],
              ["mq_request", "mq_deadline", ("mq_deadline_apart", OFF_DEADLINE_APART)]),
    "disks": (["disks/bench_disks.py"], ["bdev_open"]),
    "blockdev": (["blockdev/bench_blockdev.py"], ["bdev_read_cold", "bdev_read_cached"]),
    "writeback": (["writeback/bench_writeback.py"], ["writeback"]),
    "jbd2": (["jbd2/bench_jbd2.py"], ["journal_block"]),
    "dma": (["dma/bench_dma.py"], ["dma_map"]),
    "usb": (["usb/bench_usb.py"], ["usb_bulk"]),
    "sdcard": (["sdcard/bench_sdcard.py"], ["sd_read"]),
    "usbstorage": (["usbstorage/bench_usbstorage.py"], ["stick_read"]),
    "tty": (["tty/bench_tty.py"], ["console_write"]),
    "vt": (["vt/bench_vt.py"], ["vt_plain_text", "vt_kernel_message"]),
    "vfat": (["vfat/bench_vfat.py"], ["vfat_read", "vfat_write"]),
    "ext4": (["ext4/bench_ext4.py"], ["ext4_read", "ext4_random_read"]),
    "ext4dir": (["ext4dir/bench_ext4dir.py"], ["ext4_dir"]),
    "ext4write": (["ext4write/bench_ext4write.py"],
                  ["ext4_random_write", "ext4_write", "ext4_fsync"]),
}


def row_parts(row):
    """A row's goal key and the reason it is off (None when it is on)."""
    return (row, None) if isinstance(row, str) else row


def table_faults(groups):
    """What is wrong with the table: a goal (every goal of bench/goals.py is judged by a
    benchmark) that no group's row holds, a row of no goal, a row switched off without a
    reason."""
    faults, rowed = [], set()
    for group, (_, rows) in groups.items():
        for row in rows:
            key, off = row_parts(row)
            rowed.add(key)
            if key not in GOALS:
                faults.append("group %s: row %s is no goal of bench/goals.py" % (group, key))
            elif not isinstance(row, str) and not (off and off.strip()):
                faults.append("group %s: row %s is off without a reason" % (group, key))
    for key in sorted(set(GOALS) - rowed):
        faults.append("goal %s (%s) is judged by a benchmark but belongs to no group"
                      % (key, GOALS[key].text()))
    return faults


def check_table():
    faults = table_faults(GROUPS)
    for fault in faults:
        print("%s: FAILED" % fault)
    print("the table: %d groups, %d goals, %d faults" % (len(GROUPS), len(GOALS), len(faults)))
    return 1 if faults else 0


def run_benchmark(entry):
    """Runs one benchmark's function (main unless named); its exit status."""
    path, _, function = entry.partition(":")
    name = "bench_" + os.path.basename(path)[:-3].replace("bench_", "")
    module_spec = importlib.util.spec_from_file_location(name, os.path.join(BENCH, path))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return getattr(module, function or "main")()


def guard(group):
    benchmarks, rows = GROUPS[group]
    for entry in benchmarks:
        text = io.StringIO()
        with redirect_stdout(text):
            status = run_benchmark(entry)
        print("== %s%s" % (entry, "" if not status else " (exit status %d)" % status))
        print(text.getvalue(), end="")
    failed = 0
    keys = set()
    print("== guards")
    for row in rows:
        key, off = row_parts(row)
        keys.add(key)
        goal = GOALS[key]
        value = RESULTS.get(key)
        figure = "no figure" if value is None else shown(value)
        if off:
            print("%-20s %12s  bound %s  (%s)" % (key, figure, goal.text(), off))
        elif value is None:
            print("%-20s %12s  bound %s: FAILED" % (key, figure, goal.text()))
            failed += 1
        elif not goal.met(value):
            print("%-20s %12s  bound %s: FAILED (measured %s, bound %s)"
                  % (key, figure, goal.text(), figure, shown(goal.bound)))
            failed += 1
        else:
            print("%-20s %12s  bound %s: ok" % (key, figure, goal.text()))
    for key in sorted(set(RESULTS) - keys):
        print("%-20s %12s  judged by the benchmarks but without a guard row: FAILED"
              % (key, shown(RESULTS[key])))
        failed += 1
    print("%s: %d guards, %d failed" % (group, len(rows), failed))
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--groups":
        print("\n".join(GROUPS))
        return 0
    if len(sys.argv) == 2 and sys.argv[1] == "--table":
        return check_table()
    if len(sys.argv) != 2 or sys.argv[1] not in GROUPS:
        print(__doc__, file=sys.stderr)
        return 2
    return guard(sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
