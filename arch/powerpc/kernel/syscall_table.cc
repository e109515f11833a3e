/*
 * The system-call table: 473 handlers indexed by the 32-bit PowerPC call
 * number. Numbers without a call in this system share the common
 * not-implemented handler; numbers of features not built into this kernel
 * each have their own stub. The remaining rows belong to the subsystems
 * that own the calls and point to the common handler until those exist.
 */
#include <norva/aio.h>
#include <norva/binfmts.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dentry.h>
#include <norva/mount_calls.h>
#include <norva/namei_ops.h>
#include <norva/open.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/eventfd.h>
#include <norva/eventpoll.h>
#include <norva/exportfs.h>
#include <norva/fileattr.h>
#include <norva/futex.h>
#include <norva/inotify.h>
#include <norva/ioprio.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/readdir.h>
#include <norva/reboot.h>
#include <norva/itimer.h>
#include <norva/key.h>
#include <norva/fadvise.h>
#include <norva/madvise.h>
#include <norva/mlock.h>
#include <norva/pagewalk.h>
#include <norva/mm_area.h>
#include <norva/kexec.h>
#include <norva/module_loader.h>
#include <norva/nsproxy.h>
#include <norva/posix-timers.h>
#include <norva/printk.h>
#include <norva/time_calls.h>
#include <norva/identity.h>
#include <norva/ioctl.h>
#include <norva/oom.h>
#include <norva/pid.h>
#include <norva/pipe.h>
#include <norva/random.h>
#include <norva/poll.h>
#include <norva/resource.h>
#include <norva/ipc.h>
#include <norva/process_control.h>
#include <norva/ptrace.h>
#include <norva/rseq.h>
#include <norva/seccomp.h>
#include <norva/shmem_fs.h>
#include <norva/swap_area.h>
#include <norva/sched_classes.h>
#include <norva/signal_calls.h>
#include <norva/signalfd.h>
#include <norva/socket_calls.h>
#include <norva/splice.h>
#include <norva/stat.h>
#include <norva/statfs.h>
#include <norva/task_create.h>
#include <norva/task_exit.h>
#include <norva/task_work.h>
#include <norva/timerfd.h>
#include <norva/utimes.h>
#include <norva/xattr.h>

#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/syscall.h>
#include <asm/sys_ppc32.h>

namespace
{

/* A call written with typed arguments, reached with them from gpr[3] on. */
template <typename T>
struct call_argument {
	// On this 32-bit processor a register is one word, so each parameter type gets its value by an
	// ordinary integer conversion. As an int, 0xffffff9c becomes -100; as an unsigned short,
	// 0x12345 keeps only 0x2345. A 64-bit parameter would compile too, but it would get a single
	// word extended with zeros, never two registers joined, so 0xffffffff would arrive as
	// 4294967295 and not as -1.
	static T of(unsigned long v) { return static_cast<T>(v); }
};
// Pointers need their own specialisation because static_cast cannot turn an integer into a
// pointer. Partial ordering picks this one for every T *, whatever it points to.
template <typename T>
struct call_argument<T *> {
	// The bits pass through unchanged and nothing is checked here: a null or wild address from the
	// caller reaches the call as it was given.
	static T *of(unsigned long v) { return reinterpret_cast<T *>(v); }
};

template <typename T, T... I>
struct argument_indices {
};

template <typename R, typename... A, unsigned... I>
long call_with_registers(R (*f)(A...), saved_regs *regs, argument_indices<unsigned, I...>)
{
	return long(f(call_argument<A>::of(regs->gpr[3 + I])...));
}

// Only the type of the argument matters, so the pointer is left unnamed and never called. It
// exists to count the parameters of a call that row_of knows only as a constant.
template <typename R, typename... A>
constexpr auto indices_for(R (*)(A...))
{
	// A compiler built-in, which spares the kernel the standard library's integer_sequence. Three
	// parameters give argument_indices<unsigned, 0, 1, 2>, and none gives
	// argument_indices<unsigned>.
	return __make_integer_seq<argument_indices, unsigned, sizeof...(A)>{};
}

// Turns a typed call into a function with the one signature the table can hold. F is a template
// argument and not a run-time value, so each call gets an instantiation of its own with a plain
// address, and no extra data is needed to find the target. F must name a single function, since
// auto cannot be deduced from an overloaded name.
template <auto F>
long row_of(saved_regs *regs)
{
	return call_with_registers(F, regs, indices_for(F));
}

/* A feature that is not built in: its own stub, returning -ENOSYS. */
template <int N>
long sys_not_built(saved_regs *regs)
{
	// N is not used in the body. It only makes each instantiation a separate function, so
	// sys_not_built<51> and sys_not_built<86> are different symbols with the same result.
	return -ENOSYS;
}

// The array is wrapped in a structure because a function cannot return a bare array, while
// build_table has to hand the finished rows back by value.
struct table {
	syscall_fn rows[NR_SYSCALLS];
};

/* Every row the common handler, then the stubs of the features not built in. */
template <int... N>
constexpr table build_table()
{
	// Catches a number dropped from the list or added to it without this count being changed. It
	// does not catch a duplicate: writing 86 twice in place of 51 still gives 47 and leaves row 51
	// on the common handler.
	static_assert(sizeof...(N) == 47);
	// The braces set every row to null first, since constant evaluation has traditionally refused
	// an uninitialised local. The loop that follows then replaces all of the nulls.
	table t{};
	// The order of the three stages matters, because a later assignment silently replaces an
	// earlier one. The common handler must go in first, or it would wipe out the rest; the stubs
	// come next, and the named calls last, so a call assigned below wins over a stub for the same
	// number. Two assignments to one number also compile, and the lower one takes effect.
	for (syscall_fn &f : t.rows)
		f = sys_ni_syscall;
	((t.rows[N] = sys_not_built<N>), ...);
	/* The calls whose 32-bit arguments the architecture reassembles. */
	t.rows[88] = sys_reboot;
	/* The scheduler's calls. */
	t.rows[34] = row_of<sched_nice_call>;
	t.rows[154] = row_of<sched_setparam_call>;
	t.rows[155] = row_of<sched_getparam_call>;
	t.rows[156] = row_of<sched_setscheduler_call>;
	t.rows[157] = row_of<sched_getscheduler_call>;
	t.rows[158] = row_of<sched_yield_call>;
	t.rows[159] = row_of<sched_get_priority_max_call>;
	t.rows[160] = row_of<sched_get_priority_min_call>;
	t.rows[161] = row_of<sched_rr_get_interval_call>;
	t.rows[222] = row_of<sched_setaffinity_call>;
	t.rows[223] = row_of<sched_getaffinity_call>;
	t.rows[355] = row_of<sched_setattr_call>;
	t.rows[356] = row_of<sched_getattr_call>;
	t.rows[365] = row_of<membarrier_syscall>;
	/* I/O priorities. */
	t.rows[273] = row_of<ioprio_set_call>;
	t.rows[274] = row_of<ioprio_get_call>;
	// The counterpart of row 161 with 64-bit time. It belongs with the scheduler's rows; the
	// headings only group the source, and the index alone decides which call is reached.
	t.rows[423] = row_of<sched_rr_get_interval_time64_call>;
	// From here to row 309 the handlers are stored without row_of, because they take the saved
	// registers themselves. A 64-bit offset or length of a 32-bit program spans two registers,
	// which row_of cannot join. Do not wrap them: row_of<ppc_sys_mmap> would still match a pointer
	// parameter and would pass the caller's first argument, gpr[3], as if it were the address of
	// the register frame.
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
	/* Descriptors. */
	t.rows[41] = row_of<dup_call>;
	t.rows[42] = row_of<pipe_call>;
	t.rows[317] = row_of<pipe2_call>;
	t.rows[55] = row_of<fcntl_call>;
	t.rows[204] = row_of<fcntl64_call>;
	t.rows[63] = row_of<dup2_call>;
	t.rows[316] = row_of<dup3_call>;
	t.rows[436] = row_of<close_range_call>;
	/* Reading, writing and seeking. */
	t.rows[3] = row_of<read_call>;
	t.rows[4] = row_of<write_call>;
	t.rows[19] = row_of<lseek_call>;
	// This can go through row_of although it deals in 64-bit offsets, because the two halves
	// arrive as separate one-word parameters and the resulting position is stored through a
	// pointer.
	t.rows[140] = row_of<llseek_call>;
	t.rows[145] = row_of<readv_call>;
	t.rows[146] = row_of<writev_call>;
	t.rows[320] = row_of<preadv_call>;
	t.rows[321] = row_of<pwritev_call>;
	t.rows[380] = row_of<preadv2_call>;
	t.rows[381] = row_of<pwritev2_call>;
	/* Splicing, sendfile and copy_file_range. */
	t.rows[283] = row_of<splice_call>;
	t.rows[284] = row_of<tee_call>;
	t.rows[285] = row_of<vmsplice_call>;
	t.rows[186] = row_of<sendfile_call>;
	t.rows[226] = row_of<sendfile64_call>;
	t.rows[379] = row_of<copy_file_range_call>;
	/* The kernel log. */
	t.rows[103] = sys_syslog;
	/* Device requests. */
	t.rows[54] = row_of<ioctl_call>;
	/* The mapping calls. */
	t.rows[45] = row_of<sys_brk>;
	// The sys_ prefix does not tell which form a handler has. The sys_ calls of this group have
	// typed arguments and need row_of, while sys_stime or sys_setitimer below take the register
	// frame and are stored directly. Look at the declaration before adding or moving a row.
	t.rows[91] = row_of<sys_munmap>;
	t.rows[125] = row_of<sys_mprotect>;
	t.rows[163] = row_of<sys_mremap>;
	t.rows[239] = row_of<remap_file_pages>;
	/* Locking memory and msync. */
	t.rows[144] = row_of<sys_msync>;
	t.rows[150] = row_of<sys_mlock>;
	t.rows[151] = row_of<sys_munlock>;
	t.rows[152] = row_of<sys_mlockall>;
	t.rows[153] = row_of<sys_munlockall>;
	t.rows[378] = row_of<sys_mlock2>;
	t.rows[451] = row_of<cachestat_syscall>;
	t.rows[448] = row_of<process_memory_release_call>;
	t.rows[206] = row_of<mincore_call>;
	t.rows[205] = row_of<madvise_call>;
	t.rows[440] = row_of<process_madvise_call>;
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
	/* The POSIX timers, 32-bit and 64-bit time. */
	t.rows[240] = sys_timer_create;
	t.rows[241] = sys_timer_settime32;
	t.rows[242] = sys_timer_gettime32;
	t.rows[243] = sys_timer_getoverrun;
	t.rows[244] = sys_timer_delete;
	// The 64-bit numbers run in the opposite order to the 32-bit ones: 408 reads and 409 sets,
	// while 241 sets and 242 reads. Renumbering by a fixed offset would swap the two.
	t.rows[408] = sys_timer_gettime;
	t.rows[409] = sys_timer_settime;
	t.rows[347] = sys_clock_adjtime32;
	t.rows[405] = sys_clock_adjtime;
	t.rows[245] = sys_clock_settime32;
	t.rows[246] = sys_clock_gettime32;
	t.rows[247] = sys_clock_getres_time32;
	t.rows[248] = sys_clock_nanosleep_time32;
	// Reversed in the same way: 403 reads the clock and 404 sets it, against 245 for setting and
	// 246 for reading.
	t.rows[403] = sys_clock_gettime;
	t.rows[404] = sys_clock_settime;
	t.rows[406] = sys_clock_getres;
	t.rows[407] = sys_clock_nanosleep;
	/* Signal returns and user contexts. */
	t.rows[119] = sys_sigreturn;
	// Both signal returns are given the whole frame, since their work is to put back the registers
	// of the interrupted context and not to read arguments.
	t.rows[172] = sys_rt_sigreturn;
	// Unlike the ppc_sys_ handlers, this one is wrapped, so it receives just its typed arguments
	// and no pointer to the register frame.
	t.rows[249] = row_of<ppc_swapcontext>;
	t.rows[256] = row_of<sys_debug_setcontext>;
	/* The restart of an interrupted call. */
	t.rows[0] = row_of<restart_syscall_call>;
	/* Tasks: creation, exit and wait, limits, identification, groups and capabilities. */
	t.rows[1] = row_of<exit_call>;
	t.rows[2] = row_of<fork_call>;
	t.rows[7] = row_of<waitpid_call>;
	t.rows[59] = row_of<oldest_uname_call>;
	t.rows[75] = row_of<setrlimit_call>;
	t.rows[43] = row_of<times_call>;
	t.rows[116] = row_of<sysinfo_call>;
	t.rows[74] = row_of<sethostname_call>;
	t.rows[121] = row_of<setdomainname_call>;
	t.rows[76] = row_of<old_getrlimit_call>;
	t.rows[77] = row_of<getrusage_call>;
	t.rows[80] = row_of<getgroups_call>;
	t.rows[81] = row_of<setgroups_call>;
	t.rows[109] = row_of<old_uname_call>;
	t.rows[114] = row_of<wait_rusage_call>;
	t.rows[120] = row_of<create_task_call>;
	t.rows[122] = row_of<uname_call>;
	t.rows[136] = row_of<personality_call>;
	t.rows[183] = row_of<capability_get_call>;
	t.rows[184] = row_of<capability_set_call>;
	t.rows[189] = row_of<vfork_call>;
	t.rows[190] = row_of<getrlimit_call>;
	t.rows[232] = row_of<set_clear_tid_address_call>;
	t.rows[234] = row_of<exit_process_group_call>;
	t.rows[272] = row_of<waitid_call>;
	/* The key service. */
	t.rows[269] = row_of<add_key_call>;
	t.rows[270] = row_of<request_key_call>;
	t.rows[271] = row_of<keyctl_call>;
	// The key service ends with row 271. This row and those down to 438 belong with the tasks
	// above.
	t.rows[302] = row_of<getcpu_call>;
	t.rows[60] = row_of<umask_call>;
	t.rows[325] = row_of<prlimit_call>;
	t.rows[435] = row_of<create_task_ext_call>;
	t.rows[282] = row_of<unshare_call>;
	t.rows[350] = row_of<enter_namespaces_call>;
	t.rows[470] = row_of<list_namespaces_call>;
	t.rows[434] = row_of<pidfd_open_call>;
	t.rows[438] = row_of<pidfd_get_fd_call>;
	/* File-system statistics by path and by descriptor; access and modification times. */
	t.rows[99] = row_of<statfs_call>;
	t.rows[100] = row_of<fstatfs_call>;
	t.rows[252] = row_of<statfs64_call>;
	t.rows[253] = row_of<fstatfs64_call>;
	t.rows[62] = row_of<ustat_call>;
	t.rows[30] = row_of<utime_call>;
	t.rows[251] = row_of<utimes_call>;
	t.rows[290] = row_of<futimesat_call>;
	t.rows[304] = row_of<utimensat32_call>;
	t.rows[412] = row_of<utimensat_call>;
	/* Extended attributes. */
	t.rows[209] = row_of<setxattr_call>;
	t.rows[210] = row_of<lsetxattr_call>;
	t.rows[211] = row_of<fsetxattr_call>;
	t.rows[212] = row_of<getxattr_call>;
	t.rows[213] = row_of<lgetxattr_call>;
	t.rows[214] = row_of<fgetxattr_call>;
	t.rows[215] = row_of<listxattr_call>;
	t.rows[216] = row_of<llistxattr_call>;
	t.rows[217] = row_of<flistxattr_call>;
	t.rows[218] = row_of<removexattr_call>;
	t.rows[219] = row_of<lremovexattr_call>;
	t.rows[220] = row_of<fremovexattr_call>;
	t.rows[463] = row_of<setxattrat_call>;
	t.rows[464] = row_of<getxattrat_call>;
	t.rows[465] = row_of<listxattrat_call>;
	t.rows[466] = row_of<removexattrat_call>;
	/* Attribute flags and file handles. */
	t.rows[468] = row_of<file_getattr_call>;
	t.rows[469] = row_of<file_setattr_call>;
	t.rows[345] = row_of<name_to_handle_at_call>;
	t.rows[346] = row_of<open_by_handle_at_call>;
	/* File status and link bodies. */
	t.rows[18] = row_of<old_stat_call>;
	t.rows[84] = row_of<old_lstat_call>;
	t.rows[28] = row_of<old_fstat_call>;
	// The status calls come in three sets for path, link and descriptor: 18, 84 and 28, then 106,
	// 107 and 108, then 195, 196 and 197. Each set fills its own structure layout, so a row
	// pointed at another set's handler would write the wrong shape into the caller's buffer.
	t.rows[106] = row_of<stat_call>;
	t.rows[107] = row_of<lstat_call>;
	t.rows[108] = row_of<fstat_call>;
	t.rows[195] = row_of<stat64_call>;
	t.rows[196] = row_of<lstat64_call>;
	t.rows[197] = row_of<fstat64_call>;
	t.rows[291] = row_of<fstatat64_call>;
	t.rows[383] = row_of<statx_call>;
	t.rows[85] = row_of<readlink_call>;
	t.rows[296] = row_of<readlinkat_call>;
	/* Waiting for readiness. */
	t.rows[82] = row_of<old_select_call>;
	t.rows[142] = row_of<select_call>;
	// File locking, not a wait for readiness; it stands here next to its neighbours in number.
	t.rows[143] = row_of<flock_call>;
	t.rows[280] = row_of<pselect6_time32_call>;
	t.rows[413] = row_of<pselect6_call>;
	t.rows[167] = row_of<poll_call>;
	t.rows[281] = row_of<ppoll_time32_call>;
	t.rows[414] = row_of<ppoll_call>;
	/* Directory reading. */
	t.rows[89] = row_of<readdir_call>;
	t.rows[141] = row_of<getdents_call>;
	t.rows[202] = row_of<getdents64_call>;
	/* Program execution. */
	t.rows[11] = row_of<execve_call>;
	t.rows[362] = row_of<execveat_call>;
	/* Opening, closing, directories, access, modes and owners. */
	t.rows[5] = row_of<open_call>;
	t.rows[21] = row_of<mount_call>;
	t.rows[22] = row_of<umount_call>;
	t.rows[52] = row_of<umount2_call>;
	t.rows[203] = row_of<pivot_root_call>;
	t.rows[428] = row_of<open_tree_call>;
	t.rows[429] = row_of<move_mount_call>;
	t.rows[430] = row_of<fs_context_open_call>;
	t.rows[431] = row_of<fs_context_configure_call>;
	t.rows[432] = row_of<fsmount_call>;
	t.rows[433] = row_of<fs_context_pick_call>;
	t.rows[442] = row_of<mount_setattr_call>;
	t.rows[457] = row_of<statmount_call>;
	t.rows[458] = row_of<listmount_call>;
	t.rows[467] = row_of<open_tree_attr_call>;
	t.rows[6] = row_of<close_call>;
	t.rows[36] = row_of<sync_call>;
	t.rows[348] = row_of<syncfs_call>;
	t.rows[118] = row_of<fsync_call>;
	t.rows[148] = row_of<fdatasync_call>;
	t.rows[8] = row_of<creat_call>;
	// The length comes from a single register, so sizes that need more than 32 bits have to go
	// through row 193, and for a descriptor through row 194 instead of 93.
	t.rows[92] = row_of<truncate_call>;
	t.rows[93] = row_of<ftruncate_call>;
	t.rows[12] = row_of<chdir_call>;
	t.rows[15] = row_of<chmod_call>;
	t.rows[16] = row_of<lchown_call>;
	t.rows[33] = row_of<access_call>;
	t.rows[61] = row_of<chroot_call>;
	t.rows[111] = row_of<vhangup_call>;
	t.rows[94] = row_of<fchmod_call>;
	t.rows[95] = row_of<fchown_call>;
	t.rows[133] = row_of<fchdir_call>;
	t.rows[181] = row_of<chown_call>;
	t.rows[286] = row_of<openat_call>;
	t.rows[289] = row_of<fchownat_call>;
	t.rows[297] = row_of<fchmodat_call>;
	t.rows[298] = row_of<faccessat_call>;
	t.rows[437] = row_of<openat2_call>;
	t.rows[439] = row_of<faccessat2_call>;
	t.rows[452] = row_of<fchmodat2_call>;
	// The highest number in use. A call numbered 473 would need a larger NR_SYSCALLS and another
	// entry in ppc_syscall_table; without the first, the index is out of bounds and constant
	// evaluation stops the build.
	t.rows[472] = row_of<chroot_fd_call>;
	/* Directory entries and the working directory's name. */
	t.rows[9] = row_of<link_call>;
	t.rows[10] = row_of<unlink_call>;
	t.rows[14] = row_of<mknod_call>;
	t.rows[38] = row_of<rename_call>;
	t.rows[39] = row_of<mkdir_call>;
	t.rows[40] = row_of<rmdir_call>;
	t.rows[83] = row_of<symlink_call>;
	t.rows[182] = row_of<getcwd_call>;
	t.rows[287] = row_of<mkdirat_call>;
	t.rows[288] = row_of<mknodat_call>;
	t.rows[292] = row_of<unlinkat_call>;
	t.rows[293] = row_of<renameat_call>;
	t.rows[294] = row_of<linkat_call>;
	t.rows[295] = row_of<symlinkat_call>;
	t.rows[357] = row_of<renameat2_call>;
	/* Random bytes. */
	t.rows[359] = row_of<getrandom_call>;
	/* Memory files. */
	t.rows[360] = row_of<memfd_create_call>;
	/* Swap areas. */
	t.rows[87] = row_of<swapon_call>;
	t.rows[115] = row_of<swapoff_call>;
	/* Signals. */
	t.rows[37] = row_of<kill_call>;
	t.rows[29] = row_of<pause_call>;
	t.rows[48] = row_of<signal_call>;
	t.rows[67] = row_of<sigaction_old_call>;
	t.rows[68] = row_of<sgetmask_call>;
	t.rows[69] = row_of<ssetmask_call>;
	t.rows[72] = row_of<sigsuspend_old_call>;
	t.rows[73] = row_of<sigpending_old_call>;
	t.rows[126] = row_of<sigprocmask_old_call>;
	/* Module loading. */
	t.rows[128] = row_of<init_module_call>;
	t.rows[129] = row_of<delete_module_call>;
	t.rows[353] = row_of<module_load_fd_call>;
	/* Kexec image loading. */
	t.rows[268] = row_of<kexec_segments_load>;
	// The signal calls go on from here to row 424; only row 268 belongs to kexec.
	t.rows[178] = row_of<rt_sigsuspend_call>;
	t.rows[421] = row_of<rt_sigtimedwait_time64_call>;
	t.rows[173] = row_of<rt_sigaction_call>;
	t.rows[174] = row_of<rt_sigprocmask_call>;
	t.rows[175] = row_of<rt_sigpending_call>;
	t.rows[176] = row_of<rt_sigtimedwait_call>;
	t.rows[177] = row_of<rt_sigqueueinfo_call>;
	t.rows[185] = row_of<sigaltstack_call>;
	t.rows[208] = row_of<tkill_call>;
	t.rows[250] = row_of<tgkill_call>;
	t.rows[322] = row_of<rt_tgsigqueueinfo_call>;
	t.rows[424] = row_of<pidfd_send_signal_call>;
	/* Identity, sessions and priorities. */
	t.rows[20] = row_of<getpid_call>;
	t.rows[23] = row_of<setuid_call>;
	t.rows[24] = row_of<getuid_call>;
	t.rows[46] = row_of<setgid_call>;
	t.rows[47] = row_of<getgid_call>;
	t.rows[49] = row_of<geteuid_call>;
	t.rows[50] = row_of<getegid_call>;
	t.rows[57] = row_of<setpgid_call>;
	t.rows[64] = row_of<getppid_call>;
	t.rows[65] = row_of<getpgrp_call>;
	t.rows[66] = row_of<setsid_call>;
	t.rows[70] = row_of<setreuid_call>;
	t.rows[71] = row_of<setregid_call>;
	t.rows[96] = row_of<getpriority_call>;
	t.rows[97] = row_of<setpriority_call>;
	t.rows[132] = row_of<getpgid_call>;
	t.rows[138] = row_of<setfsuid_call>;
	t.rows[139] = row_of<setfsgid_call>;
	t.rows[147] = row_of<getsid_call>;
	t.rows[164] = row_of<setresuid_call>;
	t.rows[165] = row_of<getresuid_call>;
	t.rows[169] = row_of<setresgid_call>;
	t.rows[170] = row_of<getresgid_call>;
	t.rows[207] = row_of<gettid_call>;
	t.rows[387] = row_of<rseq_register>;
	/* Tracing and the remote memory calls. */
	t.rows[26] = row_of<ptrace_call>;
	t.rows[171] = row_of<process_control_call>;
	/* Secure computing. */
	t.rows[358] = row_of<seccomp_config>;
	/* System V IPC; shared memory waits for the memory file system's files. */
	t.rows[117] = row_of<ipc_call>;
	// The rows from here on give the operations of the multiplexer in row 117 numbers of their
	// own. Row 392 is assigned nowhere and keeps the common handler, and semtimedop is found at
	// 420.
	t.rows[393] = row_of<semget_call>;
	t.rows[394] = row_of<semctl_call>;
	t.rows[395] = row_of<shmget_call>;
	t.rows[396] = row_of<shmctl_call>;
	t.rows[397] = row_of<shmat_call>;
	t.rows[398] = row_of<shmdt_call>;
	t.rows[399] = row_of<msgget_call>;
	t.rows[400] = row_of<msgsnd_call>;
	t.rows[401] = row_of<msgrcv_call>;
	t.rows[402] = row_of<msgctl_call>;
	t.rows[420] = row_of<semtimedop_call>;
	t.rows[351] = row_of<process_vm_readv_call>;
	t.rows[352] = row_of<process_vm_writev_call>;
	/* Futexes and robust lists. */
	t.rows[221] = row_of<futex_classic_call>;
	t.rows[422] = row_of<futex_classic_time64_call>;
	t.rows[449] = row_of<futex_vector_wait_call>;
	t.rows[454] = row_of<futex_wake_call>;
	t.rows[455] = row_of<futex_wait_call>;
	t.rows[456] = row_of<futex_requeue_call>;
	t.rows[299] = row_of<robust_list_get_call>;
	t.rows[300] = row_of<robust_list_set_call>;
	/* Change notification and the event, signal and timer descriptors. */
	t.rows[318] = row_of<inotify_init1_call>;
	t.rows[275] = row_of<inotify_init_call>;
	t.rows[276] = row_of<inotify_add_watch_call>;
	t.rows[277] = row_of<inotify_rm_watch_call>;
	t.rows[314] = row_of<eventfd2_call>;
	t.rows[307] = row_of<eventfd_call>;
	t.rows[313] = row_of<signalfd4_call>;
	t.rows[305] = row_of<signalfd_call>;
	t.rows[306] = row_of<timerfd_create_call>;
	t.rows[311] = row_of<timerfd_settime32_call>;
	t.rows[312] = row_of<timerfd_gettime32_call>;
	// Here too the order turns round: 410 reads and 411 sets, while 311 sets and 312 reads.
	t.rows[410] = row_of<timerfd_gettime64_call>;
	t.rows[411] = row_of<timerfd_settime64_call>;
	/* Event polling. */
	t.rows[236] = row_of<epoll_create_call>;
	t.rows[315] = row_of<epoll_create1_call>;
	t.rows[237] = row_of<epoll_ctl_call>;
	t.rows[238] = row_of<epoll_wait_call>;
	t.rows[303] = row_of<epoll_pwait_call>;
	t.rows[441] = row_of<epoll_pwait2_call>;
	/* Sockets and their multiplexer. */
	t.rows[102] = row_of<socketcall_call>;
	// The direct socket calls exist beside the multiplexer in row 102, so a program can reach the
	// same operation by either number. A change to socket behaviour has to hold for both ways in.
	t.rows[326] = row_of<socket_call>;
	t.rows[327] = row_of<bind_call>;
	t.rows[328] = row_of<connect_call>;
	t.rows[329] = row_of<listen_call>;
	t.rows[330] = row_of<accept_call>;
	t.rows[331] = row_of<getsockname_call>;
	t.rows[332] = row_of<getpeername_call>;
	t.rows[333] = row_of<socketpair_call>;
	t.rows[334] = row_of<send_call>;
	t.rows[335] = row_of<sendto_call>;
	t.rows[336] = row_of<recv_call>;
	t.rows[337] = row_of<recvfrom_call>;
	t.rows[338] = row_of<shutdown_call>;
	t.rows[339] = row_of<setsockopt_call>;
	t.rows[340] = row_of<getsockopt_call>;
	t.rows[341] = row_of<sendmsg_call>;
	t.rows[342] = row_of<recvmsg_call>;
	t.rows[343] = row_of<recvmmsg_time32_call>;
	t.rows[344] = row_of<accept4_call>;
	t.rows[349] = row_of<sendmmsg_call>;
	t.rows[417] = row_of<recvmmsg_call>;
	/* Asynchronous I/O. */
	t.rows[227] = row_of<io_setup_call>;
	t.rows[228] = row_of<io_destroy_call>;
	t.rows[229] = row_of<io_getevents_time32_call>;
	t.rows[230] = row_of<io_submit_call>;
	t.rows[231] = row_of<io_cancel_call>;
	t.rows[388] = row_of<io_pgetevents_time32_call>;
	t.rows[416] = row_of<io_pgetevents_call>;
	// By now no row is null: each one holds the common handler, a stub or a call.
	return t;
}

// Being constexpr, the table is built entirely by the compiler and needs no start-up code, and an
// index outside the array becomes a compile error. None of the numbers listed here is assigned
// again in build_table, so each keeps its stub. A number found in neither place, such as 17,
// silently stays on the common handler.
constexpr table syscall_rows =
    build_table<51, 86, 131, 135, 198, 199, 200, 255, 258, 259, 260, 261, 262, 263, 264, 265, 266,
		267, 278, 279, 301, 310, 319, 323, 324, 354, 361, 364, 382, 384, 385, 386, 418, 419,
		425, 426, 427, 443, 444, 445, 446, 450, 459, 460, 461, 462, 471>();

} // namespace

extern "C" {

// A flat copy under an unmangled name. One array cannot initialise another, so the rows are
// spelled out: seven blocks of 64 make 448, three of 8 bring it to 472, and row 472 completes the
// 473. Should NR_SYSCALLS grow without new entries here, the tail would be filled with null
// pointers and no diagnostic, whereas too many entries fail to compile. As a const at namespace
// scope, the array is visible to other units only if an earlier extern declaration is in scope.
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
