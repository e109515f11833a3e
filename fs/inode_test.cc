/* The inode cache over the fake file system: numbers, parking, eviction, reclaim, bad inodes. */
#include "fake_fs.h"

#include "internal.h"

#include "../lib/printk_capture.h"

#include <norva/blkdev.h>
#include <norva/cdev.h>
#include <norva/pipe.h>
#include <norva/page_cache.h>

namespace
{

// GoogleTest builds a new fixture for each test, so LRU counts and inode numbers start afresh with
// the fake file system. Counters outside it carry over.
struct Inodes : ::testing::Test {
	fake_fs fs;
	void SetUp() override { fs.init(); }
	void TearDown() override { fs.destroy(); }
};

/* A head word of the page-cache index as reclaim would leave it. */
void set_index_head(inode *i, void *head) NO_THREAD_SAFETY_ANALYSIS
{
	i->data.index.xa_head = head;
}

TEST(InodeNumbers, NextNumberSkipsZero)
{
	// Sets the shared counter two steps before its 32-bit wrap: 0xfffffffe gives 0xffffffff, the
	// next step would give 0, and that is passed over for 1.
	last_ino = 0xfffffffeu;
	EXPECT_EQ(get_next_ino(), 0xffffffffu);
	EXPECT_EQ(get_next_ino(), 1u);
	EXPECT_EQ(get_next_ino(), 2u);
}

// The second argument is a floor: numbering starts above 100. While an inode numbered 104 is
// hashed, the number after 103 is 105.
TEST_F(Inodes, UniqueNumbersSkipHashedOnes)
{
	EXPECT_EQ(iunique(&fs.sb, 100), 101u);
	EXPECT_EQ(iunique(&fs.sb, 100), 102u);
	inode *taken = fs.inode_of(104, MODE_REG);
	EXPECT_EQ(iunique(&fs.sb, 100), 103u);
	EXPECT_EQ(iunique(&fs.sb, 100), 105u);
	iput(taken);
}

TEST_F(Inodes, NewInodeDefaults)
{
	inode *i = new_inode(&fs.sb);
	ASSERT_NE(i, nullptr);
	EXPECT_EQ(atomic_read(&i->refcount), 1);
	EXPECT_EQ(i->nlink, 1u);
	EXPECT_EQ(i->state, 0u);
	EXPECT_EQ(i->blkbits, 12);
	EXPECT_EQ(i->mapping, &i->data);
	EXPECT_EQ(i->data.host, i);
	EXPECT_EQ(i->acl, ACL_NOT_CACHED);
	EXPECT_EQ(i->fops->open(i, nullptr), -ENXIO);
	EXPECT_EQ(i->op_flags & IOP_MGTIME, 0u);
	// The type's flag is read when an inode is made, so i, created earlier, lacks the multigrain
	// bit and j has it.
	fs.type.flags |= FS_TYPE_MGTIME;
	inode *j = new_inode(&fs.sb);
	EXPECT_TRUE(j->op_flags & IOP_MGTIME);
	fs.type.flags &= ~FS_TYPE_MGTIME;
	iput(i); /* not hashed: evicted at once */
	iput(j);
}

TEST_F(Inodes, LookupFindsTheSameInode)
{
	inode *a = fs.inode_of(7, MODE_REG | 0644);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(ilookup(&fs.sb, 7), a);
	// ilookup added a reference to the one from inode_of, which is why two puts follow.
	EXPECT_EQ(atomic_read(&a->refcount), 2);
	EXPECT_EQ(ilookup(&fs.sb, 8), nullptr);
	iput(a);
	iput(a);
}

TEST_F(Inodes, LastReferenceParksOrEvicts)
{
	// These two counts are not tied to one super block, so the test compares differences; the LRU
	// count below belongs to this file system and is checked outright.
	long idle = inodes_idle(), alive = inodes_in_existence();
	inode *kept = fs.inode_of(10, MODE_REG);
	iput(kept);
	EXPECT_EQ(inodes_idle(), idle + 1);
	EXPECT_EQ(list_lru_count(&fs.sb.inode_lru), 1u);
	/* A parked inode is found again and leaves the LRU lazily. */
	EXPECT_EQ(ilookup(&fs.sb, 10), kept);
	iput(kept);

	inode *dontcache = fs.inode_of(11, MODE_REG);
	dontcache->state |= I_STATE_DONTCACHE;
	iput(dontcache);
	host_rcu_quiescent();
	EXPECT_EQ(ilookup(&fs.sb, 11), nullptr);
	// Only kept is left above the starting count: it is parked, while dontcache was evicted by its
	// last put.
	EXPECT_EQ(inodes_in_existence(), alive + 1);

	inode *unlinked = fs.inode_of(12, MODE_REG);
	// With no links left, the last put evicts the inode although it is still hashed.
	clear_nlink(unlinked);
	iput(unlinked);
	EXPECT_EQ(ilookup(&fs.sb, 12), nullptr);
}

// The first put parks the inode; the second finds it still on the LRU and sets the referenced bit.
// One shrinker pass clears that bit and rotates the inode, the next one frees it.
TEST_F(Inodes, ReferencedInodeSurvivesOneShrinkerPass)
{
	inode *i = fs.inode_of(20, MODE_REG);
	iput(i);
	/* Used again while parked: marked referenced by the next last put. */
	EXPECT_EQ(ilookup(&fs.sb, 20), i);
	iput(i);
	EXPECT_TRUE(i->state & I_STATE_REFERENCED);
	fs.shrink();
	// The peek takes no reference, so it does not keep the inode from the second pass.
	EXPECT_EQ(inode_hash_peek_ino(&fs.sb, 20), i);
	EXPECT_FALSE(i->state & I_STATE_REFERENCED);
	fs.shrink();
	EXPECT_EQ(inode_hash_peek_ino(&fs.sb, 20), nullptr);
}

// One shrink call covers both visits: the first erases the entry and asks for a retry, the second
// finds an empty index and frees the inode.
TEST_F(Inodes, ShadowOnlyInodeIsRetriedThenFreed)
{
	inode *i = fs.inode_of(21, MODE_REG);
	set_index_head(i, reinterpret_cast<void *>(0x1001)); /* a value entry */
	EXPECT_TRUE(mapping_can_shrink(&i->data));
	iput(i);
	fs.shrink();
	EXPECT_EQ(inode_hash_peek_ino(&fs.sb, 21), nullptr);
}

TEST_F(Inodes, ResidentPagesKeepAnInodeOffTheLru)
{
	inode *i = fs.inode_of(22, MODE_REG);
	set_index_head(i, reinterpret_cast<void *>(0x10002)); /* an index node */
	EXPECT_FALSE(mapping_can_shrink(&i->data));
	iput(i);
	EXPECT_EQ(list_lru_count(&fs.sb.inode_lru), 0u);
	// The made-up node pointer has to go before anything walks the index. The inode already has no
	// references, so inode_lru_add can park it now.
	set_index_head(i, nullptr);
	inode_lru_add(i);
	EXPECT_EQ(list_lru_count(&fs.sb.inode_lru), 1u);
}

// Only the inode with a zero count goes; busy still holds the reference from inode_of and remains
// hashed.
TEST_F(Inodes, EvictInodesSkipsReferenced)
{
	inode *busy = fs.inode_of(30, MODE_REG);
	inode *idle = fs.inode_of(31, MODE_REG);
	iput(idle);
	evict_inodes(&fs.sb);
	host_rcu_quiescent();
	EXPECT_EQ(inode_hash_peek_ino(&fs.sb, 31), nullptr);
	EXPECT_EQ(inode_hash_peek_ino(&fs.sb, 30), busy);
	iput(busy);
}

TEST_F(Inodes, BadInodeFailsEveryOperation)
{
	inode *i = iget_locked(&fs.sb, 40);
	ASSERT_TRUE(i->state & I_STATE_NEW);
	iget_failed(i);
	host_rcu_quiescent();
	/* The failed inode was unhashed: a new lookup makes a fresh one. */
	EXPECT_EQ(ilookup(&fs.sb, 40), nullptr);

	inode *j = fs.inode_of(41, MODE_DIR | 0755);
	make_bad_inode(j);
	EXPECT_TRUE(is_bad_inode(j));
	// Marking the directory bad also turns it into a regular file.
	EXPECT_EQ(j->mode, MODE_REG);
	EXPECT_EQ(j->fops->open(j, nullptr), -EIO);
	EXPECT_EQ(ptr_error(j->ops->lookup(j, nullptr, 0)), -EIO);
	// Null arguments will do, as the bad operations fail without looking at them.
	EXPECT_EQ(j->ops->getattr(nullptr, nullptr, nullptr, 0, 0), -EIO);
	EXPECT_EQ(j->ops->setattr(nullptr, nullptr, nullptr), -EIO);
	EXPECT_EQ(j->ops->permission(nullptr, j, 4), -EIO);
	EXPECT_EQ(j->ops->flush_lazy_times, nullptr);
	EXPECT_FALSE(is_bad_inode(fs.root_inode));
	iput(j);
}

// Inode a is hashed but still marked new, so inserting b under the same number fails with -EBUSY.
TEST_F(Inodes, CreatingInsertCollides)
{
	inode *a = inode_alloc_for_sb(&fs.sb);
	a->ino = 50;
	ASSERT_EQ(insert_inode_locked(a), 0);
	inode *b = inode_alloc_for_sb(&fs.sb);
	b->ino = 50;
	EXPECT_EQ(insert_inode_locked(b), -EBUSY);
	/* A lookup that meets an inode being created finds nothing. */
	EXPECT_EQ(ilookup(&fs.sb, 50), nullptr);
	// Without links, b is evicted by its put instead of being parked.
	clear_nlink(b);
	iput(b);
	unlock_new_inode(a);
	// evict_inodes reaches parked inodes only through the super block's list, so a has to be on it
	// before its last put.
	inode_sb_list_add(a);
	iput(a);
}

int lazy_flushes;
void flush_times(inode *i)
{
	lazy_flushes++;
	// iput starts over as long as this bit is set on a linked inode, so a flush that left it would
	// keep it looping.
	i->state &= ~I_DIRTY_TIME;
}
constexpr inode_operations lazy_ops = {.flush_lazy_times = flush_times};

TEST_F(Inodes, LazyTimesAreFlushedBeforeTheLastPut)
{
	inode *i = fs.inode_of(70, MODE_REG);
	i->ops = &lazy_ops;
	i->state |= I_DIRTY_TIME;
	// The put flushes first, goes round its loop again and then parks the inode.
	iput(i);
	EXPECT_EQ(lazy_flushes, 1);
	EXPECT_EQ(list_lru_count(&fs.sb.inode_lru), 1u);
	/* Without the operation the inode is marked dirty instead: it stays off the LRU. */
	inode *j = fs.inode_of(71, MODE_REG);
	j->state |= I_DIRTY_TIME;
	iput(j);
	EXPECT_EQ(j->state & (I_DIRTY_TIME | I_DIRTY_SYNC), I_DIRTY_SYNC);
	EXPECT_EQ(list_lru_count(&fs.sb.inode_lru), 1u);
	// Clears by hand what writeback would clear; after that nothing bars j from the LRU, and the
	// count rises to 2.
	j->state &= ~I_DIRTY_SYNC;
	inode_lru_add(j);
	EXPECT_EQ(list_lru_count(&fs.sb.inode_lru), 2u);
}

/* The lookup's sleep on a freeing inode lets the eviction finish, as another task would. */
struct finish_eviction {
	// Queued with call_rcu, which sets when evict_victim runs.
	rcu_callback rcu;
	inode *victim;
	bool ran;
} evictor;

// The callback ignores its argument and finds the inode through the file-level evictor, so only
// one such eviction can be pending at a time.
void evict_victim(rcu_callback *)
{
	evictor.ran = true;
	inode_evict(evictor.victim);
}

TEST_F(Inodes, LookupWaitsForAFreeingInode)
{
	inode *i = fs.inode_of(90, MODE_REG);
	/* The state the last iput leaves an inode in just before its eviction. */
	atomic_set(&i->refcount, 0);
	i->state |= I_STATE_FREEING;
	evictor = {.victim = i, .ran = false};
	// Queued before the lookup, because ilookup does not return until the freeing inode has been
	// unhashed.
	call_rcu(&evictor.rcu, evict_victim);
	EXPECT_EQ(ilookup(&fs.sb, 90), nullptr);
	EXPECT_TRUE(evictor.ran);
	/* And a new incarnation can be made at once. */
	inode *j = fs.inode_of(90, MODE_REG);
	EXPECT_NE(j, nullptr);
	iput(j);
}

TEST_F(Inodes, SyncRulesAndMatchWalk)
{
	inode *reg = fs.inode_of(60, MODE_REG);
	inode *dir = fs.inode_of(61, MODE_DIR | 0755);
	// Each row gives the super block flags, the inode flags and the expected answers for a file
	// and a directory. The two DIRSYNC rows differ from the SYNC ones in leaving regular files
	// alone.
	struct {
		u32 sb_flags, inode_flags;
		bool reg_sync, dir_sync;
	} rows[] = {
	    {0, 0, false, false},
	    {SB_F_SYNC, 0, true, true},
	    {0, INODE_F_SYNC, true, true},
	    {SB_F_DIRSYNC, 0, false, true},
	    {0, INODE_F_DIRSYNC, false, true},
	};
	for (auto &r : rows) {
		// Replaces just the two sync bits, so flags such as SB_F_ACTIVE survive from row to row.
		fs.sb.flags = (fs.sb.flags & ~(SB_F_SYNC | SB_F_DIRSYNC)) | r.sb_flags;
		reg->flags = dir->flags = r.inode_flags;
		EXPECT_EQ(inode_needs_sync(reg), r.reg_sync);
		EXPECT_EQ(inode_needs_sync(dir), r.dir_sync);
	}
	fs.sb.flags &= ~(SB_F_SYNC | SB_F_DIRSYNC);
	reg->flags = dir->flags = 0;

	// A match callback answers 1 to take the inode and 0 to go on; the 2 from stop below ends the
	// walk with nothing found.
	auto pick = [](inode *i, unsigned long, void *want) {
		return i->ino == *static_cast<u64 *>(want) ? 1 : 0;
	};
	u64 want = 60;
	EXPECT_EQ(inode_hash_match_nowait(&fs.sb, 60, pick, &want), reg);
	// Still 1: this lookup hands out the inode without a reference.
	EXPECT_EQ(atomic_read(&reg->refcount), 1);
	auto stop = [](inode *, unsigned long, void *) { return 2; };
	EXPECT_EQ(inode_hash_match_nowait(&fs.sb, 60, stop, nullptr), nullptr);
	bool isnew = true;
	auto same = [](inode *i, void *want) { return int(i->ino == *static_cast<u64 *>(want)); };
	/* The inode-number hash is the number itself, so a test walk of bucket 61 finds it. */
	want = 61;
	EXPECT_EQ(inode_lookup_nowait(&fs.sb, 61, same, &want, &isnew), dir);
	EXPECT_FALSE(isnew);
	iput(dir);
	// The second put returns the reference that inode_lookup_nowait took.
	iput(dir);
	iput(reg);
}

} // namespace

namespace
{

u64 block_times_eight(page_cache_mapping *, u64 block)
{
	return block * 8;
}

constexpr mapping_operations mapped_ops = {.bmap = block_times_eight};

TEST_F(Inodes, BlockMapGoesThroughTheMapping)
{
	inode *i = fs.inode_of(20, MODE_REG);
	// A block number beyond 32 bits shows a narrowed result at once: 0x100000001 times 8 is
	// 0x800000008.
	u64 block = 0x100000001ull;
	EXPECT_EQ(inode_map_block(i, &block), -EINVAL);
	// A failed mapping leaves the caller's block number as it was.
	EXPECT_EQ(block, 0x100000001ull);
	i->data.ops = &mapped_ops;
	EXPECT_EQ(inode_map_block(i, &block), 0);
	EXPECT_EQ(block, 0x800000008ull);
	i->data.ops = nullptr;
	iput(i);
}

TEST_F(Inodes, SpecialInodesKeepTheirDeviceNumbers)
{
	struct row {
		unsigned mode;
		const file_ops *ops; /* null: the inode keeps its own */
		u32 rdev;
	} rows[] = {
	    {MODE_CHAR | 0600, &char_device_fops, 0x500001},
	    {MODE_BLOCK | 0600, &bdev_file_ops, 0x800001},
	    {MODE_FIFO | 0600, &pipe_fifo_fops, 0},
	    {MODE_SOCK | 0600, nullptr, 0},
	};
	u64 ino = 30;
	for (const row &r : rows) {
		SCOPED_TRACE(r.mode);
		inode *i = fs.inode_of(ino++, MODE_REG);
		const file_ops *before = i->fops;
		init_special_inode(i, r.mode, 0x500001);
		EXPECT_EQ(i->mode, r.mode);
		// The row's rdev counts only as zero or not: each call passes 0x500001, which character
		// and block inodes keep and the fifo and socket do not.
		EXPECT_EQ(i->rdev, r.rdev ? 0x500001u : 0u);
		EXPECT_EQ(i->fops, r.ops ? r.ops : before);
		iput(i);
	}
}

TEST_F(Inodes, DamagedMappingsAreDescribedSafely)
{
	auto lines = [](const page_cache_mapping *m) {
		printk_capture log;
		mapping_debug_print(m);
		return log.text();
	};
	// An address with no mapping behind it; the printer must report the pointer instead of
	// following it.
	auto *unmapped = reinterpret_cast<const page_cache_mapping *>(0x1000);
	EXPECT_NE(lines(unmapped).find("invalid mapping:00001000"), std::string::npos);

	page_cache_mapping hostless{};
	// A mapping without a host still gets its operations printed, but no inode number.
	EXPECT_NE(lines(&hostless).find("aops:"), std::string::npos);
	EXPECT_EQ(lines(&hostless).find("ino:"), std::string::npos);

	page_cache_mapping bad_host{};
	bad_host.host = reinterpret_cast<inode *>(0x2000);
	EXPECT_NE(lines(&bad_host).find(" invalid inode:00002000"), std::string::npos);

	inode *i = fs.inode_of(0x2a, MODE_REG);
	std::string text = lines(i->mapping);
	EXPECT_NE(text.find(" ino:2a\n"), std::string::npos) << text;
	// Longer than the printer's name buffer: 63 of the 70 characters are expected in the output.
	std::string name(70, 'n');
	dentry *d = fs.child(fs.sb.root, name.c_str());
	d_add(d, i);
	text = lines(i->mapping);
	EXPECT_NE(text.find(" ino:2a dentry name(?):\"" + std::string(63, 'n') + "\"\n"),
		  std::string::npos)
	    << text;
	// d_add passed the inode's reference to the dentry, so the test ends with dput and no iput.
	dput(d);
}

} // namespace
