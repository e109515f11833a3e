// Truncation by name and by descriptor, and space allocation, on ramfs.
#include "vfs_names_fixture.h"

#include <norva/fd_ops.h>
#include <asm/host_user_memory.h>
#include <norva/dentry.h>
#include <norva/open.h>

#include <cstring>
#include <string>

namespace
{

// Runs truncation by name and by descriptor, space allocation, and unnamed temporary files on
// ramfs. The fixture adds a fake user space to Names: the calls take user pointers, so u() copies
// their names there, while open() takes a plain kernel string. open_fd joins an open to a new
// descriptor, which then owns the file. Tests change inode, mount and file fields directly to
// reach one refusal at a time, and clear each change before the next, so the order of checks in
// the tested code matters when cases are added.
struct Truncate : Names {
	char *user = nullptr;
	// Bytes of the user area already handed out. Nothing is given back during a test, so earlier
	// names stay valid: after "f", which takes 2 bytes with its NUL, the next name starts at
	// offset 2.
	size_t used = 0;
	void SetUp() override
	{
		Names::SetUp();
		user = host_user_space_enter();
		used = 0;
	}
	void TearDown() override
	{
		// Undone in the reverse order of SetUp: the user area goes before the base fixture.
		host_user_space_leave();
		Names::TearDown();
	}
	/* A copy of s in the fake user space, as the calls take their names. */
	const char *u(const char *s)
	{
		char *at = user + used;
		strcpy(at, s);
		used += strlen(s) + 1;
		return at;
	}
	static file *open(const char *p, u32 flags, u32 mode = 0644)
	{
		return file_open_kernel_path(p, flags, mode);
	}
	/* An open file in a new descriptor. */
	static int open_fd(const char *p, u32 flags)
	{
		file *f = open(p, flags);
		if (is_error_ptr(f))
			return ptr_error(f);
		int fd = get_unused_fd_flags(0);
		// Without a descriptor nobody else owns the file, so its reference is dropped here;
		// otherwise fd_install takes it over.
		if (fd < 0)
			fput(f);
		else
			fd_install(u32(fd), f);
		return fd;
	}
};

TEST_F(Truncate, ByNameAndByDescriptorSetTheSize)
{
	ASSERT_EQ(mknod("f"), 0);
	inode *i = inode_at("f");
	ASSERT_EQ(vfs_truncate_path(u("f"), 100), 0);
	EXPECT_EQ(i->size, 100);
	ASSERT_EQ(truncate_call(u("f"), 9000), 0);
	EXPECT_EQ(i->size, 9000);
	int fd = open_fd("f", 2);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fd_truncate(u32(fd), 4100, false), 0);
	EXPECT_EQ(i->size, 4100);
	// A marker that a real update replaces. fd_truncate passes ATTR_MTIME and ATTR_CTIME with the
	// new size, where truncate_path passes 0.
	i->mtime_sec = i->ctime_sec = 12345;
	EXPECT_EQ(ftruncate_call(u32(fd), 0), 0);
	EXPECT_EQ(i->size, 0);
	EXPECT_NE(i->mtime_sec, 12345) << "a truncation by descriptor updates the times";
}

TEST_F(Truncate, ByNameErrors)
{
	ASSERT_EQ(mkdir("d"), 0);
	ASSERT_EQ(mknod("fifo", MODE_FIFO | 0666), 0);
	ASSERT_EQ(mknod("t"), 0);
	ASSERT_EQ(symlink("d", "to-d"), 0);
	ASSERT_EQ(symlink("t", "to-t"), 0);
	// The negative length is refused before the name is walked. The links show that the walk
	// follows the last component: to-d fails as the directory it names, and to-t sets the size of
	// t to 5.
	struct {
		const char *name;
		s64 length;
		int err;
	} cases[] = {
	    {"t", -1, -EINVAL},   {"d", 0, -EISDIR},    {"to-d", 0, -EISDIR},
	    {"fifo", 0, -EINVAL}, {"none", 0, -ENOENT}, {"to-t", 5, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(vfs_truncate_path(u(c.name), c.length), c.err) << c.name;
	EXPECT_EQ(inode_at("t")->size, 5) << "the link was followed";

	inode *i = inode_at("t");
	i->flags |= INODE_F_APPEND;
	EXPECT_EQ(vfs_truncate_path(u("t"), 0), -EPERM);
	i->flags &= ~INODE_F_APPEND;
	// A negative count makes inode_get_write_access fail, so truncate_path returns before it
	// touches the size.
	atomic_set(&i->writers, -1); /* being executed */
	EXPECT_EQ(vfs_truncate_path(u("t"), 0), -ETXTBSY);
	atomic_set(&i->writers, 0);
	m->flags |= MNT_F_READONLY;
	EXPECT_EQ(vfs_truncate_path(u("t"), 0), -EROFS);
	m->flags &= ~MNT_F_READONLY;
	EXPECT_EQ(i->size, 5);
	// The read-only refusal comes from mnt_want_write, before the write count is taken, so the
	// count is still 0.
	EXPECT_EQ(atomic_read(&i->writers), 0);

	/* Write permission is checked against the caller. */
	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	// Comes last because the new credentials stay with the task; user 1000 without capabilities
	// has no write permission on t.
	c->uid = c->euid = c->fsuid = {1000};
	c->cap_effective = 0;
	ASSERT_EQ(cred_commit(c), 0);
	EXPECT_EQ(vfs_truncate_path(u("t"), 0), -EACCES);
}

TEST_F(Truncate, ByDescriptorErrors)
{
	ASSERT_EQ(mknod("t"), 0);
	ASSERT_EQ(mkdir("d"), 0);
	int ro = open_fd("t", 0);
	int rw = open_fd("t", 2);
	int dir = open_fd("d", OPEN_F_DIRECTORY);
	ASSERT_GE(ro, 0);
	ASSERT_GE(rw, 0);
	ASSERT_GE(dir, 0);
	EXPECT_EQ(fd_truncate(77, 0, true), -EBADF);
	// The length is checked before the descriptor is looked up.
	EXPECT_EQ(fd_truncate(u32(rw), -1, true), -EINVAL);
	// A descriptor without write access gives -EINVAL here, where vfs_fallocate answers -EBADF.
	EXPECT_EQ(fd_truncate(u32(ro), 0, true), -EINVAL);
	// A directory is also -EINVAL by descriptor, while truncation by name reports -EISDIR.
	EXPECT_EQ(fd_truncate(u32(dir), 0, true), -EINVAL);
	/* A kernel open carries no large-file flag: only the 64-bit call may pass 2 GiB. */
	EXPECT_EQ(fd_truncate(u32(rw), 0x80000000ll, false), -EINVAL);
	// 0x80000000 is the first length that needs the large-file right; 0x7fffffff would pass
	// without it.
	EXPECT_EQ(fd_truncate(u32(rw), 0x80000000ll, true), 0);
	EXPECT_EQ(inode_at("t")->size, 0x80000000ll);
	inode_at("t")->flags |= INODE_F_APPEND;
	EXPECT_EQ(fd_truncate(u32(rw), 0, true), -EPERM);
	inode_at("t")->flags &= ~INODE_F_APPEND;
}

/* The operation behind a test file: records what reached it. */
int allocations;
int last_mode;
long record_allocation(file *, int mode, s64, s64)
{
	allocations++;
	last_mode = mode;
	return 0;
}

TEST_F(Truncate, AllocationModesAndLimits)
{
	ASSERT_EQ(mknod("t"), 0);
	file *f = open("t", 2);
	ASSERT_FALSE(is_error_ptr(f));
	// The missing operation is the last thing checked, so this error also shows that the other
	// checks passed.
	EXPECT_EQ(vfs_fallocate(f, 0, 0, 4096), -EOPNOTSUPP) << "ramfs allocates nothing";
	// A private copy of the table with the recorder in place. It is on the stack, so the saved
	// table must be back before the file is put.
	file_ops ops = *f->ops;
	ops.allocate_space = record_allocation;
	const file_ops *saved = f->ops;
	f->ops = &ops;
	// 0x4 and 0x100 lie outside the valid mask 0xfb. Punching a hole requires the keep-size flag,
	// and collapsing a range forbids it. At the end of the range, SIMPLE_MAX_BYTES - 1 plus 1 just
	// reaches the limit and passes, plus 2 is one byte too far, and the largest s64 plus 1
	// overflows; both of the latter give -EFBIG.
	struct {
		int mode;
		s64 offset, len;
		int err;
	} cases[] = {
	    {0, -1, 1, -EINVAL},
	    {0, 0, 0, -EINVAL},
	    {0x4, 0, 1, -EOPNOTSUPP},
	    {0x100, 0, 1, -EOPNOTSUPP},
	    {FALLOC_F_PUNCH_HOLE, 0, 1, -EOPNOTSUPP},
	    {FALLOC_F_PUNCH_HOLE | FALLOC_F_KEEP_SIZE, 0, 1, 0},
	    {FALLOC_F_COLLAPSE_RANGE | FALLOC_F_KEEP_SIZE, 0, 1, -EOPNOTSUPP},
	    {FALLOC_F_INSERT_RANGE, 0, 1, 0},
	    {FALLOC_F_ZERO_RANGE | FALLOC_F_KEEP_SIZE, 0, 1, 0},
	    {FALLOC_F_PUNCH_HOLE | FALLOC_F_ZERO_RANGE | FALLOC_F_KEEP_SIZE, 0, 1, -EOPNOTSUPP},
	    {0, 0x7fffffffffffffffll, 1, -EFBIG},
	    {0, SIMPLE_MAX_BYTES - 1, 1, 0},
	    {0, SIMPLE_MAX_BYTES - 1, 2, -EFBIG},
	};
	for (auto &c : cases) {
		allocations = 0;
		EXPECT_EQ(vfs_fallocate(f, c.mode, c.offset, c.len), c.err) << c.mode;
		// A refused request must not reach the file system, and an accepted one reaches it once.
		EXPECT_EQ(allocations, c.err ? 0 : 1) << c.mode;
	}
	EXPECT_EQ(last_mode, 0);
	inode *i = f->f_inode;
	i->flags |= INODE_F_APPEND;
	// On an append-only file the keep-size flag is masked out before the test, so plain allocation
	// passes; any other mode bit, as in the next line, is refused.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_F_KEEP_SIZE, 0, 1), 0);
	EXPECT_EQ(vfs_fallocate(f, FALLOC_F_ZERO_RANGE, 0, 1), -EPERM);
	// Append is swapped for immutable, which refuses even mode 0, the request that append-only
	// files accept.
	i->flags = (i->flags & ~INODE_F_APPEND) | INODE_F_IMMUTABLE;
	EXPECT_EQ(vfs_fallocate(f, 0, 0, 1), -EPERM);
	i->flags &= ~INODE_F_IMMUTABLE;
	f->mode &= ~FM_WRITE;
	EXPECT_EQ(vfs_fallocate(f, 0, 0, 1), -EBADF);
	f->mode |= FM_WRITE;
	f->ops = saved;
	fput(f);

	ASSERT_EQ(mkdir("d"), 0);
	EXPECT_EQ(fd_fallocate(99, 0, 0, 1), -EBADF);
	file *g = open("d", OPEN_F_DIRECTORY);
	ASSERT_FALSE(is_error_ptr(g));
	g->mode |= FM_WRITE; /* past the access check, to the kind check */
	EXPECT_EQ(vfs_fallocate(g, 0, 0, 1), -EISDIR);
	// The bit was set by hand, so it is removed for fput to see the file as it was opened.
	g->mode &= ~FM_WRITE;
	fput(g);
}

} // namespace

namespace
{

struct Tmpfile : Truncate {
};

TEST_F(Tmpfile, AnUnnamedFileIsAHiddenChildThatMayBeLinked)
{
	ASSERT_EQ(mkdir("d"), 0);
	file *f = open("d", OPEN_F_TMPFILE | OPEN_F_DIRECTORY | 2, 0640);
	ASSERT_FALSE(is_error_ptr(f));
	inode *i = f->f_inode;
	EXPECT_EQ(i->mode, MODE_REG | 0640);
	EXPECT_EQ(i->nlink, 0u);
	EXPECT_TRUE(i->state & I_STATE_LINKABLE);
	// d_mark_tmpfile names the dentry after its inode: number 12 gives "#12".
	std::string name = "#" + std::to_string(i->ino);
	EXPECT_EQ(std::string(f->f_path.dentry->name.name, f->f_path.dentry->name.len), name);
	path dir;
	ASSERT_EQ(lookup("d", &dir), 0);
	EXPECT_EQ(f->f_path.dentry->parent, dir.dentry);
	path_put(&dir);
	char buf[128];
	char *p = d_path(&f->f_path, buf, sizeof(buf));
	ASSERT_FALSE(is_error_ptr(p));
	// The dentry is unhashed, and d_path marks such a name as deleted.
	EXPECT_EQ(std::string(p), "/d/" + name + " (deleted)");
	path hidden;
	EXPECT_EQ(lookup(("d/" + name).c_str(), &hidden), -ENOENT) << "no lookup finds it";
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install(u32(fd), f);
	// An empty name with AT_EMPTY_PATH means the descriptor's own file, which is the way to give
	// an unnamed inode its first name.
	EXPECT_EQ(linkat_call(fd, u(""), WALK_AT_CWD, u("named"), AT_EMPTY_PATH), 0);
	EXPECT_EQ(i->nlink, 1u);
	EXPECT_EQ(inode_at("named"), i);
	EXPECT_FALSE(i->state & I_STATE_LINKABLE) << "named once";
}

TEST_F(Tmpfile, ExclusiveFilesStayUnnamedAndErrorsAreChecked)
{
	file *f = open(".", OPEN_F_TMPFILE | OPEN_F_DIRECTORY | OPEN_F_EXCL | 1, 0600);
	ASSERT_FALSE(is_error_ptr(f));
	// tmpfile_create leaves out the linkable state when the open was exclusive.
	EXPECT_FALSE(f->f_inode->state & I_STATE_LINKABLE);
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install(u32(fd), f);
	// With a link count of 0 and no linkable state, the link is refused.
	EXPECT_EQ(linkat_call(fd, u(""), WALK_AT_CWD, u("named"), AT_EMPTY_PATH), -ENOENT);

	ASSERT_EQ(mknod("plain"), 0);
	// For opens that must fail: it keeps only the error, so a file that did open would not be put.
	auto err = [](const char *p) {
		return ptr_error(open(p, OPEN_F_TMPFILE | OPEN_F_DIRECTORY | 2, 0600));
	};
	EXPECT_EQ(err("plain"), -ENOTDIR);
	EXPECT_EQ(err("none"), -ENOENT);
	m->flags |= MNT_F_READONLY;
	// The walk succeeds; the refusal comes from taking the mount's write access.
	EXPECT_EQ(err("."), -EROFS);
	m->flags &= ~MNT_F_READONLY;
	// Removes write permission from the directory, so the check for write and execute fails once
	// the task is an ordinary user.
	d_inode(m->root)->mode = MODE_DIR | 0555;
	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	c->uid = c->euid = c->fsuid = {1000};
	c->cap_effective = 0;
	ASSERT_EQ(cred_commit(c), 0);
	EXPECT_EQ(err("."), -EACCES);
}

TEST_F(Tmpfile, WalksStartAtADirectoryDescriptor)
{
	ASSERT_EQ(mkdir("d"), 0);
	ASSERT_EQ(mknod("d/x"), 0);
	int dir = open_fd("d", OPEN_F_DIRECTORY);
	int plain = open_fd("d/x", 0);
	ASSERT_GE(dir, 0);
	ASSERT_GE(plain, 0);
	EXPECT_EQ(faccessat_call(dir, u("x"), 0), 0);
	EXPECT_EQ(faccessat_call(dir, u("missing"), 0), -ENOENT);
	// A relative name needs a directory to start from, and this descriptor is a regular file.
	EXPECT_EQ(faccessat_call(plain, u("x"), 0), -ENOTDIR);
	EXPECT_EQ(faccessat_call(99, u("x"), 0), -EBADF);
	EXPECT_EQ(faccessat_call(dir, u("/d/x"), 0), 0)
	    << "an absolute name ignores the descriptor";
	long fd = openat_call(dir, u("y"), OPEN_F_CREAT | 1, 0600);
	EXPECT_GE(fd, 0);
	EXPECT_NE(inode_at("d/y"), nullptr) << "created inside the descriptor's directory";
}

} // namespace
