/*
 * Device-tree glue of the wrapper over libfdt. The tree the wrapper edits is
 * always a heap copy that grows in 1024-byte steps when a property or node
 * does not fit. Node handles are libfdt offsets plus one, so that 0 can mean
 * "no node" (and "the root" or "from the start" as an argument).
 *
 * A loader's tree is adopted only when it lies wholly in mapped RAM, has a
 * valid header and sound blocks, and is clear of everything the wrapper has
 * written or will write before the copy is complete: the wrapper image
 * itself (code, data, the zeroed data and the stack) and the start of the
 * heap, where the record table and the copy go. Anything else falls back to
 * the built-in tree.
 */
#include "devtree.h"

#include <libfdt.h>

#include "bwstring.h"
#include "simple_alloc.h"
#include "stdio.h"

extern "C" {
struct dt_ops dt_ops;
}

u32 loader_initrd_start, loader_initrd_end;

namespace
{

void *fdt;
void *buf;
bool loader_tree_adopted;

constexpr int FDT_HEADER_MIN = 40;

[[noreturn]] void fatal_fdt(const char *fn, int line, int err)
{
	printf("%s():%d  %s\n\r", fn, line, fdt_strerror(err));
	exit();
}

/* "Not found" and "exists" are ordinary results; anything worse stops. */
int check_err(int rc, const char *fn, int line)
{
	if (rc < 0 && rc != -FDT_ERR_NOTFOUND && rc != -FDT_ERR_EXISTS)
		fatal_fdt(fn, line, rc);
	return rc;
}

int devp_offset(int handle)
{
	return handle ? handle - 1 : 0;
}

/* For the searches: handle 0 starts before the first node. */
int devp_offset_find(int handle)
{
	return handle ? handle - 1 : -1;
}

int offset_devp(int offset)
{
	return offset >= 0 ? offset + 1 : 0;
}

void expand_buf(int minexpand)
{
	int size = (int)BOOT_ALIGN(fdt_totalsize(fdt) + (u32)minexpand, (u32)FDT_GROW_UNIT);

	buf = platform_ops.realloc ? platform_ops.realloc(buf, (unsigned long)size) : nullptr;
	if (!buf) {
		printf("Couldn't find %d bytes to expand device tree\n\r", size);
		exit();
	}
	/* realloc kept the contents, so the tree is reopened where it now lies. */
	int rc = fdt_open_into(buf, buf, size);
	if (rc) {
		printf("Couldn't expand fdt into new buffer: %s\n\r", fdt_strerror(rc));
		exit();
	}
	fdt = buf;
}

int fdt_wrapper_finddevice(const char *path)
{
	return offset_devp(fdt_path_offset(fdt, path));
}

int fdt_wrapper_getprop(int node, const char *name, void *out, int buflen)
{
	int len;
	const void *p = fdt_getprop(fdt, devp_offset(node), name, &len);

	if (!p)
		return check_err(len, "fdt_wrapper_getprop", 77) < 0 ? -1 : len;
	memcpy(out, p, (size_t)(len < buflen ? len : buflen));
	return len;
}

int fdt_wrapper_setprop(int node, const char *name, const void *val, int len)
{
	int rc = fdt_setprop(fdt, devp_offset(node), name, val, len);

	if (rc == -FDT_ERR_NOSPACE) {
		expand_buf(len + 16);
		rc = fdt_setprop(fdt, devp_offset(node), name, val, len);
	}
	return check_err(rc, "fdt_wrapper_setprop", 93) < 0 ? -1 : 0;
}

int fdt_wrapper_del_node(int node)
{
	return fdt_del_node(fdt, devp_offset(node));
}

int fdt_wrapper_get_parent(int node)
{
	return offset_devp(fdt_parent_offset(fdt, devp_offset(node)));
}

int fdt_wrapper_create_node(int parent, const char *name)
{
	int offset = fdt_add_subnode(fdt, devp_offset(parent), name);

	if (offset == -FDT_ERR_NOSPACE) {
		expand_buf((int)strlen(name) + 16);
		offset = fdt_add_subnode(fdt, devp_offset(parent), name);
	}
	return offset_devp(offset);
}

int fdt_wrapper_find_node_by_prop_value(int prev, const char *name, const char *val, int len)
{
	return offset_devp(
	    fdt_node_offset_by_prop_value(fdt, devp_offset_find(prev), name, val, len));
}

int fdt_wrapper_find_node_by_compatible(int prev, const char *compat)
{
	return offset_devp(fdt_node_offset_by_compatible(fdt, devp_offset_find(prev), compat));
}

unsigned long fdt_wrapper_finalize(void)
{
	int rc = fdt_pack(fdt);
	if (rc) {
		printf("Couldn't pack flat tree: %s\n\r", fdt_strerror(rc));
		exit();
	}
	return (unsigned long)(uptr)fdt;
}

char *fdt_wrapper_get_path(int node, char *out, int len)
{
	int rc = fdt_get_path(fdt, devp_offset(node), out, len);
	return check_err(rc, "fdt_wrapper_get_path", 142) < 0 ? nullptr : out;
}

constexpr struct dt_ops fdt_wrapper_ops = {
    .finddevice = fdt_wrapper_finddevice,
    .getprop = fdt_wrapper_getprop,
    .setprop = fdt_wrapper_setprop,
    .del_node = fdt_wrapper_del_node,
    .get_parent = fdt_wrapper_get_parent,
    .create_node = fdt_wrapper_create_node,
    .find_node_by_prop_value = fdt_wrapper_find_node_by_prop_value,
    .find_node_by_compatible = fdt_wrapper_find_node_by_compatible,
    .finalize = fdt_wrapper_finalize,
    .get_path = fdt_wrapper_get_path,
};

bool range_holds(const boot_ram_range &r, uptr addr, u64 len)
{
	return addr >= r.start && (u64)(addr - r.start) + len <= r.size;
}

bool ranges_hold(const boot_ram_range *ranges, int n, uptr addr, u64 len)
{
	for (int i = 0; i < n; i++)
		if (range_holds(ranges[i], addr, len))
			return true;
	return false;
}

bool overlaps(uptr a, u64 alen, uptr b, uptr bend)
{
	return a < bend && b < a + alen;
}

/*
 * The header check covers only the header: a tree cut short or damaged
 * inside its blocks passes it. This walks the structure block: known tags,
 * one root with its nodes balanced, every property inside a node with its
 * value inside the block and its name inside the strings, and the end tag
 * after the root; and the reservation block must end inside the tree. Both
 * blocks must start where their words can be read.
 */
bool tree_blocks_sound(const void *tree)
{
	/* The blocks are read where they lie, a word (a reservation: two) at a time. */
	if (fdt_off_dt_struct(tree) % 4 || fdt_off_mem_rsvmap(tree) % 8)
		return false;
	if (fdt_num_mem_rsv(tree) < 0)
		return false;
	int depth = 0, roots = 0, offset = 0;
	for (;;) {
		const u8 *tag = static_cast<const u8 *>(fdt_offset_ptr(tree, offset, 12));
		/*
		 * A property's length is bounded before libfdt adds it to the
		 * offset, where a huge one would overflow. The tree's size has
		 * been checked against RAM: the sum stays far from overflow.
		 */
		if (tag && get_be32(tag) == FDT_PROP && get_be32(tag + 4) > fdt_totalsize(tree))
			return false;
		int next;
		u32 kind = fdt_next_tag(tree, offset, &next);
		if (next < 0)
			return false; /* cut short, or an unknown tag */
		switch (kind) {
		case FDT_BEGIN_NODE:
			if (!depth && roots++)
				return false;
			depth++;
			break;
		case FDT_END_NODE:
			if (!depth--)
				return false;
			break;
		case FDT_PROP: {
			const char *name;
			int len;
			if (!depth || !fdt_getprop_by_offset(tree, offset, &name, &len) || !name)
				return false;
			break;
		}
		case FDT_NOP:
			break;
		case FDT_END:
			return !depth && roots == 1;
		default:
			return false;
		}
		offset = next;
	}
}

bool loader_tree_acceptable(void *tree, unsigned long r5, const boot_ram_range *ranges, int n)
{
	uptr addr = (uptr)tree;

	if (!addr || (addr & 7) || r5)
		return false;
	if (!ranges_hold(ranges, n, addr, FDT_HEADER_MIN) || fdt_check_header(tree))
		return false;
	u32 size = fdt_totalsize(tree);
	if (!ranges_hold(ranges, n, addr, size) || !tree_blocks_sound(tree))
		return false;

	const boot_image_layout &img = boot_image();
	if (overlaps(addr, size, img.start, img.end))
		return false;
	return !overlaps(addr, size, simple_alloc_base(), simple_alloc_reach(size + FDT_GROW_UNIT));
}

/* A one- or two-cell number; false for any other length. */
bool read_cells(const void *tree, int node, const char *name, u64 *val)
{
	int len;
	const u8 *p = static_cast<const u8 *>(fdt_getprop(tree, node, name, &len));

	if (p && len == 4) {
		*val = get_be32(p);
		return true;
	}
	if (p && len == 8) {
		*val = (u64)get_be32(p) << 32 | get_be32(p + 4);
		return true;
	}
	return false;
}

/* The gate of the loader's initial-RAM-image recording: closed in this image. */
bool loader_initrd_gate(void)
{
	return boot_image().esm_end > boot_image().esm_start;
}

void record_loader_initrd(const void *tree)
{
	u64 start, end;
	int chosen = fdt_path_offset(tree, "/chosen");

	if (chosen < 0 || !read_cells(tree, chosen, "norva,initrd-start", &start) ||
	    !read_cells(tree, chosen, "norva,initrd-end", &end))
		return;
	if ((start >> 32) || (end >> 32) || start >= end)
		return;
	loader_initrd_start = (u32)start;
	loader_initrd_end = (u32)end;
	platform_ops.kentry = loader_fdt_kentry;
}

} // namespace

void *fdt_current(void)
{
	return fdt;
}

void fdt_init(void *tree)
{
	dt_ops = fdt_wrapper_ops;
	fdt = tree;

	int size = (int)fdt_totalsize(tree) + FDT_GROW_UNIT;
	buf = platform_ops.malloc ? platform_ops.malloc((unsigned long)size) : nullptr;
	if (!buf) {
		printf("malloc failed. can't relocate the device tree\n\r");
		exit();
	}
	int rc = fdt_open_into(fdt, buf, size);
	if (rc) {
		printf("fdt_init(): %s\n\r", fdt_strerror(rc));
		exit();
	}
	fdt = buf;
}

void fdt_init_from_loader(void *tree, unsigned long r4, unsigned long r5,
			  const boot_ram_range *ranges, int nranges)
{
	loader_tree_adopted = loader_tree_acceptable(tree, r5, ranges, nranges);
	if (loader_tree_adopted) {
		if (loader_initrd_gate())
			record_loader_initrd(tree);
		fdt_init(tree);
	} else {
		fdt_init(reinterpret_cast<void *>(boot_image().dtb_start));
	}
}

bool fdt_range_in_memory(u64 start, u64 size)
{
	int mem = fdt_path_offset(fdt, "/memory");
	int len;
	const u8 *reg = static_cast<const u8 *>(fdt_getprop(fdt, mem, "reg", &len));
	if (!reg || len < 0)
		return false;
	/* One address and one size cell per pair, as the MEM2 trim reads them. */
	for (int i = 0; i + 8 <= len; i += 8) {
		u64 base = get_be32(reg + i), end = base + get_be32(reg + i + 4);
		if (start >= base && start < end && size <= end - start)
			return true;
	}
	return false;
}

void fdt_delete_prop(int node, const char *name)
{
	int rc = fdt_delprop(fdt, devp_offset(node), name);
	if (rc && rc != -FDT_ERR_NOTFOUND) {
		printf("Can't delete %s: %s\n\r", name, fdt_strerror(rc));
		exit();
	}
}

bool fdt_loader_tree_adopted(void)
{
	return loader_tree_adopted;
}

bool builtin_tree_cell(const char *compat, const char *name, u32 *val)
{
	const void *tree = reinterpret_cast<const void *>(boot_image().dtb_start);
	int node = fdt_node_offset_by_compatible(tree, -1, compat);
	int len;
	const void *p = node >= 0 ? fdt_getprop(tree, node, name, &len) : nullptr;
	if (!p || len != 4)
		return false;
	*val = get_be32(p);
	return true;
}

int fdt_range_is_reserved(u32 start, u32 size)
{
	if (!size)
		return 0;
	int n = fdt_num_mem_rsv(fdt);
	for (int i = 0; i < n; i++) {
		u64 addr, len;
		if (fdt_get_mem_rsv(fdt, i, &addr, &len))
			break;
		if (addr >> 32)
			continue;
		if (start >= addr && start < addr + len && (u64)start + size <= addr + len)
			return 1;
	}
	return 0;
}

void loader_fdt_kentry(unsigned long fdt_addr, void *kernel_entry)
{
	void *tree = reinterpret_cast<void *>((uptr)fdt_addr);
	int chosen = fdt_path_offset(tree, "/chosen");

	if (chosen < 0) {
		printf("Can't find /chosen in loader device tree\n");
		exit();
	}
	int rc = fdt_setprop_inplace_u32(tree, chosen, "norva,initrd-start", loader_initrd_start);
	if (rc) {
		printf("Can't restore norva,initrd-start: %s\n", fdt_strerror(rc));
		exit();
	}
	rc = fdt_setprop_inplace_u32(tree, chosen, "norva,initrd-end", loader_initrd_end);
	if (rc) {
		printf("Can't restore norva,initrd-end: %s\n", fdt_strerror(rc));
		exit();
	}
	flush_cache(tree, fdt_totalsize(tree));
	boot_call_kernel(kernel_entry, fdt_addr);
}
