/*
 * Unflattening: the flattened blob becomes the live tree of node and
 * property records, in one block of memory sized by a dry run of the same
 * walk. Property values and names stay in the blob; only node names are
 * copied behind their records. Also the built-in empty tree for a boot
 * without a blob, and /sys/firmware/fdt.
 */
#include <libfdt.h>
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/crc32.h>
#include <norva/driver_model.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/of.h>
#include <norva/of_fdt.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>
#include <norva/string.h>

#include "of_private.h"

extern "C" {

/*
 * A blob of one root node with two address and two size cells: header,
 * an empty reservation block, the structure block and the two names.
 */
// clang-format off
alignas(8) const u8 dtb_empty_root[131] = {
    /* header */
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x83, /* magic, total size */
    0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x68, /* structure, strings */
    0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, /* reservations, version 17 */
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, /* last compatible 16, boot cpu */
    0x00, 0x00, 0x00, 0x1b, 0x00, 0x00, 0x00, 0x30, /* strings size, structure size */
    /* reservation block: the terminating entry */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* structure block */
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, /* begin node "" */
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, /* property, 4 bytes */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, /* "#address-cells" = <2> */
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, /* property, 4 bytes */
    0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x02, /* "#size-cells" = <2> */
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, /* end node, end */
    /* strings */
    '#', 'a', 'd', 'd', 'r', 'e', 's', 's', '-', 'c', 'e', 'l', 'l', 's', 0,
    '#', 's', 'i', 'z', 'e', '-', 'c', 'e', 'l', 'l', 's', 0,
};
// clang-format on

} // extern "C"

namespace
{

constexpr int STACK_DEPTH = 64;
constexpr int DEPTH_CUT = 63;

/*
 * The memory the walk lays records out in. The dry run only counts, from
 * address 0, and never forms a pointer; the build pass gets the records.
 */
struct layout {
	uintptr_t cursor;
	bool build;
	/* Room for a record and size - sizeof(T) bytes behind it; null in the dry run. */
	template <typename T>
	T *take(size_t size)
	{
		cursor = ALIGN(cursor, uintptr_t(4));
		uintptr_t at = cursor;
		cursor += size;
		return build ? reinterpret_cast<T *>(at) : nullptr;
	}
};

/* The property name of a synthesised "name". */
constexpr char name_property[] = "name";

/* The synthesised "name": the base name up to its last '@'. */
void synthesised_name(const char *full, const char **start, size_t *len)
{
	const char *base = full, *at = nullptr;
	for (const char *p = full; *p; p++) {
		if (*p == '/') {
			base = p + 1;
			at = nullptr;
		} else if (*p == '@') {
			at = p;
		}
	}
	*start = base;
	*len = at ? size_t(at - base) : KLIBC(strlen)(base);
}

/* Lays out one node with its properties; the node, or null in the dry run. */
of_node *lay_out_node(const void *blob, int offset, const char *name, int name_len, layout *mem,
		      of_node *parent)
{
	of_node *np = mem->take<of_node>(sizeof(of_node) + size_t(name_len) + 1);
	if (np) {
		char *copy = reinterpret_cast<char *>(np + 1);
		kobject_init(&np->kobj, &of_node_object_type);
		fwnode_setup(&np->fwnode, &of_fwnode_ops);
		KLIBC(memcpy)(copy, name, size_t(name_len));
		copy[name_len] = '\0';
		np->full_name = copy;
		if (parent) {
			np->parent = parent;
			np->sibling = parent->child;
			parent->child = np;
		}
	}

	bool has_name = false;
	of_property **tail = np ? &np->properties : nullptr;
	int cur;
	fdt_for_each_property_offset(cur, blob, offset)
	{
		const char *pname;
		int size;
		const void *value = fdt_getprop_by_offset(blob, cur, &pname, &size);
		if (!value) {
			_printk(KERN_WARNING "OF: fdt: Cannot locate property at 0x%x\n", cur);
			continue;
		}
		if (!pname) {
			_printk(KERN_WARNING "OF: fdt: Cannot find property name at 0x%x\n", cur);
			continue;
		}
		if (!KLIBC(strcmp)(pname, "name"))
			has_name = true;
		of_property *pp = mem->take<of_property>(sizeof(of_property));
		if (!pp)
			continue;
		if ((!KLIBC(strcmp)(pname, "phandle") || !KLIBC(strcmp)(pname, "norva,phandle")) &&
		    !np->phandle && size >= 4)
			np->phandle = of_cell(value, 0);
		pp->name = pname;
		pp->length = size;
		pp->value = const_cast<void *>(value);
		*tail = pp;
		tail = &pp->next;
	}

	if (!has_name) {
		const char *start;
		size_t len;
		synthesised_name(name, &start, &len);
		of_property *pp = mem->take<of_property>(sizeof(of_property) + len + 1);
		if (pp) {
			char *value = reinterpret_cast<char *>(pp + 1);
			KLIBC(memcpy)(value, start, len);
			value[len] = '\0';
			pp->name = name_property;
			pp->length = int(len + 1);
			pp->value = value;
			*tail = pp;
		}
	}

	if (!np)
		return nullptr;
	const char *value =
	    static_cast<const char *>(of_get_property_unlocked(np, "name", nullptr));
	np->name = value ? value : "<NULL>";
	return np;
}

/* Puts every child list into blob order: children first, then the node's own list. */
void reverse_children(of_node *parent)
{
	for (of_node *child = parent->child; child; child = child->sibling)
		reverse_children(child);
	of_node *reversed = nullptr;
	while (parent->child) {
		of_node *child = parent->child;
		parent->child = child->sibling;
		child->sibling = reversed;
		reversed = child;
	}
	parent->child = reversed;
}

u32 blob_crc(const void *blob)
{
	return crc32_be(0xffffffff, blob, fdt_totalsize(blob));
}

ssize_t read_blob(file *, kobject *, const sysfs_bin_attribute *attr, char *buf, loff_t pos,
		  size_t count)
{
	if (pos < 0 || pos >= loff_t(attr->size))
		return 0;
	size_t n = min(count, size_t(attr->size - u32(pos)));
	KLIBC(memcpy)(buf, static_cast<const char *>(attr->private_data) + pos, n);
	return ssize_t(n);
}

sysfs_bin_attribute fdt_file = {
    .attr = {.name = "fdt", .mode = 0400},
    .size = 0,
    .private_data = nullptr,
    .mapping_of = nullptr,
    .read = read_blob,
    .write = nullptr,
    .llseek = nullptr,
    .mmap = nullptr,
};

} // namespace

extern "C" {

int of_unflatten_nodes(const void *blob, void *block, of_node *parent, of_node **first_node)
{
	of_node *stack[STACK_DEPTH];
	layout mem = {reinterpret_cast<uintptr_t>(block), block != nullptr};
	int min_depth = parent ? 1 : 0;
	int depth = min_depth;
	stack[depth] = parent;
	of_node *walk_root = parent;
	bool warned = false;
	int offset;

	for (offset = 0; offset >= 0 && depth >= min_depth;
	     offset = fdt_next_node(blob, offset, &depth)) {
		if (depth >= DEPTH_CUT) {
			/* Once per tree: the dry run before the build stays silent. */
			if (mem.build && !warned) {
				warned = true;
				WARN(1, "OF: fdt: nodes deeper than %d levels are left out\n",
				     DEPTH_CUT - 1);
			}
			continue;
		}
		int len;
		const char *name = fdt_get_name(blob, offset, &len);
		if (!name && len < 0)
			return len;
		if (!name) {
			stack[depth + 1] = nullptr;
			continue;
		}
		of_node *np = lay_out_node(blob, offset, name, len, &mem, stack[depth]);
		if (!mem.build)
			continue;
		stack[depth + 1] = np;
		if (first_node && !*first_node)
			*first_node = np;
		if (!walk_root)
			walk_root = np;
	}

	if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
		_printk(KERN_ERR "OF: fdt: Error %d processing FDT\n", offset);
		return -EINVAL;
	}
	if (mem.build && walk_root)
		reverse_children(walk_root);
	return int(mem.cursor - reinterpret_cast<uintptr_t>(block));
}

void *of_unflatten_blob(const void *blob, of_node *parent, of_node **first_node,
			void *(*allocate)(u64 size, u64 align), bool detached)
{
	*first_node = nullptr;
	if (!blob)
		return nullptr;
	if (fdt_check_header(blob)) {
		_printk(KERN_ERR "OF: fdt: Invalid device tree blob header\n");
		return nullptr;
	}
	int size = of_unflatten_nodes(blob, nullptr, parent, nullptr);
	if (size <= 0)
		return nullptr;
	u32 bytes = ALIGN(u32(size), 4u);
	void *block = allocate(bytes + 4, 4);
	if (!block)
		return nullptr;
	be32 *marker = reinterpret_cast<be32 *>(static_cast<char *>(block) + bytes);
	*marker = cpu_to_be32(0xdeadbeef);
	int result = of_unflatten_nodes(blob, block, parent, first_node);
	if (be32_to_cpu(*marker) != 0xdeadbeef)
		_printk(KERN_WARNING "OF: fdt: End of tree marker overwritten: %08x\n",
			be32_to_cpu(*marker));
	if (result <= 0)
		return nullptr;
	if (detached && *first_node)
		set_bit(OF_NODE_DETACHED, &(*first_node)->flags);
	return block;
}

void *early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
	return memblock_alloc_must(phys_addr_t(size), phys_addr_t(align),
				   "early_init_dt_alloc_memory_arch");
}

void *of_fdt_copy_blob(const void *blob)
{
	u32 size = fdt_totalsize(blob);
	void *copy = memblock_alloc_must(size, 64, "early_init_dt_alloc_memory_arch");
	KLIBC(memcpy)(copy, blob, size);
	return copy;
}

void of_unflatten_boot_tree(void)
{
	rmem_record_fixed_regions();
	const void *blob = boot_fdt;
	if (!blob) {
		if (fdt_totalsize(dtb_empty_root) > sizeof(dtb_empty_root)) {
			_printk(KERN_ERR "OF: fdt: invalid size in dtb_empty_root\n");
			return;
		}
		boot_fdt_crc = blob_crc(dtb_empty_root);
		blob = of_fdt_copy_blob(dtb_empty_root);
	}
	(void)of_unflatten_blob(blob, nullptr, &of_tree_root, early_init_dt_alloc_memory_arch,
				false);
	of_scan_aliases(early_init_dt_alloc_memory_arch);
}

int fdt_raw_sysfs_init(void)
{
	if (!boot_fdt || !sys_firmware_object)
		return 0;
	if (blob_crc(boot_fdt) != boot_fdt_crc) {
		_printk(KERN_WARNING
			"OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n");
		return 0;
	}
	fdt_file.size = fdt_totalsize(boot_fdt);
	fdt_file.private_data = boot_fdt;
	return sysfs_add_bin_file(sys_firmware_object, &fdt_file);
}
late_initcall(fdt_raw_sysfs_init);

} // extern "C"
