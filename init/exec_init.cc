/*
 * Thread 1's check that the start program of the initial archive may be
 * executed, before it decides between that program and a root device.
 */
#include <asm/current.h>
#include <norva/dentry.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/sched.h>
#include <norva/task_fs.h>

extern "C" int init_eaccess(const char *name)
{
	/* Before thread 1 has a root there is nothing to look the name up in. */
	task_fs_state *fs = get_current()->fs_lookup;
	if (!fs || !fs->root.dentry)
		return -ENOENT;
	path p;
	int err = kern_path(name, WALK_FOLLOW, &p);
	if (err)
		return err;
	err = inode_permission(p.mnt->idmap, p.dentry->d_inode, PERM_EXEC | PERM_ACCESS);
	path_put(&p);
	return err;
}
