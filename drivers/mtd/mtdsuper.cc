/*
 * The mount source of flash file systems: "mtd:NAME" names a flash device,
 * "mtdN" numbers one, and anything else is taken as the path of a flash
 * block node (major 31). The super block is keyed by (31, device number),
 * so a second mount of the same device shares it.
 */
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/dcache.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/kstrtox.h>
#include <norva/mtd.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/super_bdev.h>

#include "mtdcore.h"

namespace
{

int mount_device(fs_context *fc, mtd_device *mtd, int (*fill)(super_block *, fs_context *))
{
	super_block *sb = super_get_by_dev_key(fc, dev_make(MTD_BLOCK_MAJOR, u32(mtd->number)));
	if (is_error_ptr(sb)) {
		put_mtd_device(mtd);
		return int(ptr_error(sb));
	}
	if (sb->root) {
		put_mtd_device(mtd); /* already mounted: the super block holds its own */
	} else {
		sb->mtd = mtd;
		backing_dev_info *bdi = mtd_backing_device();
		if (bdi) {
			atomic_inc(&bdi->refs);
			sb->bdi = bdi;
		}
		int err = fill(sb, fc);
		if (err < 0) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->flags |= SB_F_ACTIVE;
	}
	BUG_ON(fc->root);
	fc->root = dentry_get(sb->root);
	return 0;
}

int mount_by_number(fs_context *fc, u32 number, int (*fill)(super_block *, fs_context *))
{
	mtd_device *mtd = get_mtd_device_num(nullptr, int(number));
	if (is_error_ptr(mtd)) {
		pr_notice("MTDSB: Device #%u doesn't appear to exist\n", number);
		return int(ptr_error(mtd));
	}
	return mount_device(fc, mtd, fill);
}

} // namespace

extern "C" {

int mtd_mount_source_get_tree(fs_context *fc, int (*fill)(super_block *, fs_context *))
{
	const char *source = fc->source;
	if (!source) {
		fc_error(fc, "No source specified");
		return -EINVAL;
	}
	if (!strncmp(source, "mtd:", 4)) {
		mtd_device *mtd = get_mtd_device_nm(source + 4);
		if (!is_error_ptr(mtd))
			return mount_device(fc, mtd, fill);
		pr_notice("MTD: MTD device with name \"%s\" not found\n", source + 4);
	} else if (!strncmp(source, "mtd", 3) && source[3] >= '0' && source[3] <= '9') {
		unsigned number;
		if (!kstrtouint(source + 3, 0, &number))
			return mount_by_number(fc, number, fill);
	}
	u32 dev;
	int err = lookup_bdev(source, &dev);
	if (err) {
		fc_error(fc, "MTD: Couldn't look up '%s': %d", source, err);
		return err;
	}
	if (dev_major(dev) == MTD_BLOCK_MAJOR)
		return mount_by_number(fc, dev_minor(dev), fill);
	if (!(fc->sb_flags & SB_F_SILENT))
		fc_error(fc, "MTD: Attempt to mount non-MTD device \"%s\"", source);
	return -EINVAL;
}

void mtd_mount_source_kill_super(super_block *sb)
{
	mtd_device *mtd = sb->mtd;
	super_shutdown_generic(sb);
	if (mtd) {
		sb->mtd = nullptr;
		put_mtd_device(mtd);
	}
}

} // extern "C"
