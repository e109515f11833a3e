/*
 * Flash partitions from a driver's table: each is an mtd_device over a
 * byte range of its parent, built with the special offsets (append, next
 * block, retain), cut to its parent, made read-only when it does not
 * start or end on a block, kept (size 0) when out of reach so that the
 * numbers of the others stay, and given its "offset" file.
 */
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/mtd.h>
#include <norva/printk.h>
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

mtd_device *build_partition(mtd_device *parent, const mtd_partition_record *rec, int number,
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
	part->flags = parent->flags & ~rec->mask_flags;
	part->partition_flags = part->flags;
	part->name = name;
	part->dev.parent = mtd_is_partition(parent) ? &parent->dev : parent->dev.parent;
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

} // namespace

extern "C" {

int mtd_parse_partitions(mtd_device *, const char *const *, void *)
{
	/* No partition parser is built into this image: drivers pass their tables. */
	return 0;
}

int mtd_add_partitions(mtd_device *parent, const mtd_partition_record *parts, int count)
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
	mtd_partition_record rec = {name, u64(length), u64(offset), 0};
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
