/*
 * The name-operations test kernel (kimage-vfs-names-test): the real kernel
 * with a late initcall that runs in thread 1, whose root is rootfs. It
 * makes, links, renames, truncates, changes and removes names through the
 * call bodies, works in the failfs root for a moment, walks a nullfs
 * instance, mounts a ramfs instance on /mnt with boot_mount and unmounts
 * it, prints "vfs names selftest: N passed, M failed" and lets the boot
 * go on to its end.
 */
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/do_mounts.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/nullfs.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/task_fs.h>
#include <norva/task_work.h>

#include <asm/current.h>

#include "../harness/test_checks.h"

namespace
{

// One tally shared by the test functions: check adds each result to it, and names_selftest reports
// it once at the end.
test_checks checks = {"vfs names selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

// Wraps a C string as a pathname for the length of one call. op only borrows the name, since it is
// put as soon as op returns; a name that cannot be made gives its error code and op never runs.
template <typename Op>
int by_name(const char *text, Op op)
{
	pathname *n = pathname_from_kernel(text);
	if (is_error_ptr(n))
		return ptr_error(n);
	int err = op(n);
	pathname_put(n);
	return err;
}

// ramfs_mount relies on the 0755 given here: it looks for that mode on /mnt after the unmount.
int do_mkdir(const char *p)
{
	return by_name(p, [](pathname *n) { return mkdir_at(WALK_AT_CWD, n, 0755); });
}

int do_rmdir(const char *p)
{
	return by_name(p, [](pathname *n) { return rmdir_at(WALK_AT_CWD, n); });
}

int do_unlink(const char *p)
{
	return by_name(p, [](pathname *n) { return unlink_at(WALK_AT_CWD, n); });
}

int do_mknod(const char *p)
{
	return by_name(p,
		       [](pathname *n) { return mknod_at(WALK_AT_CWD, n, MODE_FIFO | 0600, 0); });
}

int do_symlink(const char *target, const char *p)
{
	pathname *t = pathname_from_kernel(target);
	int err = by_name(p, [t](pathname *n) { return symlink_at(t, WALK_AT_CWD, n); });
	pathname_put(t);
	return err;
}

// Nesting by_name keeps the first pathname alive until the call that needs both has returned;
// do_rename does the same.
int do_link(const char *from, const char *to)
{
	return by_name(from, [to](pathname *o) {
		return by_name(
		    to, [o](pathname *n) { return link_at(WALK_AT_CWD, o, WALK_AT_CWD, n, 0); });
	});
}

int do_rename(const char *from, const char *to)
{
	return by_name(from, [to](pathname *o) {
		return by_name(
		    to, [o](pathname *n) { return rename_at(WALK_AT_CWD, o, WALK_AT_CWD, n, 0); });
	});
}

// The reference taken by the lookup is dropped before returning, so the pointer is good only while
// something else, such as a remaining link or a mount, keeps the inode. Any lookup error gives
// null, not just a missing name.
inode *inode_of(const char *p)
{
	path got;
	if (kern_path(p, 0, &got))
		return nullptr;
	inode *i = d_inode(got.dentry);
	path_put(&got);
	return i;
}

// mode matters only when flags ask for the file to be created.
bool opens(const char *p, u32 flags, u32 mode = 0644)
{
	file *f = file_open_kernel_path(p, flags, mode);
	if (is_error_ptr(f))
		return false;
	fput(f);
	return true;
}

/* 10,000 bytes written to /a/b/f and read back through a second open. */
u8 out[10000], in[10000];

// Needs /a/b/f to exist already. On success the file is 10000 bytes long again, but only its first
// 100 bytes still hold the pattern.
void write_and_read_back(void)
{
	// The values wrap at 256: byte 37 is 37 * 7 + 3 = 262, stored as 6.
	for (unsigned k = 0; k < sizeof(out); k++)
		out[k] = u8(k * 7 + 3);
	file *w = file_open_kernel_path("/a/b/f", 1, 0);
	bool wrote = false;
	if (!is_error_ptr(w)) {
		s64 pos = 0;
		// Both the returned count and the advanced position must be 10000, so a short write fails
		// the check.
		wrote = kernel_write(w, out, sizeof(out), &pos) == ssize_t(sizeof(out)) &&
			pos == s64(sizeof(out));
		fput(w);
	}
	check("10000 bytes are written", wrote && inode_of("/a/b/f")->size == 10000);
	file *r = file_open_kernel_path("/a/b/f", 0, 0);
	bool read = false;
	if (!is_error_ptr(r)) {
		s64 pos = 0;
		// The first read leaves pos at 10000, the file's size, so the further 10-byte read must
		// return 0.
		read = kernel_read_unchecked(r, in, sizeof(in), &pos) == ssize_t(sizeof(in)) &&
		       memcmp(in, out, sizeof(in)) == 0 &&
		       kernel_read_unchecked(r, in, 10, &pos) == 0;
		fput(r);
	}
	check("and read back, then the end", read);
	path p;
	bool cut = false, grown = false;
	if (kern_path("/a/b/f", 0, &p) == 0) {
		cut = truncate_path(&p, 100) == 0 && inode_of("/a/b/f")->size == 100;
		// Growing from 100 back to 10000 must not bring old data back: bytes 100 to 9999 have to
		// read as zeros, while the first 100 still match out.
		grown = truncate_path(&p, sizeof(in)) == 0;
		path_put(&p);
	}
	check("a truncation to 100 bytes", cut);
	r = file_open_kernel_path("/a/b/f", 0, 0);
	read = false;
	if (grown && !is_error_ptr(r)) {
		s64 pos = 0;
		read = kernel_read_unchecked(r, in, sizeof(in), &pos) == ssize_t(sizeof(in)) &&
		       memcmp(in, out, 100) == 0;
		for (unsigned k = 100; k < sizeof(in); k++)
			read = read && in[k] == 0;
	}
	if (!is_error_ptr(r))
		fput(r);
	check("grown again, the cut bytes read as zeros", read);
	file *t = file_open_kernel_path("/a", OPEN_F_TMPFILE | OPEN_F_DIRECTORY | 2, 0600);
	// No name was ever linked to this file, hence the link count of 0.
	check("an unnamed file in /a", !is_error_ptr(t) && t->f_inode->nlink == 0);
	if (!is_error_ptr(t))
		fput(t);
	// Work queued on this thread is run here, before names goes on to link, rename and remove the
	// same file.
	task_work_run_pending();
}

void names(void)
{
	check("/a is made", do_mkdir("/a") == 0);
	check("/a/b is made", do_mkdir("/a/b") == 0);
	check("/a/b/f is created by an open", opens("/a/b/f", OPEN_F_CREAT | 1));
	inode *f = inode_of("/a/b/f");
	check("it is a regular file", f && mode_is_reg(f->mode));
	write_and_read_back();
	check("a link to it", do_link("/a/b/f", "/a/g") == 0 && f->nlink == 2);
	// Comparing inode pointers shows that the new name leads to the same file, not to a copy.
	check("a rename moves the link",
	      do_rename("/a/g", "/a/b/h") == 0 && inode_of("/a/b/h") == f);
	// Set by hand so that the truncating open has something to cut, whatever the earlier steps
	// left. The open goes through /a/b/h while the size is read through f, the inode found as
	// /a/b/f.
	f->size = 10000;
	check("an open with truncation empties it",
	      opens("/a/b/h", OPEN_F_TRUNC | 1) && f->size == 0);
	path p;
	if (kern_path("/a/b/f", 0, &p) == 0) {
		check("the owner changes",
		      chown_path(&p, 42, 43) == 0 && f->uid.val == 42 && f->gid.val == 43);
		check("the mode changes",
		      chmod_path(&p, 0600) == 0 && f->mode == (MODE_REG | 0600));
		path_put(&p);
	}
	// The target b/f is relative to the link's own directory, so /a/l leads to /a/b/f.
	check("a symbolic link and a FIFO",
	      do_symlink("b/f", "/a/l") == 0 && do_mknod("/a/p") == 0);
	check("the link is followed", opens("/a/l", 0));
	check("a non-empty directory stays", do_rmdir("/a/b") == -ENOTEMPTY);
	// The order matters: /a/b can go only after f and h, and /a only after l, p and b. The chain
	// stops at the first failure, leaving the later names in place.
	check("everything is removed", do_unlink("/a/b/f") == 0 && do_unlink("/a/b/h") == 0 &&
					   do_unlink("/a/l") == 0 && do_unlink("/a/p") == 0 &&
					   do_rmdir("/a/b") == 0 && do_rmdir("/a") == 0);
	check("nothing is left", inode_of("/a") == nullptr);
}

void failfs_pwd(void)
{
	path saved;
	task_fs_get_pwd(current->fs, &saved);
	check("the working directory becomes the failfs root", fchdir_call(FD_FAILFS_ROOT) == 0);
	path got;
	// The name must be relative: a leading slash would start the walk at the task's root instead
	// of the failfs directory.
	check("a relative lookup fails", kern_path("x", 0, &got) == -EOPNOTSUPP);
	path pwd;
	task_fs_get_pwd(current->fs, &pwd);
	char buf[64];
	char *text = d_path(&pwd, buf, sizeof(buf));
	check("its name is failfs:/", !is_error_ptr(text) && strcmp(text, "failfs:/") == 0);
	path_put(&pwd);
	// Puts the working directory back for the tests and the boot that follow; the reference held
	// in saved is dropped only afterwards.
	task_fs_state_set_pwd(current->fs, &saved);
	path_put(&saved);
}

void nullfs_walks(void)
{
	vfsmount *n = vfs_mount_type(&nullfs_fs_type, 0, "nullfs", nullptr);
	check("a nullfs instance mounts", !is_error_ptr(n));
	if (is_error_ptr(n))
		return;
	const char *names[] = {"/", "/.", "/.."};
	for (const char *name : names) {
		path got;
		// The walk starts at this mount's own root, so the instance needs no place in the
		// directory tree. All three names must end where they began, as ".." cannot climb above
		// the starting root.
		int err = vfs_path_lookup(n->root, n, name, 0, &got);
		check(name, err == 0 && got.dentry == n->root && got.mnt == n);
		if (!err)
			path_put(&got);
	}
	mntput(n);
	task_work_run_pending();
}

void ramfs_mount(void)
{
	check("/mnt is made", do_mkdir("/mnt") == 0);
	char options[] = "mode=1777";
	check("a ramfs instance mounts on /mnt",
	      boot_mount("none", "/mnt", "ramfs", 0, options) == 0);
	// With the mount in place, /mnt resolves to the root of the ramfs instance, so the mode comes
	// from the options string and not from do_mkdir.
	inode *root = inode_of("/mnt");
	check("its root has mode 01777", root && root->mode == (MODE_DIR | 01777));
	check("it unmounts", boot_umount("/mnt", 0) == 0);
	check("/mnt is rootfs's again",
	      inode_of("/mnt") && inode_of("/mnt")->mode == (MODE_DIR | 0755));
	check("/mnt is removed", do_rmdir("/mnt") == 0);
}

// Returns 0 even when checks fail, so failures show only in the printed report.
int names_selftest(void)
{
	names();
	failfs_pwd();
	nullfs_walks();
	ramfs_mount();
	test_checks_report(checks);
	return 0;
}

} // namespace

late_initcall(names_selftest);
