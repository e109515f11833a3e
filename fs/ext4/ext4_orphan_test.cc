/*
 * ext4 orphans on the host, over volumes that mke2fs makes at the start
 * (patched with debugfs where a test needs a crash's leftovers): the orphan
 * file filling up and the chain taking the rest, the orphan-file refusals
 * at mount, the chain's removals from its head and from its middle, the
 * mount-time walk (its counts, a volume with errors, an inode that stays
 * first on the chain); the ACL rules of regular files, the growth of extra
 * fields that keeps the inline-data attribute in place, the credits of
 * block-mapped truncation, and an extent swap across a hole. Runtime orphans
 * need a journal: the volumes are mounted without one and given an
 * in-memory journal that the test commits itself (the host has no commit
 * thread).
 */
#include "ext4.h"
#include "ext4_image_dir.h"

#include "../vfs_names_fixture.h"

#include <norva/dev_number.h>
#include <norva/errno.h>
#include <norva/mbcache.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount_calls.h>
#include <norva/posix_acl.h>

/* Last: its journal super-block builder is named like the VFS record. */
#include "../jbd2/jbd2_test_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern "C" int ext4_init_fs(void);

namespace
{

std::string work_dir()
{
	return ext4_images::work_dir("ext4_orphan_test");
}

/*
 * A fresh 64 MiB image holding files f1 .. fN of `bytes` bytes each, made
 * with the mke2fs options given; a volume made with a journal (the orphan
 * file needs one) loses the journal feature so that it mounts without it.
 * The debugfs commands may use $i1 .. $i3, the first files' inode numbers,
 * and $b2, the first block of f2.
 */
std::string make_image(const std::string &options, int files, int bytes,
		       const std::string &debugfs_cmds)
{
	std::string dir = work_dir(), img = dir + "/orphan.img", tree = dir + "/tree";
	std::string script =
	    "set -e; rm -rf " + img + " " + tree + "; mkdir -p " + tree + "; cd " + tree +
	    "; for k in $(seq 1 " + std::to_string(files) + "); do head -c " +
	    std::to_string(bytes) +
	    " /dev/zero | tr '\\0' x > f$k; done; mke2fs -q -F -t ext4 -I 256 -m 0 "
	    "-E lazy_itable_init=0 " +
	    options + " -d " + tree + " " + img + " 64M; if dumpe2fs -h " + img +
	    " 2>/dev/null | grep -q has_journal; then debugfs -w -R 'feature "
	    "-has_journal' " +
	    img + "; fi";
	if (files >= 2)
		script += "; b2=$(debugfs -R 'bmap /f2 0' " + img + " 2>/dev/null)";
	for (int k = 1; k <= 3 && k <= files; k++)
		script += "; i" + std::to_string(k) + "=$(debugfs -R 'stat /f" + std::to_string(k) +
			  "' " + img + " 2>/dev/null | awk '/^Inode:/{print $2; exit}')";
	if (!debugfs_cmds.empty())
		script += "; debugfs -w -f - " + img + " <<EOF\n" + debugfs_cmds + "\nEOF\n";
	if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
		return "";
	return img;
}

struct Ext4Orphan : Names {
	journal_disk d, jd; /* the volume, and the journal given to it */
	jbd2_journal *j = nullptr;
	bool mounted = false;
	ext4_fs_info *s = nullptr;
	struct super_block *sb = nullptr;
	std::vector<inode *> held;

	void SetUp() override
	{
		buffer_disk::start_once();
		Names::SetUp();
		static bool started;
		if (!started) {
			proc_entry_caches_init();
			(void)proc_mkdir("fs", nullptr);
			mb_cache_startup();
			ASSERT_EQ(jbd2_component_init(), 0);
			ASSERT_EQ(ext4_init_fs(), 0);
			started = true;
		}
	}
	void TearDown() override
	{
		for (inode *i : held)
			iput(i);
		held.clear();
		detach_journal();
		if (mounted)
			(void)umount("a");
		mounted = false;
		task_work_run_pending();
		host_rcu_quiescent();
		d.~journal_disk();
		new (&d) journal_disk();
		jd.~journal_disk();
		new (&jd) journal_disk();
		host_rcu_quiescent();
		Names::TearDown();
	}
	/* Mounts the image made as above; false when it could not be made. */
	void mount_volume(const std::string &options, int files, int bytes,
			  const std::string &debugfs_cmds = "", u32 flags = 0)
	{
		std::string img = make_image(options, files, bytes, debugfs_cmds);
		ASSERT_FALSE(img.empty()) << "mke2fs or debugfs failed";
		std::ifstream f(img, std::ios::binary);
		std::vector<u8> bytes_in((std::istreambuf_iterator<char>(f)),
					 std::istreambuf_iterator<char>());
		d.make("ov", bytes_in.size(), 12);
		d.write(0, bytes_in.data(), u32(bytes_in.size()));
		ASSERT_EQ(mkdir("a"), 0);
		ASSERT_EQ(mknod("node", MODE_BLOCK | 0600, dev_encode32(d.whole()->devnum)), 0);
		ASSERT_EQ(remount(flags), 0);
		inode *root = inode_at("a");
		ASSERT_NE(root, nullptr);
		sb = root->sb;
		s = EXT4_SB(sb);
		iput(root);
	}
	/* Mounts the disk at a (no lazy initialisation: the host has no threads for it). */
	int remount(u32 flags = 0)
	{
		path where;
		int err = lookup("a", &where);
		if (err)
			return err;
		std::string opts = "noinit_itable,no_prefetch_block_bitmaps";
		err = mount_at_path("node", &where, "ext4", flags, opts.data());
		path_put(&where);
		mounted = !err;
		return err;
	}
	/* A journal of 4096 blocks on a disk of its own, loaded without its commit thread. */
	void attach_journal()
	{
		const u32 len = 4096;
		jd.make("oj", u64(len) * 4096, 12);
		super_layout l;
		l.maxlen = len;
		jd.write(0, super_block(l, 4096).data(), 4096);
		jbd2_journal *r = jbd2_create_on_device(jd.whole(), sb->bdev, 0, len, 4096);
		ASSERT_FALSE(is_error_ptr(r));
		j = r;
		ASSERT_EQ(jbd2_load_log(j), 0);
		j->fs_private = sb;
		j->commit_done = ext4_mb_commit_done;
		s->journal = j;
	}
	/* Commits what is running, as the commit thread would. */
	void commit()
	{
		if (!j->running)
			return;
		spin_lock(&j->state_lock);
		j->commit_request = j->running->id;
		spin_unlock(&j->state_lock);
		jbd2_commit_transaction(j);
	}
	/* Commits and checkpoints everything, then leaves the volume journal-less again. */
	void detach_journal()
	{
		if (!j)
			return;
		commit();
		s->journal = nullptr;
		(void)jbd2_destroy(j);
		j = nullptr;
	}
	inode *file(int k)
	{
		inode *i = inode_at(("a/f" + std::to_string(k)).c_str());
		EXPECT_NE(i, nullptr) << k;
		if (i)
			held.push_back(i);
		return i;
	}
	/* Orphan records change under the inode lock (locked false: a caller breaking that). */
	int orphan_add(inode *i, bool locked = true) NO_THREAD_SAFETY_ANALYSIS
	{
		if (locked)
			down_write(&i->i_rwsem);
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 4);
		EXPECT_FALSE(is_error_ptr(h));
		int err = ext4_orphan_add(h, i);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		if (locked)
			up_write(&i->i_rwsem);
		return err;
	}
	int orphan_del(inode *i, bool locked = true) NO_THREAD_SAFETY_ANALYSIS
	{
		if (locked)
			down_write(&i->i_rwsem);
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 4);
		EXPECT_FALSE(is_error_ptr(h));
		int err = ext4_orphan_del(h, i);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		if (locked)
			up_write(&i->i_rwsem);
		return err;
	}
	u32 last_orphan() const { return le32_to_cpu(s->es->last_orphan); }
};

/*
 * Adding and removing orphans under the inode lock is quiet; the first change without it is
 * reported once (this test comes first: the warning is once per boot), later ones are not.
 */
TEST_F(Ext4Orphan, ChangesWithoutTheInodeLockWarnOnce)
{
	mount_volume("-b 4096 -O ^orphan_file", 2, 0);
	attach_journal();
	inode *a = file(1), *b = file(2);
	{
		printk_capture cap;
		ASSERT_EQ(orphan_add(a), 0);
		ASSERT_EQ(orphan_del(a), 0);
		EXPECT_FALSE(cap.contains("WARNING")) << cap.text();
	}
	{
		printk_capture cap;
		ASSERT_EQ(orphan_add(b, false), 0);
		EXPECT_TRUE(cap.contains("WARNING") &&
			    cap.contains("changed without the inode lock"))
		    << cap.text();
	}
	{
		printk_capture cap;
		ASSERT_EQ(orphan_del(b, false), 0);
		ASSERT_EQ(orphan_add(a, false), 0);
		ASSERT_EQ(orphan_del(a, false), 0);
		EXPECT_FALSE(cap.contains("WARNING")) << cap.text();
	}
	EXPECT_EQ(last_orphan(), 0u);
}

/*
 * Two orphan-file blocks of 4096 bytes hold 1022 slots each: 2044 orphans
 * take slots, the 2045th goes on the chain. Removing them all empties both
 * records.
 */
TEST_F(Ext4Orphan, TwoOrphanFileBlocksHold2044AndTheChainTakesThe2045th)
{
	mount_volume("-b 4096 -O orphan_file,^metadata_csum -E orphan_file_size=2", 2045, 0);
	ASSERT_EQ(s->orphan_blocks, 2u);
	attach_journal();
	std::vector<inode *> files;
	for (int k = 1; k <= 2045; k++) {
		files.push_back(file(k));
		ASSERT_EQ(orphan_add(files.back()), 0) << k;
	}
	for (int k = 0; k < 2044; k++) {
		ext4_incore_inode *ei = EXT4_I(files[size_t(k)]);
		ASSERT_TRUE(ei->i_state_flags & EXT4_STATE_ORPHAN_FILE) << k;
		ASSERT_FALSE(ei->i_state_flags & EXT4_STATE_ORPHAN) << k;
	}
	EXPECT_EQ(EXT4_I(files[0])->i_orphan_slot, 0u);
	EXPECT_EQ(EXT4_I(files[1022])->i_orphan_slot, 1022u) << "block 1, slot 0";
	ext4_incore_inode *last = EXT4_I(files[2044]);
	EXPECT_TRUE(last->i_state_flags & EXT4_STATE_ORPHAN);
	EXPECT_FALSE(last->i_state_flags & EXT4_STATE_ORPHAN_FILE);
	EXPECT_EQ(last_orphan(), u32(files[2044]->ino));
	EXPECT_FALSE(ext4_orphan_file_is_empty(s));
	/* A freed slot is taken again before the chain. */
	ASSERT_EQ(orphan_del(files[5]), 0);
	EXPECT_FALSE(EXT4_I(files[5])->i_state_flags & EXT4_STATE_ORPHAN_FILE);
	ASSERT_EQ(orphan_add(files[5]), 0);
	EXPECT_TRUE(EXT4_I(files[5])->i_state_flags & EXT4_STATE_ORPHAN_FILE);
	EXPECT_EQ(EXT4_I(files[5])->i_orphan_slot, 5u);
	for (inode *i : files)
		ASSERT_EQ(orphan_del(i), 0);
	EXPECT_TRUE(ext4_orphan_file_is_empty(s));
	EXPECT_EQ(last_orphan(), 0u);
}

/*
 * With metadata checksums the orphan-file blocks carry a checksum that the
 * commit computes over the copy it logs: after a commit and a remount the
 * blocks load without complaint, and the mount finds and truncates the
 * three orphans left in them.
 */
TEST_F(Ext4Orphan, OrphanFileChecksumWrittenByTheCommitLoadsAgain)
{
	mount_volume("-b 4096 -O orphan_file,metadata_csum -E orphan_file_size=2", 3, 0);
	attach_journal();
	for (int k = 1; k <= 3; k++)
		ASSERT_EQ(orphan_add(file(k)), 0);
	/* The inodes are let go without their records removed, as a crash would. */
	for (inode *i : held) {
		EXT4_I(i)->i_state_flags &= ~EXT4_STATE_ORPHAN_FILE;
		iput(i);
	}
	held.clear();
	detach_journal();
	ASSERT_EQ(umount("a"), 0);
	mounted = false;
	/* The super block goes with the last reference, dropped by deferred work. */
	task_work_run_pending();
	host_rcu_quiescent();
	buffer_lru_invalidate_all();
	truncate_inode_pages(d.whole()->bd_inode->mapping, 0);
	printk_capture cap;
	ASSERT_EQ(remount(), 0) << cap.text();
	EXPECT_FALSE(cap.contains("bad checksum")) << cap.text();
	EXPECT_TRUE(cap.contains("3 truncates cleaned up")) << cap.text();
	inode *root = inode_at("a");
	ASSERT_NE(root, nullptr);
	EXPECT_TRUE(ext4_orphan_file_is_empty(EXT4_SB(root->sb)));
	iput(root);
}

/* An orphan file the mount cannot use: reported, and the volume mounts with the chain alone. */
TEST_F(Ext4Orphan, OrphanFileRefusals)
{
	struct row {
		const char *what, *mkfs, *debugfs, *message;
	} rows[] = {
	    {"513 blocks", "-O orphan_file,^metadata_csum", "sif <12> size 2101248",
	     "orphan file too big: 513"},
	    {"a bad magic", "-O orphan_file,^metadata_csum", "zap_block -f <12> -o 4088 -l 4 0",
	     "orphan file block 0: bad magic"},
	    {"a bad checksum", "-O orphan_file,metadata_csum", "zap_block -f <12> -o 0 -l 4 -p 7 1",
	     "orphan file block 1: bad checksum"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		printk_capture cap;
		mount_volume(std::string("-b 4096 ") + r.mkfs, 1, 0, r.debugfs);
		EXPECT_TRUE(cap.contains(r.message)) << cap.text();
		EXPECT_EQ(s->orphan_blocks, 0u) << "nothing of it kept";
		TearDown();
		SetUp();
	}
}

/*
 * The classic chain runs newest first: removing its head moves the super
 * block's last-orphan field, removing a later one rewrites the deletion
 * time (the next link) of the orphan before it.
 */
TEST_F(Ext4Orphan, ChainRemovalFromTheHeadAndFromTheMiddle)
{
	mount_volume("-b 4096 -O ^orphan_file", 3, 0);
	attach_journal();
	inode *a = file(1), *b = file(2), *c = file(3);
	ASSERT_EQ(orphan_add(a), 0);
	ASSERT_EQ(orphan_add(b), 0);
	ASSERT_EQ(orphan_add(c), 0);
	EXPECT_EQ(last_orphan(), u32(c->ino));
	EXPECT_EQ(EXT4_I(c)->i_dtime, u32(b->ino));
	EXPECT_EQ(EXT4_I(b)->i_dtime, u32(a->ino));
	EXPECT_EQ(EXT4_I(a)->i_dtime, 0u);
	/* Adding a listed inode again changes nothing. */
	ASSERT_EQ(orphan_add(b), 0);
	EXPECT_EQ(last_orphan(), u32(c->ino));
	ASSERT_EQ(orphan_del(b), 0);
	EXPECT_EQ(EXT4_I(c)->i_dtime, u32(a->ino)) << "c now links past b";
	EXPECT_EQ(last_orphan(), u32(c->ino));
	EXPECT_EQ(EXT4_I(b)->i_dtime, 0u);
	ASSERT_EQ(orphan_del(c), 0);
	EXPECT_EQ(last_orphan(), u32(a->ino));
	/* Removing an inode that is not listed is a no-op. */
	ASSERT_EQ(orphan_del(c), 0);
	EXPECT_EQ(last_orphan(), u32(a->ino));
	ASSERT_EQ(orphan_del(a), 0);
	EXPECT_EQ(last_orphan(), 0u);
	/* On disk too, once committed and checkpointed. */
	detach_journal();
	ASSERT_EQ(sync_blockdev(d.whole()), 0);
	u8 field[4];
	d.read(1024 + 0xE8, field, 4);
	EXPECT_EQ(get_unaligned_le32(field), 0u);
}

/*
 * The mount's walk of a chain a crash left (a journal-less volume: the walk
 * runs without one): what it reports and what it leaves.
 */
TEST_F(Ext4Orphan, MountTimeWalkOfTheChain)
{
	struct row {
		const char *what, *debugfs;
		std::vector<const char *> said, not_said;
		bool chain_cleared;
		u32 flags = 0;
	} rows[] = {
	    /* A read-only mount finishes them too, writable for the walk only. */
	    {"a read-only mount",
	     "unlink /f1\nsif <$i1> links_count 0\nsif <$i1> dtime $i2\n"
	     "sif <$i2> size 100\nsif <$i2> dtime $i3\nsif <$i3> size 100\nssv last_orphan $i1",
	     {"orphan cleanup on readonly fs", "1 orphan inode deleted", "2 truncates cleaned up"},
	     {},
	     true,
	     SB_F_RDONLY},
	    /* f1 unnamed and unlinked, f2 and f3 still named with 40 KiB past a size of 100. */
	    {"one deleted, two truncated",
	     "unlink /f1\nsif <$i1> links_count 0\nsif <$i1> dtime $i2\n"
	     "sif <$i2> size 100\nsif <$i2> dtime $i3\nsif <$i3> size 100\nssv last_orphan $i1",
	     {"1 orphan inode deleted", "2 truncates cleaned up"},
	     {"orphan inodes deleted"},
	     true},
	    {"a volume with errors clears its chain",
	     "unlink /f1\nsif <$i1> links_count 0\nssv last_orphan $i1\nssv state 3",
	     {"Errors on filesystem, clearing orphan list."},
	     {"orphan inode deleted"},
	     true},
	    /* The eviction cannot drop f1's attributes (its attribute block is f2's data): f1
	     * stays first on the chain; the walk stops instead of reading it for ever. */
	    /* f1's extent root claims depth 1, its only entry naming f2's first block as
	     * its leaf: the truncation at eviction fails and f1 stays listed. */
	    {"an eviction whose truncation fails",
	     "unlink /f1\nsif <$i1> links_count 0\nsif <$i1> block[1] 0x00010004\n"
	     "sif <$i1> block[4] $b2\nsif <$i1> block[5] 0\nssv last_orphan $i1",
	     {"couldn't truncate inode", "still first on the orphan list after processing"},
	     {"orphan inode deleted"},
	     false},
	    /* Entries the read refuses: the chain ends there, cleared, with what was found. */
	    {"an orphan whose bitmap bit is clear",
	     "unlink /f1\nsif <$i1> links_count 0\nfreei <$i1>\nssv last_orphan $i1",
	     {"bad orphan inode", "ext4_test_bit(bit="},
	     {"orphan inode deleted", "is_bad_inode(inode)="},
	     true},
	    {"an orphan whose next link lies beyond the volume",
	     "sif <$i1> dtime 4000000000\nssv last_orphan $i1",
	     {"bad orphan inode", "NEXT_ORPHAN(inode)=4000000000", "max_ino=", "i_nlink=1"},
	     {"truncate cleaned up"},
	     true},
	    {"an orphan left first on the chain",
	     "unlink /f1\nsif <$i1> links_count 0\nsif <$i1> file_acl "
	     "$b2\nssv last_orphan $i1",
	     {"still first on the orphan list after processing"},
	     {"orphan inode deleted"},
	     false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		printk_capture cap;
		mount_volume("-b 4096 -O ^orphan_file", 3, 40960, r.debugfs, r.flags);
		for (const char *m : r.said)
			EXPECT_TRUE(cap.contains(m)) << m << "\n" << cap.text();
		for (const char *m : r.not_said)
			EXPECT_FALSE(cap.contains(m)) << m << "\n" << cap.text();
		EXPECT_EQ(last_orphan() == 0, r.chain_cleared);
		EXPECT_EQ(sb->flags & SB_F_RDONLY, r.flags & SB_F_RDONLY);
		TearDown();
		SetUp();
	}
}

} // namespace

namespace
{

/*
 * ACLs set through the inode operation on a regular file: a default ACL
 * cannot be given to one (EACCES) and removing it is a no-op; an access ACL
 * that says no more than the mode becomes the mode and no attribute.
 */
TEST_F(Ext4Orphan, AclsOfARegularFile)
{
	mount_volume("-b 4096 -O ^orphan_file", 1, 0);
	inode *f = file(1);
	path p;
	ASSERT_EQ(lookup("a/f1", &p), 0);
	posix_acl *acl = posix_acl_alloc(3, GFP_KERNEL);
	ASSERT_NE(acl, nullptr);
	const posix_acl_entry entries[] = {
	    {ACL_E_OWNER, 6, 0}, {ACL_E_OWNING_GROUP, 0, 0}, {ACL_E_OTHERS, 4, 0}};
	memcpy(acl->entries, entries, sizeof(entries));
	EXPECT_EQ(ext4_set_acl(&nop_mnt_idmap, p.dentry, acl, ACL_DEFAULT), -EACCES);
	EXPECT_EQ(ext4_set_acl(&nop_mnt_idmap, p.dentry, nullptr, ACL_DEFAULT), 0);
	EXPECT_EQ(ext4_set_acl(&nop_mnt_idmap, p.dentry, acl, ACL_ACCESS), 0);
	EXPECT_EQ(f->mode & 0777, 0604u) << "the mode says it all";
	EXPECT_EQ(ext4_xattr_get(f, 2, "", nullptr, 0), -ENODATA) << "no attribute stored";
	EXPECT_EQ(EXT4_I(f)->i_file_acl, 0u);
	posix_acl_drop(acl);
	path_put(&p);
}

/*
 * An attribute set inside a caller's handle that no longer has the credits of the change is
 * refused with ENOSPC before anything changes; in a handle of its own it is stored.
 */
TEST_F(Ext4Orphan, AnAttributeSetInAShortHandleIsRefused)
{
	mount_volume("-b 4096 -O ^orphan_file", 1, 0);
	attach_journal();
	inode *f = file(1);
	jbd2_journal_handle *h = ext4_journal_start(f, EXT4_HT_INODE, 2);
	ASSERT_FALSE(is_error_ptr(h));
	EXPECT_EQ(ext4_xattr_set(f, EXT4_XATTR_INDEX_USER, "short", "value", 5, 0), -ENOSPC);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	EXPECT_EQ(ext4_xattr_get(f, EXT4_XATTR_INDEX_USER, "short", nullptr, 0), -ENODATA);
	EXPECT_EQ(ext4_xattr_set(f, EXT4_XATTR_INDEX_USER, "short", "value", 5, 0), 0);
	char back[8] = {};
	EXPECT_EQ(ext4_xattr_get(f, EXT4_XATTR_INDEX_USER, "short", back, sizeof(back)), 5);
	EXPECT_STREQ(back, "value");
}

} // namespace

namespace
{

/* Whether the inode's own attribute area (after extra fields of `extra` bytes) holds the entry. */
bool in_inode_area(const ext4_disk_inode *raw, u32 extra, u32 inode_size, int index,
		   const char *name)
{
	const char *base = reinterpret_cast<const char *>(raw);
	const char *header = base + EXT4_GOOD_OLD_INODE_SIZE + extra, *end = base + inode_size;
	if (get_unaligned_le32(header) != EXT4_XATTR_MAGIC)
		return false;
	size_t len = strlen(name);
	for (auto *e = reinterpret_cast<const ext4_disk_xattr_entry *>(header + 4);
	     reinterpret_cast<const char *>(e) + 4 <= end && !ext4_xattr_is_last(e);
	     e = ext4_xattr_next(e))
		if (e->e_name_index == index && e->e_name_len == len &&
		    !memcmp(e->e_name, name, len))
			return true;
	return false;
}

/*
 * Growing an inode's extra fields moves attributes out to the block, but
 * never the inline-data attribute: with it alone left in the way the growth
 * is refused and the data stay where they are.
 */
TEST_F(Ext4Orphan, ExpansionNeverMovesTheInlineDataAttribute)
{
	mount_volume("-b 4096 -O inline_data,^orphan_file", 2, 100, "ea_set /f1 user.a abcd");
	struct row {
		int file;
		u32 want;
		int result;
		bool user_moved;
	} rows[] = {
	    {1, 48, 0, true},        /* user.a goes to the block, the data attribute stays */
	    {2, 96, -ENOSPC, false}, /* only the data attribute could make room */
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.file);
		inode *f = file(r.file);
		ext4_incore_inode *ei = EXT4_I(f);
		u32 before = ei->i_extra_isize;
		ext4_iloc iloc = {};
		ASSERT_EQ(__ext4_get_inode_loc(sb, f->ino, nullptr, &iloc, nullptr), 0);
		jbd2_journal_handle *h = ext4_journal_start(f, EXT4_HT_INODE, 8);
		ASSERT_FALSE(is_error_ptr(h));
		bool no_expand = false;
		down_write(&ei->xattr_sem);
		EXPECT_EQ(__ext4_expand_extra_isize(f, r.want, &iloc, h, &no_expand), r.result);
		up_write(&ei->xattr_sem);
		EXPECT_EQ(ext4_journal_stop(h), 0);
		auto *raw =
		    reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
		u32 extra = r.result ? before : r.want;
		EXPECT_EQ(ei->i_extra_isize, extra);
		EXPECT_TRUE(
		    in_inode_area(raw, extra, s->inode_size, EXT4_XATTR_INDEX_SYSTEM, "data"));
		EXPECT_EQ(ext4_xattr_get(f, EXT4_XATTR_INDEX_SYSTEM, "data", nullptr, 0), 40);
		if (r.user_moved) {
			EXPECT_FALSE(in_inode_area(raw, extra, s->inode_size, 1, "a"));
			EXPECT_NE(ei->i_file_acl, 0u);
			char value[8] = {};
			EXPECT_EQ(ext4_xattr_get(f, 1, "a", value, sizeof(value)), 4);
			EXPECT_EQ(memcmp(value, "abcd", 4), 0);
		}
		brelse(iloc.bh);
	}
}

} // namespace

namespace
{

/* A block-mapped truncation's credits: the data-transaction credits (24 with the extents
 * feature, 12 without) and the file's block count kept within 2..64. */
TEST_F(Ext4Orphan, TruncateCredits)
{
	struct row {
		const char *features;
		u64 blocks; /* in file-system blocks */
		int credits;
	} rows[] = {
	    {"-O ^orphan_file", 0, 26},
	    {"-O ^orphan_file", 40, 64},
	    {"-O ^orphan_file", 1000, 88},
	    {"-O ^extent,^64bit,^orphan_file", 1, 14},
	    {"-O ^extent,^64bit,^orphan_file", 64, 76},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.features) + " " + std::to_string(r.blocks));
		mount_volume(std::string("-b 4096 ") + r.features, 1, 0);
		inode *f = file(1);
		u64 saved = f->blocks;
		f->blocks = r.blocks << 3;
		EXPECT_EQ(ext4_truncate_credits(f), r.credits);
		f->blocks = saved;
		TearDown();
		SetUp();
	}
}

} // namespace

namespace
{

/* Where logical block lblk of i lies on the disk, or 0 for a hole. */
u64 where(inode *i, u32 lblk)
{
	ext4_map_request m = {};
	m.m_lblk = lblk;
	m.m_len = 1;
	return ext4_map_blocks(nullptr, i, &m, 0) > 0 ? m.m_pblk : 0;
}

/*
 * Swapping ten blocks of two files across a hole of three in the second:
 * the hole's blocks are skipped without being counted, each side keeps
 * what lies there, the rest change places.
 */
TEST_F(Ext4Orphan, SwapsAcrossHoles)
{
	mount_volume("-b 4096 -O ^orphan_file", 2, 40960, "punch /f2 2 4");
	inode *a = file(1), *b = file(2);
	std::vector<u64> was_a, was_b;
	for (u32 k = 0; k < 10; k++) {
		was_a.push_back(where(a, k));
		was_b.push_back(where(b, k));
	}
	ASSERT_EQ(was_b[2] | was_b[3] | was_b[4], 0u) << "the hole";
	ASSERT_NE(was_a[2], 0u);
	jbd2_journal_handle *h = ext4_journal_start(a, EXT4_HT_MOVE_EXTENTS, 20);
	ASSERT_FALSE(is_error_ptr(h));
	down_write(&a->i_rwsem);
	down_write(&b->i_rwsem);
	down_write(&EXT4_I(a)->i_data_sem);
	down_write(&EXT4_I(b)->i_data_sem);
	int err = 0;
	EXPECT_EQ(ext4_swap_extents(h, a, b, 0, 0, 10, false, &err), 7u);
	EXPECT_EQ(err, 0);
	up_write(&EXT4_I(b)->i_data_sem);
	up_write(&EXT4_I(a)->i_data_sem);
	up_write(&b->i_rwsem);
	up_write(&a->i_rwsem);
	EXPECT_EQ(ext4_journal_stop(h), 0);
	for (u32 k = 0; k < 10; k++) {
		bool hole = k >= 2 && k <= 4;
		EXPECT_EQ(where(a, k), hole ? was_a[k] : was_b[k]) << k;
		EXPECT_EQ(where(b, k), hole ? 0 : was_a[k]) << k;
	}
}

} // namespace
