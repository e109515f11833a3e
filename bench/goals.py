"""The goals of the figures counted in simulated instructions, one table
for make bench and make test.

The simulator is deterministic (the same build gives the same count on
every run and every machine), so each of these goals is also a guard of
make test (tests/guards): a benchmark judges its figure with judged(),
which prints "met" or "NOT MET" in make bench's line and records the
figure, and the guard fails when a recorded figure misses its bound.
Figures timed on the host stay in their benchmarks: they are noisy.

A retired goal (a figure shown to be the cost of the steps it measures) keeps
a bound just above its figure: its benchmark records it with recorded() and
prints it as a reference, and the guard keeps it from drifting.

A ratio's figure is the ratio itself (a cached read at most 2 times
memcpy in the same run: the figure is read / memcpy, the bound 2).
"""

AT_MOST, AT_LEAST = "at most", "at least"


class Goal:
    def __init__(self, bound, what, relation=AT_MOST):
        self.bound = bound
        self.what = what
        self.relation = relation

    def met(self, value):
        if self.relation == AT_MOST:
            return value <= self.bound
        return value >= self.bound

    def text(self):
        """The bound in words, for the guard's lines."""
        return "%s %s %s" % (self.relation, shown(self.bound), self.what)


def shown(value):
    """A figure as the guard prints it: counts whole, ratios to 3 places."""
    if isinstance(value, int) or abs(value) >= 100:
        return "{:,.0f}".format(value)
    return "%.3f" % value


GOALS = {
    # The boot of the image make run boots.
    "boot_first_user": Goal(40000000, "instructions to the first user instruction"),
    "memory_after_boot": Goal(75 * 1024, "KiB available after boot, the contiguous area counted",
                              AT_LEAST),
    # System calls, processes and memory.
    "getpid": Goal(150, "instructions a getpid"),
    "fstat64": Goal(4.0, "times getpid, fstat64"),
    "fork_round": Goal(71341, "instructions a fork round (within 5% of 67,944)"),
    "fork_round_first": Goal(100000, "instructions a fork round (the first goal)"),
    "execve": Goal(1500, "getpid round trips, an execve"),
    "anon_fault": Goal(5000, "instructions an anonymous fault"),
    "fork_copy": Goal(0.25, "page copies, a page copied at fork"),
    "page_pair": Goal(703, "instructions a page allocate/free pair, in every window "
                      "(within 5% of 670; the goal of 600 is retired)"),
    "kmalloc_pair": Goal(120, "instructions a kmalloc(64)/kfree pair, in every window"),
    "page_migration": Goal(2.0, "page copies, a migrated page"),
    "reclaim": Goal(1.0, "page fills, a reclaimed page"),
    # The scheduler and the sleeping primitives.
    "switch_pair": Goal(2000, "instructions a switch pair, at boot and after 100 s"),
    "switch_pair_cheaper": Goal(1600, "instructions a switch pair, with a cheaper sleep and wake"),
    "futex_round_trip": Goal(5242, "instructions a futex round trip (within 5% of 4,992; "
                             "the goal of 4,500 is retired)"),
    "pipe_round_trip": Goal(7000, "instructions a pipe round trip"),
    "fork_and_reap": Goal(30000, "instructions a kernel thread's fork and reap"),
    "work_item": Goal(3.0, "switch pairs, a work item queued and run"),
    "soft_interrupt": Goal(300, "instructions a soft interrupt raised and run"),
    "ktime_get": Goal(100, "instructions a ktime_get"),
    "external_interrupt": Goal(1500, "instructions an external interrupt"),
    "alignment_fix_up": Goal(1000, "instructions an alignment fix-up"),
    "static_branch": Goal(1.0, "flag tests, a disabled static branch"),
    # Files.
    "cached_read": Goal(2.0, "times memcpy, a cached 64 KB read"),
    "pagecache_lookup": Goal(3.0, "times xa_load, a page-cache lookup"),
    "archive_unpack": Goal(3.0, "times the decompression, an archive's unpacking"),
    "proc_stat": Goal(3.0, "times the ramfs round, a /proc/self/stat round"),
    "settings_proc": Goal(3.0, "times the 3-byte file, a /proc/sys round"),
    "settings_sys": Goal(3.0, "times the 3-byte file, a /sys round"),
    "mount_queries": Goal(1.0, "times the mountinfo read, listmount and statmount"),
    "splice": Goal(0.7, "times the read-and-write copy, a splice"),
    "cgroup_move": Goal(10.0, "times the pipe write, a cgroup move"),
    "epoll_wait": Goal(1.2, "times the 10-watch wait, a 1000-watch wait"),
    "eventfd_round_trip": Goal(0.8, "times the pipe, an eventfd round trip"),
    "netlink_getlink": Goal(3.0, "times the pipe, an RTM_GETLINK request and reply"),
    "socket_create": Goal(1.5, "times pipe()+close(), socket()+close()"),
    "unix_stream_round_trip": Goal(2.0, "times the pipe, a 64-byte local stream round trip"),
    "ping_echo_round_trip": Goal(4.0, "times the pipe, a 64-byte echo to 127.0.0.1"),
    "udp_round_trip": Goal(2.0, "times the pipe, a 64-byte UDP round trip over 127.0.0.1"),
    "tcp_stream": Goal(3.0, "times the pipe, a byte of 4 MB sent over TCP on 127.0.0.1"),
    "tcp6_stream": Goal(1.1, "times 127.0.0.1's, a byte of 4 MB sent over TCP on ::1"),
    "tcp_connection": Goal(25.0, "times a pipe pair, a TCP connection set up and closed"),
    "ipfrag_echo_round_trip": Goal(4.0, "times a 1400-byte echo, a 4000-byte fragmented echo"),
    "packet_ring_capture": Goal(0.5, "times recvfrom(), a frame taken from a TPACKET_V3 ring"),
    "sysv_msg_round_trip": Goal(1250000, "instructions a System V message round trip"),
    # Devices and the block layer.
    "bio_alloc": Goal(1.0, "kmalloc pairs, a bio allocated and put"),
    "mq_request": Goal(2.0, "times the copy, a 4 KiB request"),
    "mq_deadline": Goal(1.3, "times none, a request through mq-deadline"),
    "mq_deadline_apart": Goal(1.3, "times none, mq-deadline on reads that do not adjoin"),
    "bdev_open": Goal(3.0, "times the ramfs pair, a partition's open and close"),
    "bdev_read_cold": Goal(3.0, "times memcpy, a cold block-device read"),
    "bdev_read_cached": Goal(1.5, "times memcpy, a cached block-device read"),
    "sd_read": Goal(1.0, "instructions per byte, 8 MiB read from mmcblk0 with O_DIRECT"),
    "stick_read": Goal(1.0, "instructions per byte, 8 MiB read from the USB stick with O_DIRECT"),
    "usb_bulk": Goal(4.0, "times a pipe, 1 MiB out to the loop device and back in 64 KiB bulk calls"),
    "writeback": Goal(3.0, "times memcpy, a buffered write with its fsync"),
    "journal_block": Goal(1.3, "times the raw writes, a journalled block"),
    "dma_map": Goal(0.5, "copies, a streaming DMA map and unmap"),
    "console_write": Goal(1.5, "times ug_putc, a write to /dev/console"),
    "vt_plain_text": Goal(1.5, "times /dev/console, plain text on a virtual terminal"),
    "vt_kernel_message": Goal(0.5, "times the Gecko console's, a kernel message on a VT"),
    "seccomp_cached": Goal(1.10, "times the unfiltered call, a call the allow cache covers"),
    "ext4_read": Goal(1.15, "times the raw device's, a 16 MiB ext4 extent file read after mount"),
    "ext4_random_read": Goal(1.5, "times the raw device's, 1000 random 4 KiB reads of that file "
                             "beside the same blocks read raw"),
    "ext4_write": Goal(1.3, "times the raw write and flush, a 16 MiB ext4 file written "
                       "sequentially with fsync"),
    "ext4_random_write": Goal(1.6, "times the raw writes and flush, 1000 random 4 KiB "
                              "overwrites of that file with fsync"),
    "ext4_fsync": Goal(3.0, "times a raw 4 KiB write and flush, a 4 KiB ext4 append with "
                       "fsync on a volume with fast commits"),
    "ext4_dir": Goal(1.5, "times the ramfs directory's, listing a 10,000-entry hashed ext4 "
                     "directory and stat of every entry, caches warm"),
    "vfat_read": Goal(1.25, "times the raw device's, an 8 MiB FAT32 file read after mount"),
    "vfat_write": Goal(1.5, "times the raw write and flush, an 8 MiB FAT32 file written "
                       "with fsync"),
    "gpio_set_values": Goal(3.0, "times a 1-byte /dev/null write, a one-line set-values call"),
    "rtc_read_time": Goal(10.0, "times a 16-byte /dev/zero read, an RTC_RD_TIME on /dev/rtc0"),
    "mtd_page_read": Goal(3.0, "times a 2048-byte ramfs file read, a 2048-byte page read of /dev/mtd0"),
    "input_packet": Goal(2.0, "times a 32-byte pipe write and read, an event packet written and read"),
    "input_packet_keyboard": Goal(2.0, "times a 32-byte pipe write and read, an event packet written"
                                  " and read with the console keyboard attached"),
}

# What this run's benchmarks judged: key -> figure.
RESULTS = {}


def judged(key, value):
    """Records a figure and returns its verdict, "met" or "NOT MET"."""
    RESULTS[key] = value
    return "met" if GOALS[key].met(value) else "NOT MET"


def recorded(key, value):
    """Records a figure whose goal is retired: make bench prints it as a reference without a
    verdict, and the guard still holds it to its bound, so that it cannot drift."""
    RESULTS[key] = value
