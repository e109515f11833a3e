/*
 * The flash test kernel (kimage-flash): the shipped kernel plus "flashprobe",
 * a file system holding nothing but an empty root over a flash device. It
 * mounts through the flash mount source, so a user program sees from the
 * root's device number (31, N) which device a source named, and from a
 * second mount sharing the super block that the key is the device.
 */
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/init.h>
#include <norva/libfs.h>
#include <norva/mtd.h>
#include <norva/printk.h>

namespace
{

constexpr u32 FLASH_PROBE_MAGIC = 0x666c7072u;

int probe_fill(super_block *sb, fs_context *)
{
	static const simple_tree_entry nothing[] = {{"", nullptr, 0}};
	return simple_fill_super(sb, FLASH_PROBE_MAGIC, nothing);
}

int probe_get_tree(fs_context *fc)
{
	return mtd_mount_source_get_tree(fc, probe_fill);
}

constexpr fs_context_callbacks probe_context_ops = {.get_tree = probe_get_tree};

int probe_context_init(fs_context *fc)
{
	fc->ops = &probe_context_ops;
	return 0;
}

fs_type flash_probe_type = {.name = "flashprobe",
			    .context_init = probe_context_init,
			    .super_kill = mtd_mount_source_kill_super};

int flash_probe_start(void)
{
	int err = register_filesystem(&flash_probe_type);
	if (err)
		pr_err("flashprobe: registration failed: %d\n", err);
	return err;
}

} // namespace

late_initcall(flash_probe_start);
