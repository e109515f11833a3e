/*
 * The system-wide files directly under /proc and the registration of the
 * text producers other subsystems keep (memory statistics, resource
 * listings, interrupts, timers, file-system types, terminal disciplines).
 */
#include <norva/blkdev.h>
#include <norva/capability.h>
#include <norva/cdev.h>
#include <norva/cmdline.h>
#include <norva/console.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/hrtimer.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/ioport.h>
#include <norva/irq.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/seq_buf.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/task_create.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>
#include <norva/time_namespace.h>
#include <norva/timer_list.h>
#include <norva/tty.h>
#include <norva/uts_namespace.h>
#include <norva/mm_helpers.h>
#include <norva/vmalloc.h>
#include <norva/vmstat.h>
#include <norva/zswap.h>

#include <asm/cputable.h>
#include <asm/hw_irq.h>
#include <asm/machdep.h>

#include "../../kernel/irq/proc.h"
#include "internal.h"

extern "C" {
extern const char norva_builder[];
extern const char norva_toolchain[];
}

namespace
{

// The newline added here is the extra byte in the size set in proc_system_files_init.
int cmdline_show(seq_file *m, void *)
{
	seq_puts(m, saved_command_line);
	seq_putc(m, '\n');
	return 0;
}

// The last field is the id most recently given out in the reader's own namespace, which is one
// below the next to be tried. The running and total task counts before it are system-wide.
int loadavg_show(seq_file *m, void *)
{
	unsigned long loads[3];
	sched_get_load_average(loads, 0, 0);
	char text[3][16];
	for (int k = 0; k < 3; k++)
		proc_loadavg_text(text[k], loads[k]);
	pid_namespace *ns = task_active_pid_ns(get_current());
	seq_printf(m, "%s %s %s %u/%d %d\n", text[0], text[1], text[2], sched_run_queue.nr_running,
		   int(task_count), int(ns->numbers.idr_next) - 1);
	return 0;
}

// Pads the label to 16 columns and the number to 8, so the units line up.
void meminfo_line(seq_file *m, const char *label, unsigned long kb)
{
	seq_printf(m, "%-16s", label);
	seq_put_unsigned_decimal_width(m, "", kb, 8);
	seq_puts(m, " kB\n");
}

// Counters are in pages and are multiplied by 4 to give kB, except where noted below. Lines with a
// constant 0 have no counter behind them here and keep their place in the listing.
int meminfo_show(seq_file *m, void *)
{
	sysinfo_memory si;
	mm_fill_sysinfo(&si);
	// A counter can be below zero for a moment; it is then shown as 0 and not as a huge unsigned
	// number.
	auto node = [](node_stat_item item) {
		long v = node_stat[item];
		return v > 0 ? (unsigned long)(v) : 0ul;
	};
	unsigned long file = node(NS_NR_FILE_PAGES), buffers = si.bufferram;
	unsigned long swapcached = node(NS_NR_SWAPCACHED);
	// File pages include the swap cache and the buffers, which have lines of their own. The sum is
	// signed because the three are read one after another and may not match: 1000 file pages less
	// 200 and 900 would be -100, shown as 0.
	long cached = long(file) - long(swapcached) - long(buffers);
	if (cached < 0)
		cached = 0;
	unsigned long active_anon = node(NS_NR_ACTIVE_ANON),
		      inactive_anon = node(NS_NR_INACTIVE_ANON);
	unsigned long active_file = node(NS_NR_ACTIVE_FILE),
		      inactive_file = node(NS_NR_INACTIVE_FILE);
	unsigned long slab_r = node(NS_NR_SLAB_RECLAIMABLE);
	unsigned long slab_u = node(NS_NR_SLAB_UNRECLAIMABLE);
	meminfo_line(m, "MemTotal:", si.totalram * 4);
	meminfo_line(m, "MemFree:", si.freeram * 4);
	meminfo_line(m, "MemAvailable:", mem_available_estimate() * 4);
	meminfo_line(m, "Buffers:", buffers * 4);
	meminfo_line(m, "Cached:", (unsigned long)(cached)*4);
	meminfo_line(m, "SwapCached:", swapcached * 4);
	meminfo_line(m, "Active:", (active_anon + active_file) * 4);
	meminfo_line(m, "Inactive:", (inactive_anon + inactive_file) * 4);
	meminfo_line(m, "Active(anon):", active_anon * 4);
	meminfo_line(m, "Inactive(anon):", inactive_anon * 4);
	meminfo_line(m, "Active(file):", active_file * 4);
	meminfo_line(m, "Inactive(file):", inactive_file * 4);
	meminfo_line(m, "Unevictable:", node(NS_NR_UNEVICTABLE) * 4);
	meminfo_line(m, "Mlocked:", (unsigned long)global_zone_page_state(NR_MLOCK) * 4);
	u32 swap_total, swap_free;
	swap_fill_sysinfo(&swap_total, &swap_free);
	meminfo_line(m, "SwapTotal:", (unsigned long)swap_total * 4);
	meminfo_line(m, "SwapFree:", (unsigned long)swap_free * 4);
	meminfo_line(m, "Zswap:", zswap_pool_pages() * 4);
	seq_printf(m, "Zswapped:       %8lu kB\n", zswap_stored_page_count() * 4);
	meminfo_line(m, "Dirty:", node(NS_NR_DIRTY) * 4);
	meminfo_line(m, "Writeback:", node(NS_NR_WRITEBACK) * 4);
	meminfo_line(m, "AnonPages:", node(NS_NR_ANON_PAGES) * 4);
	meminfo_line(m, "Mapped:", node(NS_NR_MAPPED) * 4);
	meminfo_line(m, "Shmem:", si.sharedram * 4);
	meminfo_line(m, "KReclaimable:", slab_r * 4);
	meminfo_line(m, "Slab:", (slab_r + slab_u) * 4);
	meminfo_line(m, "SReclaimable:", slab_r * 4);
	meminfo_line(m, "SUnreclaim:", slab_u * 4);
	// This counter is already in kB, so it is not multiplied by 4.
	seq_printf(m, "KernelStack:    %8lu kB\n", node(NS_NR_KERNEL_STACK));
	meminfo_line(m, "PageTables:", node(NS_NR_PAGE_TABLE_PAGES) * 4);
	meminfo_line(m, "SecPageTables:", 0);
	meminfo_line(m, "NFS_Unstable:", 0);
	meminfo_line(m, "Bounce:", 0);
	meminfo_line(m, "WritebackTmp:", 0);
	meminfo_line(m, "CommitLimit:", vm_commit_limit_pages() * 4);
	// Signed like the node counters, and a negative sum is likewise shown as 0.
	s64 committed = vm_committed_pages();
	meminfo_line(m, "Committed_AS:", committed > 0 ? (unsigned long)committed * 4 : 0);
	// The range is in bytes, so it is divided by 1024 where the others are multiplied.
	seq_printf(m, "VmallocTotal:   %8lu kB\n",
		   (vmalloc_range_end() - vmalloc_range_start()) / 1024);
	meminfo_line(m, "VmallocUsed:", node(NS_NR_VMALLOC) * 4);
	meminfo_line(m, "VmallocChunk:", 0);
	meminfo_line(m, "Percpu:", 0);
	meminfo_line(m, "CmaTotal:", cma_pages_total * 4);
	meminfo_line(m, "CmaFree:", (unsigned long)global_zone_page_state(NR_FREE_CMA_PAGES) * 4);
	meminfo_line(m, "Balloon:", 0);
	meminfo_line(m, "GPUActive:", 0);
	meminfo_line(m, "GPUReclaim:", 0);
	return 0;
}

int stat_show(seq_file *m, void *)
{
	const u64 *t = sched_cpu_times.totals;
	u64 idle = sched_cpu_idle_time(0);
	// The order is the column order of the file, which readers parse by position. Idle time comes
	// from its own function and not from the totals.
	u64 times[10] = {t[TIME_USER],   t[TIME_NICE],      t[TIME_SYSTEM],  idle,
			 t[TIME_IOWAIT], t[TIME_IRQ],       t[TIME_SOFTIRQ], t[TIME_STEAL],
			 t[TIME_GUEST],  t[TIME_GUEST_NICE]};
	/* The lines' counts and the architecture's own (timer events among them). */
	u64 irq_total = ppc_irq_stat_sum();
	// The total is printed in front of the single counts, so the descriptors are walked twice:
	// here for the sum and below for the columns. Counts may move on in between, so the columns
	// need not add up to it exactly.
	for (unsigned irq = 0; irq < irq_get_nr_descriptors(); irq++)
		if (irq_desc *d = irq_desc_lookup(irq))
			irq_total += irq_desc_count(d);
	u64 softirq_total = 0;
	for (unsigned v = 0; v < NR_SOFTIRQS; v++)
		softirq_total += softirq_counts[v];
	// There is one processor, so the summary line and the "cpu0" line carry the same figures.
	for (int line = 0; line < 2; line++) {
		seq_puts(m, line ? "cpu0" : "cpu ");
		for (u64 v : times)
			seq_put_unsigned_decimal(m, " ", time_nsec_to_clock_t(v));
		seq_putc(m, '\n');
	}
	seq_put_unsigned_decimal(m, "intr ", irq_total);
	for (unsigned irq = 0; irq < irq_get_nr_descriptors(); irq++) {
		irq_desc *d = irq_desc_lookup(irq);
		// A number without a descriptor still prints a 0, so that the column position remains the
		// interrupt number.
		seq_put_unsigned_decimal(m, " ", d ? irq_desc_count(d) : 0);
	}
	/* A time namespace's members booted as long before now as their boot-time clock says. */
	s64 boot = ktime_get_boottime() + time_ns_clock_offset(CLOCK_BOOTTIME);
	// The leading newline ends the "intr" line. The boot moment is the present time less the time
	// since boot: at 1000000 s with 5000 s up it is 995000, and a namespace offset of 1000 s makes
	// it 994000.
	seq_printf(m,
		   "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
		   (unsigned long long)sched_nr_switches(),
		   (unsigned long long)(ktime_get_real_seconds() - boot / 1000000000),
		   (unsigned long)fork_count, sched_run_queue.nr_running, sched_nr_iowait());
	seq_put_unsigned_decimal(m, "softirq ", softirq_total);
	for (unsigned v = 0; v < NR_SOFTIRQS; v++)
		seq_put_unsigned_decimal(m, " ", softirq_counts[v]);
	seq_putc(m, '\n');
	return 0;
}

// Sizes the first buffer so that the text usually fits without a retry: a fixed part plus two
// bytes for each interrupt, the length of " 0". With 512 descriptors that is 1152 + 1024 = 2176.
int stat_open(inode *, file *f)
{
	return single_open_size(f, stat_show, nullptr, 1152 + 2 * irq_get_nr_descriptors());
}

constexpr proc_entry_ops stat_ops = {
    .flags = PROC_OPS_PERMANENT,
    .open = stat_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = single_release,
};

// Times are in nanoseconds; the remainder of a second divided by 10000000 gives hundredths, cut
// and not rounded. 12345678901 ns is thus shown as 12.34.
int uptime_show(seq_file *m, void *)
{
	s64 boot = ktime_get_boottime() + time_ns_clock_offset(CLOCK_BOOTTIME);
	// A time namespace's offset may put the clock below zero, which is shown as no uptime at all.
	// The idle time is not shifted by the offset.
	u64 up = boot > 0 ? u64(boot) : 0;
	u64 idle = sched_cpu_idle_time(0);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)(up / 1000000000),
		   (unsigned long)(up % 1000000000 / 10000000), (unsigned long)(idle / 1000000000),
		   (unsigned long)(idle % 1000000000 / 10000000));
	return 0;
}

// Takes the names from the reader's own namespace. The annotation turns the static lock check off,
// as they are read here without a lock.
int version_show(seq_file *m, void *) NO_THREAD_SAFETY_ANALYSIS
{
	uts_namespace *u = current_uts_ns();
	seq_printf(m, "%s version %s (%s) (%s) %s\n", u->name.sysname, u->name.release,
		   norva_builder, norva_toolchain, u->name.version);
	return 0;
}

// One column for the one processor; the header's 20 blanks and "CPU0" stand above the counts.
int softirqs_show(seq_file *m, void *)
{
	seq_printf(m, "%20s", "");
	seq_printf(m, "CPU%-8d", 0);
	seq_putc(m, '\n');
	for (unsigned v = 0; v < NR_SOFTIRQS; v++) {
		seq_printf(m, "%12s:", softirq_name(v));
		seq_printf(m, " %10u", softirq_counts[v]);
		seq_putc(m, '\n');
	}
	return 0;
}

/* Text producers that write into a plain buffer: the record is retried larger until it fits. */
int buffer_show(seq_file *m, ssize_t (*produce)(char *, size_t))
{
	char *at;
	size_t space = seq_get_buffer_space(m, &at);
	// No room is left at all: a length of -1 marks the record as overflowed, which makes the
	// sequence file come back with a larger buffer.
	if (!at) {
		seq_commit_length(m, -1);
		return 0;
	}
	ssize_t n = produce(at, space);
	// A length equal to the space counts as too long, as the producer may have cut its text. With
	// 4096 bytes of space, 4095 is committed and 4096 is retried. A negative result is treated the
	// same way, so a producer must use it only for text that did not fit.
	seq_commit_length(m, n >= 0 && size_t(n) < space ? int(n) : -1);
	return 0;
}

// The seq_buf writes straight into the sequence file's memory. Overflow is checked once at the
// end, as it sticks until then.
ssize_t interrupts_text(char *buf, size_t size)
{
	seq_buf s;
	seq_buf_init(&s, buf, unsigned(size));
	(void)irq_proc_show_header(&s);
	for (unsigned irq = 0; irq < irq_get_nr_descriptors(); irq++)
		(void)irq_proc_show_line(&s, irq);
	(void)irq_proc_show_arch(&s);
	return seq_buf_has_overflowed(&s) ? -1 : ssize_t(seq_buf_used(&s));
}

int interrupts_show(seq_file *m, void *)
{
	return buffer_show(m, interrupts_text);
}

int timer_list_show(seq_file *m, void *)
{
	return buffer_show(m, timer_list_read);
}

// Gives -1 for text that fills the buffer or a failure, the same answer as interrupts_text.
ssize_t ldiscs_text(char *buf, size_t size)
{
	int n = tty_ldiscs_show(buf, size);
	return n >= 0 && size_t(n) < size ? n : -1;
}

int ldiscs_show(seq_file *m, void *)
{
	return buffer_show(m, ldiscs_text);
}

// Known types give constant strings; buf is written only for the rest, where type 9 with subtype 4
// would read "type:9.4". The result may point into buf and must not outlive it.
const char *tty_type_text(const tty_driver *d, char *buf, size_t size)
{
	switch (d->type) {
	case 0:
		return d->subtype == 1   ? "system:/dev/tty"
		       : d->subtype == 3 ? "system:console"
		       : d->subtype == 2 ? "system:vtmaster"
					 : "system";
	case TTY_DRIVER_TYPE_CONSOLE:
		return "console";
	case TTY_DRIVER_TYPE_SERIAL:
		return "serial";
	case TTY_DRIVER_TYPE_PTY:
		return d->subtype == 1 ? "pty:master" : d->subtype == 2 ? "pty:slave" : "pty";
	default:
		(void)snprintf(buf, size, "type:%d.%d", int(d->type), int(d->subtype));
		return buf;
	}
}

/* One driver's device range, split where the major number changes (20 minor bits). */
void tty_driver_lines(seq_file *m, const tty_driver *d)
{
	char type[24];
	const char *text = tty_type_text(d, type, sizeof(type));
	// Packs major and minor into one number, so that adding devices carries over into the next
	// major by itself.
	u32 first = (d->major << 20) | d->minor_start;
	for (u32 dev = first, left = d->num; left;) {
		u32 major = dev >> 20, minor = dev & 0xfffff;
		// The devices that still fit under this major. With a first minor of 0xffffe and five
		// devices, the first line covers two, up to 0xfffff, and the second covers minors 0 to 2
		// of the next major.
		u32 here = 0x100000 - minor < left ? 0x100000 - minor : left;
		seq_printf(m, "%-20s ", d->driver_name ? d->driver_name : "unknown");
		seq_printf(m, "/dev/%-8s ", d->name);
		// Goes by the driver's whole count, not this line's share, so a single device left over is
		// still written as a range such as "0-0".
		if (d->num > 1)
			seq_printf(m, "%3d %d-%d ", int(major), int(minor), int(minor + here - 1));
		else
			seq_printf(m, "%3d %7d ", int(major), int(minor));
		seq_printf(m, "%s\n", text);
		dev += here;
		left -= here;
	}
}

// The fixed nodes come first, as they are no part of the driver list. Their type strings bring
// their own newline.
int tty_drivers_show(seq_file *m, void *)
{
	static constexpr struct {
		const char *path, *name;
		int major, minor;
		const char *type;
	} fixed[] = {
	    {"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
	    {"/dev/console", "console", 5, 1, "system:console\n"},
	    {"/dev/ptmx", "ptmx", 5, 2, "system\n"},
	    {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
	};
	for (const auto &f : fixed) {
		seq_printf(m, "%-20s /dev/%-8s ", f.path, f.name);
		seq_printf(m, "%3d %7d ", f.major, f.minor);
		seq_puts(m, f.type);
	}
	// Keeps the driver list from changing while it is walked.
	mutex_lock(&tty_mutex_global);
	tty_driver *d;
	list_for_each_entry(d, &tty_drivers, tty_drivers)
	{
		tty_driver_lines(m, d);
	}
	mutex_unlock(&tty_mutex_global);
	return 0;
}

int tty_driver_file_show(seq_file *m, void *data)
{
	// The driver was stored with the entry by proc_tty_driver_add, which makes the file only if
	// proc_show is set; hence no test here.
	auto *d = static_cast<tty_driver *>(data);
	return d->ops->proc_show(m, d);
}

int consoles_show(seq_file *m, void *)
{
	// The order here is the column order in the parentheses. A clear flag leaves a blank, so a
	// console that is enabled, preferred and printing the buffer shows "EC  p  ".
	static constexpr struct {
		u16 flag;
		char letter;
	} flags[] = {{CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'},     {CON_BOOT, 'B'},
		     {CON_NBCON, 'N'},   {CON_PRINTBUFFER, 'p'}, {CON_BRAILLE, 'b'},
		     {CON_ANYTIME, 'a'}};
	console_list_mutex_lock();
	console *c;
	list_for_each_entry(c, &console_list, node)
	{
		int index = 0;
		tty_driver *driver = nullptr;
		// The callback is optional. It returns the terminal driver and fills in index, and it is
		// called under the console lock, which is taken inside the list's mutex.
		if (c->device) {
			console_lock_acquire();
			driver = static_cast<tty_driver *>(c->device(c, &index));
			console_unlock_flush();
		}
		constexpr unsigned count = sizeof(flags) / sizeof(flags[0]);
		char text[count + 1];
		for (unsigned k = 0; k < count; k++)
			text[k] = c->flags & flags[k].flag ? flags[k].letter : ' ';
		text[count] = 0;
		// Room for the longest int, which is 11 characters with its sign, and the terminator.
		char name[CONSOLE_NAME_LEN + 12];
		(void)snprintf(name, sizeof(name), "%s%d", c->name, c->index);
		// The first of the three letters, for reading, is always "-". A console counts as writable
		// with either a write callback or the CON_NBCON flag.
		seq_printf(m, "%-20s %c%c%c (%s)", name, '-',
			   c->write || (c->flags & CON_NBCON) ? 'W' : '-', c->unblank ? 'U' : '-',
			   text);
		// Without a terminal driver there is no device number, and the line ends after the flags.
		if (driver)
			seq_printf(m, " %4d:%d", int(driver->major),
				   int(driver->minor_start + u32(index)));
		seq_putc(m, '\n');
	}
	console_list_mutex_unlock();
	return 0;
}

// Asks for each major from 0 to 511 in turn, so both sections come out in numeric order.
int devices_show(seq_file *m, void *)
{
	seq_puts(m, "Character devices:\n");
	for (unsigned major = 0; major < 512; major++)
		char_region_show(m, major);
	seq_puts(m, "\nBlock devices:\n");
	for (unsigned major = 0; major < 512; major++)
		blkdev_list_major(m, major);
	return 0;
}

// Uses a real iterator and not a single show function, so its operations pair it with seq_release,
// where the stat file has single_release.
int cpuinfo_open(inode *, file *f)
{
	return seq_open(f, &ppc_cpuinfo_ops);
}

constexpr proc_entry_ops cpuinfo_ops = {
    .flags = PROC_OPS_PERMANENT,
    .open = cpuinfo_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = seq_release,
};

/* The resource listings: the root and whether the opener may see addresses. */
int listing_open(file *f, resource *root)
{
	// Allocates the listing record along with the sequence file; it hangs off the latter, which
	// itself is the file's private data.
	TRY(seq_open_with_private(f, &resource_listing_ops, sizeof(resource_listing)));
	auto *l =
	    static_cast<resource_listing *>(static_cast<seq_file *>(f->private_data)->private_data);
	l->root = root;
	// Decided once, at open: the answer belongs to the opener and stays the same if the open file
	// is passed to another process.
	l->privileged = capable(CAP_SYS_ADMIN);
	return 0;
}

int iomem_open(inode *, file *f)
{
	return listing_open(f, &iomem_resource);
}

int ioports_open(inode *, file *f)
{
	return listing_open(f, &ioport_resource);
}

// The release must be the one that also frees the private record which listing_open had allocated.
constexpr proc_entry_ops iomem_ops = {
    .flags = 0,
    .open = iomem_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = seq_release_free_private,
};
constexpr proc_entry_ops ioports_ops = {
    .flags = 0,
    .open = ioports_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = seq_release_free_private,
};

// For files that are never removed again, which is what the permanent mark promises.
proc_dir_entry *single_permanent(const char *name, proc_show_fn show)
{
	proc_dir_entry *e = proc_create_single_data(name, 0, nullptr, show, nullptr);
	proc_entry_make_permanent(e);
	return e;
}

} // namespace

extern "C" {

// The value has 11 fraction bits, so 2048 is 1.00. Adding 10, about 0.005, rounds to the nearest
// hundredth: 2040 becomes 2050 and prints as "1.00", where it would otherwise be "0.99". The
// buffer must hold 16 bytes.
void proc_loadavg_text(char *buf, unsigned long value)
{
	value += 10;
	(void)snprintf(buf, 16, "%lu.%02lu", value >> 11, ((value & 0x7ff) * 100) >> 11);
}

// Called by proc_root_init once the "tty" directory exists, since both files go into it.
void proc_tty_lists_init(void)
{
	(void)proc_create_single_data("tty/ldiscs", 0, nullptr, ldiscs_show, nullptr);
	(void)proc_create_single_data("tty/drivers", 0, nullptr, tty_drivers_show, nullptr);
}

// Runs at the end of start-up. Results are mostly ignored, so a file that cannot be made is simply
// absent and the others are still made.
void proc_system_files_init(void)
{
	// The size is the command line's length plus the newline that cmdline_show adds.
	if (proc_dir_entry *e = single_permanent("cmdline", cmdline_show))
		proc_set_size(e, s64(KLIBC(strlen)(saved_command_line) + 1));
	(void)proc_create("cpuinfo", 0, nullptr, &cpuinfo_ops);
	(void)proc_create_single_data("consoles", 0, nullptr, consoles_show, nullptr);
	(void)single_permanent("devices", devices_show);
	(void)single_permanent("loadavg", loadavg_show);
	(void)single_permanent("meminfo", meminfo_show);
	(void)proc_create("stat", 0, nullptr, &stat_ops);
	(void)single_permanent("uptime", uptime_show);
	(void)single_permanent("version", version_show);
	(void)single_permanent("softirqs", softirqs_show);
	/* The producers of other subsystems. */
	(void)proc_create_seq("vmstat", 0, nullptr, &vmstat_seq_ops);
	(void)proc_create_seq("zoneinfo", 0400, nullptr, &zoneinfo_seq_ops);
	(void)proc_create("iomem", 0, nullptr, &iomem_ops);
	(void)proc_create("ioports", 0, nullptr, &ioports_ops);
	(void)proc_create_single_data("interrupts", 0, nullptr, interrupts_show, nullptr);
	(void)proc_create_single_data("timer_list", 0400, nullptr, timer_list_show, nullptr);
	(void)proc_create_single_data("filesystems", 0, nullptr, filesystems_proc_show, nullptr);
}

// Does nothing for a driver that already has its file, has no name or no proc_show, or when the
// directory was never made, so callers need not check. The file keeps a pointer to the driver,
// which must stay valid until proc_tty_driver_remove.
void proc_tty_driver_add(tty_driver *d)
{
	if (d->proc_entry || !d->driver_name || !d->ops || !d->ops->proc_show ||
	    !proc_tty_driver_dir)
		return;
	d->proc_entry = proc_create_single_data(d->driver_name, 0, proc_tty_driver_dir,
						tty_driver_file_show, d);
}

void proc_tty_driver_remove(tty_driver *d)
{
	if (!d->proc_entry)
		return;
	(void)remove_proc_entry(d->driver_name, proc_tty_driver_dir);
	// Lets the driver be added again later, and makes a second removal do nothing.
	d->proc_entry = nullptr;
}
}
