/*
 * The architecture's start-up between the entry code and the generic
 * start-up: the early machine set-up (feature keys, fixed mappings, early
 * console, early device-tree scan with memory and reservations) and the
 * architecture set-up (machine probe, hardware name, memory layout, the
 * board's set-up).
 */
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/linear_map.h>
#include <asm/idle.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/spr.h>
#include <asm/udbg.h>
#include <libfdt.h>
#include <norva/boot_options.h>
#include <norva/dma-contiguous.h>
#include <norva/dump_stack.h>
#include <norva/init.h>
#include <norva/initrd.h>
#include <norva/jump_label.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/of.h>
#include <norva/of_fdt.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <stdarg.h>

extern "C" {
// Stays all zero until probe_machine copies a matching description into it; a field set earlier
// would be reported there and then overwritten.
machine_desc ppc_md;
void (*pm_power_off)(void);
// Bytes of memory to use. Zero means no limit was given, until early_devtree_scan replaces zero
// with the total found.
phys_addr_t memory_limit;
// The bank with the lowest base seen so far. The all-ones start value makes the first bank added
// replace it.
u64 first_memblock_base = ~0ull, first_memblock_size;
unsigned long min_low_pfn, max_low_pfn, max_pfn;
void *high_memory;
u32 ppc_dcache_bsize, ppc_icache_bsize;
void *ppc_emergency_stack;
char ppc_hardware_desc[128];
unsigned long loops_per_jiffy;
u64 boot_cpu_hwid;
}

namespace
{

constexpr size_t EMERGENCY_STACK_SIZE = 0x2000;

// Appends at the current end of the text, so the description reads in call order: model, CPU name
// and version words, then the machine name. What exceeds the remaining space is cut off.
__printf(1, 2) void hardware_desc_append(const char *fmt, ...)
{
	size_t len = KLIBC(strlen)(ppc_hardware_desc);
	va_list args;
	va_start(args, fmt);
	vsnprintf_clamped(ppc_hardware_desc + len, sizeof(ppc_hardware_desc) - len, fmt, args);
	va_end(args);
}

// The strnlen test demands a terminator inside the property, so strcmp can't run past its end. A
// missing or empty property counts as no match.
bool prop_string_is(int node, const char *name, const char *want)
{
	int len;
	const char *p = static_cast<const char *>(early_fdt_get_prop(node, name, &len));
	return p && len > 0 && KLIBC(strnlen)(p, size_t(len)) < size_t(len) &&
	       KLIBC(strcmp)(p, want) == 0;
}

/* The boot processor: the cpu node whose id is the tree header's boot-processor id. */
struct cpu_scan {
	u32 boot_id;
	bool found;
};

// Returns 1 only for the node that holds the boot processor's id, and 0 for every other node.
int scan_cpu(int node, const char *name, int depth, void *data)
{
	(void)name;
	(void)depth;
	cpu_scan *scan = static_cast<cpu_scan *>(data);
	if (!prop_string_is(node, "device_type", "cpu"))
		return 0;
	int len;
	const be32 *ids =
	    static_cast<const be32 *>(early_fdt_get_prop(node, "ibm,ppc-interrupt-server#s", &len));
	// Without the interrupt-server list the ids come from "reg". Either call sets len, so the loop
	// below is bounded by the property actually used.
	if (!ids)
		ids = static_cast<const be32 *>(early_fdt_get_prop(node, "reg", &len));
	bool boot = false;
	// A node may list several ids, one per hardware thread, and the boot processor may be any of
	// them: a length of 8 gives two ids to compare.
	for (int i = 0; ids && i < len / 4; i++)
		if (be32_to_cpu(ids[i]) == scan->boot_id)
			boot = true;
	if (!boot)
		return 0;
	scan->found = true;

	const be32 *version =
	    static_cast<const be32 *>(early_fdt_get_prop(node, "cpu-version", &len));
	if (version && len >= 4) {
		u32 v = be32_to_cpu(*version);
		// A version whose top byte is 0x0f, such as 0x0f000004, goes to cpu_identify; any other
		// goes to cpu_name_identify. This must come before the append below, which reads
		// cur_cpu_spec.
		if ((v & 0xff000000) == 0x0f000000)
			cpu_identify(0, v);
		else
			cpu_name_identify(v);
	}
	hardware_desc_append("%s 0x%04lx ", cur_cpu_spec->cpu_name, (unsigned long)mfpvr());
	if (version && len >= 4)
		hardware_desc_append("0x%04x ", be32_to_cpu(*version));
	return 1;
}

void scan_model(void)
{
	int len;
	const char *model = static_cast<const char *>(early_fdt_get_prop(0, "model", &len));
	if (model && len > 0)
		hardware_desc_append("%s ", model);
}

void scan_memory_limit(void)
{
	if (fdt_chosen_offset < 0)
		return;
	int len;
	const be32 *p = static_cast<const be32 *>(
	    early_fdt_get_prop(fdt_chosen_offset, "norva,memory-limit", &len));
	// Only a single 32-bit cell is accepted; a property of another length leaves the limit
	// unchanged.
	if (p && len == 4)
		memory_limit = be32_to_cpu(*p);
}

/* "reserved-ranges" of the root, or the initial RAM image and a 32-bit reservation map. */
void reserve_early_ranges(void)
{
	int len;
	const be32 *ranges =
	    static_cast<const be32 *>(early_fdt_get_prop(0, "reserved-ranges", &len));
	if (ranges) {
		// Each entry is 16 bytes: a 64-bit base and a 64-bit size. Only the low words, cells 1 and
		// 3, are used, and a trailing partial entry is ignored: a length of 40 gives two entries.
		for (int i = 0; (i + 1) * 16 <= len; i++) {
			u32 base = be32_to_cpu(ranges[i * 4 + 1]),
			    size = be32_to_cpu(ranges[i * 4 + 3]);
			if (size)
				(void)memblock_reserve(base, size);
		}
		// A "reserved-ranges" property replaces both other sources, so neither the initial RAM
		// image nor the map is looked at after it.
		return;
	}
	if (initrd_start) {
		// Rounded outwards to whole pages: with 4 KiB pages, an image at 0x2000400 of 0x800 bytes
		// reserves 0x2000000 to 0x2001000.
		phys_addr_t base = ALIGN_DOWN(phys_initrd_start, phys_addr_t(PAGE_SIZE));
		phys_addr_t end = ALIGN(phys_addr_t(phys_initrd_start + phys_initrd_size),
					phys_addr_t(PAGE_SIZE));
		(void)memblock_reserve(base, end - base);
	}
	const be32 *map = reinterpret_cast<const be32 *>(static_cast<const char *>(boot_fdt) +
							 fdt_off_mem_rsvmap(boot_fdt));
	if (!be32_to_cpu(map[0]))
		return;
	// Pairs of 32-bit base and size; a zero size ends the map.
	for (; be32_to_cpu(map[1]); map += 2)
		(void)memblock_reserve(be32_to_cpu(map[0]), be32_to_cpu(map[1]));
}

// True when the tree ends above the memory limit, when its last byte is not in known memory, or
// when it shares a page with the initial RAM image.
bool tree_must_move(phys_addr_t start, u32 size)
{
	phys_addr_t end = start + size;
	if (memory_limit && end > memory_limit)
		return true;
	if (!memblock_addr_in_memory(end - 1))
		return true;
	if (initrd_start) {
		phys_addr_t istart = ALIGN_DOWN(phys_initrd_start, phys_addr_t(PAGE_SIZE));
		phys_addr_t iend = ALIGN(phys_addr_t(phys_initrd_start + phys_initrd_size),
					 phys_addr_t(PAGE_SIZE));
		// Both ranges exclude their end, so a tree that starts exactly at iend does not overlap.
		if (start < iend && istart < end)
			return true;
	}
	return false;
}

void move_tree(void)
{
	u32 size = fdt_totalsize(boot_fdt);
	if (!tree_must_move(boot_fdt_phys, size))
		return;
	void *p = memblock_alloc_try_nid_raw(ALIGN(size, u32(PAGE_SIZE)), PAGE_SIZE, 0,
					     ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
	if (!p)
		panic("Failed to allocate %lu bytes to move device tree\n", (unsigned long)size);
	KLIBC(memcpy)(p, boot_fdt, size);
	// Both the pointer and the physical address must follow the copy, because later readers go
	// through them.
	boot_fdt = p;
	boot_fdt_phys = __pa(p);
}

void print_system_info(void)
{
	static const char separator[] = "-----------------------------------------------------\n";
	_printk(KERN_INFO "%s", separator);
	_printk(KERN_INFO "phys_mem_size     = 0x%llx\n",
		(unsigned long long)memblock_memory_total());
	_printk(KERN_INFO "dcache_bsize      = 0x%x\n", ppc_dcache_bsize);
	_printk(KERN_INFO "icache_bsize      = 0x%x\n", ppc_icache_bsize);
	_printk(KERN_INFO "cpu_features      = 0x%016lx\n",
		(unsigned long)cur_cpu_spec->cpu_features);
	_printk(KERN_INFO "  possible        = 0x%016lx\n", (unsigned long)CPU_FTRS_POSSIBLE);
	_printk(KERN_INFO "  always          = 0x%016lx\n", (unsigned long)CPU_FTRS_ALWAYS);
	_printk(KERN_INFO "cpu_user_features = 0x%08x 0x%08x\n", cur_cpu_spec->cpu_user_features,
		cur_cpu_spec->cpu_user_features2);
	_printk(KERN_INFO "mmu_features      = 0x%08x\n", cur_cpu_spec->mmu_features);
	_printk(KERN_INFO "  possible        = 0x%08x\n", MMU_FTRS_POSSIBLE);
	_printk(KERN_INFO "  always          = 0x%08x\n", MMU_FTRS_ALWAYS);
	_printk(KERN_INFO "%s", separator);
}

// Each criterion that is set must match. A description with neither set matches here and is
// decided by its probe hook alone.
bool machine_matches(const machine_desc *md)
{
	const char *const single[] = {md->compatible, nullptr};
	if (md->compatible && !of_machine_matches_any(single))
		return false;
	return !md->compatibles || of_machine_matches_any(md->compatibles);
}

void probe_machine(void)
{
	u32 words[sizeof(ppc_md) / 4];
	KLIBC(memcpy)(words, &ppc_md, sizeof(words));
	for (unsigned i = 0; i < ARRAY_SIZE(words); i++)
		if (words[i])
			_printk(KERN_ERR "Entry %d in ppc_md non empty before machine probe !\n",
				i);

	for (machine_desc *md = __machine_desc_start; md < __machine_desc_end; md++) {
		if (!machine_matches(md))
			continue;
		// Copied before the probe runs, so the hook sees its own description in ppc_md. If it
		// refuses, the next match overwrites the copy.
		ppc_md = *md;
		if (!ppc_md.probe || ppc_md.probe())
			return;
	}
	_printk(KERN_ERR "No suitable machine description found !\n");
	cpu_stop_here();
}

} // namespace

extern "C" {

bool cpu_hwid_matches(int cpu, u64 hwid)
{
	return cpu == 0 && hwid == boot_cpu_hwid;
}

void early_memblock_add(u64 base, u64 size)
{
	if (base >> 32)
		return; /* beyond the 32-bit physical address space */
	// Clips a bank that crosses 4 GiB: base 0xf0000000 with size 0x20000000 keeps 0x10000000.
	size = min(size, (1ull << 32) - base);
	if (base < first_memblock_base) {
		first_memblock_base = base;
		first_memblock_size = size;
	}
	(void)memblock_add(phys_addr_t(base), phys_addr_t(size));
}

void early_devtree_scan(void *tree)
{
	if (!early_fdt_verify(tree, __pa(tree)))
		panic("BUG: Failed verifying flat device tree, bad version?");

	scan_model();
	early_fdt_scan_chosen(boot_command_line);
	scan_memory_limit();
	early_fdt_scan_memory();

	// Parsed after the chosen node has filled boot_command_line, and after scan_memory_limit, so
	// "mem=" overrides the tree's limit.
	early_options_parse();
	if (option_memory_limit) /* "mem=" */
		memory_limit = phys_addr_t(option_memory_limit);

	if (memory_limit && first_memblock_size > memory_limit)
		first_memblock_size = memory_limit;
	ppc_initial_memory_limit(phys_addr_t(first_memblock_base),
				 phys_addr_t(first_memblock_size));

	(void)memblock_reserve(0, __pa(_end));
	early_fdt_reserve_blob();
	early_fdt_reserve_regions();
	reserve_early_ranges();

	if (!memory_limit)
		memory_limit = memblock_memory_total();
	memory_limit = ALIGN(memory_limit, phys_addr_t(PAGE_SIZE));
	// The limit is applied before the allocations that follow, move_tree's included.
	memblock_limit_memory_to(memory_limit);
	/* The default contiguous area, below 512 MiB. */
	dma_contiguous_reserve(0x20000000);

	move_tree();

	boot_cpu_hwid = fdt_boot_cpuid_phys(boot_fdt);
	cpu_scan scan = {u32(boot_cpu_hwid), false};
	early_fdt_walk_nodes(scan_cpu, &scan);
	if (!scan.found) {
		_printk(KERN_ERR "Failed to identify boot CPU !\n");
		__builtin_trap();
	}
}

void early_machine_init(unsigned long offset, phys_addr_t tree)
{
	(void)offset; /* the kernel runs at its linked addresses from here on */
	printk_ring_builtin_init();
	jump_label_init();
	// The keys are patched only after jump_label_init, and the ready flag is set once both sets
	// are done.
	cpu_feature_keys_apply();
	mmu_feature_keys_apply();
	cpu_feature_keys_ready = true;

	ppc_early_fixmap_init();

	udbg_early_start();
	ftr_report_early_failure();

	early_devtree_scan(__va(tree));
}

void arch_setup(char **command_line)
{
	*command_line = boot_command_line;
	loops_per_jiffy = 500000;

	of_unflatten_boot_tree();

	ppc_dcache_bsize = cur_cpu_spec->dcache_bsize;
	ppc_icache_bsize = cur_cpu_spec->icache_bsize;

	if (initrd_start >= TASK_SIZE && initrd_end >= TASK_SIZE && initrd_start < initrd_end) {
		/* The root device becomes the first RAM disk with the root mount. */
		_printk(KERN_INFO "Found initrd at 0x%lx:0x%lx\n", initrd_start, initrd_end);
	} else {
		// Unless both ends are kernel addresses in rising order, the image is treated as absent.
		initrd_start = initrd_end = 0;
	}

	probe_machine();

	hardware_desc_append("%s", ppc_md.name);
	dump_stack_set_arch_desc("%s", ppc_hardware_desc);
	_printk(KERN_INFO "Hardware name: %s\n", ppc_hardware_desc);

	/* The panic notifiers and the idle power-save hook come with their subsystems. */

	udbg_console_register();

	// One past the last page frame: with 4 KiB pages, memory ending at 0x10000000 gives 0x10000.
	max_pfn = max_low_pfn = (unsigned long)(memblock_memory_end() >> PAGE_SHIFT);
	min_low_pfn = 0;
	high_memory = reinterpret_cast<void *>(KERNEL_START + (max_low_pfn << PAGE_SHIFT));

	print_system_info();

	// Aligning to twice the size keeps address bit 0x2000 clear throughout the stack. The pointer
	// holds its lowest address.
	ppc_emergency_stack =
	    memblock_alloc_must(EMERGENCY_STACK_SIZE, 2 * EMERGENCY_STACK_SIZE, "alloc_stack");

	if (ppc_md.setup_arch)
		ppc_md.setup_arch();
	ppc_idle_hook_setup();

	phys_addr_t top = memblock_memory_end(), total = memblock_memory_total();
	_printk(KERN_DEBUG "Top of RAM: 0x%llx, Total RAM: 0x%llx\n", (unsigned long long)top,
		(unsigned long long)total);
	// Top 0x30000000 with total 0x20000000 reports 256MB.
	_printk(KERN_DEBUG "Memory hole size: %ldMB\n", long((top - total) >> 20));

	ppc_context_reset();
}

} // extern "C"
