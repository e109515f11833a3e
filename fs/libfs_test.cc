/* ramfs mounts and options, cached-directory reading, and the nullfs and failfs roots. */
#include "vfs_names_fixture.h"

#include <norva/open.h>
#include <norva/seq_file.h>
#include <norva/statfs.h>
#include <norva/dev_number.h>

#include <string>
#include <vector>

namespace
{

// Checks ramfs, directory reading from the dentry cache, and the nullfs and failfs roots by
// calling their operations and looking at inodes, link counts and error codes directly. Ramfs adds
// mounting with option text to the Names fixture, whose mount m the name helpers work on. Readdir
// adds a cursor dentry and a collector that limits the entries taken per call, so a listing can be
// stopped, disturbed and resumed. Tests that drop a mount or an open file run the pending task
// work afterwards, so that deferred releases happen before the next step.
struct Ramfs : Names {
	/* A ramfs mount with the given option text, or null. */
	vfsmount *mount_with(const char *options)
	{
		// A writable copy, because the mount call is handed a plain char pointer and the caller's
		// text is const.
		std::string text = options;
		vfsmount *r = vfs_mount_type(&ramfs_fs_type, 0, "opts", text.data());
		return is_error_ptr(r) ? nullptr : r;
	}
	std::string shown(vfsmount *r)
	{
		// A seq_file built by hand over a small buffer stands in for an open proc file. The text
		// is cut at sf.count, so it needs no terminator.
		char buf[64];
		seq_file sf{};
		sf.buf = buf;
		sf.size = sizeof(buf);
		EXPECT_EQ(r->sb->ops->show_opts(&sf, r->root), 0);
		return std::string(buf, sf.count);
	}
};

TEST_F(Ramfs, ModeOptionSetsTheRootAndIsShownWhenNotTheDefault)
{
	// Modes are read as octal and cut to the permission bits, so 177777 becomes 07777. Mode 0755
	// is the default and is therefore not shown, and a size option is accepted without changing
	// the mode or the shown text.
	struct {
		const char *options;
		unsigned mode;
		const char *shown;
	} cases[] = {
	    {"mode=1777", 01777, ",mode=1777"},       {"mode=755", 0755, ""},
	    {"mode=177777", 07777, ",mode=7777"},     {"size=10m", 0755, ""},
	    {"size=10m,mode=700", 0700, ",mode=700"},
	};
	for (const auto &c : cases) {
		vfsmount *r = mount_with(c.options);
		ASSERT_NE(r, nullptr) << c.options;
		EXPECT_EQ(d_inode(r->root)->mode, MODE_DIR | c.mode) << c.options;
		EXPECT_EQ(shown(r), c.shown) << c.options;
		EXPECT_EQ(r->sb->magic, RAMFS_MAGIC);
		mntput(r);
	}
	task_work_run_pending();
	// The x is not an octal digit, so the whole mount fails instead of using the 12 before it.
	EXPECT_EQ(mount_with("mode=12x"), nullptr);
}

TEST_F(Ramfs, EveryMountIsANewInstance)
{
	vfsmount *a = mount_with(""), *b = mount_with("");
	ASSERT_TRUE(a && b);
	EXPECT_NE(a->sb, b->sb);
	mntput(a);
	mntput(b);
	task_work_run_pending();
}

// Global because the removal callback receives only the dentry; a test clears it before each
// removal it checks.
std::vector<std::string> removed_names;
void note_removal(dentry *d)
{
	removed_names.emplace_back(d->name.name, d->name.len);
}

TEST_F(Ramfs, RecursiveRemovalEmptiesATreeDepthFirst)
{
	ASSERT_EQ(mkdir("a"), 0);
	ASSERT_EQ(mkdir("a/b"), 0);
	ASSERT_EQ(mknod("a/b/f"), 0);
	ASSERT_EQ(mknod("a/g"), 0);
	ASSERT_EQ(mknod("keep"), 0);
	inode *root = d_inode(m->root);
	// Two links for a directory itself and one more for its subdirectory "a"; the files do not
	// count. Removing "a" brings it back to 2.
	EXPECT_EQ(root->nlink, 3u);
	path a;
	ASSERT_EQ(lookup("a", &a), 0);
	removed_names.clear();
	simple_recursive_removal(a.dentry, note_removal);
	path_put(&a);
	ASSERT_EQ(removed_names.size(), 4u);
	EXPECT_EQ(removed_names.back(), "a") << "the top goes last";
	// The order between the siblings b and g is left open, so positions are compared only where
	// depth decides them.
	auto at = [](const char *n) {
		return std::find(removed_names.begin(), removed_names.end(), n);
	};
	EXPECT_LT(at("f"), at("b")) << "a directory goes after its children";
	EXPECT_EQ(inode_at("a"), nullptr);
	EXPECT_NE(inode_at("keep"), nullptr);
	EXPECT_EQ(root->nlink, 2u);

	removed_names.clear();
	// A name that does not exist is no error, and the callback is not run for it.
	simple_remove_by_name(m->root, "missing", note_removal);
	EXPECT_TRUE(removed_names.empty());
	simple_remove_by_name(m->root, "keep", note_removal);
	EXPECT_EQ(removed_names, (std::vector<std::string>{"keep"}));
	EXPECT_EQ(inode_at("keep"), nullptr);
}

/* Whether nobody holds the directory's lock (taken and released at once). */
bool unlocked(inode *dir) NO_THREAD_SAFETY_ANALYSIS
{
	if (!down_write_trylock(&dir->i_rwsem))
		return false;
	up_write(&dir->i_rwsem);
	return true;
}

TEST_F(Ramfs, ExclusiveCreationLocksTheParentAndRefusesTakenNames)
{
	ASSERT_EQ(mknod("taken"), 0);
	inode *root = d_inode(m->root);
	// Success leaves the parent's lock held until simple_done_creating, so the two calls must be
	// paired on the same dentry.
	dentry *d = simple_start_creating(m->root, "fresh");
	ASSERT_FALSE(is_error_ptr(d));
	EXPECT_EQ(d->d_inode, nullptr) << "a negative dentry for the caller to fill";
	EXPECT_FALSE(unlocked(root)) << "the parent stays locked";
	simple_done_creating(d);
	EXPECT_TRUE(unlocked(root)) << "and is unlocked when done";

	// A taken name gives -EEXIST, and one that cannot be a single new component (empty, dot-dot or
	// with a slash) gives -EACCES. A refusal must leave the parent unlocked, since the caller gets
	// no dentry to finish with.
	const struct {
		const char *name;
		int err;
	} refused[] = {{"taken", -EEXIST}, {"", -EACCES}, {"..", -EACCES}, {"a/b", -EACCES}};
	for (auto &r : refused) {
		EXPECT_EQ(ptr_error(simple_start_creating(m->root, r.name)), r.err) << r.name;
		EXPECT_TRUE(unlocked(root)) << "no lock left after " << r.name;
	}
}

TEST_F(Ramfs, LongNamesAndNewDirectories)
{
	// The two sides of the limit: 255 bytes fit and 256 do not.
	std::string longest(255, 'n'), too_long(256, 'n');
	EXPECT_EQ(mknod(longest.c_str()), 0);
	EXPECT_EQ(mknod(too_long.c_str()), -ENAMETOOLONG);
	inode *root = d_inode(m->root);
	EXPECT_EQ(root->nlink, 2u);
	ASSERT_EQ(mkdir("d"), 0);
	EXPECT_EQ(root->nlink, 3u);
	EXPECT_EQ(inode_at("d")->nlink, 2u);
	path top = {m, m->root};
	statfs_result st;
	ASSERT_EQ(vfs_statfs(&top, &st), 0);
	EXPECT_EQ(st.type, 0x858458f6u);
	EXPECT_EQ(st.name_max, 255u);
}

TEST_F(Ramfs, NewInodesTakeTheCallersIdsAndTheSetGroupIdDirectory)
{
	ASSERT_EQ(mkdir("g", 0775), 0);
	inode *g = inode_at("g");
	// The group and the bit are set on the inode directly. Both children then take group 55 from
	// the directory, and the subdirectory also takes the set-group-id bit, so the rule carries on
	// below it.
	g->gid = {55};
	g->mode |= MODE_SETGID;
	ASSERT_EQ(mknod("g/f"), 0);
	ASSERT_EQ(mkdir("g/sub"), 0);
	EXPECT_EQ(inode_at("g/f")->gid.val, 55u);
	EXPECT_EQ(inode_at("g/sub")->gid.val, 55u);
	EXPECT_TRUE(inode_at("g/sub")->mode & MODE_SETGID);
	EXPECT_EQ(inode_at("g/f")->uid.val, current_cred()->fsuid.val);
}

/* A reader that takes at most `room` entries per call. */
struct collector {
	// Must stay the first member: collect casts the context pointer straight back to the
	// collector.
	readdir_context ctx;
	std::vector<std::string> names;
	std::vector<s64> positions;
	int room;
};

bool collect(readdir_context *ctx, const char *name, int len, s64 pos, u64, unsigned)
{
	auto *c = reinterpret_cast<collector *>(ctx);
	// Returning false stops the listing, and the refused entry is offered again on the next call.
	// With room 1 the first entry is taken and the second is refused.
	if (c->room-- <= 0)
		return false;
	c->names.emplace_back(name, size_t(len));
	c->positions.push_back(pos);
	return true;
}

struct Readdir : Names {
	dentry *cursor = nullptr;
	collector c{};
	void SetUp() override
	{
		Names::SetUp();
		cursor = cursor_dentry_alloc(m->root);
		ASSERT_NE(cursor, nullptr);
		c.ctx.actor = collect;
	}
	void TearDown() override
	{
		// The cursor was allocated on the mount's root, so it is given back before the base
		// fixture is torn down.
		dput(cursor);
		Names::TearDown();
	}
	/* One call with room for n entries: the names it gave. */
	std::vector<std::string> read(int n)
	{
		c.names.clear();
		c.positions.clear();
		c.room = n;
		// c.ctx.pos and the cursor are kept between calls, so each read goes on where the last one
		// stopped.
		EXPECT_EQ(dcache_readdir_at(m->root, cursor, &c.ctx), 0);
		return c.names;
	}
};

TEST_F(Readdir, OneEntryPerCallNeitherSkipsNorRepeatsAcrossAnUnlink)
{
	for (const char *n : {"a", "b", "c", "e"})
		ASSERT_EQ(mknod(n), 0);
	std::vector<std::string> seen;
	// Positions 0 and 1 are the two dot entries, and the first child is at 2.
	for (int k = 0; k < 3; k++) {
		auto got = read(1);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(c.positions[0], k);
		seen.push_back(got[0]);
	}
	EXPECT_EQ(seen[0], ".");
	EXPECT_EQ(seen[1], "..");
	/* Remove the entry that would come next: the reader goes on with the one after. */
	std::vector<std::string> rest;
	std::string removed;
	// The order of the children is not assumed. The first pass reads one more child, then unlinks
	// the first name not listed so far; later passes read single entries until none comes.
	for (;;) {
		if (removed.empty()) {
			auto peek = read(1);
			ASSERT_EQ(peek.size(), 1u);
			rest.push_back(peek[0]);
			const char *order[] = {"a", "b", "c", "e"};
			for (const char *n : order)
				if (std::find(seen.begin(), seen.end(), n) == seen.end() &&
				    std::find(rest.begin(), rest.end(), n) == rest.end()) {
					removed = n;
					break;
				}
			ASSERT_EQ(unlink(removed.c_str()), 0);
			continue;
		}
		auto got = read(1);
		if (got.empty())
			break;
		rest.push_back(got[0]);
	}
	seen.insert(seen.end(), rest.begin(), rest.end());
	// Only the children are sorted, since the dot entries must already be in front.
	std::sort(seen.begin() + 2, seen.end());
	std::vector<std::string> all = {".", "..", "a", "b", "c", "e"};
	all.erase(std::find(all.begin(), all.end(), removed));
	EXPECT_EQ(seen, all);
	EXPECT_TRUE(read(5).empty());
}

TEST_F(Readdir, SeekToTwoListsTheChildrenAgain)
{
	ASSERT_EQ(mknod("x"), 0);
	ASSERT_EQ(mknod("y"), 0);
	EXPECT_EQ(read(10).size(), 4u);
	// Four entries are the two dots and two children, so position 2 is the first child. The seek
	// moves the cursor but not c.ctx.pos, which the test sets itself.
	EXPECT_EQ(dcache_dir_seek_to(m->root, cursor, c.ctx.pos, 2, 0), 2);
	c.ctx.pos = 2;
	EXPECT_EQ(read(10).size(), 2u);
	// Seeking from the end is refused, and so is a relative step that would land below zero.
	EXPECT_EQ(dcache_dir_seek_to(m->root, cursor, c.ctx.pos, 1, 2), -EINVAL);
	EXPECT_EQ(dcache_dir_seek_to(m->root, cursor, c.ctx.pos, -5, 1), -EINVAL);
	EXPECT_EQ(dcache_dir_seek_to(m->root, cursor, c.ctx.pos, 3, 0), 3);
	c.ctx.pos = 3;
	EXPECT_EQ(read(10).size(), 1u);
}

TEST_F(Readdir, AnOpenRamfsDirectoryListsThroughItsTable)
{
	ASSERT_EQ(mkdir("d"), 0);
	ASSERT_EQ(mknod("d/one"), 0);
	ASSERT_EQ(mknod("d/two"), 0);
	file *f = file_open_kernel_path("d", OPEN_F_DIRECTORY, 0);
	ASSERT_FALSE(is_error_ptr(f));
	EXPECT_NE(f->private_data, nullptr) << "the open made a cursor";
	// Carries the position from the file to the context and back, as the iterate operation works
	// on the context alone.
	auto list = [&](int room) {
		c.names.clear();
		c.room = room;
		c.ctx.pos = f->pos;
		EXPECT_EQ(f->ops->iterate_directory(f, &c.ctx), 0);
		f->pos = c.ctx.pos;
		return c.names;
	};
	std::vector<std::string> got = list(3), more = list(3);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], ".");
	EXPECT_EQ(got[1], "..");
	ASSERT_EQ(more.size(), 1u) << "the second call goes on after the first";
	std::vector<std::string> children = {got[2], more[0]};
	std::sort(children.begin(), children.end());
	EXPECT_EQ(children, (std::vector<std::string>{"one", "two"}));
	EXPECT_TRUE(list(3).empty());
	// Going back to 2 gives the children in the same order as before.
	EXPECT_EQ(vfs_llseek(f, 2, 0), 2);
	EXPECT_EQ(list(3), (std::vector<std::string>{got[2], more[0]}));
	char one;
	s64 at = 0;
	EXPECT_EQ(f->ops->read(f, &one, 1, &at), -EISDIR);
	fput(f);
	// The release of the file is deferred to task work, and it must have run before the rmdir
	// below, or the cursor would still be in the directory.
	task_work_run_pending();
	EXPECT_EQ(unlink("d/one"), 0);
	EXPECT_EQ(unlink("d/two"), 0);
	EXPECT_EQ(rmdir("d"), 0) << "the closed reader's cursor is gone";
}

TEST_F(Readdir, RmdirIgnoresNegativeChildren)
{
	ASSERT_EQ(mkdir("d"), 0);
	path got;
	EXPECT_EQ(lookup("d/missing", &got), -ENOENT); /* leaves a negative child */
	EXPECT_EQ(rmdir("d"), 0);
}

struct NullRoots : Names {
};

TEST_F(NullRoots, NullfsRootIsEmptyAndTheNullFileHasNoMode)
{
	vfsmount *n = vfs_mount_type(&nullfs_fs_type, 0, "nullfs", nullptr);
	ASSERT_FALSE(is_error_ptr(n));
	inode *root = d_inode(n->root);
	EXPECT_EQ(root->mode, MODE_DIR | 0555);
	EXPECT_EQ(root->ino, 1u);
	EXPECT_TRUE(dir_is_always_empty(root));
	EXPECT_TRUE(root->flags & INODE_F_IMMUTABLE);
	EXPECT_EQ(n->sb->magic, NULLFS_MAGIC);
	collector c{};
	c.ctx.actor = collect;
	c.room = 10;
	EXPECT_EQ(empty_dir_iterate(&c.ctx, root, root->ino), 0);
	EXPECT_EQ(c.names, (std::vector<std::string>{".", ".."}));
	// The lookup operation is called directly on a fresh dentry, to see the error of the directory
	// itself.
	hashed_name q = table_fs_name(n->root, "x");
	dentry *probe = d_alloc(n->root, &q);
	EXPECT_EQ(ptr_error(root->ops->lookup(root, probe, 0)), -ENOENT);
	dput(probe);

	dentry *null_file = nullfs_make_null_file(n->sb);
	ASSERT_FALSE(is_error_ptr(null_file));
	inode *nf = d_inode(null_file);
	EXPECT_EQ(nf->mode, MODE_REG | 0666);
	EXPECT_EQ(nf->ino, 2u);
	// A change of times alone is accepted, while one that touches the mode is refused and leaves
	// the inode as it was.
	inode_attr_change times = {.valid = ATTR_ATIME | ATTR_MTIME};
	EXPECT_EQ(nf->ops->setattr(&nop_mnt_idmap, null_file, &times), 0);
	inode_attr_change mode = {.valid = ATTR_MODE, .mode = MODE_REG | 0600};
	EXPECT_EQ(nf->ops->setattr(&nop_mnt_idmap, null_file, &mode), -EPERM);
	EXPECT_EQ(nf->mode, MODE_REG | 0666);
	path rp = {n, n->root};
	file *dir = dentry_open(&rp, 0, current_cred());
	ASSERT_FALSE(is_error_ptr(dir));
	c.names.clear();
	c.room = 10;
	c.ctx.pos = 0;
	EXPECT_EQ(dir->ops->iterate_directory(dir, &c.ctx), 0);
	EXPECT_EQ(c.names, (std::vector<std::string>{".", ".."})) << "through the file's table";
	// Position 2 is the end, just past the two dot entries, and is the furthest a seek may go.
	EXPECT_EQ(vfs_llseek(dir, 2, 0), 2);
	EXPECT_EQ(vfs_llseek(dir, 3, 0), -EINVAL);
	char one;
	s64 at = 0;
	EXPECT_EQ(dir->ops->read(dir, &one, 1, &at), -EISDIR);
	fput(dir);
	path np = {n, null_file};
	file *f = dentry_open(&np, 2, current_cred());
	ASSERT_FALSE(is_error_ptr(f));
	// Writes are swallowed whole and reads find the end of file at once.
	char block[4096] = {1};
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, block, sizeof(block), &pos), 4096);
	pos = 0;
	EXPECT_EQ(kernel_read_unchecked(f, block, sizeof(block), &pos), 0);
	EXPECT_EQ(f->ops->lock(f, 0, nullptr), -ENOLCK);
	EXPECT_EQ(f->ops->whole_file_lock(f, 0, nullptr), -ENOLCK);
	fput(f);
	task_work_run_pending();
	statfs_result st;
	ASSERT_EQ(vfs_statfs(&np, &st), 0);
	EXPECT_EQ(st.type, NULLFS_MAGIC);
	EXPECT_EQ(st.block_size, 4096u);
	EXPECT_EQ(st.name_max, 255u);
	EXPECT_EQ(st.fs_id[0], dev_encode32(n->sb->dev));
	dput(null_file);
	mntput(n);
	task_work_run_pending();
}

TEST_F(NullRoots, FailfsRefusesEverythingAndNamesItself)
{
	failfs_boot_init();
	path fr;
	failfs_root_path_get(&fr);
	EXPECT_TRUE(failfs_is_root(fr.mnt));
	EXPECT_FALSE(failfs_is_root(m));
	EXPECT_EQ(d_inode(fr.dentry)->mode, MODE_DIR);
	EXPECT_EQ(fr.mnt->sb->magic, FAILFS_MAGIC);
	EXPECT_EQ(fr.mnt->sb->ops->fs_statfs(fr.dentry, nullptr), -EOPNOTSUPP);
	// With the working directory on failfs, relative names fail at their first step, whereas an
	// absolute one still starts from the ordinary root.
	ASSERT_EQ(failfs_set_pwd(), 0);
	path got;
	EXPECT_EQ(lookup("anything", &got), -EOPNOTSUPP);
	EXPECT_EQ(mkdir("x"), -EOPNOTSUPP);
	EXPECT_EQ(lookup("/", &got), 0); /* an absolute name starts at the root */
	path_put(&got);
	char buf[64];
	char *text = d_path(&fr, buf, sizeof(buf));
	ASSERT_FALSE(is_error_ptr(text));
	EXPECT_STREQ(text, "failfs:/");
	path_put(&fr);
}

} // namespace
