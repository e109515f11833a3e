/*
 * The system-call table: 473 handlers indexed by the 32-bit PowerPC call
 * number. Numbers without a call in this system share the common
 * not-implemented handler; numbers of features not built into this kernel
 * each have their own stub. The remaining rows belong to the subsystems
 * that own the calls and point to the common handler until those exist.
 */
#include <norva/errno.h>
#include <norva/reboot.h>
#include <norva/itimer.h>
#include <norva/posix-timers.h>
#include <norva/printk.h>
#include <norva/time_calls.h>

#include <asm/syscall.h>
#include <asm/sys_ppc32.h>

namespace
{

/* A feature that is not built in: its own stub, returning -ENOSYS. */
template <int N>
long sys_not_built(saved_regs *regs)
{
	return -ENOSYS;
}

struct table {
	syscall_fn rows[NR_SYSCALLS];
};

/* Every row the common handler, then the stubs of the features not built in. */
template <int... N>
constexpr table build_table()
{
	static_assert(sizeof...(N) == 47);
	table t{};
	for (syscall_fn &f : t.rows)
		f = sys_ni_syscall;
	((t.rows[N] = sys_not_built<N>), ...);
	/* The calls whose 32-bit arguments the architecture reassembles. */
	t.rows[88] = sys_reboot;
	t.rows[90] = ppc_sys_mmap;
	t.rows[179] = ppc_sys_pread64;
	t.rows[180] = ppc_sys_pwrite64;
	t.rows[191] = ppc_sys_readahead;
	t.rows[192] = ppc_sys_mmap2;
	t.rows[193] = ppc_sys_truncate64;
	t.rows[194] = ppc_sys_ftruncate64;
	t.rows[233] = ppc_sys_fadvise64;
	t.rows[254] = ppc_sys_fadvise64_64;
	t.rows[308] = ppc_sys_sync_file_range2;
	t.rows[309] = ppc_sys_fallocate;
	/* The kernel log. */
	t.rows[103] = sys_syslog;
	/* The basic time calls. */
	t.rows[13] = sys_time;
	t.rows[25] = sys_stime;
	t.rows[78] = sys_gettimeofday;
	t.rows[79] = sys_settimeofday;
	t.rows[124] = sys_adjtimex;
	t.rows[162] = sys_nanosleep;
	/* Interval timers and alarm. */
	t.rows[27] = sys_alarm;
	t.rows[104] = sys_setitimer;
	t.rows[105] = sys_getitimer;
	/* The POSIX clock calls, 32-bit and 64-bit time. */
	t.rows[245] = sys_clock_settime32;
	t.rows[246] = sys_clock_gettime32;
	t.rows[247] = sys_clock_getres_time32;
	t.rows[248] = sys_clock_nanosleep_time32;
	t.rows[403] = sys_clock_gettime;
	t.rows[404] = sys_clock_settime;
	t.rows[406] = sys_clock_getres;
	t.rows[407] = sys_clock_nanosleep;
	return t;
}

constexpr table syscall_rows =
    build_table<51, 86, 131, 135, 198, 199, 200, 255, 258, 259, 260, 261, 262, 263, 264, 265, 266,
		267, 278, 279, 301, 310, 319, 323, 324, 354, 361, 364, 382, 384, 385, 386, 418, 419,
		425, 426, 427, 443, 444, 445, 446, 450, 459, 460, 461, 462, 471>();

} // namespace

extern "C" {

const syscall_fn ppc_syscall_table[NR_SYSCALLS] = {
#define ROW(n) syscall_rows.rows[n]
#define ROW8(n) \
	ROW(n), ROW(n + 1), ROW(n + 2), ROW(n + 3), ROW(n + 4), ROW(n + 5), ROW(n + 6), ROW(n + 7)
#define ROW64(n)                                                                      \
	ROW8(n), ROW8(n + 8), ROW8(n + 16), ROW8(n + 24), ROW8(n + 32), ROW8(n + 40), \
	    ROW8(n + 48), ROW8(n + 56)
    ROW64(0),   ROW64(64), ROW64(128), ROW64(192), ROW64(256), ROW64(320),
    ROW64(384), ROW8(448), ROW8(456),  ROW8(464),  ROW(472),
#undef ROW64
#undef ROW8
#undef ROW
};
}
