/*
 * The kernel's command-line options. The early pass applies the options
 * needed before memory management; the normal pass offers each word to the
 * component parameters first and then to the option table, and words
 * nobody knows go to the first program as arguments or environment strings.
 */
#include <asm/idle.h>
#include <asm/cputable.h>
#include <asm/pgtable.h>
#include <asm/spr.h>
#include <asm/syscall.h>
#include <norva/blkdev.h>
#include <norva/module_loader.h>
#include <norva/asymmetric.h>
#include <norva/boot_options.h>
#include <norva/proc_fs.h>
#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/bug.h>
#include <norva/cgroup.h>
#include <norva/clocksource.h>
#include <norva/hrtimer.h>
#include <norva/tick.h>
#include <norva/timex.h>
#include <norva/cmdline.h>
#include <norva/console.h>
#include <norva/device.h>
#include <norva/firmware.h>
#include <norva/fwnode.h>
#include <norva/panic.h>
#include <norva/reboot.h>
#include <norva/early_ioremap.h>
#include <norva/fb.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/irq.h>
#include <norva/ioport.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/dma-contiguous.h>
#include <norva/dma-pool-atomic.h>
#include <norva/kstrtox.h>
#include <norva/memblock.h>
#include <norva/mempool.h>
#include <norva/mm.h>
#include <norva/moduleparam.h>
#include <norva/mount.h>
#include <norva/ipc.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/rseq.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/mm_area.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sys_info.h>
#include <norva/vmcore_info.h>
#include <norva/sysrq.h>
#include <norva/workqueue.h>
#include <norva/xattr_caps.h>

#include "printk/printk_internal.h"

extern "C" {
// Turns the command line into the variables below and into calls to the option owners.
// early_options_parse feeds a private copy to early_option_handle, which runs the early rows of
// setup_options; later option_unknown_handle gets the words that the parameter parser did not
// recognise and tries the normal rows, and init_arg_add takes the words meant only for the first
// program. The two kinds of handler answer in opposite ways: an early one returns 0 for success, a
// normal one returns non-zero when it has consumed the word. Many results are pointers into the
// parsed text, so that buffer must outlive them.
const char *argv_init[MAX_INIT_ARGS + 1] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 1] = {"HOME=/", "TERM=norva", nullptr};
const char *boot_args_overflow_kind;
const char *boot_args_overflow_word;

const char *execute_command;
const char *ramdisk_execute_command = "/init";
// Tells an explicit "rdinit=" from the built-in "/init" default above.
bool ramdisk_execute_command_set;
bool reset_devices;

bool randomize_kstack_offset;
// One byte more than the longest name, for the terminator.
char init_nodename[BOOT_HOSTNAME_MAX + 1];
char root_device_name[ROOT_DEVICE_NAME_MAX + 1];
const char *root_fs_names;
const char *root_mount_data;
const char *initramfs_options;
u32 root_wait_ms;
unsigned root_delay_secs;
// "ro" and "rw" change only the read-only bit, and the last of them on the line wins.
unsigned root_mountflags = ROOT_MOUNT_READ_ONLY | ROOT_MOUNT_SILENT;
bool initrd_load_off;
bool initramfs_async = true;
bool retain_initrd;
// Start and size are set together, and only by the "start,size" form of the option.
phys_addr_t option_initrd_start;
unsigned long option_initrd_size;
bool ppc_strict_facility;
bool ppc_user_access_protection_off;
unsigned long long option_memory_limit;
}

namespace
{

constexpr size_t EARLY_OPTIONS_BUF = 2048; /* the early pass works on a copy of this size */
constexpr unsigned BLACKLIST_MAX = 32;
constexpr int CONSOLE_LOGLEVEL_QUIET = 4;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr unsigned long MEMORY_LIMIT_ALIGN = 4096;

// Points at names inside the command line, which option_initcall_blacklist cuts apart in place;
// the count runs on over repeated options.
const char *initcall_blacklist[BLACKLIST_MAX];
unsigned initcall_blacklist_count;
bool early_options_done;

/* A placeholder handler: the table walk keeps the value for the option's owner. */
int option_record(char *)
{
	return 0;
}

/* "powersave=off": the idle loop waits without the power-save hook; the word is consumed. */
int option_powersave_off(char *)
{
	return ppc_powersave_option("off") == 0;
}

/* The memory options (early ones: 0, or non-zero when malformed). */
int option_memblock(char *value)
{
	return memblock_debug_option(value);
}

int option_kernelcore(char *value)
{
	return kernelcore_option(value);
}

int option_movablecore(char *value)
{
	return movablecore_option(value);
}

int option_init_on_alloc(char *value)
{
	return init_on_alloc_option(value);
}

int option_init_on_free(char *value)
{
	return init_on_free_option(value);
}

int option_check_pages(char *value)
{
	return check_pages_option(value);
}

int option_early_ioremap_debug(char *)
{
	early_ioremap_debug = true;
	return 0;
}

/* A refused reservation has said why; the word is consumed either way. */
int option_reserve_mem(char *value)
{
	(void)reserve_mem_option(value);
	return 1;
}

/* The clock-source options take their value as it stands. */
int option_clocksource(char *value)
{
	return clocksource_override_option(value);
}

int option_clock(char *value)
{
	return clocksource_clock_option(value);
}

int option_highres(char *value)
{
	return hrtimer_highres_option(value);
}

int option_nohz(char *value)
{
	return tick_nohz_option(value);
}

int option_ntp_tick_adj(char *value)
{
	return ntp_tick_adj_option(value);
}

// strsep ends each name by overwriting its comma and moves value on, leaving it null after the
// last name, which ends the loop. "a,b" gives "a" and then "b".
int option_initcall_blacklist(char *value)
{
	char *name;
	while ((name = KLIBC(strsep)(&value, ",")) != nullptr) {
		_printk(KERN_DEBUG "blacklisting initcall %s\n", name);
		if (initcall_blacklist_count < BLACKLIST_MAX)
			initcall_blacklist[initcall_blacklist_count++] = name;
	}
	return 1;
}

// An early handler, so the 1 for a missing or unreadable value makes the early pass report the
// option as malformed. The switch is touched only after a good parse.
int option_randomize_kstack_offset(char *value)
{
	if (!value || kstrtobool(value, &randomize_kstack_offset))
		return 1;
	syscall_stack_offset_switch(randomize_kstack_offset);
	return 0;
}

// Empties the argument slots but keeps slot 0, the program's own name. Because init= and rdinit=
// call this, only words after them reach the program: "a init=/bin/none" passes nothing, while
// "init=/bin/none a" passes "a". Environment strings are not affected.
void init_args_clear(void)
{
	for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

int option_rdinit(char *value)
{
	ramdisk_execute_command = value;
	ramdisk_execute_command_set = true;
	init_args_clear();
	return 1;
}

int option_init(char *value)
{
	execute_command = value;
	init_args_clear();
	return 1;
}

int option_bootconfig(char *)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is "
		"not set.\n");
	return 0;
}

// A missing or non-numeric value leaves the level alone and is reported as malformed. loglevel,
// quiet and debug all write the same entry, so the last one wins: "loglevel=8 quiet" ends at 4 and
// "quiet loglevel=8" at 8.
int option_loglevel(char *value)
{
	int level;
	if (!value || !option_int_get(&value, &level))
		return -EINVAL;
	console_levels[0] = level;
	return 0;
}

int option_quiet(char *)
{
	console_levels[0] = CONSOLE_LOGLEVEL_QUIET;
	return 0;
}

int option_debug(char *)
{
	console_levels[0] = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}

int option_reset_devices(char *)
{
	reset_devices = true;
	return 1;
}

int option_hostname(char *value)
{
	if (!value)
		return -EINVAL;
	// A name of exactly BOOT_HOSTNAME_MAX characters still fits whole; strscpy cuts a longer one
	// and terminates it.
	if (KLIBC(strlen)(value) > BOOT_HOSTNAME_MAX)
		pr_warn("hostname parameter exceeds %zd characters and will be truncated",
			ssize_t(BOOT_HOSTNAME_MAX));
	(void)strscpy(init_nodename, value);
	return 0;
}

int option_rootdelay(char *value)
{
	// The comparison turns the parser's 0 for success into "consumed". A bad number is refused
	// instead, so the word goes on to the first program as an environment string.
	return kstrtouint(value, 0, &root_delay_secs) == 0;
}

int option_rootfstype(char *value)
{
	root_fs_names = value;
	return 1;
}

int option_initramfs_options(char *value)
{
	initramfs_options = value;
	return 1;
}

int option_rootflags(char *value)
{
	root_mount_data = value;
	return 1;
}

// Stores milliseconds. A bad, negative or too large number falls back to waiting without limit,
// and the word is consumed in each case.
int option_rootwait_timeout(char *value)
{
	int secs;
	if (kstrtoint(value, 0, &secs) || secs < 0) {
		pr_warn("ignoring invalid rootwait value\n");
		// kstrtoint accepts a minus sign, hence the separate test for a negative count.
		root_wait_ms = ROOT_WAIT_FOREVER;
	} else if (u64(secs) * 1000 > U32_MAX) {
		// The product is formed in 64 bits so that it cannot wrap before the test. 4294967 seconds
		// give 4294967000 ms, which fits in 32 bits; 4294968 seconds do not fit.
		pr_warn("ignoring excessive rootwait value\n");
		root_wait_ms = ROOT_WAIT_FOREVER;
	} else {
		root_wait_ms = u32(secs) * 1000;
	}
	return 1;
}

// value is whatever follows the matched name, so only the bare word is accepted here; "rootwait=5"
// belongs to the row with the equals sign. Refusing the rest lets the scan of the table go on.
int option_rootwait(char *value)
{
	if (*value)
		return 0;
	root_wait_ms = ROOT_WAIT_FOREVER;
	return 1;
}

int option_root(char *value)
{
	(void)strscpy(root_device_name, value);
	return 1;
}

// Anything after the name makes the handler refuse the word, so "rw=1" ends up as an environment
// string.
int option_rw(char *value)
{
	if (*value)
		return 0;
	root_mountflags &= ~ROOT_MOUNT_READ_ONLY;
	return 1;
}

int option_ro(char *value)
{
	if (*value)
		return 0;
	root_mountflags |= ROOT_MOUNT_READ_ONLY;
	return 1;
}

// Serves both "initrd" and "initrdmem" in the form "start,size"; memparse takes size suffixes, so
// "16M,4M" gives start 0x1000000 and size 0x400000. Without the comma neither variable changes.
// The result is 0 on each path, so the option is never reported as malformed.
int option_initrd(char *value)
{
	if (!value)
		return 1;
	char *end;
	phys_addr_t start = phys_addr_t(memparse(value, &end));
	if (*end == ',') {
		option_initrd_size = (unsigned long)memparse(end + 1, &end);
		option_initrd_start = start;
	}
	return 0;
}

int option_noinitrd(char *)
{
	pr_warn("noinitrd option is deprecated and will be removed soon\n");
	initrd_load_off = true;
	return 1;
}

// An unreadable value is refused, not consumed, and passes on as an environment string.
int option_initramfs_async(char *value)
{
	return kstrtobool(value, &initramfs_async) == 0;
}

int option_retain_initrd(char *value)
{
	if (*value)
		return 0;
	retain_initrd = true;
	return 1;
}

int option_strict_facility(char *)
{
	ppc_strict_facility = true;
	pr_info("Enabling strict facility control\n");
	return 0;
}

int option_mem(char *value)
{
	if (!value)
		return -EINVAL;
	// Rounds up to whole 4096-byte units: "mem=5000" gives 8192, while "mem=64M" is already a
	// multiple and stays.
	option_memory_limit = round_up(memparse(value, &value), MEMORY_LIMIT_ALIGN);
	return 0;
}

/* The 750CL has no L3 cache control: the option is accepted without effect. */
int option_l3cr(char *)
{
	return 1;
}

/* "l2cr=": invalidate the L2 cache, then give its control register the value. */
int option_l2cr(char *value)
{
	unsigned long l2cr;
	// A processor without this register, or a value that does not parse, leaves the cache
	// untouched; the 1 still keeps the word from the first program.
	if (!cpu_has_feature(CPU_FTR_L2CR) || kstrtoul(value, 0, &l2cr) < 0)
		return 1;
	pr_info("l2cr set to %lx\n", l2cr);
	// The zero turns the cache off first, since the invalidation has to run on a disabled cache.
	mtspr(SPR_L2CR, 0);
	mtspr(SPR_L2CR, L2CR_L2I);
	// L2IP stays set while the invalidation runs; enabling the cache before it clears could expose
	// stale lines.
	while (mfspr(SPR_L2CR) & L2CR_L2IP)
		;
	mtspr(SPR_L2CR, l2cr);
	return 1;
}

/* "nosmap": the choice is kept; the protection itself does nothing on this processor. */
int option_nosmap(char *)
{
	ppc_user_access_protection_off = true;
	pr_info("Disabling Kernel Userspace Access Protection\n");
	return 0;
}

/* "panic_sys_info=": the panic report's mask, by the report names ("tasks,mem"). */
int option_panic_sys_info(char *value)
{
	// A missing value is parsed as an empty list, so sys_info_parse is not handed a null pointer.
	panic_print = sys_info_parse(value ? value : "");
	return 1;
}

/* "skew_tick": an integer that changes nothing with one processor. */
int option_skew_tick(char *)
{
	return 0;
}

// A value that is not a whole number leaves the setting as it was, and the word is consumed all
// the same.
int option_print_fatal_signals(char *value)
{
	int v;
	if (!kstrtoint(value, 0, &v))
		print_fatal_signals = v;
	return 1;
}

/* "stack_guard_gap=": a decimal number of pages, taken only when the whole value parses. */
int option_stack_guard_gap(char *value)
{
	unsigned long pages;
	// The gap is kept in bytes, hence the shift: "16" stores 16 pages' worth, while "8x" fails to
	// parse and changes nothing.
	if (!kstrtoul(value, 10, &pages))
		stack_guard_gap = pages << PAGE_SHIFT;
	return 1;
}

int option_norandmaps(char *)
{
	randomize_va_space = 0;
	return 1;
}

// Any other text keeps the current format, and the word is still consumed.
int option_console_msg_format(char *value)
{
	if (!KLIBC(strcmp)(value, "syslog"))
		printk_syslog_format = true;
	if (!KLIBC(strcmp)(value, "default"))
		printk_syslog_format = false;
	return 1;
}

int option_ignore_loglevel(char *)
{
	printk_ignore_loglevel = true;
	pr_info("printk: debug: ignoring loglevel setting.\n");
	return 0;
}

int option_keep_bootcon(char *)
{
	console_keep_bootcon = true;
	pr_info("printk: debug: skip boot console de-registration.\n");
	return 0;
}

int option_dhash_entries(char *value)
{
	return dentry_hash_entries_option(value);
}

int option_thash_entries(char *value)
{
	return thash_entries_option(value);
}

int option_tcpmhash_entries(char *value)
{
	return tcpmhash_entries_option(value);
}

int option_ihash_entries(char *value)
{
	return inode_hash_entries_option(value);
}

int option_mhash_entries(char *value)
{
	return mount_hash_entries_option(value);
}

int option_mphash_entries(char *value)
{
	return mountpoint_hash_entries_option(value);
}

int option_log_buf_len(char *value)
{
	return printk_log_buf_len_option(value);
}

// Turns the owner's 0 for success into "consumed". A refused word does not reach the first program
// either, because its name contains a dot.
int option_devkmsg(char *value)
{
	return printk_devkmsg_option(value) == 0;
}

/* Stores the word in the first free slot of slots[first, count), or reports the overflow. */
void init_slot_store(const char **slots, unsigned first, unsigned count, const char *word,
		     const char *kind)
{
	// The search stops before index count, so the extra last element of argv_init and envp_init
	// stays null and ends the list.
	for (unsigned i = first; i < count; i++) {
		if (!slots[i]) {
			slots[i] = word;
			return;
		}
	}
	// The callers check boot_args_overflow_kind before they store another word, so these two keep
	// describing the first word that did not fit.
	boot_args_overflow_kind = kind;
	boot_args_overflow_word = word;
}

// Stores "" for an option given without a value, so that null keeps meaning "not on the command
// line". The pointer is not copied, so the text must stay in place.
void option_value_keep(unsigned index, const char *value)
{
	setup_option_values[index] = value ? value : "";
}

} // namespace

extern "C" {

// A normal row. Its handler gets the text right after the matched str: the value itself when str
// ends in "=", otherwise the rest of the word, which is empty for a bare name and "=1" for "ro=1".
#define OPTION(str, handler)    \
	{                       \
		str, handler, 0 \
	}
// An early row. Its handler gets the value that the parser split off, or null when the word had no
// equals sign, so handlers that need a value test for null.
#define EARLY(str, handler)     \
	{                       \
		str, handler, 1 \
	}
// Rows for options whose owner reads the value later. Both passes recognise option_record by its
// address and store the value through option_value_keep instead of calling it.
#define KEEP(str)                     \
	{                             \
		str, option_record, 0 \
	}
#define EARLY_KEEP(str)               \
	{                             \
		str, option_record, 1 \
	}

// The position of a row is also its index in setup_option_values. In the normal pass a name
// matches as a prefix and the scan goes on until a handler consumes the word, so a row whose name
// begins another option's name, such as "ro" beside "root=", needs a handler that refuses trailing
// text or a place after the longer row.
const setup_option setup_options[] = {
    OPTION("initcall_blacklist=", option_initcall_blacklist),
    EARLY("randomize_kstack_offset", option_randomize_kstack_offset),
    OPTION("rdinit=", option_rdinit),
    OPTION("init=", option_init),
    EARLY("bootconfig", option_bootconfig),
    EARLY("loglevel", option_loglevel),
    EARLY("quiet", option_quiet),
    EARLY("debug", option_debug),
    OPTION("reset_devices", option_reset_devices),
    EARLY("hostname", option_hostname),
    OPTION("rootdelay=", option_rootdelay),
    OPTION("rootfstype=", option_rootfstype),
    OPTION("rootflags=", option_rootflags),
    OPTION("rootwait=", option_rootwait_timeout),
    OPTION("rootwait", option_rootwait),
    OPTION("root=", option_root),
    OPTION("rw", option_rw),
    OPTION("ro", option_ro),
    EARLY("initrd", option_initrd),
    EARLY("initrdmem", option_initrd),
    OPTION("noinitrd", option_noinitrd),
    OPTION("nomodule", module_option_nomodule),
    OPTION("initramfs_async=", option_initramfs_async),
    OPTION("retain_initrd", option_retain_initrd),
    EARLY("ppc_strict_facility_enable", option_strict_facility),
    OPTION("powersave=off", option_powersave_off),
    EARLY("mem", option_mem),
    OPTION("l3cr=", option_l3cr),
    OPTION("l2cr=", option_l2cr),
    EARLY("nosmap", option_nosmap),
    EARLY_KEEP("nosmep"),
    KEEP("coredump_filter="),
    EARLY("panic_on_taint", panic_on_taint_option),
    EARLY("oops", oops_option),
    OPTION("panic_sys_info=", option_panic_sys_info),
    EARLY_KEEP("mitigations"),
    OPTION("iomem=", iomem_option),
    OPTION("reserve=", reserve_option),
    OPTION("no_file_caps", commoncap_no_file_caps_option),
    OPTION("print-fatal-signals=", option_print_fatal_signals),
    OPTION("workqueue.unbound_cpus=", workqueue_unbound_cpus_option),
    OPTION("reboot=", reboot_option_parse),
    OPTION("hw_protection=", reboot_hw_protection_option),
    OPTION("resched_latency_warn_ms=", sched_option_resched_latency_warn_ms),
    OPTION("sched_proxy_exec", sched_option_proxy_exec),
    OPTION("sched_thermal_decay_shift=", sched_option_thermal_decay_shift),
    OPTION("hlt", idle_option_hlt),
    OPTION("nohlt", idle_option_nohlt),
    OPTION("relax_domain_level=", sched_option_relax_domain_level),
    EARLY("sched_verbose", sched_option_verbose),
    KEEP("pm_async="),
    KEEP("mem_sleep_default="),
    EARLY("keep_bootcon", option_keep_bootcon),
    OPTION("no_console_suspend", option_no_console_suspend),
    OPTION("console=", console_option),
    OPTION("console_msg_format=", option_console_msg_format),
    EARLY("ignore_loglevel", option_ignore_loglevel),
    EARLY("log_buf_len", option_log_buf_len),
    OPTION("printk.devkmsg=", option_devkmsg),
    OPTION("irqhandler.duration_warn_us=", irq_option_duration_warn_us),
    EARLY("threadirqs", irq_option_threadirqs),
    OPTION("irqpoll", irq_option_irqpoll),
    OPTION("irqfixup", irq_option_irqfixup),
    OPTION("noirqdebug", irq_option_noirqdebug),
    EARLY("cma", dma_contiguous_cma_option),
    EARLY("coherent_pool", dma_coherent_pool_option),
    OPTION("highres=", option_highres),
    OPTION("ntp_tick_adj=", option_ntp_tick_adj),
    OPTION("clock=", option_clock),
    OPTION("clocksource=", option_clocksource),
    EARLY("skew_tick", option_skew_tick),
    OPTION("nohz=", option_nohz),
    EARLY("elfcorehdr", vmcoreinfo_option_elfcorehdr),
    OPTION("cgroup_favordynmods=", cgroup_option_favordynmods),
    OPTION("cgroup_debug", cgroup_option_debug),
    OPTION("cgroup_disable=", cgroup_option_disable),
    OPTION("cgroup_v1_proc=", cgroup_option_v1_proc),
    OPTION("cgroup_no_v1=", cgroup_option_no_v1),
    OPTION("rseq_debug=", rseq_option_debug),
    OPTION("mempool_debug", mempool_debug_option),
    EARLY("check_pages", option_check_pages),
    EARLY("init_on_free", option_init_on_free),
    EARLY("init_on_alloc", option_init_on_alloc),
    EARLY("movablecore", option_movablecore),
    EARLY("kernelcore", option_kernelcore),
    OPTION("slab_merge", slab_merge_option),
    OPTION("slab_nomerge", slab_nomerge_option),
    OPTION("slub_merge", slab_merge_option),
    OPTION("slub_nomerge", slab_nomerge_option),
    OPTION("norandmaps", option_norandmaps),
    OPTION("stack_guard_gap=", option_stack_guard_gap),
    OPTION("reserve_mem=", option_reserve_mem),
    EARLY("memblock", option_memblock),
    EARLY("early_ioremap_debug", option_early_ioremap_debug),
    OPTION("dhash_entries=", option_dhash_entries),
    OPTION("ihash_entries=", option_ihash_entries),
    OPTION("initramfs_options=", option_initramfs_options),
    OPTION("mphash_entries=", option_mphash_entries),
    OPTION("mhash_entries=", option_mhash_entries),
    EARLY("proc_mem.force_override=", proc_mem_force_override_option),
    EARLY("ipcmni_extend", ipc_option_mni_extend),
    OPTION("ca_keys=", ca_keys_setup),
    OPTION("bdev_allow_write_mounted=", bdev_allow_write_mounted_option),
    OPTION("elevator=", elevator_boot_option),
    OPTION("gpt", gpt_boot_option),
    OPTION("video=", fb_video_option),
    OPTION("nomodeset", fb_nomodeset_option),
    OPTION("fbcon=", fbcon_option),
    OPTION("sysrq_always_enabled", sysrq_always_enabled_option),
    EARLY("random.trust_bootloader", random_trust_bootloader_option),
    EARLY("random.trust_cpu", random_trust_cpu_option),
    EARLY("fw_devlink.sync_state", fw_devlink_sync_state_option),
    EARLY("fw_devlink.strict", fw_devlink_strict_option),
    EARLY("fw_devlink", fw_devlink_option),
    OPTION("driver_async_probe=", driver_async_probe_option),
    OPTION("deferred_probe_timeout=", deferred_probe_timeout_option),
    OPTION("devtmpfs.mount=", devtmpfs_mount_option),
    KEEP("force_keyboard_port="),
    KEEP("fb_tunnels="),
    EARLY_KEEP("thread_backlog_napi"),
    OPTION("thash_entries=", option_thash_entries),
    OPTION("tcpmhash_entries=", option_tcpmhash_entries),
    KEEP("uhash_entries="),
    KEEP("carrier_timeout="),
    KEEP("dhcpclass="),
    KEEP("nfsaddrs="),
    KEEP("ip="),
    EARLY("no_hash_pointers", option_no_hash_pointers),
    EARLY("hash_pointers", option_hash_pointers),
    EARLY("debug_boot_weak_hash", option_debug_boot_weak_hash),
};
const unsigned setup_options_count = ARRAY_SIZE(setup_options);
// The header's constant sizes setup_option_values, so adding or removing a row means changing that
// constant too.
static_assert(ARRAY_SIZE(setup_options) == SETUP_OPTIONS_COUNT);

const char *setup_option_values[SETUP_OPTIONS_COUNT];

// Undoes the parser's split, which ended the name with a null byte, so that param reads
// "name=value" again. A null val means the word had no equals sign and is already whole.
void env_string_repair(char *param, char *val)
{
	if (!val)
		return;
	// The distance from the end of the name to val shows what lay between: 1 for a plain equals
	// sign, 2 when an opening quote was skipped as well.
	char *end = param + KLIBC(strlen)(param);
	if (val == end + 1) {
		*end = '=';
	} else if (val == end + 2) {
		/* The quote between may be gone already: a lone quote at the end of the
		 * line is its own closing quote, which the parser cut. */
		*end = '=';
		// Moves the value one place left over the quote, with its terminator. val itself is not
		// adjusted, so afterwards callers use it only to tell whether there was a value.
		KLIBC(memmove)(val - 1, val, KLIBC(strlen)(val) + 1);
	} else {
		BUG();
	}
}

// The name must match the whole row here, unlike in the normal pass, though dashes and underscores
// count as equal. The result is always 0, so one malformed option does not stop the rest of the
// line.
int early_option_handle(char *param, char *val, const char *, void *)
{
	for (unsigned i = 0; i < setup_options_count; i++) {
		const setup_option *p = &setup_options[i];
		if (!p->early || !param_name_equal(param, p->str))
			continue;
		if (p->handler == option_record)
			option_value_keep(i, val);
		else if (p->handler(val))
			pr_warn("Malformed early option '%s'\n", param);
	}
	return 0;
}

void early_options_parse_string(char *cmdline)
{
	(void)params_parse_string("early options", cmdline, nullptr, 0, 0, 0, nullptr,
				  early_option_handle);
}

void early_options_parse(void)
{
	// Parsing writes into its buffer, so the copy leaves boot_command_line whole. It is static
	// because values kept by early rows point into it after this function has returned.
	static char scratch[EARLY_OPTIONS_BUF];
	if (early_options_done)
		return;
	// Set before parsing, so later calls do nothing and no early handler runs twice.
	early_options_done = true;
	(void)strscpy(scratch, boot_command_line);
	early_options_parse_string(scratch);
}

// Takes a word that matched no component parameter. The table is tried first; what no row claims
// is stored for the first program, in envp_init when it has a value and in argv_init when it has
// none. It returns 0 on every path, so parsing goes on.
int option_unknown_handle(char *param, char *val, const char *, void *)
{
	// Measured before the repair, because afterwards strlen would count the value too.
	size_t name_len = KLIBC(strlen)(param);
	/* No run-time setting aliases exist yet to consume a word here. */
	env_string_repair(param, val);
	// Dropped before the table is searched: the image name, and any word that starts with "kexec".
	if (!KLIBC(strncmp)(param, "BOOT_IMAGE=", 11) || !KLIBC(strncmp)(param, "kexec", 5))
		return 0;

	bool had_early = false;
	for (unsigned i = 0; i < setup_options_count; i++) {
		const setup_option *p = &setup_options[i];
		size_t n = KLIBC(strlen)(p->str);
		if (!param_name_equal_n(param, p->str, n))
			continue;
		if (p->early) {
			// The early pass has dealt with this word already. A longer name that merely starts
			// the same way must not count, so "quietx" goes on and becomes an argument.
			if (param[n] == '\0' || param[n] == '=')
				had_early = true;
		} else if (!p->handler) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return 0;
		} else if (p->handler == option_record) {
			option_value_keep(i, param + n);
			return 0;
		} else if (p->handler(param + n)) {
			// A handler that returns 0 has refused the word and the scan continues: "ro=1" is
			// turned down by the "ro" row, matches no other and becomes an environment string.
			return 0;
		}
	}
	if (had_early)
		return 0;
	// Only the name is searched, so a dot in the value, as in "FOO=a.b", does not drop the word.
	if (KLIBC(memchr)(param, '.', name_len))
		return 0; /* a parameter of a component that is not built in */
	if (boot_args_overflow_kind)
		return 0;

	if (val) {
		/* The same "name=" replaces an earlier string. */
		for (unsigned i = 0; i < MAX_INIT_ENVS && envp_init[i]; i++) {
			// Comparing one character past the name includes the equals sign, so "FOO=" cannot
			// match "FOOD=". The built-in HOME and TERM strings are replaced in the same way.
			if (!KLIBC(strncmp)(param, envp_init[i], name_len + 1)) {
				envp_init[i] = param;
				return 0;
			}
		}
		init_slot_store(envp_init, 0, MAX_INIT_ENVS, param, "env");
	} else {
		// The search starts at slot 1, since slot 0 holds the program's name.
		init_slot_store(argv_init, 1, MAX_INIT_ARGS, param, "init");
	}
	return 0;
}

// Handles words for the first program alone: no table lookup and no environment, so "y=z" becomes
// an argument, not a variable.
int init_arg_add(char *param, char *val, const char *, void *)
{
	if (boot_args_overflow_kind)
		return 0;
	env_string_repair(param, val);
	init_slot_store(argv_init, 1, MAX_INIT_ARGS, param, "init");
	return 0;
}

// A parser callback for words that need no action; 0 lets the parser go on.
int option_ignore(char *, char *, const char *, void *)
{
	return 0;
}

// Compares by symbol name, because the option can only give names. With an empty list it returns
// before the symbol lookup.
bool initcall_blacklist_match(initcall_t fn)
{
	if (!initcall_blacklist_count)
		return false;
	char name[KSYM_SYMBOL_LEN];
	(void)kallsyms_sprint_symbol_name(name, reinterpret_cast<unsigned long>(fn));
	// Cuts the text at the first blank, so only the bare function name is compared.
	name[KLIBC(strcspn)(name, " ")] = '\0';
	for (unsigned i = 0; i < initcall_blacklist_count; i++) {
		if (!KLIBC(strcmp)(name, initcall_blacklist[i])) {
			_printk(KERN_DEBUG "initcall %s blacklisted\n", name);
			return true;
		}
	}
	return false;
}

} // extern "C"
