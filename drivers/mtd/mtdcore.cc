/*
 * The flash device core: registration and numbering of masters and
 * partitions, the references users take along the partition chain, the
 * checked entry points that translate a partition's offsets to its master
 * and report corrected bitflips, the class "mtd" with its files and sleep
 * callbacks, /proc/mtd, the character range and the backing device of
 * flash file systems.
 */
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/cdev.h>
#include <norva/do_mounts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/idr.h>
#include <norva/init.h>
#include <norva/kstrtox.h>
#include <norva/module.h>
#include <norva/mtd.h>
#include <norva/nvmem.h>
#include <norva/of.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/random.h>
#include <norva/reboot.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "mtdcore.h"

namespace
{

// Guards the number map, the assignment of numbers and the reference counts. mtd_release takes it
// too, so a put that can end in mtd_release must not run with this lock held.
DEFINE_MUTEX(mtd_table_lock);
constinit idr mtd_index_map = {};
constinit bool index_map_ready;
backing_dev_info *mtd_backing;
proc_dir_entry *proc_mtd;

// The map is initialised on first use and the flag has no lock of its own, so callers must hold
// mtd_table_lock, as the callers in this file do.
idr *index_map(void)
{
	if (!index_map_ready) {
		idr_init(&mtd_index_map);
		index_map_ready = true;
	}
	return &mtd_index_map;
}

/* The sum of the offsets from the device up to (not including) the master. */
u64 chain_offset(const mtd_device *mtd)
{
	// A partition at 0x20000 inside a partition at 0x100000 of the master gives 0x120000; for a
	// master the loop body never runs and the result is 0. The sum is in the master's own units,
	// so emulated-SLC offsets must be converted before it is added.
	u64 off = 0;
	for (; mtd->parent; mtd = mtd->parent)
		off += mtd->offset_in_parent;
	return off;
}

// Gives the shift for a power of two, so 0x20000 yields 17, and 0 for other sizes. A result of 0
// therefore tells users such as mtd_check_oob_request to divide instead of shifting.
u32 shift_of(u32 size)
{
	return size && !(size & (size - 1)) ? u32(__builtin_ctz(size)) : 0;
}

/* ---- files of the class devices ---- */

const char *const type_names[] = {"absent", "ram",       "rom", "nor",     "nand",
				  nullptr,  "dataflash", "ubi", "mlc-nand"};

/* An emulated-SLC offset or length in the master's erase blocks. */
u64 slc_to_master(mtd_device *mtd, u64 value)
{
	// Rounds down to a whole erase block. With 0x20000 byte emulated blocks on 0x40000 byte master
	// blocks, 0x30000 lies in block 1 and becomes 0x40000.
	return value / mtd->erasesize * mtd_get_master(mtd)->erasesize;
}

/* One read or write by the master's operations at a master offset. */
int master_io(mtd_device *mtd, u64 at, bool write, mtd_oob_request *req)
{
	mtd_device *master = mtd_get_master(mtd);
	// Registration refuses a master that has both the plain and the OOB variant of an operation,
	// so there is no preference to settle here. Callers have already checked that one of the two
	// exists.
	if (write ? master->write_oob : master->read_oob)
		return write ? master->write_oob(master, at, req)
			     : master->read_oob(master, at, req);
	// The plain operations know nothing of OOB bytes; mtd_read_with_oob and mtd_write_with_oob
	// turn away requests with an OOB buffer before they get here. For reads, the return value may
	// be a positive bitflip count, which is passed on unchanged.
	u64 done = 0;
	int ret = write ? master->write(master, at, req->data_len, &done, req->data)
			: master->read(master, at, req->data_len, &done, req->data);
	req->data_done = u32(done);
	return ret;
}

ssize_t type_show(device *dev, device_attr_file *, char *buf)
{
	u8 t = mtd_of_device(dev)->type;
	// The table has a hole at index 5, so both the range and the entry need checking before the
	// name is printed.
	const char *name = t < 9 && type_names[t] ? type_names[t] : "unknown";
	return sysfs_emit(buf, "%s\n", name);
}

// Defines fname_show for one attribute. The expression is evaluated on each read of the file and
// may refer to the device through the local name mtd.
#define MTD_SHOW(fname, fmt, expr)                                       \
	ssize_t fname##_show(device *dev, device_attr_file *, char *buf) \
	{                                                                \
		const mtd_device *mtd = mtd_of_device(dev);              \
		return sysfs_emit(buf, fmt, expr);                       \
	}

// The values are read without a lock. In subpagesize a shift outside 0 to 31 would be undefined on
// a 32-bit value, so 0 is printed for it.
MTD_SHOW(flags, "0x%lx\n", (unsigned long)mtd->flags)
MTD_SHOW(size, "%llu\n", (unsigned long long)mtd->size)
MTD_SHOW(erasesize, "%lu\n", (unsigned long)mtd->erasesize)
MTD_SHOW(writesize, "%lu\n", (unsigned long)mtd->writesize)
MTD_SHOW(subpagesize, "%u\n",
	 unsigned(mtd->subpage_shift >= 32 || mtd->subpage_shift < 0
		      ? 0
		      : mtd->writesize >> mtd->subpage_shift))
MTD_SHOW(oobsize, "%lu\n", (unsigned long)mtd->oobsize)
MTD_SHOW(oobavail, "%u\n", mtd->oobavail)
MTD_SHOW(numeraseregions, "%u\n", unsigned(mtd->numeraseregions))
MTD_SHOW(name, "%s\n", mtd->name)
MTD_SHOW(ecc_strength, "%u\n", mtd->ecc_strength)
MTD_SHOW(ecc_step_size, "%u\n", mtd->ecc_step_size)
MTD_SHOW(corrected_bits, "%u\n", mtd->ecc_counters.corrected_bits)
MTD_SHOW(ecc_failures, "%u\n", mtd->ecc_counters.ecc_failures)
MTD_SHOW(bad_blocks, "%u\n", mtd->ecc_counters.bad_blocks)
MTD_SHOW(bbt_blocks, "%u\n", mtd->ecc_counters.bbt_blocks)
MTD_SHOW(bitflip_threshold, "%u\n", mtd->bitflip_threshold)

ssize_t bitflip_threshold_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	// Base 0 lets users write decimal, 0x hex or leading-zero octal. A stored 0 is not replaced by
	// ecc_strength, which happens only at registration; with 0, each successful read on a device
	// with ECC reports -EUCLEAN.
	unsigned v;
	int err = kstrtouint(buf, 0, &v);
	if (err)
		return err;
	mtd_of_device(dev)->bitflip_threshold = v;
	return ssize_t(count);
}

// Builds a file that has no store callback and is readable by everyone; the matching fname_show
// must exist already.
#define MTD_FILE(fname) \
	constinit device_attr_file fname##_file = {{#fname, 0444}, fname##_show, nullptr}

MTD_FILE(type);
MTD_FILE(flags);
MTD_FILE(size);
MTD_FILE(erasesize);
MTD_FILE(writesize);
MTD_FILE(subpagesize);
MTD_FILE(oobsize);
MTD_FILE(oobavail);
MTD_FILE(numeraseregions);
MTD_FILE(name);
MTD_FILE(ecc_strength);
MTD_FILE(ecc_step_size);
MTD_FILE(corrected_bits);
MTD_FILE(ecc_failures);
MTD_FILE(bad_blocks);
MTD_FILE(bbt_blocks);
constinit device_attr_file bitflip_threshold_file = {
    {"bitflip_threshold", 0644}, bitflip_threshold_show, bitflip_threshold_store};

constinit sysfs_attribute *mtd_attrs[] = {&type_file.attr,
					  &flags_file.attr,
					  &size_file.attr,
					  &erasesize_file.attr,
					  &writesize_file.attr,
					  &subpagesize_file.attr,
					  &oobsize_file.attr,
					  &oobavail_file.attr,
					  &numeraseregions_file.attr,
					  &name_file.attr,
					  &ecc_strength_file.attr,
					  &ecc_step_size_file.attr,
					  &corrected_bits_file.attr,
					  &ecc_failures_file.attr,
					  &bad_blocks_file.attr,
					  &bbt_blocks_file.attr,
					  &bitflip_threshold_file.attr,
					  nullptr};
// Seventeen files plus the null entry that ends the list. A new attribute has to be added both
// here and in the array.
static_assert(sizeof(mtd_attrs) / sizeof(mtd_attrs[0]) == 18);

constinit const sysfs_attribute_group mtd_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = mtd_attrs,
    .bin_attrs = nullptr,
};
constinit const sysfs_attribute_group *const mtd_groups[] = {&mtd_group, nullptr};

// Runs when the last reference to the embedded device goes away, and frees the number for reuse.
// It takes mtd_table_lock, so whoever drops that reference must not hold it.
void mtd_release(device *dev)
{
	mtd_device *mtd = mtd_of_device(dev);
	// Saved up front because mtd, and dev inside it, may be gone after mtd_partition_release,
	// while the read-only twin still has to be destroyed by its number.
	dev_number ro = dev->devt + 1;
	mutex_lock(&mtd_table_lock);
	(void)idr_remove(index_map(), unsigned(mtd->number));
	mutex_unlock(&mtd_table_lock);
	if (mtd_is_partition(mtd))
		mtd_partition_release(mtd);
	device_destroy(&mtd_class, ro);
}

// Stands in for mtd_release when registration fails: the caller still owns the mtd_device, and the
// failing path already holds mtd_table_lock.
void release_nothing(device *) {}

// Attached through dev.type, so the attribute files appear on the main node but not on the "ro"
// twin, which is made by device_create. A non-null dev.type also marks a device as registered.
constinit const device_type mtd_devtype = {
    .name = "mtd",
    .groups = mtd_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = mtd_release,
    .pm = nullptr,
    .lock_parent = 0,
};

// Called for each device of the class, so a master with several partitions is reached many times.
// The flag on the master lets the first call do the work and the rest return 0; a failed suspend
// leaves the flag clear.
int mtd_class_suspend(device *dev)
{
	mtd_device *mtd = mtd_of_device(dev);
	// The "ro" nodes belong to the same class but are created with null driver data, so there may
	// be no mtd_device behind dev.
	if (!mtd)
		return 0;
	mtd_device *master = mtd_get_master(mtd);
	if (master->suspended)
		return 0;
	if (master->suspend) {
		int err = master->suspend(master);
		if (err)
			return err;
	}
	master->suspended = true;
	return 0;
}

// The first device of a master to resume wakes the chip, and later calls see the cleared flag and
// do nothing. A partition can thus rely on its master being awake whichever of them comes first.
int mtd_class_resume(device *dev)
{
	mtd_device *mtd = mtd_of_device(dev);
	if (!mtd)
		return 0;
	mtd_device *master = mtd_get_master(mtd);
	if (!master->suspended)
		return 0;
	if (master->resume)
		master->resume(master);
	master->suspended = false;
	return 0;
}

constinit const dev_pm_operations mtd_pm = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = mtd_class_suspend,
    .resume = mtd_class_resume,
    .freeze = mtd_class_suspend,
    .thaw = mtd_class_resume,
    .poweroff = mtd_class_suspend,
    .restore = mtd_class_resume,
};

/* The whole device as an nvmem provider's read. */
int nvmem_read_whole(void *priv, unsigned offset, void *val, size_t bytes)
{
	auto *mtd = static_cast<mtd_device *>(priv);
	u64 done = 0;
	int err = mtd_read(mtd, offset, bytes, &done, static_cast<u8 *>(val));
	// -EUCLEAN means that the data was corrected and is good, only with many bitflips, so it
	// counts as success here. A short read does not.
	if (err && err != -EUCLEAN)
		return err;
	return done == bytes ? 0 : -EIO;
}

void unregister_otp_providers(mtd_device *mtd)
{
	if (mtd->user_otp_nvmem)
		nvmem_device_unregister(mtd->user_otp_nvmem);
	if (mtd->factory_otp_nvmem)
		nvmem_device_unregister(mtd->factory_otp_nvmem);
	mtd->user_otp_nvmem = nullptr;
	mtd->factory_otp_nvmem = nullptr;
}

/*
 * The OTP areas as read-only nvmem providers; the factory area's bytes also
 * feed the entropy pool. A layer without providers (-EOPNOTSUPP) is no error.
 */
int register_otp_providers(mtd_device *mtd)
{
	int err = 0;
	if (mtd->get_user_otp_info && mtd->read_user_otp) {
		int size = mtd_otp_area_size(mtd, true);
		if (size < 0) {
			err = size;
		} else if (size > 0) {
			nvmem_provider *nv =
			    mtd_register_otp_nvmem(mtd, "user-otp", size, mtd_read_user_otp_nvmem);
			// A null result means that the nvmem layer offers no providers; it is stored as it is
			// and later skipped on unregistering.
			if (is_error_ptr(nv))
				err = int(ptr_error(nv));
			else
				mtd->user_otp_nvmem = nv;
		}
	}
	if (!err && mtd->get_factory_otp_info && mtd->read_factory_otp) {
		int size = mtd_otp_area_size(mtd, false);
		if (size < 0) {
			err = size;
		} else if (size > 0) {
			auto *buf = static_cast<u8 *>(kmalloc(size_t(size), GFP_KERNEL));
			if (!buf) {
				err = -ENOMEM;
			} else {
				// The area is read once in full before its provider is registered, so an
				// unreadable factory area fails here and never gets a provider.
				err = mtd_read_factory_otp_nvmem(mtd, 0, buf, size_t(size));
				if (!err)
					random_add_device_data(buf, size_t(size));
				kfree(buf);
			}
			if (!err) {
				nvmem_provider *nv = mtd_register_otp_nvmem(
				    mtd, "factory-otp", size, mtd_read_factory_otp_nvmem);
				if (is_error_ptr(nv))
					err = int(ptr_error(nv));
				else
					mtd->factory_otp_nvmem = nv;
			}
		}
	}
	if (!err)
		return 0;
	// A failure in the factory area also takes down the user provider registered above, so an
	// error never leaves one of the two behind. The factory pointer is not set on any path that
	// ends in an error.
	if (mtd->user_otp_nvmem)
		nvmem_device_unregister(mtd->user_otp_nvmem);
	mtd->user_otp_nvmem = nullptr;
	if (err == -EOPNOTSUPP)
		return 0;
	if (mtd->dev.parent)
		dev_err(mtd->dev.parent, "Failed to register OTP NVMEM device\n");
	else
		pr_err("Failed to register OTP NVMEM device\n");
	return err;
}

/* A partition without a node of its own takes the matching "partition-" child. */
void find_partition_node(mtd_device *mtd)
{
	mtd_device *parent = mtd->parent;
	of_node *base = nullptr;
	// If the parent is itself a partition, its node holds the children directly; under a master
	// they sit in a "partitions" subnode.
	if (mtd_is_partition(parent))
		base = parent->dev.of_node;
	else if (parent->dev.of_node)
		base = of_get_child_by_name(parent->dev.of_node, "partitions");
	if (!base)
		return;
	size_t len = strlen(mtd->name);
	for (of_node *child = of_get_next_child(base, nullptr); child;
	     child = of_get_next_child(base, child)) {
		if (!of_node_name_has_prefix(child, "partition-"))
			continue;
		const char *label;
		// A label property wins over the node name. Without one, the 10 characters of "partition-"
		// are skipped, so "partition-boot" matches a partition named "boot".
		if (of_property_read_string(child, "label", &label))
			label = of_node_basename(child->full_name) + 10;
		if (strlen(label) == len && !memcmp(label, mtd->name, len)) {
			mtd->dev.of_node = child;
			return;
		}
	}
}

int show_proc(seq_file *m, void *)
{
	seq_puts(m, "dev:    size   erasesize  name\n");
	mutex_lock(&mtd_table_lock);
	int id = 0;
	// idr_get_next moves id to the next number in use, and id++ steps past it. With numbers 0 and
	// 3 taken, the loop visits 0, asks from 1, gets 3, asks from 4 and ends.
	for (void *p; (p = idr_get_next(index_map(), &id)); id++) {
		auto *mtd = static_cast<mtd_device *>(p);
		seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->number,
			   (unsigned long long)mtd->size, mtd->erasesize, mtd->name);
	}
	mutex_unlock(&mtd_table_lock);
	return 0;
}

int reboot_callback(notifier_entry *entry, unsigned long, void *)
{
	// The hook is embedded in the mtd_device, so the owner is found from its address. It is only
	// put on the chain when mtd->reboot is set.
	mtd_device *mtd = record_of(entry, mtd_device, reboot_hook);
	mtd->reboot(mtd);
	return 0;
}

} // namespace

extern "C" {

constinit const device_class mtd_class = {
    .name = "mtd",
    .class_groups = nullptr,
    .dev_groups = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = nullptr,
    .shutdown_pre = nullptr,
    .ns_type = nullptr,
    .namespace_of = nullptr,
    .get_ownership = nullptr,
    .pm = &mtd_pm,
};

int mtd_register_device(mtd_device *mtd)
{
	static bool warned;
	// dev.type is set during registration and put back to null when that fails, so it tells
	// whether this mtd_device is already in use.
	if (mtd->dev.type) {
		if (!warned) {
			warned = true;
			WARN(1, "MTD already registered\n");
		}
		return -EEXIST;
	}
	// The write size is a divisor in the OOB range check and in the SLC mapping, so zero cannot be
	// accepted.
	if (WARN_ON(!mtd->writesize))
		return -EINVAL;
	mtd_device *master = mtd_get_master(mtd);
	// master_io takes the OOB variant whenever it exists, so a master offering both would have a
	// plain operation that is never called.
	if (WARN_ON((master->read && master->read_oob) || (master->write && master->write_oob)))
		return -EINVAL;
	if (WARN_ON((!mtd->erasesize || !master->erase) && !(mtd->flags & MTD_FLAG_NO_ERASE)))
		return -EINVAL;
	// SLC emulation is a view of an MLC NAND master through one partition. It needs the pairing
	// scheme to know which pages share cells, and a master with its own writev is refused.
	if ((mtd->flags & MTD_FLAG_SLC_ON_MLC) &&
	    (!mtd_is_partition(mtd) || master->type != MTD_TYPE_MLC_NAND ||
	     !master->pairing_scheme || master->writev))
		return -EINVAL;

	mutex_lock(&mtd_table_lock);
	int id = -1;
	if (mtd->dev.of_node)
		id = of_alias_find_id(mtd->dev.of_node, "mtd");
	// A number from an "mtd" alias is requested as the range id to id + 1, so the device gets
	// exactly that number or registration fails. Without an alias the lowest free number is taken,
	// and an end of 0 means no upper limit.
	int got = id >= 0 ? idr_alloc(index_map(), mtd, id, id + 1, GFP_KERNEL)
			  : idr_alloc(index_map(), mtd, 0, 0, GFP_KERNEL);
	if (got < 0) {
		mutex_unlock(&mtd_table_lock);
		return got;
	}
	mtd->number = got;
	mtd->refcount = 1;
	if (!mtd->bitflip_threshold)
		mtd->bitflip_threshold = mtd->ecc_strength;
	// Only one page of each pair is used, so blocks and size shrink. With 0x80000 byte master
	// blocks and two groups, erasesize becomes 0x40000 and a 0x400000 byte partition, 8 blocks,
	// becomes 0x200000. The incoming size is in master units. This must come before the shifts and
	// the unlock, which use the results.
	if (mtd->flags & MTD_FLAG_SLC_ON_MLC) {
		mtd->erasesize = master->erasesize / u32(mtd_pairing_group_count(master));
		mtd->size = mtd->size / master->erasesize * mtd->erasesize;
	}
	mtd->erase_shift = shift_of(mtd->erasesize);
	mtd->write_shift = shift_of(mtd->writesize);
	// A shift of 0 gives a mask of 0, so a size that is not a power of two has neither, and its
	// users must divide.
	mtd->erase_mask = (1u << mtd->erase_shift) - 1;
	mtd->write_mask = (1u << mtd->write_shift) - 1;
	// Some chips come up locked, so a writeable device is unlocked before it becomes visible. A
	// failure only warns, since reading still works, and a chip without an unlock operation is not
	// worth a message.
	if ((mtd->flags & MTD_FLAG_WRITEABLE) && (mtd->flags & MTD_FLAG_POWERUP_LOCK)) {
		int err = mtd_unlock_range(mtd, 0, mtd->size);
		if (err && err != -EOPNOTSUPP)
			pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
	}
	device_initialize(&mtd->dev);
	mtd->dev.type = &mtd_devtype;
	mtd->dev.cls = &mtd_class;
	// Each device owns two minors, the even one for normal access and the next for the read-only
	// twin: mtd3 gets 6 and mtd3ro gets 7.
	mtd->dev.devt = dev_make(MTD_CHAR_MAJOR, u32(2 * got));
	int err = dev_set_name(&mtd->dev, "mtd%d", got);
	if (err) {
		(void)idr_remove(index_map(), unsigned(got));
		mtd->dev.type = nullptr;
		mutex_unlock(&mtd_table_lock);
		return err;
	}
	// Set before device_add makes the device visible, because the attribute files and sleep
	// callbacks need to get from the device to its mtd_device.
	dev_set_drvdata(&mtd->dev, mtd);
	if (mtd_is_partition(mtd) && !mtd->dev.of_node)
		find_partition_node(mtd);
	err = device_add(&mtd->dev);
	if (err)
		goto fail;
	{
		// Offers the whole content as a root-only, read-only provider with byte granularity,
		// served by nvmem_read_whole.
		nvmem_provider_config cfg = {};
		cfg.dev = &mtd->dev;
		cfg.name = dev_name(&mtd->dev);
		cfg.id = -1;
		cfg.owner = mtd->owner_module;
		cfg.read_only = 1;
		cfg.root_only = 1;
		cfg.ignore_wp = 1;
		cfg.add_legacy_fixed_of_cells =
		    mtd->dev.of_node && of_device_is_compatible(mtd->dev.of_node, "nvmem-cells");
		cfg.of_node = mtd->dev.of_node;
		cfg.reg_read = nvmem_read_whole;
		cfg.size = int(u32(mtd->size));
		cfg.word_size = 1;
		cfg.stride = 1;
		cfg.priv = mtd;
		nvmem_provider *nv = nvmem_provider_register(&cfg);
		if (is_error_ptr(nv)) {
			int nerr = int(ptr_error(nv));
			// A kernel without nvmem support is no reason to refuse the device. Other errors undo
			// device_add first, as the code at fail only drops the initial reference.
			if (nerr != -EOPNOTSUPP) {
				dev_err(&mtd->dev, "Failed to register NVMEM device\n");
				device_del(&mtd->dev);
				err = nerr;
				goto fail;
			}
			nv = nullptr;
		}
		mtd->content_nvmem = nv;
	}
	(void)device_create(&mtd_class, mtd->dev.parent, mtd->dev.devt + 1, nullptr, "mtd%dro",
			    got);
	mutex_unlock(&mtd_table_lock);
	if (mtd->dev.of_node && of_property_read_bool(mtd->dev.of_node, "norva,rootfs")) {
		pr_notice("mtd: setting mtd%d (%s) as root device\n", got, mtd->name);
		// Block devices have one minor per device, so the number is not doubled as it is for the
		// character nodes.
		root_devnum = dev_make(MTD_BLOCK_MAJOR, u32(got));
	}
	return 0;
fail:
	// The type is cleared and an empty release installed before the last put, since mtd_release
	// would take mtd_table_lock, which is held here, and remove the number a second time. A null
	// type also lets the caller try again.
	mtd->dev.type = nullptr;
	mtd->dev.release = release_nothing;
	put_device(&mtd->dev);
	(void)idr_remove(index_map(), unsigned(got));
	mutex_unlock(&mtd_table_lock);
	return err;
}

int mtd_unregister_device(mtd_device *mtd)
{
	mutex_lock(&mtd_table_lock);
	// Catches devices that were never registered or whose number now belongs to another device,
	// before their count is touched.
	if (idr_find(index_map(), unsigned(mtd->number)) != mtd) {
		mutex_unlock(&mtd_table_lock);
		return -ENODEV;
	}
	bool last = --mtd->refcount == 0;
	// Dropped before device_unregister, which can end in mtd_release, and that takes the same
	// lock.
	mutex_unlock(&mtd_table_lock);
	if (last) {
		// Found out now because a partition may be freed by device_unregister. A master belongs to
		// its driver and survives; clearing its embedded device resets dev.type, so that it can be
		// registered again.
		bool master = !mtd_is_partition(mtd);
		if (mtd->content_nvmem)
			nvmem_device_unregister(mtd->content_nvmem);
		mtd->content_nvmem = nullptr;
		device_unregister(&mtd->dev);
		if (master)
			memset(&mtd->dev, 0, sizeof(mtd->dev));
	}
	return 0;
}

// The entry point for drivers. Partitions found by a parser win, then the driver's own table, and
// if there is neither, the master itself is registered. The lists and locks are set up first
// because partition creation depends on them.
int mtd_register_with_partitions(mtd_device *mtd, const char *const *types, void *parser_data,
				 const mtd_partition_desc *parts, int nr_parts)
{
	if (mtd->dev.parent) {
		// References pin owner_module, so it is taken from the parent's driver when the caller did
		// not set it.
		if (!mtd->owner_module && mtd->dev.parent->driver)
			mtd->owner_module = mtd->dev.parent->driver->owner;
		if (!mtd->name)
			mtd->name = dev_name(mtd->dev.parent);
	}
	INIT_LIST_HEAD(&mtd->children);
	mutex_init_generic(&mtd->tree_lock);
	mutex_init_generic(&mtd->char_dev_lock);
	int err = register_otp_providers(mtd);
	if (err)
		goto fail;
	err = mtd_run_partition_parsers(mtd, types, parser_data);
	// Only a deferral is passed to the caller, who is expected to probe again. Other parser
	// errors, like a result of 0, fall back to the table or the bare master; a positive result
	// means that partitions exist already.
	if (err == -EPROBE_DEFER)
		goto fail;
	if (err <= 0) {
		if (parts && nr_parts > 0)
			err = mtd_create_partitions(mtd, parts, nr_parts);
		else if (!device_is_registered(&mtd->dev))
			err = mtd_register_device(mtd);
		else
			err = 0;
		if (err)
			goto fail;
	}
	if (mtd->reboot) {
		// A non-null callback means that the hook is already on the chain. Adding the same entry
		// twice would corrupt the list, so this only warns.
		if (mtd->reboot_hook.callback) {
			static bool warned;
			if (!warned) {
				warned = true;
				WARN(1, "MTD already registered\n");
			}
		} else {
			mtd->reboot_hook.callback = reboot_callback;
			(void)blocking_notifier_chain_register(&reboot_notifiers,
							       &mtd->reboot_hook);
		}
	}
	return 0;
fail:
	unregister_otp_providers(mtd);
	if (device_is_registered(&mtd->dev)) {
		int e = mtd_unregister_device(mtd);
		if (e)
			pr_err("Error when deleting MTD device (%d)\n", e);
	}
	return err;
}

// The reboot hook and the OTP providers go first because both reach into the master, then the
// partitions, which sit on top of it, and the master's own device last.
int mtd_unregister_master(mtd_device *mtd)
{
	if (mtd->reboot && mtd->reboot_hook.callback) {
		(void)blocking_notifier_chain_unregister(&reboot_notifiers, &mtd->reboot_hook);
		mtd->reboot_hook = {};
	}
	unregister_otp_providers(mtd);
	int err = mtd_delete_all_partitions(mtd);
	if (err)
		return err;
	if (device_is_registered(&mtd->dev))
		return mtd_unregister_device(mtd);
	return 0;
}

/* ---- references ---- */

int mtd_take_reference(mtd_device *mtd)
{
	mtd_device *master = mtd_get_master(mtd);
	if (master->get_device) {
		int err = master->get_device(master);
		if (err)
			return err;
	}
	// If the module is on its way out, the driver's get_device must be undone before returning, or
	// its count would stay too high.
	if (!try_module_get(master->owner_module)) {
		if (master->put_device)
			master->put_device(master);
		return -ENODEV;
	}
	for (mtd_device *m = mtd; m->parent; m = m->parent)
		m->refcount++;
	return 0;
}

void mtd_drop_reference(mtd_device *mtd)
{
	mtd_device *master = mtd_get_master(mtd);
	while (mtd->parent) {
		mtd_device *up = mtd->parent;
		--mtd->refcount;
		mtd = up;
	}
	// The owner is read from the master before put_device is called, since that callback may let
	// go of the master.
	module_put(master->owner_module);
	if (master->put_device)
		master->put_device(master);
}

// With num -1 the device is looked up by pointer; with a number, mtd may be null or must be the
// device that holds it. Anything else gives -ENODEV as an error pointer, never null. The reference
// is taken under the lock, so the device cannot be unregistered between lookup and count.
mtd_device *get_mtd_device_num(mtd_device *mtd, int num)
{
	mutex_lock(&mtd_table_lock);
	mtd_device *found = nullptr;
	if (num == -1) {
		int id = 0;
		for (void *p; (p = idr_get_next(index_map(), &id)); id++)
			if (p == mtd)
				found = mtd;
	} else if (num >= 0) {
		found = static_cast<mtd_device *>(idr_find(index_map(), unsigned(num)));
		if (mtd && found != mtd)
			found = nullptr;
	}
	int err = found ? mtd_take_reference(found) : -ENODEV;
	mutex_unlock(&mtd_table_lock);
	return err ? error_ptr<mtd_device>(err) : found;
}

// If several devices share a name, the one with the lowest number is returned. The caller gives
// the reference back with put_mtd_device.
mtd_device *get_mtd_device_nm(const char *name)
{
	mutex_lock(&mtd_table_lock);
	mtd_device *found = nullptr;
	int id = 0;
	for (void *p; !found && (p = idr_get_next(index_map(), &id)); id++)
		if (!strcmp(static_cast<mtd_device *>(p)->name, name))
			found = static_cast<mtd_device *>(p);
	int err = found ? mtd_take_reference(found) : -ENODEV;
	mutex_unlock(&mtd_table_lock);
	return err ? error_ptr<mtd_device>(err) : found;
}

void put_mtd_device(mtd_device *mtd)
{
	mutex_lock(&mtd_table_lock);
	mtd_drop_reference(mtd);
	mutex_unlock(&mtd_table_lock);
}

/* ---- entry points ---- */

bool mtd_range_outside(const mtd_device *mtd, u64 offset, u64 length)
{
	/* Offsets come from users as 64-bit values: refuse before adding, so nothing wraps. */
	return s64(offset) < 0 || offset > mtd->size || length > mtd->size - offset;
}

int mtd_check_oob_request(mtd_device *mtd, u64 offs, mtd_oob_request *req)
{
	// A length without a buffer is reset in the caller's request, so later code can go by the
	// lengths alone.
	if (!req->data)
		req->data_len = 0;
	if (!req->oob)
		req->oob_len = 0;
	if (mtd_range_outside(mtd, offs, req->data_len))
		return -EINVAL;
	if (req->oob_len) {
		// Automatic placement only reaches the free OOB bytes of a page, while the other modes
		// address the whole area.
		u32 avail = req->mode == MTD_OOB_AUTO ? mtd->oobavail : mtd->oobsize;
		if (req->oob_offset >= avail)
			return -EINVAL;
		// Counts pages from the one holding offs to the end of the device. For 0x100000 bytes in
		// 0x800 byte pages and offs 0xff000, that is 512 - 510 = 2 pages.
		u64 pages = mtd->write_shift
				? (mtd->size >> mtd->write_shift) - (offs >> mtd->write_shift)
				: mtd->size / mtd->writesize - offs / mtd->writesize;
		if (req->oob_len > pages * avail - req->oob_offset)
			return -EINVAL;
	}
	return 0;
}

int mtd_read_with_oob(mtd_device *mtd, u64 from, mtd_oob_request *req)
{
	mtd_device *master = mtd_get_master(mtd);
	req->data_done = 0;
	req->oob_done = 0;
	int err = mtd_check_oob_request(mtd, from, req);
	if (err)
		return err;
	if (!master->read_oob && (!master->read || req->oob))
		return -EOPNOTSUPP;
	if (req->stats)
		*req->stats = {};
	// The driver counts ECC events on the master only. The difference over this call is added to
	// each partition on the chain, also when the read failed, so that uncorrectable errors show up
	// there.
	u32 corrected = master->ecc_counters.corrected_bits;
	u32 failed = master->ecc_counters.ecc_failures;
	int ret = mtd->flags & MTD_FLAG_SLC_ON_MLC
		      ? mtd_emulated_slc_io(mtd, from, false, req)
		      : master_io(mtd, from + chain_offset(mtd), false, req);
	if (mtd_is_partition(mtd)) {
		u32 dc = master->ecc_counters.corrected_bits - corrected;
		u32 df = master->ecc_counters.ecc_failures - failed;
		for (mtd_device *m = mtd; m->parent; m = m->parent) {
			m->ecc_counters.corrected_bits += dc;
			m->ecc_counters.ecc_failures += df;
		}
	}
	if (ret < 0)
		return ret;
	// A device without ECC has no meaningful flip count, so the threshold does not apply.
	if (!mtd->ecc_strength)
		return 0;
	if (req->stats)
		req->stats->max_flips = u32(ret);
	// The driver returns the highest number of flips it corrected in one ECC step. With a
	// threshold of 3, a result of 2 gives 0 and a result of 3 gives -EUCLEAN: the data is good but
	// the block should be refreshed.
	return u32(ret) >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

int mtd_read(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf)
{
	mtd_oob_request req = {};
	req.data_len = u32(len);
	req.data = buf;
	// Request lengths are 32 bits wide, so a longer read is refused instead of being cut short. In
	// that case retlen is not written.
	if (len > 0xffffffffull)
		return -EINVAL;
	int ret = mtd_read_with_oob(mtd, from, &req);
	*retlen = req.data_done;
	// Both codes describe a read that ran to its end, so drivers are expected to deliver the full
	// length with them. A short count hints at a driver error and is reported once.
	if (*retlen != len && (ret == -EUCLEAN || ret == -EBADMSG)) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN(1, "mtd: short read with an ECC result\n");
		}
	}
	return ret;
}

int mtd_write_with_oob(mtd_device *mtd, u64 to, mtd_oob_request *req)
{
	mtd_device *master = mtd_get_master(mtd);
	req->data_done = 0;
	req->oob_done = 0;
	// Checked on the partition's flags, so a read-only partition refuses writes even on a
	// writeable master.
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	int err = mtd_check_oob_request(mtd, to, req);
	if (err)
		return err;
	if (!master->write_oob && (!master->write || req->oob))
		return -EOPNOTSUPP;
	if (mtd->flags & MTD_FLAG_SLC_ON_MLC)
		return mtd_emulated_slc_io(mtd, to, true, req);
	return master_io(mtd, to + chain_offset(mtd), true, req);
}

int mtd_write_bytes(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf)
{
	if (len > 0xffffffffull)
		return -EINVAL;
	mtd_oob_request req = {};
	req.data_len = u32(len);
	// Reads and writes share one request type, hence the cast; drivers must treat the buffer as
	// read-only on a write.
	req.data = const_cast<u8 *>(buf);
	int ret = mtd_write_with_oob(mtd, to, &req);
	*retlen = req.data_done;
	return ret;
}

int mtd_erase_range(mtd_device *mtd, mtd_erase_request *req)
{
	mtd_device *master = mtd_get_master(mtd);
	req->failed_at = MTD_NO_FAIL_ADDR;
	if (!mtd->erasesize || !master->erase)
		return -ENOTSUPP;
	if (req->start >= mtd->size || req->length > mtd->size - req->start)
		return -EINVAL;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (!req->length)
		return 0;
	u64 off = chain_offset(mtd);
	bool slc = mtd->flags & MTD_FLAG_SLC_ON_MLC;
	// The driver works on a copy, so the caller's start and length stay in the partition's own
	// units.
	mtd_erase_request copy = *req;
	if (slc) {
		copy.start = req->start / mtd->erasesize * master->erasesize;
		// The end is converted and the new start subtracted. With 0x20000 byte emulated and
		// 0x40000 byte master blocks, start 0x20000 and length 0x40000 become start 0x40000 and
		// length 0x80000.
		copy.length =
		    (req->start + req->length) / mtd->erasesize * master->erasesize - copy.start;
	}
	copy.start += off;
	int ret = master->erase(master, &copy);
	// The failing address is translated back in reverse order, first the chain offset, then the
	// block size, so the caller can compare it with its own start.
	if (copy.failed_at != MTD_NO_FAIL_ADDR) {
		req->failed_at = copy.failed_at - off;
		if (slc)
			req->failed_at = req->failed_at / master->erasesize * mtd->erasesize;
	}
	return ret;
}

} // extern "C"

namespace
{

// Shared by the lock, unlock and is_locked entry points; op selects the master's callback. Missing
// support is reported before the range is checked, and an empty but valid range succeeds without
// calling the driver.
int lock_op(mtd_device *mtd, u64 ofs, u64 len, int (*mtd_device::*op)(mtd_device *, u64, u64))
{
	mtd_device *master = mtd_get_master(mtd);
	if (!(master->*op))
		return -EOPNOTSUPP;
	if (s64(ofs) < 0 || ofs >= mtd->size || len > mtd->size - ofs)
		return -EINVAL;
	if (!len)
		return 0;
	if (mtd->flags & MTD_FLAG_SLC_ON_MLC) {
		ofs = slc_to_master(mtd, ofs);
		len = slc_to_master(mtd, len);
	}
	return (master->*op)(master, ofs + chain_offset(mtd), len);
}

int block_query(mtd_device *mtd, u64 ofs, int (*mtd_device::*op)(mtd_device *, u64))
{
	mtd_device *master = mtd_get_master(mtd);
	if (s64(ofs) < 0 || ofs >= mtd->size)
		return -EINVAL;
	// A master that cannot tell has no bad or reserved blocks to report, so the answer is "no" and
	// not an error. The range check comes first, so a wrong offset fails on every chip.
	if (!(master->*op))
		return 0;
	if (mtd->flags & MTD_FLAG_SLC_ON_MLC)
		ofs = slc_to_master(mtd, ofs);
	return (master->*op)(master, ofs + chain_offset(mtd));
}

} // namespace

extern "C" {

int mtd_lock_range(mtd_device *mtd, u64 ofs, u64 len)
{
	return lock_op(mtd, ofs, len, &mtd_device::lock);
}

int mtd_unlock_range(mtd_device *mtd, u64 ofs, u64 len)
{
	return lock_op(mtd, ofs, len, &mtd_device::unlock);
}

int mtd_range_is_locked(mtd_device *mtd, u64 ofs, u64 len)
{
	return lock_op(mtd, ofs, len, &mtd_device::is_locked);
}

int mtd_block_is_reserved(mtd_device *mtd, u64 ofs)
{
	return block_query(mtd, ofs, &mtd_device::block_is_reserved);
}

int mtd_block_is_bad(mtd_device *mtd, u64 ofs)
{
	return block_query(mtd, ofs, &mtd_device::block_is_bad);
}

int mtd_block_mark_bad(mtd_device *mtd, u64 ofs)
{
	mtd_device *master = mtd_get_master(mtd);
	if (!master->block_mark_bad)
		return -EOPNOTSUPP;
	if (s64(ofs) < 0 || ofs >= mtd->size)
		return -EINVAL;
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (mtd->flags & MTD_FLAG_SLC_ON_MLC)
		ofs = slc_to_master(mtd, ofs);
	u64 at = ofs + chain_offset(mtd);
	// A block already known as bad is not marked again, which also keeps it from being counted
	// twice in bad_blocks.
	if (master->block_is_bad && master->block_is_bad(master, at) > 0)
		return 0;
	int err = master->block_mark_bad(master, at);
	if (err)
		return err;
	// Counts the block on each partition it lies in; the master's own counter is left to its
	// driver.
	for (mtd_device *m = mtd; m->parent; m = m->parent)
		m->ecc_counters.bad_blocks++;
	return 0;
}

// The OTP calls go straight to the master without adding the partition's offset: the area belongs
// to the chip, so each partition sees the same one.
int mtd_get_factory_otp_info(mtd_device *mtd, u64 len, u64 *retlen, mtd_otp_region_info *buf)
{
	mtd_device *master = mtd_get_master(mtd);
	if (!master->get_factory_otp_info)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->get_factory_otp_info(master, len, retlen, buf);
}

int mtd_get_user_otp_info(mtd_device *mtd, u64 len, u64 *retlen, mtd_otp_region_info *buf)
{
	mtd_device *master = mtd_get_master(mtd);
	if (!master->get_user_otp_info)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->get_user_otp_info(master, len, retlen, buf);
}

int mtd_read_factory_otp(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf)
{
	mtd_device *master = mtd_get_master(mtd);
	*retlen = 0;
	if (!master->read_factory_otp)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->read_factory_otp(master, from, len, retlen, buf);
}

int mtd_read_user_otp(mtd_device *mtd, u64 from, u64 len, u64 *retlen, u8 *buf)
{
	mtd_device *master = mtd_get_master(mtd);
	*retlen = 0;
	if (!master->read_user_otp)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->read_user_otp(master, from, len, retlen, buf);
}

int mtd_write_user_otp(mtd_device *mtd, u64 to, u64 len, u64 *retlen, const u8 *buf)
{
	mtd_device *master = mtd_get_master(mtd);
	*retlen = 0;
	if (!master->write_user_otp)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	int err = master->write_user_otp(master, to, len, retlen, buf);
	if (err)
		return err;
	// Success without a single byte written means that there was no room left.
	return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_otp(mtd_device *mtd, u64 from, u64 len)
{
	mtd_device *master = mtd_get_master(mtd);
	if (!master->lock_user_otp)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->lock_user_otp(master, from, len);
}

int mtd_erase_user_otp(mtd_device *mtd, u64 from, u64 len)
{
	mtd_device *master = mtd_get_master(mtd);
	if (!master->erase_user_otp)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return master->erase_user_otp(master, from, len);
}

backing_dev_info *mtd_backing_device(void)
{
	return mtd_backing;
}

int mtd_core_init(void)
{
	int err = class_register(&mtd_class);
	if (err)
		goto fail;
	mtd_backing = bdi_allocate(-1);
	if (!mtd_backing) {
		err = -ENOMEM;
		goto no_bdi;
	}
	// The flash file systems sharing this backing device get no readahead from the page cache.
	mtd_backing->readahead_pages = 0;
	mtd_backing->io_max_pages = 0;
	err = bdi_register_name(mtd_backing, "%.28s-0", "mtd");
	if (err) {
		bdi_put(mtd_backing);
		mtd_backing = nullptr;
		goto no_bdi;
	}
	proc_mtd = proc_create_single_data("mtd", 0, nullptr, show_proc, nullptr);
	// Claims the whole 20-bit minor range, since minors are twice the device number. The steps
	// after the class are undone by hand on failure, and mtd_backing is reset so that
	// mtd_backing_device does not return a stale pointer.
	err = __register_chrdev(MTD_CHAR_MAJOR, 0, 1u << 20, "mtd", &mtd_char_fops);
	if (err < 0) {
		pr_err("Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
		if (proc_mtd)
			proc_remove(proc_mtd);
		bdi_unregister_device(mtd_backing);
		bdi_put(mtd_backing);
		mtd_backing = nullptr;
		goto no_bdi;
	}
	return 0;
no_bdi:
	class_unregister(&mtd_class);
fail:
	pr_err("Error registering mtd class or bdi: %d\n", err);
	return err;
}

} // extern "C"

device_initcall(mtd_core_init);

extern "C" {

// Never returns 0, so callers can divide by it; a master without a scheme counts as one group.
int mtd_pairing_group_count(mtd_device *mtd)
{
	const mtd_page_pairing_scheme *scheme = mtd_get_master(mtd)->pairing_scheme;
	return scheme && scheme->group_count ? scheme->group_count : 1;
}

int mtd_pairing_to_write_unit(mtd_device *mtd, const mtd_page_pair_position *info)
{
	mtd_device *master = mtd_get_master(mtd);
	int groups = mtd_pairing_group_count(master);
	// With 0x80000 byte blocks, 0x2000 byte pages and two groups, there are 64 write units and 32
	// pairs, so pair_index runs from 0 to 31.
	int npairs = int(master->erasesize / master->writesize) / groups;
	if (!info || info->pair_index < 0 || info->pair_index >= npairs || info->group_index < 0 ||
	    info->group_index >= groups)
		return -EINVAL;
	const mtd_page_pairing_scheme *scheme = master->pairing_scheme;
	if (scheme && scheme->get_write_unit)
		return scheme->get_write_unit(master, info);
	// Without a mapping callback, pairs and write units are numbered alike.
	return info->pair_index;
}

/*
 * An SLC-emulating partition uses only the first page of each pair: each
 * piece goes to the write unit of the next pair, moving to the next master
 * erase block after the last pair.
 */
int mtd_emulated_slc_io(mtd_device *mtd, u64 offset, bool write, mtd_oob_request *req)
{
	mtd_device *master = mtd_get_master(mtd);
	int npairs = int(master->erasesize / master->writesize) / mtd_pairing_group_count(master);
	// The piece starts with the caller's buffers, mode and OOB offset and moves along with each
	// page, while req collects the totals.
	mtd_oob_request piece = *req;
	// With 0x40000 byte emulated and 0x80000 byte master blocks and 0x2000 byte pages, offset
	// 0x46100 gives in_block 0x6100, base 0x80000, pair 3 and page_offset 0x100. The first piece
	// then holds at most 0x1f00 bytes.
	u64 in_block = offset % mtd->erasesize;
	u64 base = offset / mtd->erasesize * master->erasesize;
	mtd_page_pair_position info = {s32(in_block / mtd->writesize), 0};
	u32 page_offset = u32(in_block % mtd->writesize);
	u32 room = req->mode == MTD_OOB_AUTO ? mtd->oobavail : mtd->oobsize;
	int max_flips = 0;
	while (req->data_done < req->data_len || req->oob_done < req->oob_len) {
		if (info.pair_index >= npairs) {
			info.pair_index = 0;
			base += master->erasesize;
		}
		int unit = mtd_pairing_to_write_unit(master, &info);
		if (unit < 0)
			return unit;
		u64 at = base + u64(unit) * mtd->writesize + page_offset + chain_offset(mtd);
		piece.data_len = min(req->data_len - req->data_done, mtd->writesize - page_offset);
		piece.oob_len = min(req->oob_len - req->oob_done, room - piece.oob_offset);
		piece.data_done = 0;
		piece.oob_done = 0;
		int ret = master_io(mtd, at, write, &piece);
		if (ret < 0)
			return ret;
		// Reads report the worst page, not the sum, since mtd_read_with_oob compares the result
		// with a per-step threshold.
		if (!write && ret > max_flips)
			max_flips = ret;
		/* A piece that moved nothing would repeat forever. */
		if (!piece.data_done && !piece.oob_done)
			return -EIO;
		req->data_done += piece.data_done;
		req->oob_done += piece.oob_done;
		if (piece.data)
			piece.data += piece.data_done;
		if (piece.oob)
			piece.oob += piece.oob_done;
		// Only the first page can start in the middle; the following ones begin at their first
		// data and OOB byte.
		piece.oob_offset = 0;
		page_offset = 0;
		info.pair_index++;
	}
	return write ? 0 : max_flips;
}

// Adds up the lengths of the regions that fit in one 4096 byte buffer. A chip that answers
// -ENODATA has no area and gives 0, which callers take as nothing to register. Totals that do not
// fit in an int give -EOVERFLOW.
int mtd_otp_area_size(mtd_device *mtd, bool user)
{
	auto *info = static_cast<mtd_otp_region_info *>(kmalloc(4096, GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	u64 filled = 0;
	int err = user ? mtd_get_user_otp_info(mtd, 4096, &filled, info)
		       : mtd_get_factory_otp_info(mtd, 4096, &filled, info);
	if (err) {
		kfree(info);
		return err == -ENODATA ? 0 : err;
	}
	u64 total = 0;
	for (u64 i = 0; i < filled / sizeof(*info); i++)
		total += info[i].length;
	kfree(info);
	return total > 0x7fffffff ? -EOVERFLOW : int(total);
}

nvmem_provider *mtd_register_otp_nvmem(mtd_device *mtd, const char *name, int size,
				       int (*read)(void *priv, unsigned offset, void *val,
						   size_t bytes))
{
	nvmem_provider_config cfg = {};
	cfg.dev = mtd->dev.parent;
	cfg.name = name;
	cfg.id = NVMEM_DEVID_AUTO;
	cfg.owner = mtd->owner_module;
	cfg.type = NVMEM_TYPE_OTP;
	cfg.root_only = 1;
	cfg.ignore_wp = 1;
	cfg.add_legacy_fixed_of_cells =
	    mtd->type != MTD_TYPE_NAND && mtd->type != MTD_TYPE_MLC_NAND;
	cfg.of_node =
	    mtd->dev.of_node ? of_get_compatible_child_node(mtd->dev.of_node, name) : nullptr;
	cfg.reg_read = read;
	cfg.size = size;
	cfg.word_size = 1;
	cfg.stride = 1;
	cfg.priv = mtd;
	nvmem_provider *nv = nvmem_provider_register(&cfg);
	// Turns a missing nvmem layer into a null provider, so that callers see an error pointer only
	// for real failures.
	if (is_error_ptr(nv) && ptr_error(nv) == -EOPNOTSUPP)
		return nullptr;
	return nv;
}

} // extern "C"

namespace
{

int otp_read(void *priv, unsigned offset, void *val, size_t bytes, bool user)
{
	auto *mtd = static_cast<mtd_device *>(priv);
	u64 done = 0;
	int err = user ? mtd_read_user_otp(mtd, offset, bytes, &done, static_cast<u8 *>(val))
		       : mtd_read_factory_otp(mtd, offset, bytes, &done, static_cast<u8 *>(val));
	if (err)
		return err;
	// The nvmem layer learns no byte count from this callback, so a short read has to become an
	// error.
	return done == bytes ? 0 : -EIO;
}

} // namespace

extern "C" {

int mtd_read_user_otp_nvmem(void *priv, unsigned offset, void *val, size_t bytes)
{
	return otp_read(priv, offset, val, bytes, true);
}

int mtd_read_factory_otp_nvmem(void *priv, unsigned offset, void *val, size_t bytes)
{
	return otp_read(priv, offset, val, bytes, false);
}

} // extern "C"
