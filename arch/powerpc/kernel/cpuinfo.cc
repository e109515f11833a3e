/*
 * The text of /proc/cpuinfo: one record for the one processor (its name,
 * clock, revision from the processor version register, and the loop
 * calibration), then the machine's lines after it.
 */
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/ppc_time.h>
#include <asm/setup.h>
#include <asm/spr.h>
#include <norva/of.h>
#include <norva/seq_file.h>

namespace
{

/* The one record is processor 0's. */
void *cpuinfo_start(seq_file *, loff_t *pos)
{
	// Null would end the sequence, so position 0 is handed out as the token 1, and cpuinfo_show
	// subtracts 1 again to get processor 0.
	return *pos == 0 ? reinterpret_cast<void *>(1) : nullptr;
}

void *cpuinfo_next(seq_file *m, void *, loff_t *pos)
{
	// The position must move first: at 1, cpuinfo_start returns null and the walk ends after one
	// record.
	++*pos;
	return cpuinfo_start(m, pos);
}

// Nothing to release, as cpuinfo_start takes no lock and allocates nothing.
void cpuinfo_stop(seq_file *, void *) {}

int cpuinfo_show(seq_file *m, void *v)
{
	unsigned long n = reinterpret_cast<unsigned long>(v) - 1;
	u32 pvr = mfpvr();
	seq_printf(m, "processor\t: %lu\ncpu\t\t: ", n);
	if (cur_cpu_spec && cur_cpu_spec->pvr_mask && cur_cpu_spec->cpu_name)
		seq_puts(m, cur_cpu_spec->cpu_name);
	else
		seq_printf(m, "unknown (%08x)", pvr);
	seq_putc(m, '\n');
	// The board's hook wins over the global frequency; a clock of 0 leaves the line out.
	unsigned long clock =
	    ppc_md.get_proc_freq ? ppc_md.get_proc_freq(unsigned(n)) : ppc_proc_freq;
	if (clock)
		seq_printf(m, "clock\t\t: %lu.%06luMHz\n", clock / 1000000, clock % 1000000);
	unsigned short major, minor;
	ppc_pvr_revision(pvr, &major, &minor);
	seq_printf(m, "revision\t: %hd.%hd (pvr %04x %04x)\n", major, minor, pvr >> 16,
		   pvr & 0xffff);
	// Two decimals by integer arithmetic: 4321 loops give 4321 / 500 = 8 and 864 % 100 = 64, shown
	// as 8.64.
	seq_printf(m, "bogomips\t: %lu.%02lu\n\n", loops_per_jiffy / 500,
		   (loops_per_jiffy / 5) % 100);
	/* The machine's lines follow the last (the only) processor's record. */
	seq_printf(m, "timebase\t: %lu\n", (unsigned long)(ppc_tb_freq));
	if (ppc_md.name)
		seq_printf(m, "platform\t: %s\n", ppc_md.name);
	// Without a device tree or a model property the line is left out.
	if (const of_node *root = of_tree_root)
		if (const char *model =
			static_cast<const char *>(of_get_property(root, "model", nullptr)))
			seq_printf(m, "model\t\t: %s\n", model);
	if (ppc_md.show_cpuinfo)
		ppc_md.show_cpuinfo(m);
	seq_printf(m, "Memory\t\t: %d MB\n", int(ppc_total_memory >> 20));
	return 0;
}

} // namespace

extern "C" {

void ppc_pvr_revision(u32 pvr, unsigned short *major, unsigned short *minor)
{
	u32 version = pvr >> 16;
	// With the top bit set, both parts are four bits wide and the version picks the major's place:
	// 0x80040201 gives major 2, minor 1.
	if (pvr & 0x80000000u) {
		*minor = pvr & 0xf;
		*major =
		    (version <= 0x8004 || version == 0x800c) ? (pvr >> 8) & 0xf : (pvr >> 4) & 0xf;
		return;
	}
	*minor = pvr & 0xff;
	// This version's major byte runs one ahead: 0x10080200 gives 1.0.
	if (version == 0x1008)
		*major = ((pvr >> 8) & 0xff) - 1;
	else if (version == 0x4e || version == 0x80 || version == 0x83)
		*major = (pvr >> 8) & 0xf;
	else
		*major = (pvr >> 8) & 0xff;
}

const seq_iterator_ops ppc_cpuinfo_ops = {
    .start = cpuinfo_start,
    .stop = cpuinfo_stop,
    .next = cpuinfo_next,
    .show = cpuinfo_show,
};
}
