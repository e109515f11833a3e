/*
 * Flash partitions from a driver's table or a partition parser: each is
 * an mtd_device over a byte range of its parent, built with the special
 * offsets (append, next block, retain), cut to its parent, made read-only
 * when it does not start or end on a block, kept (size 0) when out of
 * reach so that the numbers of the others stay, and given its "offset"
 * file. The parsers are named; two read the device tree: the partitions
 * node with a child per partition ("fixed-partitions") and the obsolete
 * "partitions" property of offset/length pairs ("ofoldpart").
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/mtd.h>
#include <norva/of.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/spinlock.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "mtdcore.h"

namespace
{

constexpr u64 OFFSET_APPEND = u64(-1);
constexpr u64 OFFSET_NEXT_BLOCK = u64(-2);
constexpr u64 OFFSET_RETAIN = u64(-3);

ssize_t offset_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lld\n", (long long)mtd_of_device(dev)->offset_in_parent);
}

constinit device_attr_file offset_file = {{"offset", 0444}, offset_show, nullptr};

void free_partition(mtd_device *part)
{
	kfree(part->name);
	kfree(part);
}

u64 absolute_start(const mtd_device *mtd)
{
	u64 off = 0;
	for (; mtd->parent; mtd = mtd->parent)
		off += mtd->offset_in_parent;
	return off;
}

mtd_device *build_partition(mtd_device *parent, const mtd_partition_desc *rec, int number,
			    u64 cur_end)
{
	mtd_device *master = mtd_get_master(parent);
	u64 align = (parent->flags & MTD_FLAG_NO_ERASE) ? master->writesize : master->erasesize;
	u64 parent_size = mtd_is_partition(parent) ? parent->size_in_parent : parent->size;
	auto *part = static_cast<mtd_device *>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
	char *name = kstrdup(rec->name, GFP_KERNEL);
	if (!part || !name) {
		pr_err("memory allocation error while creating partitions for \"%s\"\n",
		       parent->name);
		kfree(name);
		kfree(part);
		return nullptr;
	}
	part->type = parent->type;
	part->writesize = parent->writesize;
	part->write_buffer_size = parent->write_buffer_size;
	part->oobsize = parent->oobsize;
	part->oobavail = parent->oobavail;
	part->subpage_shift = parent->subpage_shift;
	part->owner_module = parent->owner_module;
	part->flags = (parent->flags & ~rec->clear_flags) | rec->set_flags;
	part->partition_flags = part->flags;
	part->name = name;
	part->dev.parent = mtd_is_partition(parent) ? &parent->dev : parent->dev.parent;
	part->dev.of_node = rec->of_node;
	part->parent = parent;
	INIT_LIST_HEAD(&part->children);
	INIT_LIST_HEAD(&part->partition_link);
	u64 offset = rec->offset, size = rec->size;
	bool disabled = false;
	if (offset == OFFSET_APPEND) {
		offset = cur_end;
	} else if (offset == OFFSET_NEXT_BLOCK) {
		offset = align ? (cur_end + align - 1) / align * align : cur_end;
		if (offset != cur_end)
			pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", number,
				  (unsigned long long)cur_end, (unsigned long long)offset);
	} else if (offset == OFFSET_RETAIN) {
		offset = cur_end;
		if (offset <= parent_size && parent_size - offset >= size) {
			size = parent_size - offset - size;
		} else {
			pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, "
			       "disabled\n",
			       name, (unsigned long long)(parent_size - offset),
			       (unsigned long long)size);
			disabled = true;
		}
	}
	if (!disabled && !size)
		size = offset < parent_size ? parent_size - offset : 0;
	if (!disabled)
		pr_notice("0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)offset,
			  (unsigned long long)(offset + size), name);
	if (disabled || offset >= parent_size) {
		part->offset_in_parent = 0;
		part->size = part->size_in_parent = 0;
		part->erasesize = parent->erasesize;
		if (!disabled)
			pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", name);
		return part;
	}
	/* Compared without the sum, which a huge size would wrap. */
	if (size > parent_size - offset) {
		size = parent_size - offset;
		pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size "
			"truncated to %#llx\n",
			name, parent->name, (unsigned long long)size);
	}
	part->offset_in_parent = offset;
	part->size_in_parent = size;
	part->erasesize = master->erasesize;
	if (!(part->flags & MTD_FLAG_NO_ERASE))
		align = part->erasesize;
	if (part->flags & MTD_FLAG_WRITEABLE) {
		u64 start = absolute_start(part);
		if (align && start % align) {
			part->flags &= ~MTD_FLAG_WRITEABLE;
			pr_warn("mtd: partition \"%s\" doesn't start on an erase/write block "
				"boundary -- "
				"force read-only\n",
				name);
		} else if (align && (start + size) % align) {
			part->flags &= ~MTD_FLAG_WRITEABLE;
			pr_warn(
			    "mtd: partition \"%s\" doesn't end on an erase/write block -- force "
			    "read-only\n",
			    name);
		}
	}
	part->size = size;
	part->ecc_step_size = parent->ecc_step_size;
	part->ecc_strength = parent->ecc_strength;
	part->bitflip_threshold = parent->bitflip_threshold;
	if (master->block_is_bad && part->erasesize)
		for (u64 at = 0; at < size; at += part->erasesize) {
			if (mtd_block_is_reserved(part, at) > 0)
				part->ecc_counters.bbt_blocks++;
			else if (mtd_block_is_bad(part, at) > 0)
				part->ecc_counters.bad_blocks++;
		}
	return part;
}

int delete_partition(mtd_device *part)
{
	mtd_device *master = mtd_get_master(part);
	while (!list_empty(&part->children)) {
		mtd_device *child = record_of(part->children.next, mtd_device, partition_link);
		int err = delete_partition(child);
		if (err)
			return err;
	}
	mutex_lock(&master->tree_lock);
	list_del_init(&part->partition_link);
	mutex_unlock(&master->tree_lock);
	device_remove_file(&part->dev, &offset_file);
	return mtd_unregister_device(part);
}

DEFINE_SPINLOCK(parser_lock);
LIST_HEAD(parsers);

void free_descriptions(const mtd_partition_desc *parts, int)
{
	kfree(const_cast<mtd_partition_desc *>(parts));
}

/* A registered parser by name, else one loaded as a module of that name. */
mtd_partition_parser *find_or_load(const char *name)
{
	mtd_partition_parser *parser = mtd_find_partition_parser(name);
	if (!parser && !__request_module(true, "%s", name))
		parser = mtd_find_partition_parser(name);
	return parser;
}

bool compatible_with(const char *const *table, const char *compatible)
{
	for (; table && *table; table++)
		if (!strcmp(*table, compatible))
			return true;
	return false;
}

/* The parser whose tree table names compatible, with its module reference, or none. */
mtd_partition_parser *parser_for_compatible(const char *compatible)
{
	spin_lock(&parser_lock);
	mtd_partition_parser *found = nullptr, *p;
	list_for_each_entry(p, &parsers, link)
	{
		if (compatible_with(p->dt_match_table, compatible) &&
		    try_module_get(p->owner_module)) {
			found = p;
			break;
		}
	}
	spin_unlock(&parser_lock);
	return found;
}

/*
 * The device-tree parsers ("ofpart"): those the partitions node is
 * compatible with, in its order, then "fixed-partitions" for the rest.
 */
int run_tree_parsers(mtd_device *mtd, const mtd_partition_desc **parts, mtd_partition_parser **used)
{
	bool partition = mtd_is_partition(mtd);
	device *populate_parent = partition ? &mtd->dev : mtd->dev.parent;
	of_node *node =
	    partition ? mtd->dev.of_node
		      : (mtd->dev.of_node ? of_get_child_by_name(mtd->dev.of_node, "partitions")
					  : nullptr);
	int first = 0;
	if (node) {
		for (of_node *child = of_get_next_child(node, nullptr); child;
		     child = of_get_next_child(node, child))
			if (of_device_is_compatible(child, "nvmem-cells"))
				of_node_flag_set(child, OF_NODE_POPULATED);
		int len = 0;
		const char *compat =
		    static_cast<const char *>(of_get_property(node, "compatible", &len));
		for (int at = 0; compat && at < len; at += int(strlen(compat + at)) + 1) {
			mtd_partition_parser *p = parser_for_compatible(compat + at);
			if (!p)
				continue;
			int n = p->parse_partitions(mtd, parts, nullptr);
			if (n > 0) {
				(void)of_populate_platform_devices(node, nullptr, nullptr,
								   populate_parent);
				*used = p;
				return n;
			}
			module_put(p->owner_module);
			if (n && !first)
				first = n;
		}
		(void)of_populate_platform_devices(node, nullptr, nullptr, populate_parent);
	}
	mtd_partition_parser *fallback = find_or_load("fixed-partitions");
	if (!fallback)
		return first;
	int n = fallback->parse_partitions(mtd, parts, nullptr);
	if (n > 0) {
		*used = fallback;
		return n;
	}
	module_put(fallback->owner_module);
	return first ? first : n;
}

/* A device-tree cell: big-endian in the blob. */
u32 cell_at(const u32 *cells, int k)
{
	return be32_to_cpu(reinterpret_cast<const be32 *>(cells)[k]);
}

/* A big-endian number of cells (the last two form the 64-bit value). */
u64 read_cells(const u32 *cells, int count)
{
	u64 v = 0;
	for (int k = 0; k < count; k++)
		v = (v << 32) | cell_at(cells, k);
	return v;
}

/* "fixed-partitions": a child node per partition, under "partitions" or the flash node itself. */
int parse_fixed_partitions(mtd_device *mtd, const mtd_partition_desc **out, void *)
{
	of_node *flash = mtd->dev.of_node;
	if (!flash)
		return 0;
	of_node *node = flash;
	bool dedicated = mtd_is_partition(mtd);
	if (!dedicated) {
		if (of_node *p = of_get_child_by_name(flash, "partitions")) {
			node = p;
			dedicated = true;
		}
	}
	if (dedicated && !of_device_is_compatible(node, "fixed-partitions"))
		return 0;
	int count = 0;
	for (of_node *c = of_get_next_child(node, nullptr); c; c = of_get_next_child(node, c))
		if (dedicated || !of_get_property(c, "compatible", nullptr))
			count++;
	if (!count)
		return 0;
	auto *parts = static_cast<mtd_partition_desc *>(
	    kzalloc(sizeof(mtd_partition_desc) * size_t(count), GFP_KERNEL));
	if (!parts)
		return -ENOMEM;
	int n = 0;
	of_node *bad = nullptr;
	for (of_node *c = of_get_next_child(node, nullptr); c; c = of_get_next_child(node, c)) {
		if (!dedicated && of_get_property(c, "compatible", nullptr))
			continue;
		int len = 0;
		const auto *reg = static_cast<const u32 *>(of_get_property(c, "reg", &len));
		if (!reg) {
			if (dedicated) {
				bad = c;
				break;
			}
			count--;
			continue;
		}
		int a = of_node_addr_cells(c), sz = of_node_size_cells(c);
		if (!dedicated && !sz) {
			pr_warn(
			    "%s: ofpart partition %pOF (%pOF) #size-cells is wrongly set to <0>, "
			    "assuming <1> for parsing partitions.\n",
			    mtd->name, c, flash);
			sz = 1;
		}
		if (len / 4 != a + sz) {
			bad = c;
			break;
		}
		mtd_partition_desc *d = &parts[n++];
		d->offset = read_cells(reg, a);
		d->size = read_cells(reg + a, sz);
		d->of_node = c;
		const char *label;
		if (of_property_read_string(c, "label", &label) &&
		    of_property_read_string(c, "name", &label))
			label = nullptr;
		d->name = label;
		if (of_property_read_bool(c, "read-only"))
			d->clear_flags |= MTD_FLAG_WRITEABLE;
		if (of_property_read_bool(c, "lock"))
			d->clear_flags |= MTD_FLAG_POWERUP_LOCK;
		if (of_property_read_bool(c, "slc-mode"))
			d->set_flags |= MTD_FLAG_SLC_ON_MLC;
	}
	if (bad) {
		pr_err("%s: error parsing ofpart partition %pOF (%pOF)\n", mtd->name, bad, flash);
		kfree(parts);
		return -EINVAL;
	}
	if (!n) {
		kfree(parts);
		return 0;
	}
	*out = parts;
	return n;
}

/* "ofoldpart": the obsolete "partitions" property of big-endian offset/length pairs. */
int parse_old_partitions(mtd_device *mtd, const mtd_partition_desc **out, void *)
{
	of_node *node = mtd->dev.of_node;
	int len = 0;
	const auto *pairs =
	    node ? static_cast<const u32 *>(of_get_property(node, "partitions", &len)) : nullptr;
	if (!pairs)
		return 0;
	pr_warn("Device tree uses obsolete partition map binding: %pOF\n", node);
	int count = len / 8;
	if (!count)
		return 0;
	auto *parts = static_cast<mtd_partition_desc *>(
	    kzalloc(sizeof(mtd_partition_desc) * size_t(count), GFP_KERNEL));
	if (!parts)
		return -ENOMEM;
	int names_len = 0;
	const char *names =
	    static_cast<const char *>(of_get_property(node, "partition-names", &names_len));
	for (int k = 0; k < count; k++) {
		u32 length = cell_at(pairs, 2 * k + 1);
		parts[k].offset = cell_at(pairs, 2 * k);
		parts[k].size = length & ~1u;
		if (length & 1)
			parts[k].clear_flags = MTD_FLAG_WRITEABLE;
		if (names && names_len > 0) {
			parts[k].name = names;
			int step = int(strnlen(names, size_t(names_len))) + 1;
			names += step;
			names_len -= step;
		} else {
			parts[k].name = "unnamed";
		}
	}
	*out = parts;
	return count;
}

const char *const fixed_compatibles[] = {"fixed-partitions", nullptr};
mtd_partition_parser fixed_parser = {.link = {},
				     .owner_module = nullptr,
				     .name = "fixed-partitions",
				     .dt_match_table = fixed_compatibles,
				     .parse_partitions = parse_fixed_partitions,
				     .release_partitions = nullptr};
mtd_partition_parser old_parser = {.link = {},
				   .owner_module = nullptr,
				   .name = "ofoldpart",
				   .dt_match_table = nullptr,
				   .parse_partitions = parse_old_partitions,
				   .release_partitions = nullptr};

} // namespace

extern "C" {

int mtd_partition_parsers_init(void)
{
	if (!fixed_parser.link.next) {
		mtd_register_partition_parser(&fixed_parser, nullptr);
		mtd_register_partition_parser(&old_parser, nullptr);
	}
	return 0;
}
device_initcall(mtd_partition_parsers_init);

void mtd_register_partition_parser(mtd_partition_parser *parser, module *owner)
{
	parser->owner_module = owner;
	if (!parser->release_partitions)
		parser->release_partitions = free_descriptions;
	spin_lock(&parser_lock);
	list_add(&parser->link, &parsers);
	spin_unlock(&parser_lock);
}

mtd_partition_parser *mtd_find_partition_parser(const char *name)
{
	spin_lock(&parser_lock);
	mtd_partition_parser *found = nullptr, *p;
	list_for_each_entry(p, &parsers, link)
	{
		if (!strcmp(p->name, name) && try_module_get(p->owner_module)) {
			found = p;
			break;
		}
	}
	spin_unlock(&parser_lock);
	return found;
}

int mtd_run_partition_parsers(mtd_device *mtd, const char *const *types, void *data)
{
	static const char *const master_types[] = {"cmdlinepart", "ofpart", nullptr};
	static const char *const partition_types[] = {"ofpart", nullptr};
	if (!types)
		types = mtd_is_partition(mtd) ? partition_types : master_types;
	int first_err = 0;
	for (; *types; types++) {
		const mtd_partition_desc *parts = nullptr;
		mtd_partition_parser *parser = nullptr;
		int n;
		if (!strcmp(*types, "ofpart")) {
			n = run_tree_parsers(mtd, &parts, &parser);
		} else {
			parser = find_or_load(*types);
			if (!parser)
				continue;
			n = parser->parse_partitions(mtd, &parts, data);
			if (n > 0)
				pr_notice("%d %s partitions found on MTD device %s\n", n,
					  parser->name, mtd->name);
			else
				module_put(parser->owner_module);
		}
		if (n > 0) {
			int err = mtd_create_partitions(mtd, parts, n);
			parser->release_partitions(parts, n);
			module_put(parser->owner_module);
			return err ? err : n;
		}
		if (n < 0 && !first_err)
			first_err = n;
	}
	return first_err;
}

int mtd_create_partitions(mtd_device *parent, const mtd_partition_desc *parts, int count)
{
	mtd_device *master = mtd_get_master(parent);
	pr_notice("Creating %d MTD partitions on \"%s\":\n", count, parent->name);
	u64 cur_end = 0;
	int err = 0;
	for (int i = 0; i < count; i++) {
		mtd_device *part = build_partition(parent, &parts[i], i, cur_end);
		if (!part) {
			err = -ENOMEM;
			break;
		}
		mutex_lock(&master->tree_lock);
		list_add_tail(&part->partition_link, &parent->children);
		mutex_unlock(&master->tree_lock);
		err = mtd_register_device(part);
		if (err) {
			mutex_lock(&master->tree_lock);
			list_del_init(&part->partition_link);
			mutex_unlock(&master->tree_lock);
			free_partition(part);
			break;
		}
		int ferr = device_create_file(&part->dev, &offset_file);
		if (ferr)
			pr_warn("mtd: failed to create partition attrs, err=%d\n", ferr);
		int sub = mtd_run_partition_parsers(part, parts[i].parser_types, nullptr);
		if (sub == -ENOENT)
			continue;
		if (sub < 0) {
			pr_err("Failed to parse subpartitions: %d\n", sub);
			err = sub;
			break;
		}
		cur_end = part->offset_in_parent + part->size;
	}
	if (err)
		(void)mtd_delete_all_partitions(master);
	return err;
}

int mtd_delete_all_partitions(mtd_device *master)
{
	int ret = 0;
	if (!master->children.next || list_empty(&master->children))
		return 0;
	pr_info("Deleting MTD partitions on \"%s\":\n", master->name);
	while (!list_empty(&master->children)) {
		mtd_device *child = record_of(master->children.next, mtd_device, partition_link);
		pr_info("Deleting %s MTD partition\n", child->name);
		int err = delete_partition(child);
		if (err) {
			pr_err("Error when deleting partition \"%s\" (%d)\n", child->name, err);
			ret = err;
		}
	}
	return ret;
}

int mtd_add_one_partition(mtd_device *parent, const char *name, s64 offset, s64 length)
{
	if (offset == -1 || offset == -2 || offset == -3)
		return -EINVAL;
	u64 parent_size = mtd_is_partition(parent) ? parent->size_in_parent : parent->size;
	if (offset < 0 || u64(offset) >= parent_size)
		return -EINVAL;
	if (!length)
		length = s64(parent_size - u64(offset));
	/* Compared without the sum, which an administrator's length near 2^63 would wrap. */
	if (length <= 0 || u64(length) > parent_size - u64(offset))
		return -EINVAL;
	mtd_partition_desc rec = {name, nullptr, u64(length), u64(offset), 0, 0, nullptr};
	mtd_device *part = build_partition(parent, &rec, -1, u64(offset));
	if (!part)
		return -ENOMEM;
	mtd_device *master = mtd_get_master(parent);
	mutex_lock(&master->tree_lock);
	list_add_tail(&part->partition_link, &parent->children);
	mutex_unlock(&master->tree_lock);
	int err = mtd_register_device(part);
	if (err) {
		mutex_lock(&master->tree_lock);
		list_del_init(&part->partition_link);
		mutex_unlock(&master->tree_lock);
		free_partition(part);
		return err;
	}
	if (device_create_file(&part->dev, &offset_file))
		pr_warn("mtd: failed to create partition attrs, err=%d\n", -ENOMEM);
	return 0;
}

int mtd_delete_one_partition(mtd_device *parent, int number)
{
	mtd_device *master = mtd_get_master(parent);
	mtd_device *found = nullptr;
	mutex_lock(&master->tree_lock);
	for (list_head *p = parent->children.next; p != &parent->children; p = p->next) {
		mtd_device *child = record_of(p, mtd_device, partition_link);
		if (child->number == number) {
			found = child;
			break;
		}
	}
	mutex_unlock(&master->tree_lock);
	return found ? delete_partition(found) : -EINVAL;
}

void mtd_partition_release(mtd_device *part)
{
	free_partition(part);
}

} // extern "C"
