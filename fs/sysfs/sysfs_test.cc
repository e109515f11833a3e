/*
 * The settings file system and node mounts through the VFS: files opened,
 * read, written and polled on a real mount; show results past a page;
 * the formatting helpers; groups and their modes; duplicates; binary
 * limits; instances per tag; lookups of inactive nodes; link bodies;
 * file handles; and the kept buffer of a file with a short write limit.
 */
#include "../mount_walk_fixture.h"
#include "../vfs_names_fixture.h"

#include "../kernfs/kernfs_internal.h"
#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"

#include <norva/fs_context.h>
#include <norva/kobject.h>
#include <norva/libfs.h>
#include <norva/open.h>
#include <norva/poll.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/statfs.h>
#include <norva/sysfs.h>
#include <norva/workqueue.h>

#include <string>

namespace
{

/* A node hierarchy of the test's own, mounted with the tag the test sets. */
kernfs_hierarchy *test_root;
// A mount takes its tag from here: test_context_init copies this pointer while the mount is being
// made, so a test sets it before vfs_mount_type. The tests point it at locals, which is why
// Mounts::SetUp puts it back to null before the next test.
const namespace_common *test_tag;

// Frees what test_context_init allocated and clears the field before the kernfs cleanup runs, so
// that call is not left with a stale pointer.
void test_context_free(fs_context *fc)
{
	kfree(fc->fs_private);
	fc->fs_private = nullptr;
	kernfs_instance_context_free(fc);
}

// Only the freeing belongs to the test. get_tree is kernfs's own, so the super block sharing that
// Mounts checks is decided there and not by test code.
constexpr fs_context_callbacks test_context_ops = {.free = test_context_free,
						   .get_tree = kernfs_instance_get_tree};

// Runs once for each mount and reads test_root and test_tag at that moment; later changes to them
// leave existing mounts alone. The allocation is zeroed, so context fields not set here start as
// zero. On -ENOMEM the fs_context is left untouched.
int test_context_init(fs_context *fc)
{
	auto *ctx =
	    static_cast<kernfs_mount_context *>(kzalloc(sizeof(kernfs_mount_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->hierarchy = test_root;
	ctx->ns_tag = test_tag;
	ctx->magic = 0x7e57;
	fc->fs_private = ctx;
	fc->ops = &test_context_ops;
	return 0;
}

// Has static lifetime because Mounts registers it once and nothing in the tests unregisters it.
fs_type test_fs_type = {.name = "kernfs-test",
			.flags = 0,
			.context_init = test_context_init,
			.parameters = nullptr,
			.super_kill = kernfs_instance_kill};

/* An object type whose show and store the tests steer. */
ssize_t show_len = 3;
// The bytes of the last steered_store. Sysfs::SetUp empties it, since globals outlive a single
// test.
std::string stored;

// Writes at most 4096 letters but returns show_len as it stands. With 3 it gives "abc"; with 5000
// it fills the page and claims more than fits, which is the bad count the page test needs.
ssize_t steered_show(kobject *, sysfs_attribute *, char *buf)
{
	for (ssize_t i = 0; i < show_len && i < 4096; i++)
		buf[i] = char('a' + i % 26);
	return show_len;
}

// Copies by count and does not look for a terminating zero. Returning the full count reports the
// whole write as consumed.
ssize_t steered_store(kobject *, sysfs_attribute *, const char *buf, size_t count)
{
	stored.assign(buf, count);
	return ssize_t(count);
}

constexpr sysfs_show_store_ops steered_ops = {.show = steered_show, .store = steered_store};
// With default_groups null, a new object starts without attribute files and each test adds its
// own. Objects of this type come from kzalloc and are given up with kobject_put, never with a
// direct kfree.
const ktype steered_type = {.release = kobject_plain_type.release,
			    .sysfs_ops = &steered_ops,
			    .default_groups = nullptr,
			    .child_ns_type = nullptr,
			    .ns_tag = nullptr,
			    .owner_ids = nullptr};

/* What a binary read or write callback was asked for. */
loff_t bin_pos;
// The count as it reaches the callback, after any shortening on the way, which may be less than
// the caller of read or write asked for.
size_t bin_count;

// Fills and reports exactly the count it is given and checks no size itself, so a shortened read
// in a test must come from the layers above.
ssize_t bin_read(file *, kobject *, const sysfs_bin_attribute *, char *buf, loff_t pos,
		 size_t count)
{
	bin_pos = pos;
	bin_count = count;
	memset(buf, 'b', count);
	return ssize_t(count);
}

// Takes the whole count and ignores the data; like bin_read it only records what arrived.
ssize_t bin_write(file *, kobject *, const sysfs_bin_attribute *, char *, loff_t pos, size_t count)
{
	bin_pos = pos;
	bin_count = count;
	return ssize_t(count);
}

// Mounts sysfs and adds one object, "steered", for the tests to hang files on. A derived fixture
// must call this SetUp before its own work and this TearDown after it, because the object and the
// mount rely on the Names fixture underneath.
struct Sysfs : Names {
	vfsmount *sys = nullptr;
	kobject *obj = nullptr;

	void SetUp() override
	{
		Names::SetUp();
		sysfs_ready();
		seq_file_cache_init_once();
		// SetUp runs for each test, but the work queues may be started only once in the process,
		// so the flag is static.
		static bool queues;
		if (!queues)
			workqueue_start_early();
		queues = true;
		sys = vfs_mount_type(&sysfs_fs_type, SB_F_KERNEL_MOUNT, "sysfs", nullptr);
		ASSERT_FALSE(is_error_ptr(sys));
		obj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
		// With no parent given, the object's directory lands at the top of sysfs, which is why the
		// tests open paths such as "steered/value".
		ASSERT_EQ(kobject_init_and_add(obj, &steered_type, nullptr, "steered"), 0);
		// Tests change these globals, so each one begins again from a 3-byte value and an empty
		// store.
		show_len = 3;
		stored.clear();
	}
	void TearDown() override
	{
		kobject_put(obj);
		mntput(sys);
		// Runs whatever the puts above left pending for this task while the Names fixture still
		// stands.
		task_work_run_pending();
		Names::TearDown();
	}
	// Guards seq_file_cache_init with a static flag, so the cache is created once however many
	// tests run.
	static void seq_file_cache_init_once()
	{
		static bool done;
		if (!done)
			seq_file_cache_init();
		done = true;
	}
};

TEST_F(Sysfs, ShowsPastAPageAreCutWithAWarning)
{
	sysfs_attribute attr = {"value", 0644};
	ASSERT_EQ(sysfs_create_file_ns(obj, &attr, nullptr), 0);
	file *f = open_at(sys, "steered/value", OPEN_RDONLY);
	ASSERT_FALSE(is_error_ptr(f));
	// show_len is 3 here, so the file holds the first three letters.
	EXPECT_EQ(read_at(f, 0), "abc");
	EXPECT_EQ(read_at(f, 10), "") << "past a 3-byte value";
	show_len = 5000;
	// The capture has to exist before the read, or the warning would be printed without being
	// seen.
	printk_capture cap;
	// Reading at 0 on the same open file runs the show again and picks up the new length. The
	// claimed 5000 is cut to 4095, one less than the 4096-byte page.
	EXPECT_EQ(read_at(f, 0).size(), 4095u);
	EXPECT_NE(cap.text().find("OOB write or bad count 5000"), std::string::npos);
	fput(f);

	// The first open was read-only, so the store side needs an open of its own.
	f = open_at(sys, "steered/value", OPEN_WRONLY);
	ASSERT_FALSE(is_error_ptr(f));
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, "7\n", 2, &pos), 2);
	// The newline arrives too: the store gets the written bytes unchanged.
	EXPECT_EQ(stored, "7\n");
	fput(f);
}

TEST_F(Sysfs, OpensNeedTheModesBitsAndAPath)
{
	sysfs_attribute ro = {"ro", 0444};
	ASSERT_EQ(sysfs_create_file_ns(obj, &ro, nullptr), 0);
	// Mode 0444 has no write bit, so the open itself is refused and no store is reached.
	EXPECT_EQ(ptr_error(open_at(sys, "steered/ro", OPEN_WRONLY)), -EACCES);
	static const sysfs_show_store_ops show_only = {.show = steered_show, .store = nullptr};
	static const ktype show_type = {.release = kobject_plain_type.release,
					.sysfs_ops = &show_only,
					.default_groups = nullptr,
					.child_ns_type = nullptr,
					.ns_tag = nullptr,
					.owner_ids = nullptr};
	kobject *k = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
	// Passing obj as the parent nests the directory, giving the path "steered/shown".
	ASSERT_EQ(kobject_init_and_add(k, &show_type, obj, "shown"), 0);
	sysfs_attribute rw = {"rw", 0644};
	ASSERT_EQ(sysfs_create_file_ns(k, &rw, nullptr), 0);
	// The mode 0644 would allow writing, but show_only has no store. The refusal comes at open
	// time, not at the first write.
	EXPECT_EQ(ptr_error(open_at(sys, "steered/shown/rw", OPEN_WRONLY)), -EACCES)
	    << "a mode bit without a store";
	kobject_put(k);
}

TEST_F(Sysfs, EmitWantsAPageAlignedBuffer)
{
	// Twice the page size guarantees a whole aligned page inside. In the worst case 4095 bytes are
	// skipped, and 8192 - 4095 = 4097 still covers 4096.
	char *page = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	// Rounds up to the next multiple of 4096: 0x1010 + 4095 is 0x200f, and clearing the low 12
	// bits gives 0x2000. An aligned address stays as it is. The original pointer is kept, as kfree
	// needs it.
	char *aligned = reinterpret_cast<char *>((uintptr_t(page) + 4095) & ~uintptr_t(4095));
	// The result counts two digits and the newline, not the terminating zero.
	EXPECT_EQ(sysfs_emit(aligned, "%d\n", 42), 3);
	EXPECT_STREQ(aligned, "42\n");
	// Offset 3 is where the first call put its terminating zero, so the new text continues the
	// old.
	EXPECT_EQ(sysfs_emit_at(aligned, 3, "%s", "x"), 1);
	EXPECT_STREQ(aligned, "42\nx");
	printk_capture cap;
	// One byte off alignment is enough for a refusal: nothing is counted and a warning is logged.
	EXPECT_EQ(sysfs_emit(aligned + 1, "%d", 1), 0);
	EXPECT_NE(cap.text().find("invalid sysfs_emit: buf:"), std::string::npos);
	// Offsets within the page run from 0 to 4095, so 4096 is the first one refused.
	EXPECT_EQ(sysfs_emit_at(aligned, 4096, "%d", 1), 0);
	EXPECT_NE(cap.text().find("invalid sysfs_emit_at: buf:"), std::string::npos);
	kfree(page);
}

// Gives the same answer for whichever attribute it is asked about, marking the group as a whole
// invisible.
u16 hide_group(kobject *, sysfs_attribute *, int)
{
	return SYSFS_GROUP_INVISIBLE;
}

TEST_F(Sysfs, GroupsHideWholeAndMasksModes)
{
	sysfs_attribute a = {"a", 0644};
	sysfs_attribute *attrs[] = {&a, nullptr};
	sysfs_attribute_group hidden = {
	    .name = "hidden", .visible_mode = hide_group, .attrs = attrs};
	// Hiding is not an error: the call returns 0 and still makes no directory, so callers cannot
	// tell from the result.
	EXPECT_EQ(sysfs_create_group(obj, &hidden), 0);
	EXPECT_FALSE(sysfs_has_child(obj->dir, "hidden")) << "no directory";

	sysfs_attribute wide = {"wide", 0777};
	sysfs_attribute *wide_attrs[] = {&wide, nullptr};
	sysfs_attribute_group g = {.name = "g", .attrs = wide_attrs};
	printk_capture cap;
	ASSERT_EQ(sysfs_create_group(obj, &g), 0);
	EXPECT_NE(cap.text().find("Attribute wide: Invalid permissions 0777"), std::string::npos);
	// A walk to a missing name can return a dentry without an inode, so both the pointer and
	// d_inode are checked before the mode is read.
	dentry *d = walk(sys, "steered/g/wide");
	ASSERT_FALSE(is_error_ptr(d));
	ASSERT_NE(d->d_inode, nullptr);
	// The mask 07777 leaves out the file type bits. Of the requested 0777, the execute bits and
	// the write bit for others are dropped, leaving 0664; the file is still created.
	EXPECT_EQ(d->d_inode->mode & 07777, 0664);
	dput(d);
	// Removing a named group takes its directory away along with the files.
	sysfs_remove_group(obj, &g);
	EXPECT_FALSE(sysfs_has_child(obj->dir, "g"));
}

TEST_F(Sysfs, DuplicatesNameTheirFullPath)
{
	// The file goes into a nested object so that the warning has a parent directory to name, not
	// just the last component.
	kobject *k = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
	ASSERT_EQ(kobject_init_and_add(k, &steered_type, obj, "inner"), 0);
	sysfs_attribute attr = {"twice", 0444};
	ASSERT_EQ(sysfs_create_file_ns(k, &attr, nullptr), 0);
	printk_capture cap;
	// The second creation fails and leaves the first file in place.
	EXPECT_EQ(sysfs_create_file_ns(k, &attr, nullptr), -EEXIST);
	EXPECT_NE(cap.text().find("sysfs: cannot create duplicate filename '/steered/inner/twice'"),
		  std::string::npos)
	    << cap.text();
	kobject_put(k);
}

TEST_F(Sysfs, BinaryFilesStopAtTheirSize)
{
	sysfs_bin_attribute b = {
	    .attr = {"blob", 0644}, .size = 16, .read = bin_read, .write = bin_write};
	ASSERT_EQ(sysfs_add_bin_file(obj, &b), 0);
	file *f = open_at(sys, "steered/blob", OPEN_RDWR);
	ASSERT_FALSE(is_error_ptr(f));
	// 100 bytes are asked for at offset 10 of a 16-byte file, so 16 - 10 = 6 are read.
	EXPECT_EQ(read_at(f, 10, 100), "bbbbbb");
	EXPECT_EQ(bin_pos, 10);
	EXPECT_EQ(bin_count, 6u) << "the count ends at the size";
	// At offset 16 no byte fits any more. A write there fails with -EFBIG, where a write that
	// starts inside the file is merely shortened.
	s64 pos = 16;
	EXPECT_EQ(kernel_write(f, "x", 1, &pos), -EFBIG);
	// From offset 12, only 16 - 12 = 4 of the ten bytes fit, and the caller is told 4.
	pos = 12;
	EXPECT_EQ(kernel_write(f, "0123456789", 10, &pos), 4);
	EXPECT_EQ(bin_count, 4u) << "a write ends at the size too";
	fput(f);
}

TEST_F(Sysfs, StatisticsCarryTheMagicAndAStableId)
{
	// Borrows the fixture's mount and root without taking references, which holds because the
	// mount lives until TearDown.
	path root = {sys, sys->root};
	statfs_result a = {}, b = {};
	ASSERT_EQ(vfs_statfs(&root, &a), 0);
	ASSERT_EQ(vfs_statfs(&root, &b), 0);
	EXPECT_EQ(a.type, SYSFS_MAGIC);
	EXPECT_EQ(a.fs_id[0], b.fs_id[0]);
	EXPECT_EQ(a.fs_id[1], b.fs_id[1]);
	// An id of all zeros would also be equal in both calls, so at least one half has to be set.
	EXPECT_TRUE(a.fs_id[0] || a.fs_id[1]);
}

/* A kernfs file reading a full page into a buffer kept for writes of up to 8 bytes. */
ssize_t page_read(kernfs_open_record *, char *buf, size_t bytes, loff_t)
{
	memset(buf, 'p', bytes);
	return ssize_t(bytes);
}

// Accepts any length, so the -E2BIG seen for 9 bytes must come from the max_write_len check before
// this callback.
ssize_t short_write(kernfs_open_record *, char *, size_t bytes, loff_t)
{
	return ssize_t(bytes);
}

// The write limit of 8 is far below the 4096 bytes a read asks for, and both use the kept buffer.
// A buffer sized by the write limit alone would be overrun by page_read.
constexpr kernfs_file_ops kept_ops = {
    .read = page_read, .max_write_len = 8, .keep_buffer = 1, .write = short_write};

// Gives each test a fresh hierarchy, while the file system type stays registered for the whole
// process. Tests put their own mounts before they return.
struct Mounts : Sysfs {
	void SetUp() override
	{
		Sysfs::SetUp();
		// A second registration under the same name would fail, so only the first test does it.
		static bool registered;
		if (!registered)
			ASSERT_EQ(register_filesystem(&test_fs_type), 0);
		registered = true;
		// Nodes of this hierarchy start inactive and stay out of lookups until activated. The root
		// is activated just below; tests must do the same for the nodes they add.
		test_root = kernfs_hierarchy_create(
		    nullptr, KERNFS_ROOT_CREATE_DEACTIVATED | KERNFS_ROOT_INVARIANT_PARENT,
		    nullptr);
		ASSERT_FALSE(is_error_ptr(test_root));
		kernfs_activate_subtree(kernfs_root_node(test_root));
		test_tag = nullptr;
	}
	void TearDown() override
	{
		kernfs_root_destroy(test_root);
		Sysfs::TearDown();
	}
	kernfs_node *top() { return kernfs_root_node(test_root); }
};

TEST_F(Mounts, OneSuperBlockPerTag)
{
	namespace_common t1 = {}, t2 = {};
	t1.unique_id = 11;
	t2.unique_id = 12;
	// The tag is read while mounting, so a and b get t1, and c gets t2 after the change further
	// down.
	test_tag = &t1;
	vfsmount *a = vfs_mount_type(&test_fs_type, 0, "a", nullptr);
	vfsmount *b = vfs_mount_type(&test_fs_type, 0, "b", nullptr);
	test_tag = &t2;
	vfsmount *c = vfs_mount_type(&test_fs_type, 0, "c", nullptr);
	ASSERT_FALSE(is_error_ptr(a));
	ASSERT_FALSE(is_error_ptr(b));
	ASSERT_FALSE(is_error_ptr(c));
	// Same hierarchy and same tag share one super block; a different tag gets its own. The shared
	// one still has two mounts, so a and b are each put.
	EXPECT_EQ(a->sb, b->sb);
	EXPECT_NE(a->sb, c->sb);
	EXPECT_EQ(kernfs_instance_tag(c->sb), &t2);
	EXPECT_EQ(kernfs_instance_of(a->sb), test_root);
	mntput(a);
	mntput(b);
	mntput(c);
}

TEST_F(Mounts, AnInactiveNodeLeavesNoNegativeDentry)
{
	vfsmount *m = vfs_mount_type(&test_fs_type, 0, "m", nullptr);
	ASSERT_FALSE(is_error_ptr(m));
	// Nothing activates x yet, so the first lookup must miss although the node exists.
	kernfs_node *x = kernfs_make_dir(top(), "x", 0755, 0, 0, nullptr, nullptr);
	ASSERT_FALSE(is_error_ptr(x));
	dentry *d = walk(m, "x");
	ASSERT_FALSE(is_error_ptr(d));
	EXPECT_EQ(d->d_inode, nullptr) << "not yet active";
	dput(d);
	kernfs_activate_subtree(x);
	// Repeats the same lookup. Had the miss above left a cached negative dentry, this walk would
	// still find no inode.
	d = walk(m, "x");
	ASSERT_FALSE(is_error_ptr(d));
	EXPECT_NE(d->d_inode, nullptr) << "found after activation";
	dput(d);
	mntput(m);
}

TEST_F(Mounts, LinkBodiesAreRelativeAndHandlesFindNodes)
{
	kernfs_node *devices = kernfs_make_dir(top(), "devices", 0755, 0, 0, nullptr, nullptr);
	kernfs_node *y = kernfs_make_dir(devices, "y", 0755, 0, 0, nullptr, nullptr);
	kernfs_node *cls = kernfs_make_dir(top(), "class", 0755, 0, 0, nullptr, nullptr);
	kernfs_node *x = kernfs_make_dir(cls, "x", 0755, 0, 0, nullptr, nullptr);
	kernfs_node *link = kernfs_make_link(x, "dev", y);
	ASSERT_FALSE(is_error_ptr(link));
	// One call on the top node covers the directories and the link made above.
	kernfs_activate_subtree(top());
	vfsmount *m = vfs_mount_type(&test_fs_type, 0, "m", nullptr);
	ASSERT_FALSE(is_error_ptr(m));
	dentry *d = walk(m, "class/x/dev");
	ASSERT_FALSE(is_error_ptr(d));
	link_release release = {};
	const char *body = vfs_get_link(d, &release);
	ASSERT_FALSE(is_error_ptr(body));
	// The link sits in class/x, so two steps up reach the root and "devices/y" leads down to the
	// target.
	EXPECT_STREQ(body, "../../devices/y");
	link_release_run(&release);

	// The length counts 32-bit words. One is too few, so the first call returns 255 and stores the
	// needed 2, which the second call then uses.
	int len = 1;
	u32 words[2];
	EXPECT_EQ(kernfs_encode_fh(d->d_inode, words, &len, nullptr), 255) << "too little space";
	EXPECT_EQ(len, 2);
	EXPECT_EQ(kernfs_encode_fh(d->d_inode, words, &len, nullptr), KERNFS_FILEID_NODE);
	dput(d);
	kernfs_node *back = kernfs_fh_node(test_root, words, 2, KERNFS_FILEID_NODE);
	EXPECT_EQ(back, link);
	// The lookup returns a referenced node, so each successful one is paired with a put.
	kernfs_put(back);
	const u32 any_generation[2] = {kernfs_id_number(y->id), 0};
	back = kernfs_fh_node(test_root, any_generation, 2, 1);
	EXPECT_EQ(back, y) << "generation 0 matches any";
	kernfs_put(back);
	// Same number but a generation one higher, as a handle from another use of that number would
	// have: it must not find y.
	const u32 wrong[2] = {kernfs_id_number(y->id), kernfs_id_generation(y->id) + 1};
	EXPECT_EQ(kernfs_fh_node(test_root, wrong, 2, 1), nullptr);
	EXPECT_EQ(kernfs_fh_node(test_root, wrong, 1, 1), nullptr) << "too short";
	mntput(m);
}

TEST_F(Mounts, RemovalEndsOpenFilesAndWakesPollers)
{
	kernfs_node *f =
	    kernfs_make_file(top(), "kept", 0644, 0, 0, 4096, &kept_ops, nullptr, nullptr);
	ASSERT_FALSE(is_error_ptr(f));
	kernfs_activate_subtree(f);
	vfsmount *m = vfs_mount_type(&test_fs_type, 0, "m", nullptr);
	ASSERT_FALSE(is_error_ptr(m));
	// Opened before the removal further down, so that the same open file is tested on both sides
	// of it.
	file *fl = open_at(m, "kept", OPEN_RDWR);
	ASSERT_FALSE(is_error_ptr(fl));
	/* A full page lands in the buffer kept for 8-byte writes. */
	EXPECT_EQ(read_at(fl, 0), std::string(4096, 'p'));
	s64 pos = 0;
	// One byte over the limit of 8 refuses the whole write instead of shortening it; exactly 8
	// passes.
	EXPECT_EQ(kernel_write(fl, "123456789", 9, &pos), -E2BIG);
	pos = 0;
	EXPECT_EQ(kernel_write(fl, "12345678", 8, &pos), 8);

	EXPECT_EQ(vfs_poll(fl, nullptr), POLL_READABLE | POLL_WRITABLE);
	// Notification adds the error and priority bits for this open file, and they stay until it
	// reads again.
	kernfs_notify_node(f);
	EXPECT_EQ(vfs_poll(fl, nullptr),
		  POLL_READABLE | POLL_WRITABLE | POLL_EVENT_ERR | POLL_EVENT_PRI);
	(void)read_at(fl, 0);
	EXPECT_EQ(vfs_poll(fl, nullptr), POLL_READABLE | POLL_WRITABLE)
	    << "the read saw the change";

	// The node goes while fl is still open. From here on the test works through fl alone.
	kernfs_remove_subtree(f);
	EXPECT_EQ(read_at(fl, 0), "error " + std::to_string(-ENODEV));
	pos = 0;
	EXPECT_EQ(kernel_write(fl, "1", 1, &pos), -ENODEV);
	EXPECT_EQ(vfs_poll(fl, nullptr), 0x14fu);
	// The open file outlives its node and still has to be put.
	fput(fl);
	mntput(m);
}

} // namespace
