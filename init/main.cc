/*
 * The start-up sequence: the main start routine, the rest that becomes the
 * idle task, and thread 1's set-up and search for the first program.
 *
 * Every step stands in its documented place. A step whose subsystem does
 * not exist yet is written as absent("name"): it does nothing, and it is
 * replaced by the subsystem's call when the subsystem arrives.
 */
#include <asm/code_patching.h>
#include <asm/hw_irq.h>
#include <asm/kernel_tables.h>
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/ppc_time.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <norva/buildid.h>
#include <norva/cgroup.h>
#include <norva/do_mounts.h>
#include <norva/driver_model.h>
#include <norva/backing-dev.h>
#include <norva/boot_options.h>
#include <norva/cred.h>
#include <norva/bug.h>
#include <norva/async.h>
#include <norva/console.h>
#include <norva/cpuhotplug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/identity.h>
#include <norva/init.h>
#include <norva/open.h>
#include <norva/binfmts.h>
#include <norva/initrd.h>
#include <norva/irq.h>
#include <norva/jump_label.h>
#include <norva/static_call.h>
#include <norva/kernel.h>
#include <norva/maple_tree.h>
#include <norva/interrupt.h>
#include <norva/ksysfs.h>
#include <norva/kthread.h>
#include <norva/radix-tree.h>
#include <norva/random.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/rmap.h>
#include <norva/mm_area.h>
#include <norva/key.h>
#include <norva/mm_helpers.h>
#include <norva/moduleparam.h>
#include <norva/vmstat.h>
#include <norva/panic.h>
#include <norva/percpu.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>
#include <norva/sprintf.h>
#include <norva/srcu.h>
#include <norva/reboot.h>
#include <norva/task_create.h>
#include <norva/net_namespace.h>
#include <norva/nsproxy.h>
#include <norva/completion.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/timekeeping.h>
#include <norva/hrtimer.h>
#include <norva/posix-timers.h>
#include <norva/timer.h>
#include <norva/tty.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/uts_namespace.h>
#include <norva/workqueue.h>
#include <norva/vdso_datapage.h>

/* A start-up step of a subsystem that does not exist yet. */
#define absent(what) \
	do {         \
	} while (0)

extern "C" {

kernel_phase_t kernel_phase = KERNEL_PHASE_BOOTING;
bool early_irqs_off;
char boot_command_line[COMMAND_LINE_SIZE];
char *saved_command_line;
unsigned saved_command_line_len;

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;

extern const char norva_builder[];
extern const char norva_toolchain[];

} // extern "C"

namespace
{

constexpr size_t CMDLINE_PRINT_MAX = 1000; /* longer lines are printed in pieces */
constexpr size_t CMDLINE_CUT_MAX = 998;    /* the last blank of a piece at most here */
constexpr const char CMDLINE_PREFIX[] = "Kernel command line: ";

/* Extra init arguments from the boot configuration (not applied in this system). */
const char *extra_init_args;

char *static_command_line;

const char *const initcall_level_names[] = {"pure",   "core", "postcore", "arch",
					    "subsys", "fs",   "device",   "late"};
initcall_t *const initcall_levels[] = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

void *early_alloc(size_t size, const char *caller)
{
	return memblock_alloc_must(size, L1_CACHE_BYTES, caller);
}

void setup_command_line(const char *command_line)
{
	size_t len = KLIBC(strlen)(boot_command_line);
	size_t xlen = extra_init_args ? KLIBC(strlen)(extra_init_args) : 0;
	size_t size = len + (xlen ? xlen + 4 : 0) + 1;

	saved_command_line = static_cast<char *>(early_alloc(size, "setup_command_line"));
	static_command_line =
	    static_cast<char *>(early_alloc(KLIBC(strlen)(command_line) + 1, "setup_command_line"));
	KLIBC(strcpy)(static_command_line, command_line);

	KLIBC(strcpy)(saved_command_line, boot_command_line);
	if (xlen) {
		KLIBC(strcat)(saved_command_line, " -- ");
		KLIBC(strcat)(saved_command_line, extra_init_args);
	}
	saved_command_line_len = unsigned(KLIBC(strlen)(saved_command_line));
}

void print_unknown_bootoptions(void)
{
	if (boot_args_overflow_kind)
		return;
	size_t len = 1;
	for (unsigned i = 1; argv_init[i]; i++)
		len += KLIBC(strlen)(argv_init[i]) + 1;
	for (unsigned i = 2; envp_init[i]; i++)
		len += KLIBC(strlen)(envp_init[i]) + 1;
	if (len == 1)
		return;
	void *mem =
	    memblock_alloc_try_nid(len, L1_CACHE_BYTES, 0, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
	if (!mem) {
		_printk(KERN_ERR "%s: Failed to allocate %zu bytes\n", "print_unknown_bootoptions",
			len);
		return;
	}
	char *buf = static_cast<char *>(mem), *end = buf;
	for (unsigned i = 1; argv_init[i]; i++)
		end += KLIBC(snprintf)(end, len - size_t(end - buf), " %s", argv_init[i]);
	for (unsigned i = 2; envp_init[i]; i++)
		end += KLIBC(snprintf)(end, len - size_t(end - buf), " %s", envp_init[i]);
	_printk(KERN_NOTICE "Unknown kernel command line parameters \"%s\", will be passed to user "
			    "space.\n",
		buf + 1);
	(void)memblock_phys_free(__pa(mem), len);
}

/* The extra init arguments, then the words after "--": all become init arguments. */
void init_args_parse(char *after_dashes)
{
	if (extra_init_args)
		(void)params_parse_string("Setting extra init args",
					  const_cast<char *>(extra_init_args), nullptr, 0, -1, -1,
					  nullptr, init_arg_add);
	if (after_dashes)
		(void)params_parse_string("Setting init args", after_dashes, nullptr, 0, -1, -1,
					  nullptr, init_arg_add);
}

void check_initrd_overwritten(void)
{
	if (!initrd_start || initrd_below_start_ok)
		return;
	unsigned long pfn = __pa(reinterpret_cast<void *>(initrd_start)) >> PAGE_SHIFT;
	if (pfn < min_low_pfn) {
		_printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn,
			min_low_pfn);
		initrd_start = 0;
	}
}

void do_initcall_level(unsigned level)
{
	if (initcall_debug)
		_printk(KERN_DEBUG "entering initcall level: %s\n", initcall_level_names[level]);
	/* A failing call reports itself; the level goes on. */
	for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		(void)initcall_run_one(*fn);
}

void do_initcalls(void)
{
	size_t len = saved_command_line_len + 1;
	void *buf =
	    memblock_alloc_try_nid(len, L1_CACHE_BYTES, 0, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
	if (!buf)
		panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);
	for (unsigned level = 0; level < ARRAY_SIZE(initcall_level_names); level++) {
		KLIBC(strcpy)(static_cast<char *>(buf), saved_command_line);
		(void)params_parse_string(initcall_level_names[level], static_cast<char *>(buf),
					  kernel_params_builtin, kernel_params_builtin_count,
					  s16(level), s16(level), nullptr, option_ignore);
		do_initcall_level(level);
	}
	(void)memblock_phys_free(__pa(buf), len);
}

void init_thread_setup(void)
{
	gfp_global_mask = ~gfp_mask(0); /* start-up may sleep from here on */
	absent("Ctrl-Alt-Del target: thread 1's process ID");
	workqueue_start_threads();
	vmstat_boot_init();

	if (initcall_debug)
		_printk(KERN_DEBUG "entering initcall level: %s\n", "early");
	for (initcall_t *fn = __initcall_early_start; fn < __initcall_early_end; fn++)
		(void)initcall_run_one(*fn);

	sched_late_init();
	workqueue_start_topology();
	async_boot_init();
	memory_late_init(); /* memory_report_print */
	if (int err = kernel_kobject_init())
		_printk(KERN_ERR "failed to initialize the kernel kobject: %d\n", err);
	driver_model_start();
	irq_proc_setup();

	do_initcalls();
	wait_for_initramfs();
	init_open_console();
	/*
	 * The settings file system goes on the root's /sys, which /init
	 * would mount itself once the mount calls exist.
	 */
	if (!init_eaccess("/sys")) {
		if (int err = boot_mount("sysfs", "/sys", "sysfs", 0, nullptr))
			_printk(KERN_WARNING "sysfs: cannot mount on /sys: %d\n", err);
	}

	if (ramdisk_execute_command) {
		int err = init_eaccess(ramdisk_execute_command);
		if (err) {
			if (ramdisk_execute_command_set)
				_printk(KERN_WARNING
					"check access for rdinit=%s failed: %i, ignoring\n",
					ramdisk_execute_command, err);
			ramdisk_execute_command = nullptr;
			root_prepare();
		}
	}
}

/* 0 once the first program is started: the thread then returns to user mode in it. */
int init_thread_main(void);

/* Thread 1 shares the kernel's address space and is never traced. */
constexpr u64 INIT_THREAD_FLAGS = CL_UNTRACED | CL_SHARE_VM;
static_assert(INIT_THREAD_FLAGS == 0x00800100);

/* Thread 1 waits until thread 2, the kernel-thread daemon, exists. */
constinit DEFINE_COMPLETION(kthreadd_done);

int init_thread_start(void *)
{
	return init_thread_main();
}

int init_thread_main(void)
{
	/*
	 * Thread 1 leads the first session and process group, which its
	 * programs and their children share until they start their own; the
	 * idle task's session (number 0) stays with the kernel's threads.
	 */
	long sid = setsid_call();
	WARN_ON(sid != 1);
	boot_fs_enter_root();
	wait_for_completion(&kthreadd_done);
	init_thread_setup();
	async_wait_all();

	kernel_phase = KERNEL_PHASE_FREEING_INIT;
	ppc_free_initmem();
	_printk(KERN_WARNING "Kernel memory protection not selected by kernel config.\n");
	kernel_phase = KERNEL_PHASE_RUNNING;
	do_sysctl_args(saved_command_line);

	if (ramdisk_execute_command) {
		int ret = init_exec(ramdisk_execute_command);
		if (!ret)
			return 0;
		_printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		int ret = init_exec(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	const char *const defaults[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
	for (const char *path : defaults)
		if (!init_try_exec(path))
			return 0;
	panic("No working init found.  Try passing init= option to kernel. See Norva "
	      "Documentation/admin-guide/init.rst for guidance.");
}

} // namespace

extern "C" {

void print_kernel_cmdline(const char *cmdline)
{
	size_t len = KLIBC(strlen)(cmdline);
	while (len > CMDLINE_PRINT_MAX) {
		/* The last blank at most CMDLINE_CUT_MAX in, else the first one after. */
		const char *cut = nullptr;
		for (size_t i = 0; i < len; i++) {
			if (cmdline[i] != ' ')
				continue;
			if (i <= CMDLINE_CUT_MAX || !cut)
				cut = cmdline + i;
			if (i > CMDLINE_CUT_MAX)
				break;
		}
		if (!cut)
			break;
		int piece = int(cut - cmdline);
		while (piece > 0 && cmdline[piece - 1] == ' ')
			piece--;
		_printk(KERN_NOTICE "%s%.*s%s\n", CMDLINE_PREFIX, piece, cmdline, " \\");
		while (*cut == ' ')
			cut++;
		len -= size_t(cut - cmdline);
		cmdline = cut;
	}
	if (len)
		_printk(KERN_NOTICE "%s%s\n", CMDLINE_PREFIX, cmdline);
}

bool initcall_is_blacklisted(initcall_t fn)
{
	return initcall_blacklist_match(fn);
}

int initcall_run_one(initcall_t fn)
{
	if (initcall_is_blacklisted(fn))
		return -EPERM;
	if (initcall_debug)
		_printk(KERN_DEBUG "calling  %pS @ %i\n", reinterpret_cast<void *>(fn),
			early_task_pid());
	absent("note the time (the clocks come with timekeeping)");
	int ret = fn();
	if (initcall_debug)
		_printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n",
			reinterpret_cast<void *>(fn), ret, 0LL);

	absent("preemption balance check (the count comes with the scheduler)");
	absent("interrupt balance check (interrupts stay off until the exception vectors exist)");
	random_add_device_data(&fn, sizeof(fn));
	return ret;
}

int init_exec(const char *path)
{
	argv_init[0] = path;
	_printk(KERN_INFO "Run %s as init process\n", path);
	_printk(KERN_DEBUG "  with arguments:\n");
	for (const char *const *p = argv_init; *p; p++)
		_printk(KERN_DEBUG "    %s\n", *p);
	_printk(KERN_DEBUG "  with environment:\n");
	for (const char *const *p = envp_init; *p; p++)
		_printk(KERN_DEBUG "    %s\n", *p);
	return exec_from_kernel(path, argv_init, envp_init);
}

int init_try_exec(const char *path)
{
	int ret = init_exec(path);
	if (ret && ret != -ENOENT)
		_printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n",
			path, ret);
	return ret;
}

void init_open_console(void)
{
	/* Read and write, large-file: the open flags 0x2 | 0x10000. */
	constexpr u32 CONSOLE_OPEN_FLAGS = 0x2u | 0x10000u;
	file *f = file_open_kernel_path("/dev/console", CONSOLE_OPEN_FLAGS, 0);
	if (is_error_ptr(f)) {
		_printk(KERN_ERR "Warning: unable to open an initial console.\n");
		return;
	}
	/* Descriptors 0, 1 and 2 of thread 1's empty table: its first program's standard files. */
	for (int i = 0; i < 3; i++) {
		int fd = get_unused_fd_flags(0);
		if (fd < 0)
			break;
		fd_install(u32(fd), get_file(f));
	}
	fput(f);
}

void startup_rest(void)
{
	rcu_scheduler_starting();
	task_create_args args{};
	args.flags = INIT_THREAD_FLAGS;
	args.fn = init_thread_start;
	int pid = task_create(&args);
	if (pid < 0)
		panic("%s: cannot create thread 1 (error %d)", "startup_rest", pid);
	rcu_read_lock();
	task_struct *init = pid_find_task_in_current_ns(pid);
	init->flags |= TASK_FLAG_FIXED_AFFINITY; /* bound to the one processor */
	reboot_cad_pid_set(get_task_pid(init, PIDTYPE_PID));
	rcu_read_unlock();
	if (kthread_daemon_create() < 0)
		panic("%s: cannot create thread 2", "startup_rest");
	kernel_phase = KERNEL_PHASE_SCHEDULING;
	complete(&kthreadd_done);
	/* Thread 1's wake-up asked the idle task to reschedule: the loop's first pass runs it. */
	idle_task_enter_loop(CPUHP_ONLINE);
	__builtin_unreachable(); /* the idle loop never ends */
}

void startup_main(void)
{
	task_stack_end_mark(&init_task);
	const char *notes, *notes_end;
	arch_kernel_notes_bounds(&notes, &notes_end); /* record the build ID */
	kernel_build_id_init(notes, u32(notes_end - notes));
	cgroup_early_init();
	arch_local_irq_disable();
	early_irqs_off = true;
	absent("boot_cpu_mark");
	_printk(KERN_NOTICE "Norva version %s (%s) (%s) %s\n", kernel_release, norva_builder,
		norva_toolchain, kernel_version);

	char *command_line;
	arch_setup(&command_line);
	memory_set_up(max_low_pfn); /* mm_zones_boot_init */
	jump_label_init();          /* done at the early machine set-up already */
	static_call_init_sites();
	absent("boot configuration trailer of the initial RAM image");
	setup_command_line(command_line);
	percpu_areas_boot_init();
	cpu_mark_possible(0, true);
	cpu_mark_online(0, true);
	cpuhp_boot_cpu_state_set(CPUHP_ONLINE);
	print_kernel_cmdline(saved_command_line);
	early_options_parse();
	char *after_dashes =
	    params_parse_string("Booting kernel", static_command_line, kernel_params_builtin,
				kernel_params_builtin_count, KERNEL_PARAM_LEVEL_COMPONENT,
				KERNEL_PARAM_LEVEL_COMPONENT, nullptr, option_unknown_handle);
	if (is_error_ptr(after_dashes))
		after_dashes = nullptr;
	print_unknown_bootoptions();
	init_args_parse(after_dashes);
	random_start_early(command_line);
	printk_setup_log_buf();
	vfs_caches_early_init();
	absent("sort the exception table");
	memory_core_set_up(); /* mm_core_boot_init: the page allocator takes over */
	kmem_cache_init();
	vmalloc_init();
	hash_pointers_apply();
	maple_tree_boot_init();
	if (code_patch_window_init() < 0)
		_printk(KERN_ERR "%s: no code-patching window\n", "startup_main");
	sched_boot_init();
	if (!arch_irqs_disabled_flags(arch_local_save_flags())) {
		_printk(KERN_WARNING "Interrupts were enabled *very* early, fixing it\n");
		arch_local_irq_disable();
	}
	radix_tree_boot_init();
	workqueue_start_early();
	rcu_start();
	if (early_irq_init() < 0)
		panic("%s: no interrupt descriptors\n", "early_irq_init");
	ppc_irq_init();
	timers_boot_init();
	srcu_init();
	hrtimers_boot_init();
	posix_timers_boot_init();
	softirq_start_early();
	vdso_setup_data_pages();
	timekeeping_init();
	ppc_time_init();
	random_start();
	pointer_hash_key_fill();
	if (!arch_irqs_disabled_flags(arch_local_save_flags()))
		_printk(KERN_WARNING "Interrupts were enabled early\n");
	early_irqs_off = false;
	arch_local_irq_enable();
	slab_late_init();
	console_init();
	if (boot_args_overflow_kind)
		panic("Too many boot %s vars at `%s'", boot_args_overflow_kind,
		      boot_args_overflow_word);
	check_initrd_overwritten();
	absent("per-processor memory statistics; late time hook");
	sched_clock_boot_init();
	ppc_calibrate_delay();
	pid_boot_init();
	anon_root_cache_init();
	cred_boot_init();
	fork_boot_init();
	proc_caches_boot_init();
	nsproxy_boot_init();
	area_cache_init(); /* the memory areas, beside the process caches */
	overcommit_reserves_init((unsigned long)global_zone_page_state(NR_FREE_PAGES)
				 << (PAGE_SHIFT - 10));
	uts_ns_boot_init();
	absent("namespace identifiers");
	key_caches_boot_init();
	net_namespace_boot_init();
	vfs_caches_boot_init();
	backing_dev_boot_init(); /* the page cache's no-op backing device */
	signals_boot_init();
	proc_root_init();
	cgroup_init();
	absent("task statistics");
	startup_rest();
}

} // extern "C"
