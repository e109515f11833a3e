/*
 * The non-volatile memory core: provider registration on the "nvmem" bus
 * with its files, keep-out regions and write-protect line; cells from the
 * settings and the device tree; consumer handles and cell reads with bit
 * fields; the reference counts that keep a provider while it is used.
 */
#include <norva/bug.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gpio_consumer.h>
#include <norva/idr.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/nvmem.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

// Turns a driver's register callbacks into a device that owns a list of cells, and hands those
// cells to consumers. nvmem_provider_register builds the provider, adds cells from the
// configuration and the device tree, then adds the device, its layout child and the cell files.
// File access and cell reads meet in nvmem_provider_read and nvmem_provider_write, which step
// around keep-outs. Registration holds one count and each consumer handle another; the drop to
// zero runs provider_release, while the memory itself goes in nvmem_release with the last device
// reference.
DEFINE_MUTEX(nvmem_mutex); /* cell lists, bus lookups, publishing of the cells' files */
DEFINE_IDA(nvmem_ida);

// Indexed directly by the provider's type number, so the order of the names must follow the
// NVMEM_TYPE_ constants. type_show sends numbers past the end to the unknown entry.
const char *const type_names[] = {"Unknown", "EEPROM", "OTP", "Battery backed", "FRAM"};

nvmem_provider *to_nvmem(device *dev)
{
	return record_of(dev, nvmem_provider, dev);
}

/* The mode of the "nvmem" file. */
u16 nvmem_file_mode(const nvmem_provider *nvmem)
{
	// Starts from who may read, adds the owner's write bit, then strips the bits whose callback is
	// missing. A writable provider open to all readers gives 0644; without reg_read the same
	// provider gives 0200.
	u16 mode = nvmem->root_only ? 0400 : 0444;
	if (!nvmem->read_only)
		mode |= 0200;
	if (!nvmem->rw->reg_write)
		mode &= u16(~0222);
	if (!nvmem->rw->reg_read)
		mode &= u16(~0444);
	return mode;
}

// Clips the request to the memory first and checks alignment afterwards, so a long read near the
// end still succeeds. With size 32 and word size 2, position 30 and count 8 become 2 bytes, and
// position 2 with count 5 reads 4. At or past the end the result is 0, which a reader takes as end
// of file.
ssize_t file_read(nvmem_provider *nvmem, char *buf, loff_t pos, size_t count)
{
	if (pos < 0 || size_t(pos) >= nvmem->size)
		return 0;
	if (count > nvmem->size - size_t(pos))
		count = nvmem->size - size_t(pos);
	if (pos % nvmem->stride || count < size_t(nvmem->word_size))
		return -EINVAL;
	count = count / size_t(nvmem->word_size) * size_t(nvmem->word_size);
	if (!nvmem->rw->reg_read)
		return -EPERM;
	int ret = nvmem_provider_read(nvmem, unsigned(pos), buf, count);
	return ret ? ret : ssize_t(count);
}

// Follows the clipping and rounding of file_read, but a non-empty write starting at or past the
// end gets -EFBIG instead of 0. The return value may be smaller than the count asked for, and it
// includes bytes that fell in keep-outs and were not stored.
ssize_t file_write(nvmem_provider *nvmem, char *buf, loff_t pos, size_t count)
{
	if (pos < 0 || size_t(pos) >= nvmem->size)
		return count ? -EFBIG : 0;
	if (count > nvmem->size - size_t(pos))
		count = nvmem->size - size_t(pos);
	if (pos % nvmem->stride || count < size_t(nvmem->word_size))
		return -EINVAL;
	// read_only is tested on each call because force_ro_store can change it while the file exists;
	// the file's mode alone would not reflect that.
	if (nvmem->read_only)
		return -EPERM;
	count = count / size_t(nvmem->word_size) * size_t(nvmem->word_size);
	if (!nvmem->rw->reg_write)
		return -EPERM;
	int ret = nvmem_provider_write(nvmem, unsigned(pos), buf, count);
	return ret ? ret : ssize_t(count);
}

ssize_t nvmem_bin_read(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t pos,
		       size_t count)
{
	return file_read(to_nvmem(kobj_to_dev(kobj)), buf, pos, count);
}

ssize_t nvmem_bin_write(file *, kobject *kobj, const sysfs_bin_attribute *, char *buf, loff_t pos,
			size_t count)
{
	return file_write(to_nvmem(kobj_to_dev(kobj)), buf, pos, count);
}

ssize_t eeprom_read(file *, kobject *, const sysfs_bin_attribute *attr, char *buf, loff_t pos,
		    size_t count)
{
	return file_read(static_cast<nvmem_provider *>(attr->private_data), buf, pos, count);
}

ssize_t eeprom_write(file *, kobject *, const sysfs_bin_attribute *attr, char *buf, loff_t pos,
		     size_t count)
{
	return file_write(static_cast<nvmem_provider *>(attr->private_data), buf, pos, count);
}

// One constant attribute serves all providers, so its mode and size here are only defaults.
// nvmem_group supplies the real values for each device through nvmem_bin_mode and nvmem_bin_size.
const sysfs_bin_attribute nvmem_bin_file = {
    .attr = {"nvmem", 0644},
    .size = 0,
    .private_data = nullptr,
    .mapping_of = nullptr,
    .read = nvmem_bin_read,
    .write = nvmem_bin_write,
    .llseek = nullptr,
    .mmap = nullptr,
};

ssize_t force_ro_show(device *dev, device_attr_file *, char *buf)
{
	return snprintf(buf, 16, "%d\n", to_nvmem(dev)->read_only);
}

ssize_t force_ro_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	bool ro;
	if (kstrtobool(buf, &ro))
		return -EINVAL;
	to_nvmem(dev)->read_only = ro;
	return ssize_t(count);
}

ssize_t type_show(device *dev, device_attr_file *, char *buf)
{
	u32 type = to_nvmem(dev)->type;
	if (type >= ARRAY_SIZE(type_names))
		type = NVMEM_TYPE_UNKNOWN;
	return snprintf(buf, 32, "%s\n", type_names[type]);
}

device_attr_file force_ro_file = {{"force_ro", 0644}, force_ro_show, force_ro_store};
device_attr_file type_file = {{"type", 0444}, type_show, nullptr};

sysfs_attribute *nvmem_attrs[] = {&force_ro_file.attr, &type_file.attr, nullptr};
const sysfs_bin_attribute *const nvmem_bin_attrs[] = {&nvmem_bin_file, nullptr};

u16 nvmem_attr_mode(kobject *kobj, sysfs_attribute *attr, int)
{
	nvmem_provider *nvmem = to_nvmem(kobj_to_dev(kobj));
	// A provider without a write callback has nothing that clearing force_ro could enable, so the
	// file gets mode 0 there.
	if (attr == &force_ro_file.attr && !nvmem->rw->reg_write)
		return 0;
	return attr->mode;
}

u16 nvmem_bin_mode(kobject *kobj, const sysfs_bin_attribute *, int)
{
	return nvmem_file_mode(to_nvmem(kobj_to_dev(kobj)));
}

size_t nvmem_bin_size(kobject *kobj, const sysfs_bin_attribute *, int)
{
	return to_nvmem(kobj_to_dev(kobj))->size;
}

const sysfs_attribute_group nvmem_group = {
    .name = nullptr,
    .visible_mode = nvmem_attr_mode,
    .bin_visible_mode = nvmem_bin_mode,
    .bin_size_of = nvmem_bin_size,
    .attrs = nvmem_attrs,
    .bin_attrs = nvmem_bin_attrs,
};
const sysfs_attribute_group *const nvmem_groups[] = {&nvmem_group, nullptr};

// Runs when the last device reference goes, including on registration failures after
// device_initialize. The id is given back here and not at unregistration, so no new provider can
// get the same id while this object still exists.
void nvmem_release(device *dev)
{
	nvmem_provider *nvmem = to_nvmem(dev);
	ida_free(&nvmem_ida, unsigned(nvmem->id));
	gpiod_put(nvmem->wp_gpio);
	kfree(nvmem->rw);
	kfree(nvmem);
}

const device_type nvmem_provider_type = {
    .name = "nvmem",
    .groups = nvmem_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = nvmem_release,
    .pm = nullptr,
    .lock_parent = 0,
};

// Listeners are told first, while the cell is still linked and its name still allocated. The call
// is made without nvmem_mutex; the lock covers just the unlinking.
void cell_entry_drop(nvmem_cell_record *cell)
{
	(void)blocking_notifier_call_chain(&nvmem_event_chain, NVMEM_CELL_REMOVE, cell);
	mutex_lock(&nvmem_mutex);
	list_del(&cell->node);
	mutex_unlock(&nvmem_mutex);
	kfree_const(cell->name);
	kfree(cell);
}

void cells_remove(nvmem_provider *nvmem)
{
	while (!list_empty(&nvmem->cells))
		cell_entry_drop(list_first_entry(&nvmem->cells, nvmem_cell_record, node));
}

// Walks the regions once, carrying the end of the previous one. Regions must be sorted and
// disjoint, each at least a word long, and any gap before a region must also hold a word, since
// that gap is read through the callback. With word size 4, {4, 8} followed by {10, 16} fails with
// -ERANGE because the gap is 2 bytes. The walks in nvmem_provider_read and nvmem_provider_write
// rely on this order.
int check_keepouts(nvmem_provider *nvmem)
{
	unsigned prev_end = 0;
	unsigned word = unsigned(nvmem->word_size), stride = unsigned(nvmem->stride);
	for (unsigned i = 0; i < nvmem->nkeepout; i++) {
		const nvmem_keepout_range *k = &nvmem->keepout[i];
		if (k->start < prev_end) {
			dev_err(&nvmem->dev, "Keepout regions aren't sorted or overlap.\n");
			return -ERANGE;
		}
		if (k->end < k->start) {
			dev_err(&nvmem->dev, "Invalid keepout region.\n");
			return -EINVAL;
		}
		if (k->end - k->start < word ||
		    (k->start != prev_end && k->start - prev_end < word)) {
			dev_err(&nvmem->dev, "Keepout regions violate word_size constraints.\n");
			return -ERANGE;
		}
		if (k->start % stride || k->end % stride) {
			dev_err(&nvmem->dev, "Keepout regions violate stride.\n");
			return -EINVAL;
		}
		prev_end = k->end;
	}
	return 0;
}

void layout_release(device *dev)
{
	kfree(record_of(dev, nvmem_layout, dev));
}

// Having no node, no "nvmem-layout" child, no "compatible" in it, or a child that is already
// populated is not an error: the provider then simply has no layout and 0 is returned.
int create_layout(nvmem_provider *nvmem)
{
	of_node *np = nvmem->dev.of_node;
	if (!np)
		return 0;
	of_node *child = of_get_child_by_name(np, "nvmem-layout");
	if (!child || !of_find_property(child, "compatible", nullptr) ||
	    of_node_flag_test(child, OF_NODE_POPULATED))
		return 0;
	auto *layout = static_cast<nvmem_layout *>(kzalloc(sizeof(nvmem_layout), GFP_KERNEL));
	if (!layout)
		return -ENOMEM;
	layout->nvmem = nvmem;
	device_initialize(&layout->dev);
	layout->dev.bus = &nvmem_layout_bus_type;
	layout->dev.parent = &nvmem->dev;
	layout->dev.release = layout_release;
	device_set_node(&layout->dev, of_fwnode_handle(child));
	// The node is marked before device_add, so that it already counts as taken while the device is
	// being added. The failure path below clears the mark again.
	__atomic_fetch_or(&child->flags, 1ul << OF_NODE_POPULATED, __ATOMIC_RELAXED);
	int ret = dev_set_name(&layout->dev, "%s-layout", dev_name(&nvmem->dev));
	if (!ret)
		ret = device_add(&layout->dev);
	if (ret) {
		__atomic_fetch_and(&child->flags, ~(1ul << OF_NODE_POPULATED), __ATOMIC_RELAXED);
		// After device_initialize the layout is reference counted, so it is given up with
		// put_device, which reaches layout_release, and not with a direct kfree.
		put_device(&layout->dev);
		return ret;
	}
	nvmem->layout = layout;
	return 0;
}

// The node pointer is fetched and its populated mark cleared before device_unregister, because
// that call can drop the last reference and free the layout. Clearing the mark lets a later
// registration create a layout from the same node.
void destroy_layout(nvmem_provider *nvmem)
{
	nvmem_layout *layout = nvmem->layout;
	if (!layout)
		return;
	nvmem->layout = nullptr;
	of_node *np = layout->dev.of_node;
	if (np)
		__atomic_fetch_and(&np->flags, ~(1ul << OF_NODE_POPULATED), __ATOMIC_RELAXED);
	device_unregister(&layout->dev);
}

ssize_t cell_file_read(file *, kobject *, const sysfs_bin_attribute *attr, char *buf, loff_t pos,
		       size_t count)
{
	// A temporary handle on the stack, holding no references and no id, so a post-processing
	// callback sees a null id and index 0. The whole cell is read again on each call, and only the
	// part from pos onwards is copied out.
	nvmem_cell cell = {static_cast<nvmem_cell_record *>(attr->private_data), nullptr, 0};
	size_t len = 0;
	void *content = nvmem_cell_read(&cell, &len);
	if (is_error_ptr(content))
		return ptr_error(content);
	ssize_t n = 0;
	if (pos >= 0 && size_t(pos) < len) {
		n = ssize_t(count < len - size_t(pos) ? count : len - size_t(pos));
		memcpy(buf, static_cast<u8 *>(content) + pos, size_t(n));
	}
	kfree(content);
	return n;
}

// Reached when the count falls to zero, which may be in a consumer's nvmem_cell_put long after the
// driver unregistered. NVMEM_REMOVE is sent while the cells are still listed, so listeners see it
// before the NVMEM_CELL_REMOVE events.
void provider_release(nvmem_provider *nvmem)
{
	(void)blocking_notifier_call_chain(&nvmem_event_chain, NVMEM_REMOVE, nvmem);
	// The flag is set only once the compatibility file has been added, so the file is removed here
	// just when it exists.
	if (nvmem->flags & 1)
		device_del_bin_file(nvmem->base_dev, &nvmem->eeprom);
	cells_remove(nvmem);
	destroy_layout(nvmem);
	device_unregister(&nvmem->dev);
}

void provider_count_put(nvmem_provider *nvmem)
{
	if (atomic_dec_and_test(&nvmem->refcnt))
		provider_release(nvmem);
}

/* A consumer's reference: device, owner module and count. */
void provider_put(nvmem_provider *nvmem)
{
	// Undoes what of_nvmem_cell_get took. The count goes last because it may release the provider;
	// the registration's own device reference keeps the object alive until then.
	put_device(&nvmem->dev);
	module_put(nvmem->owner);
	provider_count_put(nvmem);
}

// Matches on the node pointer stored in the cell, so a cell whose description carried no node
// cannot be found through a phandle.
nvmem_cell_record *find_cell_by_node(nvmem_provider *nvmem, const of_node *np)
{
	nvmem_cell_record *found = nullptr, *iter;
	mutex_lock(&nvmem_mutex);
	list_for_each_entry(iter, &nvmem->cells, node)
	{
		if (iter->np == np) {
			found = iter;
			break;
		}
	}
	mutex_unlock(&nvmem_mutex);
	return found;
}

void devm_nvmem_unregister(void *nvmem)
{
	nvmem_device_unregister(static_cast<nvmem_provider *>(nvmem));
}

void devm_nvmem_cell_release(device *, void *res)
{
	nvmem_cell_put(*static_cast<nvmem_cell **>(res));
}

int devm_nvmem_cell_match(device *, void *res, void *data)
{
	return *static_cast<nvmem_cell **>(res) == data;
}

} // namespace

// Builds one read-only file per cell in a "cells" directory. It is called both by registration and
// by nvmem_layout_publish, because the cells may come from either; whichever call first finds
// cells publishes them, and later calls return 0. Cells added after that get no file.
int nvmem_publish_cell_files(nvmem_provider *nvmem)
{
	int ret = 0;
	// Held from the count to the filling of the array, so the list cannot grow between the two
	// passes and overrun attrs.
	mutex_lock(&nvmem_mutex);
	if (list_empty(&nvmem->cells) || nvmem->sysfs_cells_populated)
		goto out;
	{
		size_t n = 0;
		nvmem_cell_record *entry;
		list_for_each_entry(entry, &nvmem->cells, node) n++;
		// One slot more than there are cells: the zeroed last entry ends the array. The memory
		// belongs to the provider's device, so the error paths below free nothing.
		auto **attrs = static_cast<const sysfs_bin_attribute **>(
		    devm_kzalloc(&nvmem->dev, (n + 1) * sizeof(void *), GFP_KERNEL));
		if (!attrs) {
			ret = -ENOMEM;
			goto out;
		}
		// The write bits are masked off even when the provider itself is writable, since
		// cell_file_read is the only callback. A root-only provider gives 0400.
		u16 mode = nvmem_file_mode(nvmem) & 0444;
		size_t i = 0;
		list_for_each_entry(entry, &nvmem->cells, node)
		{
			auto *a = static_cast<sysfs_bin_attribute *>(
			    devm_kzalloc(&nvmem->dev, sizeof(sysfs_bin_attribute), GFP_KERNEL));
			// The offset and bit offset are part of the name, which separates cells sharing a
			// name. A cell "key" at offset 8 with no bit offset becomes "key@8,0".
			char *name =
			    devm_kasprintf(&nvmem->dev, GFP_KERNEL, "%s@%x,%x", entry->name,
					   unsigned(entry->offset), unsigned(entry->bit_offset));
			if (!a || !name) {
				ret = -ENOMEM;
				goto out;
			}
			a->attr.name = name;
			a->attr.mode = mode;
			a->size = u32(entry->bytes);
			a->read = cell_file_read;
			a->private_data = entry;
			attrs[i++] = a;
		}
		nvmem->cells_group.name = "cells";
		nvmem->cells_group.bin_attrs = attrs;
		nvmem->cells_groups[0] = &nvmem->cells_group;
		nvmem->cells_groups[1] = nullptr;
		ret = device_add_groups(&nvmem->dev, nvmem->cells_groups);
		if (!ret)
			nvmem->sysfs_cells_populated = true;
	}
out:
	mutex_unlock(&nvmem_mutex);
	return ret;
}

void nvmem_remove_all_cells(nvmem_provider *nvmem)
{
	cells_remove(nvmem);
}

extern "C" {

constinit notifier_chain_blocking nvmem_event_chain =
    NOTIFIER_CHAIN_BLOCKING_INIT(nvmem_event_chain);

const bus_type nvmem_bus_type = {.name = "nvmem"};

// Copies the description into a new cell, so info may be temporary. The provider's stride, word
// size and size must already be set, as the checks divide by the first two and compare with the
// third. Once the cell is linked, NVMEM_CELL_ADD is sent with the mutex released.
int nvmem_cell_add(nvmem_provider *nvmem, const nvmem_cell_description *info)
{
	auto *cell =
	    static_cast<nvmem_cell_record *>(kzalloc(sizeof(nvmem_cell_record), GFP_KERNEL));
	if (!cell)
		return -ENOMEM;
	const char *label = info->name ? info->name : "<unknown>";
	cell->nvmem = nvmem;
	cell->offset = int(info->offset);
	// bytes is the length reported to consumers and raw_len the length fetched from the provider.
	// They differ when whole words must be read for a shorter value.
	cell->raw_len = info->raw_len ? info->raw_len : info->bytes;
	cell->bytes = int(info->bytes);
	cell->bit_offset = int(info->bit_offset);
	cell->nbits = int(info->nbits);
	cell->np = info->np;
	cell->read_post_process = info->read_post_process;
	cell->priv = info->priv;
	if (cell->nbits) {
		// A bit field replaces both lengths. Bits (12, 8) span 20 bits, so bytes becomes 3, and
		// with a word size of 4 raw_len becomes 4.
		cell->bytes = int(DIV_ROUND_UP(info->nbits + info->bit_offset, 8));
		cell->raw_len = size_t(round_up(cell->bytes, nvmem->word_size));
	}
	if (cell->offset % nvmem->stride) {
		dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", label,
			nvmem->stride);
		kfree(cell);
		return -EINVAL;
	}
	if (cell->raw_len % size_t(nvmem->word_size)) {
		dev_err(&nvmem->dev, "cell %s raw len %zd unaligned to nvmem word size %d\n", label,
			cell->raw_len, nvmem->word_size);
		// An explicit raw length that is not a whole number of words is refused, while one derived
		// from bytes is rounded up: 5 bytes with word size 4 are fetched as 8. The range check
		// below uses the rounded value.
		if (info->raw_len) {
			kfree(cell);
			return -EINVAL;
		}
		cell->raw_len = size_t(round_up(cell->raw_len, size_t(nvmem->word_size)));
	}
	/* A cell must lie inside the provider, or its reads would reach past the memory. */
	if (size_t(cell->offset) + cell->raw_len > nvmem->size ||
	    size_t(cell->offset) + size_t(cell->bytes) > nvmem->size) {
		dev_err(&nvmem->dev, "cell %s at %#x+%zu lies outside the %zu bytes\n", label,
			unsigned(cell->offset), cell->raw_len, nvmem->size);
		kfree(cell);
		return -EINVAL;
	}
	cell->name = kstrdup_const(label, GFP_KERNEL);
	if (!cell->name) {
		kfree(cell);
		return -ENOMEM;
	}
	mutex_lock(&nvmem_mutex);
	list_add_tail(&cell->node, &nvmem->cells);
	mutex_unlock(&nvmem_mutex);
	(void)blocking_notifier_call_chain(&nvmem_event_chain, NVMEM_CELL_ADD, cell);
	return 0;
}

// Adds one cell for each child that has a "reg" property; children without it are skipped. The
// first bad child stops the walk and leaves the earlier cells on the list, which
// nvmem_provider_register removes on its error path.
int nvmem_cells_from_dt(nvmem_provider *nvmem, of_node *np)
{
	for (of_node *child = of_get_next_child(np, nullptr); child;
	     child = of_get_next_child(np, child)) {
		int len;
		const be32 *reg = static_cast<const be32 *>(of_get_property(child, "reg", &len));
		if (!reg)
			continue;
		// Two 32-bit big-endian numbers are read from "reg", offset and length, hence the minimum
		// of 8 bytes.
		if (len < 8) {
			dev_err(&nvmem->dev, "nvmem: invalid reg on %pOF\n", child);
			return -EINVAL;
		}
		nvmem_cell_description info = {};
		info.offset = be32_to_cpu(reg[0]);
		info.bytes = be32_to_cpu(reg[1]);
		char *name = kasprintf(GFP_KERNEL, "%pOFn", child);
		if (!name)
			return -ENOMEM;
		info.name = name;
		const be32 *bits = static_cast<const be32 *>(of_get_property(child, "bits", &len));
		if (bits && len == 8) {
			info.bit_offset = be32_to_cpu(bits[0]);
			info.nbits = be32_to_cpu(bits[1]);
			// The field must be non-empty and end within the bytes given by "reg". With 2 bytes,
			// bits (4, 8) end at 12 and pass, while (12, 8) end at 20 of 16 and are refused. A
			// "bits" property of another length is ignored, leaving a plain byte cell.
			if (info.bit_offset >= 8 * info.bytes || info.nbits == 0 ||
			    info.bit_offset + info.nbits > 8 * info.bytes) {
				dev_err(&nvmem->dev, "nvmem: invalid bits on %pOF\n", child);
				kfree(name);
				return -EINVAL;
			}
		}
		// This pointer is what find_cell_by_node later compares with the node a consumer's phandle
		// leads to.
		info.np = child;
		if (nvmem->fixup_dt_cell_info)
			nvmem->fixup_dt_cell_info(nvmem, &info);
		int ret = nvmem_cell_add(nvmem, &info);
		// The cell holds its own name from kstrdup_const, so the temporary one is freed whether or
		// not the add succeeded.
		kfree(name);
		if (ret)
			return ret;
	}
	return 0;
}

// Returns the provider or an error pointer, never null. The steps build on each other: limits
// before cells, cells before device_add, the device before its layout child. The labels at the end
// undo them in reverse, so a new step needs its undoing at the matching place.
nvmem_provider *nvmem_provider_register(const nvmem_provider_config *config)
{
	if (!config->dev || (!config->reg_read && !config->reg_write))
		return error_ptr<nvmem_provider>(-EINVAL);
	auto *nvmem = static_cast<nvmem_provider *>(kzalloc(sizeof(nvmem_provider), GFP_KERNEL));
	if (!nvmem)
		return error_ptr<nvmem_provider>(-ENOMEM);
	nvmem->rw = static_cast<nvmem_rw_pair *>(kzalloc(sizeof(nvmem_rw_pair), GFP_KERNEL));
	if (!nvmem->rw) {
		kfree(nvmem);
		return error_ptr<nvmem_provider>(-ENOMEM);
	}
	int id = ida_alloc(&nvmem_ida, GFP_KERNEL);
	if (id < 0) {
		kfree(nvmem->rw);
		kfree(nvmem);
		return error_ptr<nvmem_provider>(id);
	}
	nvmem->id = id;
	INIT_LIST_HEAD(&nvmem->cells);

	// Up to here failures free the pieces by hand. From here on the device reference owns the
	// object, and errors go through put_device so that nvmem_release returns the id, the line and
	// the memory.
	device_initialize(&nvmem->dev);
	nvmem->dev.type = &nvmem_provider_type;
	nvmem->dev.bus = &nvmem_bus_type;
	nvmem->dev.parent = config->dev;
	int ret = 0;
	if (!config->ignore_wp) {
		gpio_line_handle *wp = gpiod_get_optional(config->dev, "wp", GPIOD_OUT_HIGH);
		if (is_error_ptr(wp)) {
			ret = int(ptr_error(wp));
			goto err_put;
		}
		nvmem->wp_gpio = wp;
	}

	// This first count belongs to the registration itself and is dropped by
	// nvmem_device_unregister.
	atomic_set(&nvmem->refcnt, 1);
	nvmem->fixup_dt_cell_info = config->fixup_dt_cell_info;
	nvmem->rw->reg_read = config->reg_read;
	nvmem->rw->reg_write = config->reg_write;
	nvmem->owner = config->owner;
	// Consumers pin this module while they hold a cell, so without an explicit owner the one of
	// the parent device's driver is used.
	if (!nvmem->owner && config->dev->driver)
		nvmem->owner = config->dev->driver->owner;
	nvmem->stride = config->stride ? config->stride : 1;
	nvmem->word_size = config->word_size ? config->word_size : 1;
	nvmem->size = size_t(config->size);
	nvmem->root_only = config->root_only;
	nvmem->priv = config->priv;
	nvmem->type = config->type;
	// Only the pointer is kept, so the caller's keep-out array must live as long as the provider.
	nvmem->keepout = config->keepout;
	nvmem->nkeepout = config->nkeepout;
	{
		of_node *np = config->of_node ? config->of_node : config->dev->of_node;
		if (np)
			device_set_node(&nvmem->dev, of_fwnode_handle(np));
	}

	switch (config->id) {
	case NVMEM_DEVID_NONE:
		ret = dev_set_name(&nvmem->dev, "%s", config->name ? config->name : "nvmem");
		break;
	case NVMEM_DEVID_AUTO:
		ret = dev_set_name(&nvmem->dev, "%s%d", config->name ? config->name : "nvmem", id);
		break;
	default:
		// A fixed number is used only together with a name. Without one the device is called
		// "nvmem" plus the allocated id, and config->id has no effect on it.
		ret = config->name ? dev_set_name(&nvmem->dev, "%s%d", config->name, config->id)
				   : dev_set_name(&nvmem->dev, "nvmem%d", id);
		break;
	}
	if (ret)
		goto err_put;

	nvmem->read_only = device_property_present(config->dev, "read-only") || config->read_only ||
			   !nvmem->rw->reg_write;

	if (config->nkeepout) {
		ret = check_keepouts(nvmem);
		if (ret)
			goto err_put;
	}

	if (config->compat) {
		if (!config->base_dev) {
			ret = -EINVAL;
			goto err_put;
		}
		// The file hangs on base_dev and not on the provider's own device, so eeprom_read and
		// eeprom_write find the provider through private_data instead of the kobject. It also has
		// to be removed explicitly.
		nvmem->base_dev = config->base_dev;
		nvmem->eeprom.attr.name = nvmem->type == NVMEM_TYPE_FRAM ? "fram" : "eeprom";
		nvmem->eeprom.attr.mode = nvmem_file_mode(nvmem);
		nvmem->eeprom.size = u32(nvmem->size);
		nvmem->eeprom.read = eeprom_read;
		nvmem->eeprom.write = eeprom_write;
		nvmem->eeprom.private_data = nvmem;
		ret = device_add_bin_file(nvmem->base_dev, &nvmem->eeprom);
		if (ret) {
			dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", ret);
			goto err_put;
		}
		nvmem->flags |= 1;
	}

	for (int i = 0; i < config->ncells; i++) {
		ret = nvmem_cell_add(nvmem, &config->cells[i]);
		if (ret)
			goto err_cells;
	}
	if (config->add_legacy_fixed_of_cells && nvmem->dev.of_node) {
		ret = nvmem_cells_from_dt(nvmem, nvmem->dev.of_node);
		if (ret)
			goto err_cells;
	}

	ret = device_add(&nvmem->dev);
	if (ret)
		goto err_cells;
	ret = create_layout(nvmem);
	if (ret)
		goto err_device;
	// With a write-protect line, writes through the files get -EPERM until force_ro is cleared.
	// The compatibility file's mode was computed earlier, so it keeps its write bit.
	if (nvmem->wp_gpio)
		nvmem->read_only = true;
	// Does nothing if a layout driver already bound during create_layout and published the cells.
	ret = nvmem_publish_cell_files(nvmem);
	if (ret)
		goto err_layout;
	(void)blocking_notifier_call_chain(&nvmem_event_chain, NVMEM_ADD, nvmem);
	return nvmem;

err_layout:
	destroy_layout(nvmem);
err_device:
	// device_del only takes the device out of the system. The reference from device_initialize
	// remains until err_put, so the cells and the compatibility file can still be cleaned up using
	// nvmem.
	device_del(&nvmem->dev);
err_cells:
	cells_remove(nvmem);
	if (nvmem->flags & 1)
		device_del_bin_file(nvmem->base_dev, &nvmem->eeprom);
err_put:
	put_device(&nvmem->dev);
	return error_ptr<nvmem_provider>(ret);
}

// Null is accepted and ignored. Otherwise this drops just the registration's count, so a provider
// whose cells are still held stays registered until the last handle is put.
void nvmem_device_unregister(nvmem_provider *nvmem)
{
	if (nvmem)
		provider_count_put(nvmem);
}

nvmem_provider *devm_nvmem_provider_register(device *dev, const nvmem_provider_config *config)
{
	nvmem_provider *nvmem = nvmem_provider_register(config);
	if (is_error_ptr(nvmem))
		return nvmem;
	int ret = __devm_add_action(dev, devm_nvmem_unregister, nvmem, "devm_nvmem_unregister");
	if (ret) {
		nvmem_device_unregister(nvmem);
		return error_ptr<nvmem_provider>(ret);
	}
	return nvmem;
}

// Unregisters early a provider that devm_nvmem_provider_register tied to dev. A provider not tied
// to that device triggers a warning and is left alone.
void devm_nvmem_provider_drop(device *dev, nvmem_provider *nvmem)
{
	if (WARN_ON(!devm_action_present(dev, devm_nvmem_unregister, nvmem)))
		return;
	devm_run_action(dev, devm_nvmem_unregister, nvmem);
}

// Splits the range into pieces that lie wholly inside or outside the keep-outs, filling the former
// and calling the driver for the latter. With {4, 8} and {12, 14}, reading 16 bytes from 0 calls
// the driver for [0, 4), [8, 12) and [14, 16). A failing call ends the read and leaves the earlier
// pieces in the buffer.
int nvmem_provider_read(nvmem_provider *nvmem, unsigned offset, void *val, size_t bytes)
{
	nvmem_reg_read_fn read = nvmem->rw->reg_read;
	if (!read)
		return -EOPNOTSUPP;
	if (!nvmem->nkeepout)
		return read(nvmem->priv, offset, val, bytes);
	u8 *out = static_cast<u8 *>(val);
	unsigned end = offset + unsigned(bytes);
	const nvmem_keepout_range *k = nvmem->keepout, *kend = k + nvmem->nkeepout;
	while (offset < end) {
		// k only moves forward, which works because check_keepouts ensured the regions are sorted.
		while (k < kend && k->end <= offset)
			k++;
		if (k < kend && offset >= k->start) {
			unsigned stop = end < k->end ? end : k->end;
			memset(out, int(k->value & 0xff), stop - offset);
			out += stop - offset;
			offset = stop;
		} else {
			unsigned stop = k < kend && k->start < end ? k->start : end;
			TRY(read(nvmem->priv, offset, out, stop - offset));
			out += stop - offset;
			offset = stop;
		}
	}
	return 0;
}

// Lowers the write-protect line around the transfer and raises it again even if the write failed.
// Bytes that fall in keep-outs are skipped without an error. It does not look at read_only, which
// file_write checks; a caller inside the kernel gets past that flag.
int nvmem_provider_write(nvmem_provider *nvmem, unsigned offset, void *val, size_t bytes)
{
	nvmem_reg_write_fn write = nvmem->rw->reg_write;
	if (!write)
		return -EOPNOTSUPP;
	int line = gpiod_set_value_cansleep(nvmem->wp_gpio, 0);
	int ret = 0;
	if (!nvmem->nkeepout) {
		ret = write(nvmem->priv, offset, val, bytes);
	} else {
		u8 *in = static_cast<u8 *>(val);
		unsigned end = offset + unsigned(bytes);
		const nvmem_keepout_range *k = nvmem->keepout, *kend = k + nvmem->nkeepout;
		while (offset < end && !ret) {
			while (k < kend && k->end <= offset)
				k++;
			unsigned stop;
			if (k < kend && offset >= k->start) {
				stop = end < k->end ? end : k->end;
			} else {
				stop = k < kend && k->start < end ? k->start : end;
				ret = write(nvmem->priv, offset, in, stop - offset);
			}
			in += stop - offset;
			offset = stop;
		}
	}
	int line_after = gpiod_set_value_cansleep(nvmem->wp_gpio, 1);
	// An error from the line, on lowering first and then on raising, takes precedence over the
	// result of the write itself.
	if (line)
		return line;
	if (line_after)
		return line_after;
	return ret;
}

// Follows the consumer's phandle to a cell node, then to the provider device above it. On success
// the handle holds the device, its owner module, a provider count and, with a layout, the layout
// driver's module. -EPROBE_DEFER means the provider or its layout is not ready and the caller may
// try again later.
nvmem_cell *of_nvmem_cell_get(of_node *np, const char *id)
{
	int index = 0;
	if (id)
		index = of_property_match_string_index(np, "nvmem-cell-names", id);
	of_reference_args args;
	if (index < 0 ||
	    __of_parse_phandle_with_args(np, "nvmem-cells", "#nvmem-cell-cells", 0, index, &args))
		return error_ptr<nvmem_cell>(-ENOENT);
	if (args.args_count > 1)
		return error_ptr<nvmem_cell>(-EINVAL);
	// The optional phandle argument does not select the cell; it is handed to the post-processing
	// callback as the index.
	int cell_index = args.args_count ? int(args.args[0]) : 0;
	of_node *cell_np = args.node;

	of_node *provider_np = of_get_parent_node(cell_np);
	// Cells may sit directly under the provider or inside its "nvmem-layout" child; in the second
	// case the provider is one level further up.
	if (provider_np && of_node_name_eq(provider_np, "nvmem-layout"))
		provider_np = of_get_parent_node(provider_np);
	if (!provider_np)
		return error_ptr<nvmem_cell>(-EINVAL);

	mutex_lock(&nvmem_mutex);
	device *dev = bus_find_device(&nvmem_bus_type, nullptr, provider_np, device_match_of_node);
	mutex_unlock(&nvmem_mutex);
	if (!dev)
		return error_ptr<nvmem_cell>(-EPROBE_DEFER);
	nvmem_provider *nvmem = to_nvmem(dev);
	if (!try_module_get(nvmem->owner)) {
		dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n",
			id ? id : "<unknown>");
		put_device(dev);
		return error_ptr<nvmem_cell>(-EINVAL);
	}
	// From here provider_put undoes all three references at once; before this point only the
	// device reference had to be returned.
	atomic_inc(&nvmem->refcnt);

	nvmem_layout *layout = nvmem->layout;
	module *layout_owner = nullptr;
	if (layout) {
		// The layout's cells are added when its driver binds, so without a driver a missing cell
		// says nothing yet and the lookup is deferred.
		if (!layout->dev.driver) {
			provider_put(nvmem);
			return error_ptr<nvmem_cell>(-EPROBE_DEFER);
		}
		layout_owner = layout->dev.driver->owner;
		if (!try_module_get(layout_owner)) {
			provider_put(nvmem);
			return error_ptr<nvmem_cell>(-EPROBE_DEFER);
		}
	}

	nvmem_cell_record *entry = find_cell_by_node(nvmem, cell_np);
	if (!entry) {
		module_put(layout_owner);
		provider_put(nvmem);
		// With a layout the cell may still be about to be added, so the caller is told to retry;
		// without one the answer is final.
		return error_ptr<nvmem_cell>(layout ? -EPROBE_DEFER : -ENOENT);
	}
	auto *cell = static_cast<nvmem_cell *>(kzalloc(sizeof(nvmem_cell), GFP_KERNEL));
	if (cell && id) {
		cell->id = kstrdup_const(id, GFP_KERNEL);
		if (!cell->id) {
			kfree(cell);
			cell = nullptr;
		}
	}
	if (!cell) {
		module_put(layout_owner);
		provider_put(nvmem);
		return error_ptr<nvmem_cell>(-ENOMEM);
	}
	cell->entry = entry;
	cell->index = cell_index;
	return cell;
}

nvmem_cell *nvmem_cell_get(device *dev, const char *id)
{
	if (dev->of_node) {
		nvmem_cell *cell = of_nvmem_cell_get(dev->of_node, id);
		// Success and deferral are final. Other device-tree errors fall through, ending in -EINVAL
		// for a null id and -ENOENT otherwise.
		if (!is_error_ptr(cell) || ptr_error(cell) == -EPROBE_DEFER)
			return cell;
	}
	if (!id)
		return error_ptr<nvmem_cell>(-EINVAL);
	/* The lookup list by device and connection name: nothing adds entries here. */
	return error_ptr<nvmem_cell>(-ENOENT);
}

nvmem_cell *devm_nvmem_cell_get(device *dev, const char *id)
{
	// The slot is allocated before the cell is obtained, so running out of memory here leaves no
	// references to undo.
	auto **slot = static_cast<nvmem_cell **>(
	    __devres_alloc_node(devm_nvmem_cell_release, sizeof(nvmem_cell *), GFP_KERNEL, -1,
				"devm_nvmem_cell_release"));
	if (!slot)
		return error_ptr<nvmem_cell>(-ENOMEM);
	nvmem_cell *cell = nvmem_cell_get(dev, id);
	if (is_error_ptr(cell)) {
		devres_free(slot);
		return cell;
	}
	*slot = cell;
	devres_add(dev, slot);
	return cell;
}

// nvmem is fetched before the handle is freed, and the layout driver's module is put before
// provider_put, which may release the provider and its layout.
void nvmem_cell_put(nvmem_cell *cell)
{
	nvmem_provider *nvmem = cell->entry->nvmem;
	kfree_const(cell->id);
	kfree(cell);
	if (nvmem->layout && nvmem->layout->dev.driver)
		module_put(nvmem->layout->dev.driver->owner);
	provider_put(nvmem);
}

void devm_nvmem_cell_drop(device *dev, nvmem_cell *cell)
{
	int ret = devres_release(dev, devm_nvmem_cell_release, devm_nvmem_cell_match, cell);
	WARN_ON(ret);
}

// Returns a new buffer that the caller frees with kfree, or an error pointer, in which case len is
// not written. The raw bytes are fetched first, then a bit field is moved down to bit 0, and the
// post-processing callback runs last, on the extracted value.
void *nvmem_cell_read(nvmem_cell *cell, size_t *len)
{
	nvmem_cell_record *entry = cell->entry;
	nvmem_provider *nvmem = entry->nvmem;
	if (!nvmem)
		return error_ptr<void>(-EINVAL);
	size_t size = entry->raw_len > size_t(entry->bytes) ? entry->raw_len : size_t(entry->bytes);
	u8 *buf = static_cast<u8 *>(kzalloc(size, GFP_KERNEL));
	if (!buf)
		return error_ptr<void>(-ENOMEM);
	int ret = nvmem_provider_read(nvmem, unsigned(entry->offset), buf, entry->raw_len);
	if (ret) {
		kfree(buf);
		return error_ptr<void>(ret);
	}
	if (entry->bit_offset || entry->nbits) {
		int skip = entry->bit_offset / 8, shift = entry->bit_offset % 8;
		int bytes = entry->bytes;
		if (shift) {
			// Each output byte joins the high bits of one raw byte with the low bits of the next.
			// For bits (4, 8) over 0x20 0x21, the first byte is 0x20 >> 4 | 0x21 << 4 = 0x12.
			// Going upwards is needed when skip is 0, as each byte is used before it is
			// overwritten.
			buf[0] = u8(buf[skip] >> shift);
			for (int i = 1; i < bytes - skip; i++) {
				buf[i - 1] |= u8(buf[skip + i] << (8 - shift));
				buf[i] = u8(buf[skip + i] >> shift);
			}
		} else if (skip) {
			memmove(buf, buf + skip, size_t(bytes - skip));
		}
		// Clears what lies above the field, since the shift also brought down neighbouring bits.
		// With nbits 12, two bytes are kept and the second is masked with 0x0f.
		int keep = int(DIV_ROUND_UP(entry->nbits, 8));
		if (keep < bytes)
			memset(buf + keep, 0, size_t(bytes - keep));
		if (entry->nbits % 8)
			buf[keep - 1] &= u8((1u << (entry->nbits % 8)) - 1);
	}
	if (entry->read_post_process) {
		ret = entry->read_post_process(entry->priv, cell->id, cell->index,
					       unsigned(entry->offset), buf, entry->raw_len);
		if (ret) {
			kfree(buf);
			return error_ptr<void>(ret);
		}
	}
	// The reported length is bytes, even if raw_len fetched more, and for a bit field it still
	// counts the cleared bytes above the value.
	if (len)
		*len = size_t(entry->bytes);
	return buf;
}

} // extern "C"
