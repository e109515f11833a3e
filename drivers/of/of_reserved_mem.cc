/*
 * Reserved memory regions. The first pass, at early start-up, reserves the
 * fixed regions of "/reserved-memory", allocates the dynamic ones and
 * counts them all; the second pass, when the tree is unflattened, records
 * the fixed regions in a table sized by that count and reports overlaps.
 * Handlers claim regions by compatible; devices get them through
 * "memory-region".
 */
#include <asm/linear_map.h>
#include <libfdt.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/device.h>
#include <norva/dma-contiguous.h>
#include <norva/dma-pool-atomic.h>
#include <norva/memblock.h>
#include <norva/mutex.h>
#include <norva/netcfg_handoff.h>
#include <norva/of.h>
#include <norva/of_fdt.h>
#include <norva/of_reserved_mem.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sort.h>
#include <norva/string.h>

#define RMEM "OF: reserved mem: "

namespace
{

/* The handlers of this system; their owners add them. */
constexpr of_match_entry builtin_handlers[] = {
    {.name = "", .type = "", .compatible = "nintendo,dav-aduvuv", .data = &netcfg_reserved_mem_ops},
    {.name = "", .type = "", .compatible = "shared-dma-pool", .data = &dma_contiguous_rmem_ops},
    {.name = "", .type = "", .compatible = "shared-dma-pool", .data = &dma_coherent_rmem_ops},
    {}};

constinit reserved_mem static_table[RESERVED_MEM_STATIC_TABLE] = {};
/* Dynamic regions found by the first pass, allocated after the fixed ones. */
constinit int dynamic_nodes[RESERVED_MEM_DYNAMIC_MAX];
constinit unsigned dynamic_count;
/*
 * Fixed regions whose reservation failed in the first pass: the second
 * pass must not hand them out, since the allocator may own that memory.
 * The record has room for every fixed region: the static one for the usual
 * few, else one taken from early memory before the first reservation.
 */
constinit int failed_static[RESERVED_MEM_STATIC_TABLE];
constinit int *failed_nodes = failed_static;
constinit unsigned failed_room = RESERVED_MEM_STATIC_TABLE, failed_count;
/*
 * The nodes of the records the first pass saved: their names point into
 * the blob, which the architecture may move before the second pass.
 */
constinit int saved_nodes[RESERVED_MEM_STATIC_TABLE];

LIST_HEAD(assignments);

bool has_prop(int node, const char *name)
{
	int len;
	return early_fdt_get_prop(node, name, &len) != nullptr;
}

const char *node_name(int node)
{
	return fdt_get_name(boot_fdt, node, nullptr);
}

/* The root's "/reserved-memory" node, or < 0. */
int reserved_memory_node(void)
{
	return fdt_path_offset(boot_fdt, "/reserved-memory");
}

/* Calls fn for each handler compatible with the node until it gives other than -ENODEV. */
template <typename F>
int for_each_handler(int node, F &&fn)
{
	for (const of_match_entry *h = reserved_mem_handlers; h && h->compatible[0]; h++) {
		if (!early_fdt_is_compatible(node, h->compatible))
			continue;
		int ret = fn(static_cast<const reserved_mem_callbacks *>(h->data), h);
		if (ret != -ENODEV)
			return ret;
	}
	return -ENODEV;
}

bool failed_in_first_pass(int node)
{
	for (unsigned i = 0; i < failed_count; i++)
		if (failed_nodes[i] == node)
			return true;
	return false;
}

void remember_failure(int node)
{
	if (failed_count < failed_room)
		failed_nodes[failed_count++] = node;
	else
		_printk(KERN_ERR RMEM "too many failed regions, '%s' is not recorded as failed\n",
			node_name(node));
}

/* The first "reg" entry of each available child that has one: the fixed regions. */
template <typename F>
void for_each_fixed_region(int parent, F &&fn)
{
	int node;
	fdt_for_each_subnode(node, boot_fdt, parent)
	{
		int entries;
		const be32 *reg = early_fdt_get_reg_prop(node, "reg", &entries);
		if (!fdt_node_is_available(boot_fdt, node) || !reg || entries < 1)
			continue;
		u64 base, size;
		early_fdt_read_reg_entry(reg, 0, &base, &size);
		fn(base, size);
	}
}

/*
 * Whether [base, base + size) meets a fixed region or a range of the
 * blob's reservation block, which are reserved only later; the nearest
 * edge to move past is stored.
 */
bool meets_later_reservation(int parent, u64 base, u64 size, u64 *low, u64 *high)
{
	bool met = false;
	auto check = [&](u64 b, u64 s) {
		if (!s || b >= base + size || base >= b + s)
			return;
		*low = met ? min(*low, b) : b;
		*high = met ? max(*high, b + s) : b + s;
		met = true;
	};
	for_each_fixed_region(parent, check);
	for (int i = 0;; i++) {
		u64 b, s;
		if (fdt_get_mem_rsv(boot_fdt, i, &b, &s) < 0 || !s)
			break;
		check(b, s);
	}
	return met;
}

/*
 * Makes room in the failure record for `fixed` regions when the static one
 * is too small: early memory clear of every range that is still to be
 * reserved, so that the record cannot make a region fail. Without such
 * memory the static record stays and an overflow is reported.
 */
void make_failure_record(int parent, unsigned fixed)
{
	phys_addr_t bytes = phys_addr_t(fixed) * sizeof(int);
	u64 start = 0, end = memblock.current_limit;
	while (start < end) {
		phys_addr_t at = memblock_find_in_range(phys_addr_t(start), phys_addr_t(end), bytes,
							sizeof(int));
		u64 low, high;
		if (!at)
			break;
		if (meets_later_reservation(parent, at, bytes, &low, &high)) {
			if (memblock.bottom_up)
				start = high;
			else
				end = low;
			continue;
		}
		if (memblock_reserve(at, bytes))
			break;
		failed_nodes = static_cast<int *>(__va(at));
		failed_room = fixed;
		return;
	}
	_printk(KERN_ERR RMEM "no memory to note failed regions of %u fixed ones\n", fixed);
}

/* The second pass is over: a record taken from early memory goes back. */
void drop_failure_record(void)
{
	if (failed_nodes != failed_static)
		(void)memblock_phys_free(__pa(failed_nodes),
					 phys_addr_t(failed_room) * sizeof(int));
	failed_nodes = failed_static;
	failed_room = RESERVED_MEM_STATIC_TABLE;
	failed_count = 0;
}

/* Reserves a fixed region (with no_map only marked as not to be mapped). */
int reserve_fixed(phys_addr_t base, phys_addr_t size, bool no_map)
{
	if (!size)
		return -EINVAL;
	if (!no_map)
		return memblock_reserve(base, size);
	if (memblock_addr_in_memory(base) && memblock_range_overlaps_reserved(base, size))
		return -EBUSY;
	return memblock_memory_flag_set(base, size, REGION_NO_MAP);
}

/* The first pass over a child with "reg": 1 when counted, 0 when not, -ENOENT as dynamic. */
int scan_fixed(int node, const be32 *reg, int entries)
{
	const char *name = node_name(node);
	if (entries > 1)
		_printk(KERN_WARNING RMEM "Reserved memory: node '%s' has %d <base size> entries, "
					  "only the first is used\n",
			name, entries);
	bool no_map = has_prop(node, "no-map");
	int err = rmem_validate(node, nullptr);
	if (err == -ENOENT)
		return -ENOENT;
	if (err && err != -ENODEV)
		return 0;
	u64 base64, size64;
	early_fdt_read_reg_entry(reg, 0, &base64, &size64);
	phys_addr_t base = phys_addr_t(base64), size = phys_addr_t(size64);
	if (reserve_fixed(base, size, no_map)) {
		_printk(KERN_ERR RMEM "Reserved memory: failed to reserve memory for node '%s': "
				      "base %pa, size %lu MiB\n",
			name, &base, (unsigned long)(size >> 20));
		remember_failure(node);
	} else {
		rmem_fixup(node, base, size);
	}
	return 1;
}

/* The first pass over one dynamic region: whether it was allocated. */
bool allocate_dynamic(int node)
{
	const char *name = node_name(node);
	int len;
	const be32 *prop = static_cast<const be32 *>(early_fdt_get_prop(node, "size", &len));
	if (!prop || u32(len) != fdt_root_size_cells * 4) {
		_printk(KERN_ERR RMEM "invalid size property in '%s' node.\n", name);
		return false;
	}
	phys_addr_t size = phys_addr_t(early_fdt_read_cells(len / 4, &prop));
	phys_addr_t align = 0;
	prop = static_cast<const be32 *>(early_fdt_get_prop(node, "alignment", &len));
	if (prop) {
		if (u32(len) != fdt_root_addr_cells * 4) {
			_printk(KERN_ERR RMEM "invalid alignment property in '%s' node.\n", name);
			return false;
		}
		align = phys_addr_t(early_fdt_read_cells(len / 4, &prop));
	}
	bool no_map = has_prop(node, "no-map");
	int err = rmem_validate(node, &align);
	if (err && err != -ENODEV)
		return false;

	phys_addr_t base = 0;
	int entries;
	const be32 *ranges = early_fdt_get_reg_prop(node, "alloc-ranges", &entries);
	if (has_prop(node, "alloc-ranges")) {
		for (int i = 0; i < entries; i++) {
			u64 start, span;
			early_fdt_read_reg_entry(ranges, i, &start, &span);
			u64 end = start + span;
			if (end > ALLOC_LIMIT_ANYWHERE)
				end = ALLOC_LIMIT_ANYWHERE;
			if (!rmem_alloc_in_range(size, align, phys_addr_t(start), phys_addr_t(end),
						 no_map, &base))
				break;
			base = 0;
		}
		err = base ? 0 : -ENOMEM;
	} else {
		err = rmem_alloc(size, align, 0, 0, no_map, &base);
	}
	if (err) {
		_printk(KERN_ERR RMEM "failed to allocate memory for node '%s': size %lu MiB\n",
			name, (unsigned long)(size >> 20));
		return false;
	}
	rmem_fixup(node, base, size);
	rmem_save(node, name, base, size);
	return true;
}

int by_base_then_size(const void *a, const void *b)
{
	const reserved_mem *x = static_cast<const reserved_mem *>(a),
			   *y = static_cast<const reserved_mem *>(b);
	if (x->base != y->base)
		return x->base < y->base ? -1 : 1;
	if (x->size != y->size)
		return x->size < y->size ? -1 : 1;
	return 0;
}

void report_overlaps(void)
{
	if (reserved_mem_used < 2)
		return;
	sort(reserved_mem_table, reserved_mem_used, sizeof(reserved_mem), by_base_then_size,
	     nullptr);
	for (unsigned i = 0; i + 1 < reserved_mem_used; i++) {
		reserved_mem *a = &reserved_mem_table[i], *b = &reserved_mem_table[i + 1];
		if (u64(a->base) + a->size <= b->base)
			continue;
		phys_addr_t a_end = a->base + a->size, b_end = b->base + b->size;
		_printk(KERN_ERR RMEM "OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s "
				      "(%pa--%pa)\n",
			a->name, &a->base, &a_end, b->name, &b->base, &b_end);
	}
}

/* Whether [start .. end] of a recorded region holds the address. */
bool in_recorded_region(phys_addr_t addr)
{
	for (unsigned i = 0; i < reserved_mem_used; i++) {
		const reserved_mem *r = &reserved_mem_table[i];
		if (r->size && addr >= r->base && u64(addr) <= u64(r->base) + r->size)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

const of_match_entry *reserved_mem_handlers = builtin_handlers;
reserved_mem *reserved_mem_table = static_table;
unsigned reserved_mem_capacity = RESERVED_MEM_STATIC_TABLE, reserved_mem_used;
DEFINE_MUTEX(rmem_assignment_mutex);

int rmem_check_root(int node)
{
	int len;
	const be32 *sc = static_cast<const be32 *>(early_fdt_get_prop(node, "#size-cells", &len));
	if (!sc || len < 4 || be32_to_cpu(*sc) != fdt_root_size_cells)
		return -EINVAL;
	const be32 *ac =
	    static_cast<const be32 *>(early_fdt_get_prop(node, "#address-cells", &len));
	if (!ac || len < 4 || be32_to_cpu(*ac) != fdt_root_addr_cells)
		return -EINVAL;
	if (!has_prop(node, "ranges"))
		return -EINVAL;
	return 0;
}

int rmem_validate(int node, phys_addr_t *align)
{
	return for_each_handler(
	    node, [&](const reserved_mem_callbacks *ops, const of_match_entry *) {
		    return ops && ops->alignment ? ops->alignment(node, align) : -ENODEV;
	    });
}

void rmem_fixup(int node, phys_addr_t base, phys_addr_t size)
{
	(void)for_each_handler(
	    node, [&](const reserved_mem_callbacks *ops, const of_match_entry *) {
		    return ops && ops->fixup ? ops->fixup(node, base, size) : -ENODEV;
	    });
}

int rmem_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, bool no_map,
	       phys_addr_t *base)
{
	phys_addr_t found = memblock_phys_alloc_range(size, align ? align : 32, start,
						      end ? end : ALLOC_LIMIT_ANYWHERE);
	if (!found)
		return -ENOMEM;
	if (no_map) {
		int err = memblock_memory_flag_set(found, size, REGION_NO_MAP);
		if (err) {
			(void)memblock_phys_free(found, size);
			return err;
		}
	}
	*base = found;
	return 0;
}

int rmem_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
			bool no_map, phys_addr_t *base)
{
	bool up = in_recorded_region(start), down = in_recorded_region(end);
	bool saved = memblock.bottom_up;
	if (up != down)
		memblock.bottom_up = up;
	int err = rmem_alloc(size, align, start, end, no_map, base);
	memblock.bottom_up = saved;
	return err;
}

void rmem_save(int node, const char *name, phys_addr_t base, phys_addr_t size)
{
	if (reserved_mem_used >= reserved_mem_capacity) {
		_printk(KERN_ERR RMEM "not enough space for all defined regions, skip '%s'\n",
			name);
		return;
	}
	reserved_mem *rmem = &reserved_mem_table[reserved_mem_used];
	if (reserved_mem_table == static_table)
		saved_nodes[reserved_mem_used] = node;
	rmem->name = name;
	rmem->base = base;
	rmem->size = size;
	bool no_map = has_prop(node, "no-map");
	int err =
	    for_each_handler(node, [&](const reserved_mem_callbacks *ops, const of_match_entry *h) {
		    if (!ops || !ops->setup)
			    return -ENODEV;
		    int ret = ops->setup(node, rmem);
		    if (!ret) {
			    rmem->ops = ops;
			    _printk(KERN_INFO RMEM "initialized node %s, compatible id %s\n", name,
				    h->compatible);
		    }
		    return ret;
	    });
	if (err && err != -ENODEV) {
		_printk(KERN_INFO RMEM "node %s compatible matching fail\n", name);
		rmem->name = nullptr;
		if (no_map)
			(void)memblock_memory_flag_clear(base, size, REGION_NO_MAP);
		else
			(void)memblock_phys_free(base, size);
		return;
	}
	phys_addr_t last = base + size - 1;
	_printk(KERN_INFO RMEM "%pa..%pa (%lu KiB) %s %s %s\n", &base, &last,
		(unsigned long)(size / 1024), no_map ? "nomap" : "map",
		has_prop(node, "reusable") ? "reusable" : "non-reusable", name ? name : "unknown");
	reserved_mem_used++;
}

int rmem_scan_early(void)
{
	int parent = reserved_memory_node();
	if (parent < 0) {
		reserved_mem_capacity = 0;
		return -ENODEV;
	}
	if (rmem_check_root(parent)) {
		_printk(KERN_ERR RMEM "Reserved memory: unsupported node format, ignoring\n");
		reserved_mem_capacity = 0;
		return -EINVAL;
	}
	unsigned fixed = 0;
	for_each_fixed_region(parent, [&](u64, u64) { fixed++; });
	if (fixed > failed_room)
		make_failure_record(parent, fixed);
	unsigned count = 0;
	int node;
	fdt_for_each_subnode(node, boot_fdt, parent)
	{
		if (!fdt_node_is_available(boot_fdt, node))
			continue;
		int entries;
		const be32 *reg = early_fdt_get_reg_prop(node, "reg", &entries);
		if (reg && entries >= 1) {
			int counted = scan_fixed(node, reg, entries);
			if (counted >= 0) {
				count += unsigned(counted);
				continue;
			}
		}
		if (!has_prop(node, "size"))
			continue;
		if (dynamic_count == RESERVED_MEM_DYNAMIC_MAX) {
			_printk(KERN_ERR RMEM "too many defined dynamic regions, skip '%s'\n",
				node_name(node));
			continue;
		}
		dynamic_nodes[dynamic_count++] = node;
	}
	/* Allocated regions go around the ranges the loader keeps. */
	early_fdt_reserve_mem_block();
	for (unsigned i = 0; i < dynamic_count; i++)
		if (allocate_dynamic(dynamic_nodes[i]))
			count++;
	reserved_mem_capacity = count;
	return 0;
}

void rmem_record_fixed_regions(void)
{
	if (!boot_fdt)
		return;
	int parent = reserved_memory_node();
	if (parent < 0) {
		_printk(KERN_INFO RMEM "Reserved memory: No reserved-memory node in the DT\n");
		return;
	}
	for (unsigned i = 0; i < reserved_mem_used && reserved_mem_table == static_table; i++)
		static_table[i].name = node_name(saved_nodes[i]);
	if (reserved_mem_capacity) {
		u64 bytes = u64(reserved_mem_capacity) * sizeof(reserved_mem);
		int err = 0;
		reserved_mem *table = nullptr;
		if (bytes >> 32)
			err = -EOVERFLOW;
		else if (!(table = static_cast<reserved_mem *>(memblock_alloc_try_nid(
			       phys_addr_t(bytes), 32, 0, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE))))
			err = -ENOMEM;
		if (err) {
			_printk(KERN_ERR RMEM "Failed to allocate memory for reserved_mem array "
					      "with err: %d",
				err);
			reserved_mem_used = 0;
		} else {
			KLIBC(memcpy)
			(table, reserved_mem_table, reserved_mem_used * sizeof(reserved_mem));
			reserved_mem_table = table;
		}
	}
	if (rmem_check_root(parent)) {
		_printk(KERN_ERR RMEM "Reserved memory: unsupported node format, ignoring\n");
		return;
	}
	int node;
	fdt_for_each_subnode(node, boot_fdt, parent)
	{
		if (!fdt_node_is_available(boot_fdt, node) || failed_in_first_pass(node))
			continue;
		int entries;
		const be32 *reg = early_fdt_get_reg_prop(node, "reg", &entries);
		if (!reg || entries < 1)
			continue;
		int err = rmem_validate(node, nullptr);
		if (err && err != -ENODEV)
			continue;
		u64 base, size;
		early_fdt_read_reg_entry(reg, 0, &base, &size);
		if (size)
			rmem_save(node, node_name(node), phys_addr_t(base), phys_addr_t(size));
	}
	drop_failure_record();
	report_overlaps();
}

reserved_mem *reserved_mem_by_node(const of_node *node)
{
	if (!node)
		return nullptr;
	const char *name = of_node_basename(node->full_name);
	for (unsigned i = 0; i < reserved_mem_used; i++)
		if (reserved_mem_table[i].name && !KLIBC(strcmp)(reserved_mem_table[i].name, name))
			return &reserved_mem_table[i];
	return nullptr;
}

int of_reserved_mem_device_init_by_idx(device *dev, const of_node *node, int index)
{
	if (!dev || !node)
		return -EINVAL;
	of_reference_args args;
	if (__of_parse_phandle_with_args(node, "memory-region", nullptr, 0, index, &args))
		return -ENODEV;
	if (!of_device_is_available(args.node))
		return 0;
	reserved_mem *rmem = reserved_mem_by_node(args.node);
	if (!rmem || !rmem->ops || !rmem->ops->attach)
		return -EINVAL;
	auto *a = static_cast<rmem_assignment *>(kzalloc(sizeof(rmem_assignment), GFP_KERNEL));
	if (!a)
		return -ENOMEM;
	int err = rmem->ops->attach(rmem, dev);
	if (err) {
		kfree(a);
		return err;
	}
	a->dev = dev;
	a->rmem = rmem;
	mutex_lock(&rmem_assignment_mutex);
	list_add(&a->link, &assignments);
	mutex_unlock(&rmem_assignment_mutex);
	_printk(KERN_INFO "%s: assigned reserved memory node %s\n", dev_name(dev), rmem->name);
	return 0;
}

void of_reserved_mem_device_detach(device *dev)
{
	LIST_HEAD(leaving);
	mutex_lock(&rmem_assignment_mutex);
	rmem_assignment *a, *next;
	list_for_each_entry_safe(a, next, &assignments, link)
	{
		if (a->dev == dev)
			list_move_tail(&a->link, &leaving);
	}
	mutex_unlock(&rmem_assignment_mutex);
	list_for_each_entry_safe(a, next, &leaving, link)
	{
		if (a->rmem->ops && a->rmem->ops->detach)
			a->rmem->ops->detach(a->rmem, dev);
		list_del(&a->link);
		kfree(a);
	}
}

void rmem_reset(void)
{
	reserved_mem_table = static_table;
	reserved_mem_capacity = RESERVED_MEM_STATIC_TABLE;
	reserved_mem_used = 0;
	dynamic_count = 0;
	failed_nodes = failed_static;
	failed_room = RESERVED_MEM_STATIC_TABLE;
	failed_count = 0;
	KLIBC(memset)(static_table, 0, sizeof(static_table));
}

} // extern "C"
