/* Single-name lookups over the fake file system. */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <norva/mnt_idmapping.h>
#include <norva/namei.h>

namespace
{

const table_fs_entry entries[] = {
    {"file", 2, MODE_REG | 0644},
    {"dir", 3, MODE_DIR | 0755},
};

int revalidations;
// Answers "invalid" on the first call after the counter is zeroed and "valid" from then on.
int stale_once(inode *, const hashed_name *, dentry *, unsigned)
{
	return revalidations++ == 0 ? 0 : 1;
}
constexpr dentry_ops stale_ops = {.revalidate = stale_once};

// Each test runs with the root directory held for reading, which keeps the lock warning quiet. The
// unlocked variants then take a second shared hold on top of it.
struct Lookups : Capability {
	fake_fs fs;
	void SetUp() override NO_THREAD_SAFETY_ANALYSIS
	{
		Capability::SetUp();
		fs.init();
		fs.table = {entries, 2};
		down_read(&fs.root_inode->i_rwsem);
	}
	// Expects the shared hold from SetUp() to be in place still, so a test that gives it up must
	// take it back.
	void TearDown() override NO_THREAD_SAFETY_ANALYSIS
	{
		up_read(&fs.root_inode->i_rwsem);
		fs.destroy();
		Capability::TearDown();
	}
	// The hash stays 0 until lookup_name_check() fills it in. The explicit length allows names
	// with a NUL inside.
	static hashed_name name_of(const char *s, u32 len) { return hashed_name{len, 0, s}; }
	static hashed_name name_of(const char *s) { return name_of(s, u32(__builtin_strlen(s))); }
};

TEST_F(Lookups, BadNamesFailBeforeThePermissionCheck)
{
	/* No search permission on the root for anyone without capabilities... */
	fs.root_inode->mode = MODE_DIR | 0600;
	// The last name needs its length spelled out: strlen() would stop at 1 and leave the valid
	// name "a".
	struct {
		const char *s;
		u32 len;
	} bad[] = {{"", 0}, {".", 1}, {"..", 2}, {"a/b", 3}, {"a\0b", 3}};
	for (auto &b : bad) {
		hashed_name q = name_of(b.s, b.len);
		EXPECT_EQ(ptr_error(lookup_one(&nop_mnt_idmap, &q, fs.sb.root)), -EACCES) << b.s;
		// This variant asks for no permission, so its -EACCES can come only from the name check.
		EXPECT_EQ(ptr_error(lookup_noperm(&q, fs.sb.root)), -EACCES) << b.s;
	}
	/* Three dots are an ordinary name. */
	fs.root_inode->mode = MODE_DIR | 0755;
	// Length 3 is past both dot cases, so the name reaches the file system, which has no such
	// entry and leaves a negative dentry.
	hashed_name dots = name_of("...");
	dentry *d = lookup_noperm(&dots, fs.sb.root);
	ASSERT_FALSE(is_error_ptr(d));
	EXPECT_EQ(d->d_inode, nullptr);
	dput(d);
}

TEST_F(Lookups, SearchPermissionAndPositiveVariants)
{
	hold(0, 0, 0);
	// Mode 0600 has no execute bit for owner, group or others, so search is refused whichever
	// class applies.
	fs.root_inode->mode = MODE_DIR | 0600;
	fs.root_inode->uid = {4242};
	hashed_name q = name_of("file");
	EXPECT_EQ(ptr_error(lookup_one(&nop_mnt_idmap, &q, fs.sb.root)), -EACCES);
	/* Not cached yet: the cache-only lookup answers null and asks no one. */
	EXPECT_EQ(try_lookup_noperm(&q, fs.sb.root), nullptr);
	// Succeeds under the same mode that stopped lookup_one(), and leaves the name cached for the
	// next call.
	dentry *d = lookup_noperm(&q, fs.sb.root);
	ASSERT_FALSE(is_error_ptr(d));
	EXPECT_NE(d->d_inode, nullptr);
	dentry *again = try_lookup_noperm(&q, fs.sb.root);
	EXPECT_EQ(again, d);
	// The second lookup took its own reference on the same dentry, hence two drops.
	dput(again);
	dput(d);

	fs.root_inode->mode = MODE_DIR | 0755;
	hashed_name missing = name_of("missing");
	EXPECT_EQ(ptr_error(lookup_one_positive_unlocked(&nop_mnt_idmap, &missing, fs.sb.root)),
		  -ENOENT);
	// The same missing name without the positive filter: the caller gets the negative dentry and
	// has to drop it.
	dentry *neg = lookup_one(&nop_mnt_idmap, &missing, fs.sb.root);
	ASSERT_FALSE(is_error_ptr(neg));
	EXPECT_EQ(neg->d_inode, nullptr);
	dput(neg);
}

TEST_F(Lookups, ExclusiveLookupForCreation)
{
	hashed_name q = name_of("dir");
	// lookup_one_exclusive() takes the hash as given, so each name is prepared here first.
	ASSERT_EQ(lookup_name_check(&q, fs.sb.root), 0);
	EXPECT_EQ(ptr_error(lookup_one_exclusive(&q, fs.sb.root, WALK_CREATE | WALK_EXCL)),
		  -EEXIST);
	hashed_name fresh = name_of("fresh");
	ASSERT_EQ(lookup_name_check(&fresh, fs.sb.root), 0);
	EXPECT_EQ(ptr_error(lookup_one_exclusive(&fresh, fs.sb.root, 0)), -ENOENT);
	// The name that just failed with flags 0 now succeeds, because WALK_CREATE accepts a negative
	// dentry.
	dentry *d = lookup_one_exclusive(&fresh, fs.sb.root, WALK_CREATE | WALK_EXCL);
	ASSERT_FALSE(is_error_ptr(d));
	EXPECT_EQ(d->d_inode, nullptr);
	dput(d);
}

TEST_F(Lookups, InvalidCachedEntryIsLookedUpAgain)
{
	hashed_name q = name_of("file");
	dentry *first = lookup_noperm(&q, fs.sb.root);
	ASSERT_FALSE(is_error_ptr(first));
	/* From now on the cached entry answers "invalid" once. */
	spin_lock(&first->refs.lock);
	// The operations and the flag change together under the dentry's lock, since the flag is what
	// sends revalidate() to them.
	first->ops = &stale_ops;
	first->d_flags |= DF_OP_REVALIDATE;
	spin_unlock(&first->refs.lock);
	revalidations = 0;
	// The cached entry answers 0, is unhashed and dropped, and counts as a miss, so the slow path
	// builds a new dentry.
	dentry *second = lookup_noperm(&q, fs.sb.root);
	ASSERT_FALSE(is_error_ptr(second));
	EXPECT_EQ(revalidations, 1);
	// The test's own reference keeps the old dentry readable after it has left the cache.
	EXPECT_TRUE(d_unhashed(first));
	EXPECT_NE(second, first);
	EXPECT_FALSE(d_unhashed(second));
	// Only the name entry was replaced: both dentries lead to the same inode.
	EXPECT_EQ(second->d_inode, first->d_inode);
	dput(second);
	dput(first);
}

} // namespace

namespace
{

TEST_F(Lookups, KillableLookupStopsOnlyForAFatalSignal) NO_THREAD_SAFETY_ANALYSIS
{
	hashed_name q = name_of("file");
	/* Cached: no wait for the directory at all. */
	dentry *d = lookup_one_positive_killable(&nop_mnt_idmap, &q, fs.sb.root);
	ASSERT_FALSE(is_error_ptr(d));
	dput(d);

	/* A writer holds the directory: a pending fatal signal ends the wait. */
	up_read(&fs.root_inode->i_rwsem);
	// This same task is now the writer, so without the signal the read lock below would wait
	// forever.
	down_write(&fs.root_inode->i_rwsem);
	thread_flags_set(&task.thread_info, THREAD_SIGNAL_PENDING);
	// Signal n is bit n - 1, so signal 9 is 1 << 8 = 0x100.
	task.pending.signal.sig[0] = 0x100; /* SIGKILL */
	// A name not looked up before, because a cached one would be answered without touching the
	// lock.
	hashed_name dir = name_of("dir");
	EXPECT_EQ(ptr_error(lookup_one_positive_killable(&nop_mnt_idmap, &dir, fs.sb.root)),
		  -EINTR);
	task.pending.signal.sig[0] = 0;
	thread_flags_clear(&task.thread_info, THREAD_SIGNAL_PENDING);
	up_write(&fs.root_inode->i_rwsem);
	// Restores the fixture's shared hold, which TearDown() releases. With the writer still in
	// place the next lookup would block.
	down_read(&fs.root_inode->i_rwsem);

	hashed_name missing = name_of("missing");
	EXPECT_EQ(ptr_error(lookup_one_positive_killable(&nop_mnt_idmap, &missing, fs.sb.root)),
		  -ENOENT);
	// Refused by the name check, before the cache or the lock is tried.
	hashed_name dot = name_of(".");
	EXPECT_EQ(ptr_error(lookup_one_positive_killable(&nop_mnt_idmap, &dot, fs.sb.root)),
		  -EACCES);
}

} // namespace
