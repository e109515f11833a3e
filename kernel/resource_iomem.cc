/*
 * The "iomem" pseudo file system: an internal mount with one anonymous
 * inode, whose page-cache mapping the memory device gives all its open
 * files, so that every user mapping of device memory hangs off one place.
 */
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/init.h>
#include <norva/ioport.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/printk.h>

namespace
{

constexpr u32 IOMEM_MAGIC = 0x454D444D;

vfsmount *iomem_mount;
int iomem_mount_count;
inode *iomem_inode;

int iomem_context_init(fs_context *fc)
{
	return pseudo_fs_context_init(fc, IOMEM_MAGIC) ? 0 : -ENOMEM;
}

fs_type iomem_fs_type = {.name = "iomem",
			 .flags = 0,
			 .context_init = iomem_context_init,
			 .parameters = nullptr,
			 .super_kill = kill_anon_super};

} // namespace

extern "C" {

page_cache_mapping *iomem_file_mapping(void)
{
	return iomem_inode ? iomem_inode->mapping : nullptr;
}

int iomem_fs_init(void)
{
	if (iomem_inode)
		return 0;
	int err = simple_pin_fs(&iomem_fs_type, &iomem_mount, &iomem_mount_count);
	if (err) {
		pr_err("resource: Cannot mount iomem pseudo filesystem: %d\n", err);
		return err;
	}
	iomem_inode = anon_inode_alloc_pseudo(iomem_mount->sb);
	if (!iomem_inode) {
		pr_err("resource: Cannot allocate inode for iomem: %d\n", -ENOMEM);
		simple_release_fs(&iomem_mount, &iomem_mount_count);
		return -ENOMEM;
	}
	return 0;
}
}

static int iomem_fs_initcall(void)
{
	/* Without it the memory device maps without a shared mapping; start-up goes on. */
	(void)iomem_fs_init();
	return 0;
}
fs_initcall(iomem_fs_initcall);
