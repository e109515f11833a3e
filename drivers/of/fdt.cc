/*
 * The early scans of the flattened device tree: everything the start-up
 * needs from the blob before the live tree exists. All access goes through
 * libfdt; the scans allocate nothing.
 */
#include <asm/linear_map.h>
#include <asm/sections.h>
#include <libfdt.h>
#include <norva/random.h>
#include <norva/bug.h>
#include <norva/crc32.h>
#include <norva/errno.h>
#include <norva/initrd.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/of_fdt.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>
#include <norva/string.h>

extern "C" {

void *boot_fdt;
phys_addr_t boot_fdt_phys;
u32 boot_fdt_crc;
u32 fdt_root_addr_cells, fdt_root_size_cells;
int fdt_chosen_offset = -1;

} // extern "C"

namespace
{

/* The command line used when "/chosen" gives none. */
constexpr char builtin_command_line[] = "";

u32 blob_crc(void)
{
	return crc32_be(0xffffffff, boot_fdt, fdt_totalsize(boot_fdt));
}

bool prop_is_string(const void *blob, int node, const char *name, const char *want)
{
	int len;
	const char *p = static_cast<const char *>(fdt_getprop(blob, node, name, &len));
	return p && len > 0 && KLIBC(strncmp)(p, want, size_t(len)) == 0 &&
	       KLIBC(strlen)(want) < size_t(len) && p[KLIBC(strlen)(want)] == '\0';
}

u64 read_cells_prop(const void *p, int len)
{
	const be32 *cursor = static_cast<const be32 *>(p);
	return early_fdt_read_cells(len / 4, &cursor);
}

/* Forgets the initial RAM image, with the reason, when it cannot be used. */
void drop_initrd(u64 start, u64 end, const char *why)
{
	_printk(KERN_ERR "OF: fdt: initrd 0x%llx-0x%llx %s: ignored\n", (unsigned long long)start,
		(unsigned long long)end, why);
	initrd_start = initrd_end = 0;
	initrd_below_start_ok = 0;
	phys_initrd_start = 0;
	phys_initrd_size = 0;
}

/*
 * Once memory is known: a non-empty image must lie wholly in memory and
 * clear of the kernel image (physical 0 up to the end of its zeroed data),
 * or what it holds is not what the loader put there.
 */
void check_initrd(void)
{
	if (!phys_initrd_size)
		return;
	phys_addr_t start = phys_initrd_start, size = phys_addr_t(phys_initrd_size);
	if (!memblock_range_in_memory(start, size))
		drop_initrd(start, u64(start) + size, "lies outside memory");
	else if (start < __pa(_end))
		drop_initrd(start, u64(start) + size, "overlaps the kernel image");
}

} // namespace

extern "C" {

bool early_fdt_verify(void *blob, phys_addr_t phys)
{
	if (!blob || fdt_check_header(blob) != 0)
		return false;
	boot_fdt = blob;
	boot_fdt_phys = phys;
	boot_fdt_crc = blob_crc();
	(void)early_fdt_scan_root_cells();
	return true;
}

int early_fdt_scan_root_cells(void)
{
	int root = fdt_path_offset(boot_fdt, "/");
	if (root < 0)
		return -ENODEV;
	fdt_root_addr_cells = fdt_root_size_cells = 1;
	int len;
	const be32 *p = static_cast<const be32 *>(fdt_getprop(boot_fdt, root, "#size-cells", &len));
	if (p && len >= 4)
		fdt_root_size_cells = be32_to_cpu(*p);
	else
		WARN(1, "No '#size-cells' in root node\n");
	p = static_cast<const be32 *>(fdt_getprop(boot_fdt, root, "#address-cells", &len));
	if (p && len >= 4)
		fdt_root_addr_cells = be32_to_cpu(*p);
	else
		WARN(1, "No '#address-cells' in root node\n");
	return 0;
}

int early_fdt_walk_nodes(int (*callback)(int node, const char *name, int depth, void *data),
			 void *data)
{
	if (!boot_fdt)
		return 0;
	int ret = 0, depth = -1;
	for (int node = fdt_next_node(boot_fdt, -1, &depth); node >= 0 && depth >= 0;
	     node = fdt_next_node(boot_fdt, node, &depth)) {
		ret = callback(node, fdt_get_name(boot_fdt, node, nullptr), depth, data);
		if (ret)
			break;
	}
	return ret;
}

int early_fdt_root(void)
{
	return 0;
}

const void *early_fdt_get_prop(int node, const char *name, int *length)
{
	return fdt_getprop(boot_fdt, node, name, length);
}

const be32 *early_fdt_get_reg_prop(int node, const char *name, int *entries)
{
	int len;
	const be32 *p = static_cast<const be32 *>(fdt_getprop(boot_fdt, node, name, &len));
	/* The tree's cell counts are any 32-bit numbers: the entry size is counted in 64 bits. */
	u64 entry_bytes = (u64(fdt_root_addr_cells) + fdt_root_size_cells) * 4;
	*entries = 0;
	if (!p || len < 0 || !entry_bytes || u64(len) % entry_bytes)
		return nullptr;
	*entries = int(u64(len) / entry_bytes);
	return p;
}

u64 early_fdt_read_cells(int count, const be32 **cursor)
{
	u64 v = 0;
	for (int i = 0; i < count; i++)
		v = (v << 32) | be32_to_cpu(*(*cursor)++);
	return v;
}

void early_fdt_read_reg_entry(const be32 *value, int index, u64 *base, u64 *size)
{
	/* An entry of a property early_fdt_get_reg_prop measured: the offset stays inside it. */
	const be32 *cursor = value + size_t(index) * (fdt_root_addr_cells + fdt_root_size_cells);
	*base = early_fdt_read_cells(int(fdt_root_addr_cells), &cursor);
	*size = early_fdt_read_cells(int(fdt_root_size_cells), &cursor);
}

unsigned fdt_node_compatible_score(const void *blob, int node, const char *compat)
{
	int len;
	const char *p = static_cast<const char *>(fdt_getprop(blob, node, "compatible", &len));
	if (!p || len <= 0)
		return 0;
	const char *end = p + len;
	for (unsigned index = 0; p < end; index++) {
		size_t n = KLIBC(strlen)(p);
		if (p + n >= end)
			break; /* not terminated */
		size_t want = KLIBC(strlen)(compat);
		bool same = n == want;
		for (size_t i = 0; same && i < n; i++) {
			char a = p[i], b = compat[i];
			if (a >= 'A' && a <= 'Z')
				a = char(a - 'A' + 'a');
			if (b >= 'A' && b <= 'Z')
				b = char(b - 'A' + 'a');
			same = a == b;
		}
		if (same)
			return index + 1;
		p += n + 1;
	}
	return 0;
}

bool fdt_node_is_available(const void *blob, int node)
{
	int len;
	const char *status = static_cast<const char *>(fdt_getprop(blob, node, "status", &len));
	if (!status)
		return true;
	return prop_is_string(blob, node, "status", "ok") ||
	       prop_is_string(blob, node, "status", "okay");
}

unsigned early_fdt_is_compatible(int node, const char *compat)
{
	return fdt_node_compatible_score(boot_fdt, node, compat);
}

int early_fdt_scan_chosen(char *command_line)
{
	int node = -1;
	if (boot_fdt) {
		node = fdt_path_offset(boot_fdt, "/chosen");
		if (node < 0)
			node = fdt_path_offset(boot_fdt, "/chosen@0");
	}
	if (node >= 0) {
		fdt_chosen_offset = node;

		int slen, elen;
		const void *s = fdt_getprop(boot_fdt, node, "norva,initrd-start", &slen);
		const void *e = fdt_getprop(boot_fdt, node, "norva,initrd-end", &elen);
		if (s && e) {
			u64 start = read_cells_prop(s, slen), end = read_cells_prop(e, elen);
			if (start < end && (end - 1) >> 32) {
				/* no physical address of this machine */
				drop_initrd(start, end, "lies outside memory");
			} else if (start <= end) {
				initrd_start = (unsigned long)__va(phys_addr_t(start));
				initrd_end = (unsigned long)__va(phys_addr_t(end));
				initrd_below_start_ok = 1;
				phys_initrd_start = phys_addr_t(start);
				phys_initrd_size = (unsigned long)(end - start);
			}
		}

		int len;
		if (const void *seed = fdt_getprop(boot_fdt, node, "rng-seed", &len);
		    seed && len > 0) {
			/*
			 * The seed is boot-loader randomness for the random pool; it
			 * is wiped from the blob so that nothing shows it later.
			 */
			random_add_bootloader_seed(seed, size_t(len));
			fdt_nop_property(boot_fdt, node, "rng-seed");
			boot_fdt_crc = blob_crc();
		}

		const char *args =
		    static_cast<const char *>(fdt_getprop(boot_fdt, node, "bootargs", &len));
		if (args && len > 0) {
			size_t n = min(size_t(len), size_t(COMMAND_LINE_SIZE));
			const char *nul = static_cast<const char *>(KLIBC(memchr)(args, 0, n - 1));
			size_t copy = nul ? size_t(nul - args) : n - 1;
			KLIBC(memcpy)(command_line, args, copy);
			command_line[copy] = '\0';
		}
	}
	if (!command_line[0]) {
		size_t copy = min(sizeof(builtin_command_line) - 1, size_t(COMMAND_LINE_SIZE - 1));
		KLIBC(memcpy)(command_line, builtin_command_line, copy);
		command_line[copy] = '\0';
	}
	return 0;
}

bool early_fdt_scan_memory(void)
{
	bool found = false;
	int node;
	fdt_for_each_subnode(node, boot_fdt, 0)
	{
		if (!prop_is_string(boot_fdt, node, "device_type", "memory") ||
		    !fdt_node_is_available(boot_fdt, node))
			continue;
		int entries, len;
		const be32 *reg = early_fdt_get_reg_prop(node, "norva,usable-memory", &entries);
		if (!fdt_getprop(boot_fdt, node, "norva,usable-memory", &len))
			reg = early_fdt_get_reg_prop(node, "reg", &entries);
		if (!reg)
			continue;
		bool hotplug = fdt_getprop(boot_fdt, node, "hotpluggable", &len) != nullptr;
		for (int i = 0; i < entries; i++) {
			u64 base, size;
			early_fdt_read_reg_entry(reg, i, &base, &size);
			if (!size)
				continue;
			early_memblock_add(base, size);
			found = true;
			if (hotplug && memblock_memory_flag_set(phys_addr_t(base),
								phys_addr_t(size), REGION_HOTPLUG))
				_printk(
				    KERN_WARNING "OF: fdt: failed to mark hotplug range 0x%llx - "
						 "0x%llx\n",
				    (unsigned long long)base, (unsigned long long)(base + size));
		}
	}
	check_initrd();
	return found;
}

void early_fdt_reserve_blob(void)
{
	if (boot_fdt)
		(void)memblock_reserve(boot_fdt_phys, fdt_totalsize(boot_fdt));
}

void early_fdt_reserve_mem_block(void)
{
	for (int i = 0;; i++) {
		u64 base, size;
		if (fdt_get_mem_rsv(boot_fdt, i, &base, &size) < 0) {
			_printk(KERN_ERR "OF: fdt: Invalid memory reservation block index %d\n", i);
			break;
		}
		if (!size)
			break;
		(void)memblock_reserve(phys_addr_t(base), phys_addr_t(size));
	}
}

void early_fdt_reserve_regions(void)
{
	if (!boot_fdt)
		return;
	/*
	 * The scan reserves the reservation block itself before it places the
	 * regions that are allocated, so that none of them lands on a range the
	 * loader keeps; when it stops early it has not, and the block is
	 * reserved here.
	 */
	if (rmem_scan_early() < 0)
		early_fdt_reserve_mem_block();
}

} // extern "C"
