/* Opening by name over a ramfs root: the flag conversion, creation, truncation and close. */
#include "vfs_names_fixture.h"

#include <norva/do_mounts.h>

#include "../lib/printk_capture.h"

#include <norva/open.h>

namespace
{

// Checks opening by name in two layers: open_request_check on its own, from a table and from
// single requests, then whole opens through file_open_kernel_path or a walk with a ready intent.
// The tests set up conditions by writing straight into shared state, such as mount flags, an
// inode's writer count or operations, or a file's reference count, and undo the change where later
// steps depend on it. A successful open yields a reference that ends in fput, in error_of, or in a
// descriptor that is closed. The atomic-open test steers its fake directory operation through
// three globals.
struct flag_case {
	const char *what;
	u64 flags, mode, resolve;
	// 0 or the exact negative error; -EAGAIN is kept apart from -EINVAL because a cached-only
	// request is well formed and can be repeated without RESOLVE_CACHED.
	int expected;
};

// The low two flag bits are the access mode: 0 reads, 1 writes, 2 does both. Some rows work as
// pairs: the two temporary-file rows differ only in the 2, and the cached rows are refused only
// once a create or a truncate is added.
const flag_case flag_cases[] = {
    {"plain read", 0, 0, 0, 0},
    {"create and directory", OPEN_F_CREAT | OPEN_F_DIRECTORY, 0644, 0, -EINVAL},
    {"temporary file without write", OPEN_F_TMPFILE | OPEN_F_DIRECTORY, 0600, 0, -EINVAL},
    {"temporary file for writing", OPEN_F_TMPFILE | OPEN_F_DIRECTORY | 2, 0600, 0, 0},
    {"mode without create", 0, 0644, 0, -EINVAL},
    {"mode above 0xfff", OPEN_F_CREAT, 0x1000, 0, -EINVAL},
    {"unknown low bit", 0x4u, 0, 0, -EINVAL},
    {"upper bit other than 32", 1ull << 33, 0, 0, -EINVAL},
    {"regular only and directory", OPEN_REQ_REGULAR | OPEN_F_DIRECTORY, 0, 0, -EINVAL},
    {"beneath and in root", 0, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT, -EINVAL},
    {"resolve above 0x3f", 0, 0, 0x40, -EINVAL},
    {"cached with create", OPEN_F_CREAT, 0644, RESOLVE_CACHED, -EAGAIN},
    {"cached with truncate", OPEN_F_TRUNC | 1, 0, RESOLVE_CACHED, -EAGAIN},
    {"cached lookup", 0, 0, RESOLVE_CACHED, 0},
    {"path only with write bits", OPEN_F_PATH | 1, 0, 0, -EINVAL},
    {"path only", OPEN_F_PATH | OPEN_F_DIRECTORY, 0, 0, 0},
};

TEST(OpenFlags, TheConversionTable)
{
	for (const flag_case &c : flag_cases) {
		open_request req = {c.flags, c.mode, c.resolve};
		open_intent in;
		// An expectation that does not stop the loop, so one run reports each wrong row by its
		// name.
		EXPECT_EQ(open_request_check(&req, &in), c.expected) << c.what;
	}
}

TEST(OpenFlags, WhatTheIntentCarries)
{
	open_request req = {OPEN_F_CREAT | OPEN_F_EXCL | OPEN_F_TRUNC | OPEN_F_APPEND | 1 |
				OPEN_CLOEXEC,
			    0640, RESOLVE_NO_XDEV};
	open_intent in;
	ASSERT_EQ(open_request_check(&req, &in), 0);
	// The request holds permission bits only; the check adds the regular-file type, so 0640
	// becomes MODE_REG | 0640.
	EXPECT_EQ(in.mode, MODE_REG | 0640);
	EXPECT_EQ(in.acc_mode, PERM_WRITE | PERM_APPEND);
	EXPECT_EQ(in.intent, WALK_OPEN | WALK_CREATE | WALK_EXCL);
	/* Exclusive creation never follows a final link. */
	EXPECT_TRUE(in.open_flags & OPEN_F_NOFOLLOW);
	EXPECT_FALSE(in.lookup_flags & WALK_FOLLOW);
	EXPECT_TRUE(in.lookup_flags & WALK_NO_XDEV);
	// Close-on-exec belongs to the descriptor and not to the open file, so it must not reach the
	// file's flags.
	EXPECT_FALSE(in.open_flags & OPEN_CLOEXEC);
	open_request sync = {OPEN_SYNC, 0, 0};
	ASSERT_EQ(open_request_check(&sync, &in), 0);
	// Masked and compared with the whole constant, so that each bit of OPEN_DSYNC has to be
	// present and not just one.
	EXPECT_EQ(in.open_flags & OPEN_DSYNC, OPEN_DSYNC);
	// The conversion from old-style flags is lenient where the check is strict: the access mode 2
	// of a path-only open and the mode 0755 without a create are dropped here, while the table
	// above expects -EINVAL for such requests.
	open_request plain = open_request_from_flags(OPEN_F_PATH | OPEN_F_DIRECTORY | 2, 0755);
	EXPECT_EQ(plain.flags, OPEN_F_PATH | OPEN_F_DIRECTORY);
	EXPECT_EQ(plain.mode, 0u);
}

// Stands in for a file system whose flush was stopped by a signal; -ERESTARTSYS is the kernel's
// internal code and must not reach the caller of close.
int flush_interrupted(file *, void *)
{
	return -ERESTARTSYS;
}

constexpr file_ops interrupted_flush_ops = {.flush = flush_interrupted};

struct Open : Names {
	static file *open(const char *p, u32 flags, u32 mode = 0)
	{
		return file_open_kernel_path(p, flags, mode);
	}
	// Reduces an open to its error and drops the file on success, so the pointer passed in must
	// not be used afterwards.
	static int error_of(file *f)
	{
		if (is_error_ptr(f))
			return ptr_error(f);
		fput(f);
		return 0;
	}
};

TEST_F(Open, CreateCases)
{
	EXPECT_EQ(error_of(open("new", OPEN_F_CREAT | 1, 0644)), 0);
	EXPECT_EQ(inode_at("new")->mode, MODE_REG | 0644);
	EXPECT_EQ(error_of(open("new", OPEN_F_CREAT | OPEN_F_EXCL | 1, 0644)), -EEXIST);
	EXPECT_EQ(error_of(open("new", OPEN_F_CREAT | 1, 0644)), 0);
	EXPECT_EQ(error_of(open("missing", 0)), -ENOENT);
	// The trailing slash asks for a directory, which an open cannot create, so the error is
	// -EISDIR although no such name exists.
	EXPECT_EQ(error_of(open("dir/", OPEN_F_CREAT | 1, 0644)), -EISDIR);
	ASSERT_EQ(mkdir("d"), 0);
	// The create flag alone is enough for the refusal, even with read-only access; the next line
	// gets the same error from write access alone.
	EXPECT_EQ(error_of(open("d", OPEN_F_CREAT, 0644)), -EISDIR);
	EXPECT_EQ(error_of(open("d", 1)), -EISDIR);
	EXPECT_EQ(error_of(open("d", OPEN_F_DIRECTORY)), 0);
	EXPECT_EQ(error_of(open("new/", 0)), -ENOTDIR);
	EXPECT_EQ(error_of(open("new", OPEN_F_DIRECTORY)), -ENOTDIR);
	/* Regular files only: bit 32 of an open request. */
	open_request req = {OPEN_REQ_REGULAR, 0, 0};
	// The intent is built by hand because open() takes 32-bit flags, and bit 32 would be lost
	// there.
	open_intent in;
	ASSERT_EQ(open_request_check(&req, &in), 0);
	EXPECT_EQ(
	    by_name("d",
		    [&](pathname *n) { return error_of(file_open_by_walk(WALK_AT_CWD, n, &in)); }),
	    -134);
	EXPECT_EQ(
	    by_name("new",
		    [&](pathname *n) { return error_of(file_open_by_walk(WALK_AT_CWD, n, &in)); }),
	    0);
}

TEST_F(Open, ANewFileOpensEvenWithModeZero)
{
	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	// An ordinary user without capabilities, since otherwise the mode bits would not decide the
	// last open.
	c->uid = c->euid = c->fsuid = {1000};
	c->cap_effective = 0;
	ASSERT_EQ(cred_commit(c), 0);
	// Lets that user create a name in the root directory.
	d_inode(m->root)->mode = MODE_DIR | 0777;
	file *f = open("zero", OPEN_F_CREAT | 2, 0);
	ASSERT_FALSE(is_error_ptr(f));
	EXPECT_TRUE(f->mode & FM_CREATED);
	EXPECT_EQ(inode_at("zero")->mode, MODE_REG);
	fput(f);
	// The same request without the create fails: mode 0 grants nothing, and the first open passed
	// only because it had made the file itself.
	EXPECT_EQ(error_of(open("zero", 2)), -EACCES);
}

TEST_F(Open, AKernelTemporaryFileHasNoNameAndItsOwnCredentials)
{
	path root = {m, m->root};
	cred *opener = prepare_creds();
	ASSERT_NE(opener, nullptr);
	file *f = kernel_tmpfile_open(&nop_mnt_idmap, &root, 0640, 2, opener);
	ASSERT_FALSE(is_error_ptr(f));
	EXPECT_TRUE(f->mode & FM_OPENED);
	// The file carries the credentials handed in, not those of the running task.
	EXPECT_EQ(f->f_cred, opener);
	EXPECT_EQ(f->f_inode->mode, MODE_REG | 0640);
	EXPECT_EQ(f->f_inode->nlink, 0u);
	EXPECT_TRUE(d_unhashed(f->f_path.dentry)) << "no lookup finds it";
	fput(f);
	/* A parent whose file system makes no temporary files. */
	ASSERT_EQ(mknod("plain", MODE_REG | 0755), 0);
	path plain;
	ASSERT_EQ(lookup("plain", &plain), 0);
	// tmpfile_create checks write and execute permission before it looks for the operation, so the
	// 0755 given to plain lets the missing operation decide the error.
	EXPECT_EQ(ptr_error(kernel_tmpfile_open(&nop_mnt_idmap, &plain, 0600, 2, opener)),
		  -EOPNOTSUPP);
	path_put(&plain);
	cred_ref_drop(opener);
}

TEST_F(Open, ReadOnlyMountsRefuseOnlyTheCreation)
{
	ASSERT_EQ(mknod("there"), 0);
	m->flags |= MNT_F_READONLY;
	// The name exists, so the create flag has nothing to do and a read-only open succeeds; the
	// next line needs a real creation and gets -EROFS.
	EXPECT_EQ(error_of(open("there", OPEN_F_CREAT, 0644)), 0);
	EXPECT_EQ(error_of(open("absent", OPEN_F_CREAT, 0644)), -EROFS);
	EXPECT_EQ(error_of(open("there", 1)), -EROFS);
	m->flags &= ~MNT_F_READONLY;
}

TEST_F(Open, TruncationEmptiesAnExistingFile)
{
	ASSERT_EQ(mknod("t"), 0);
	inode *i = inode_at("t");
	i->size = 5000;
	EXPECT_EQ(error_of(open("t", OPEN_F_TRUNC | 1)), 0);
	EXPECT_EQ(i->size, 0);
	i->size = 7;
	atomic_set(&i->writers, -1); /* being executed */
	// Access mode 0 with truncation: the cut still needs the inode's write access, which a
	// negative writer count denies, so the size stays 7.
	EXPECT_EQ(error_of(open("t", OPEN_F_TRUNC)), -ETXTBSY);
	EXPECT_EQ(i->size, 7);
	atomic_set(&i->writers, 0);
}

TEST_F(Open, AnInterruptedFlushStillCloses)
{
	ASSERT_EQ(mknod("fl"), 0);
	inode *i = inode_at("fl");
	i->fops = &interrupted_flush_ops;
	file *f = open("fl", 0);
	ASSERT_FALSE(is_error_ptr(f));
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install(u32(fd), f);
	// The internal restart code comes out as -EINTR, because a repeated close could hit a number
	// that is already free or reused.
	EXPECT_EQ(close_call(u32(fd)), -EINTR);
	// Shows that the interrupted close had emptied the slot.
	EXPECT_EQ(close_call(u32(fd)), -EBADF);
}

TEST_F(Open, AReleasedFileIsReportedAndNotPutAgain)
{
	ASSERT_EQ(mknod("rel"), 0);
	file *f = open("rel", 0);
	ASSERT_FALSE(is_error_ptr(f));
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install(u32(fd), f);
	s32 refs = f->refs;
	f->refs = FILE_REF_NOREF; /* corrupted: no reference left */
	printk_capture cap;
	EXPECT_EQ(close_call(u32(fd)), 0);
	EXPECT_TRUE(cap.contains("VFS: Close: file count is 0")) << cap.text();
	f->refs = refs; /* the test's own clean-up of the leaked file */
	fput(f);
}

TEST_F(Open, BootDupTakesTheLowestDescriptorAndAReference)
{
	ASSERT_EQ(mknod("console"), 0);
	file *f = open("console", 2);
	ASSERT_FALSE(is_error_ptr(f));
	s32 refs = f->refs;
	EXPECT_EQ(boot_dup(f), 0);
	EXPECT_EQ(boot_dup(f), 1);
	// One reference for each of the two descriptors, on top of the opener's own.
	EXPECT_EQ(f->refs, refs + 2);
	EXPECT_EQ(close_call(0), 0);
	EXPECT_EQ(boot_dup(f), 0) << "the lowest free descriptor again";
	printk_capture cap;
	f->refs = FILE_REF_NOREF;
	EXPECT_EQ(boot_dup(f), 2);
	EXPECT_TRUE(cap.contains("file_ref_inc() on a released file reference")) << cap.text();
	// Counted from refs: two dups add 2, the close of 0 takes 1 and the next dup adds 1, which
	// gives refs + 2. The dup into descriptor 2 ran on the corrupted count and adds nothing here.
	f->refs = refs + 2; /* undo the corruption: the closes below drop the real references */
	EXPECT_EQ(close_call(0), 0);
	EXPECT_EQ(close_call(1), 0);
	fput(f);
	(void)fd_take_file(2); /* the descriptor of the corrupted reference, not put */
}

/* What the test directory's atomic open does with a name. */
enum class atomic_way { open_it, look_only, leave_unset };
atomic_way atomic_mode;
int atomic_calls;
unsigned atomic_flags;
// Answers in one of three ways: finish the open, report a lookup only, or return 0 without doing
// either, which the caller has to detect.
int test_atomic_open(inode *dir, dentry *d, file *f, unsigned flags, unsigned mode)
{
	atomic_calls++;
	atomic_flags = flags;
	if (atomic_mode == atomic_way::leave_unset)
		return 0;
	if (atomic_mode == atomic_way::look_only)
		return finish_no_open(f, nullptr);
	// Works through the table the test installed, whose create is still the one copied from ramfs.
	if (int err = dir->ops->create(&nop_mnt_idmap, dir, d, mode, false))
		return err;
	f->mode |= FM_CREATED;
	return finish_open(f, d, nullptr);
}

TEST_F(Open, AnAtomicOpenDecidesTheCreate)
{
	inode *root = d_inode(m->root);
	// A copy of the directory's table with one operation replaced. It lives on this stack frame,
	// so the saved pointer has to go back before the test returns.
	inode_operations with_atomic = *root->ops;
	with_atomic.atomic_open = test_atomic_open;
	const inode_operations *saved = root->ops;
	root->ops = &with_atomic;
	atomic_calls = 0;

	atomic_mode = atomic_way::open_it;
	file *f = open("made", OPEN_F_CREAT | 3, 0640);
	ASSERT_FALSE(is_error_ptr(f));
	EXPECT_EQ(atomic_calls, 1);
	EXPECT_EQ(atomic_flags & 3, 2u) << "access mode 3 reaches the file system as 2";
	EXPECT_TRUE(f->mode & FM_CREATED);
	EXPECT_EQ(f->f_inode, inode_at("made"));
	EXPECT_EQ(inode_at("made")->mode, MODE_REG | 0640);
	fput(f);
	EXPECT_EQ(error_of(open("made", 1)), 0);
	EXPECT_EQ(atomic_calls, 1) << "an existing name opens without it";

	atomic_mode = atomic_way::look_only;
	// The file system only looked and supplied no dentry, so the name stays absent and the open
	// reports that.
	EXPECT_EQ(error_of(open("absent", OPEN_F_CREAT | 1, 0644)), -ENOENT);
	m->flags |= MNT_F_READONLY;
	// The read-only mount bars the create before the operation runs; that error is held back and
	// reported once the lookup finds nothing.
	EXPECT_EQ(error_of(open("absent", OPEN_F_CREAT | 1, 0644)), -EROFS)
	    << "the create error, when the file system made nothing";
	EXPECT_FALSE(atomic_flags & OPEN_F_CREAT) << "no create was allowed";
	m->flags &= ~MNT_F_READONLY;

	atomic_mode = atomic_way::leave_unset;
	printk_capture cap;
	EXPECT_EQ(error_of(open("absent", OPEN_F_CREAT | 1, 0644)), -EIO);
	EXPECT_TRUE(cap.contains("ramfs: ->atomic_open() left file->f_path.dentry unset!"))
	    << cap.text();
	root->ops = saved;
}

TEST_F(Open, AWriteStripsSetUserIdFirst)
{
	ASSERT_EQ(mknod("suid", MODE_REG | 0755), 0);
	inode *i = inode_at("suid");
	i->mode = MODE_REG | 06755;
	file *f = open("suid", 1);
	ASSERT_FALSE(is_error_ptr(f));
	hold(0, 0, 0); /* no set-id capability */
	// Clearing the bits changes the inode and may block, so the no-wait form gives up and leaves
	// the mode as it was.
	EXPECT_EQ(file_privs_remove(f, TIME_UPDATE_NOWAIT), -EAGAIN);
	EXPECT_EQ(i->mode, MODE_REG | 06755);
	// The blocking form does the work: 06755 loses both set-id bits and becomes 0755.
	EXPECT_EQ(file_modified(f), 0);
	EXPECT_EQ(i->mode, MODE_REG | 0755);
	fput(f);
}

TEST_F(Open, PathOnlyFilesHaveTheEmptyTable)
{
	file *f = open("/", OPEN_F_PATH | OPEN_F_DIRECTORY);
	ASSERT_FALSE(is_error_ptr(f));
	EXPECT_EQ(f->ops, &empty_file_ops);
	EXPECT_TRUE(f->mode & FM_PATH_ONLY);
	fput(f);
}

TEST_F(Open, ChdirToFailfsThroughItsDescriptor)
{
	failfs_boot_init();
	EXPECT_EQ(chroot_fd_call(FD_FAILFS_ROOT, 1), -EINVAL);
	EXPECT_EQ(fchdir_call(FD_FAILFS_ROOT), 0);
	// A relative name now starts in failfs, which refuses the lookup.
	EXPECT_EQ(error_of(open("x", 0)), -EOPNOTSUPP);
	path pwd;
	// Takes a reference on the path, which the path_put below ends.
	task_fs_get_pwd(fs, &pwd);
	char buf[32];
	char *text = d_path(&pwd, buf, sizeof(buf));
	ASSERT_FALSE(is_error_ptr(text));
	EXPECT_STREQ(text, "failfs:/");
	path_put(&pwd);
}

TEST_F(Open, HangingUpTheTerminalNeedsTheCapability)
{
	hold(0, 0, 0);
	EXPECT_EQ(vhangup_call(), -EPERM);
}

} // namespace
