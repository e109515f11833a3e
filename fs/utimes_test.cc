/*
 * The time-setting calls: the attribute change each form of times asks
 * for, the values refused before any lookup, and utimensat with both
 * times left out, which succeeds without looking at the path.
 */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <norva/fs_attr.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/task_work.h>
#include <norva/utimes.h>

#include "mount_internal.h"

namespace
{

// Runs the time-setting calls against a small fake file system mounted afresh for each test. SetUp
// layers the mount over the credential fixture, and TearDown drops it and runs the pending work
// before the base fixture goes. The vfs_utimes tests hand over a path built from the mount's root
// and read that root inode's times directly, while the call-level tests pass big-endian records
// and path strings.
struct Utimes : Capability {
	fs_type type{.name = "timefs", .flags = 0, .context_init = fake_fs_context_init};
	vfsmount *m = nullptr;

	void SetUp() override
	{
		Capability::SetUp();
		// Static, so the mount cache is made once per process although SetUp runs for every test.
		static bool caches;
		fake_fs_caches_init();
		if (!caches) {
			mount_cache_init();
			caches = true;
		}
		m = vfs_mount_type(&type, 0, "time0", nullptr);
		ASSERT_FALSE(is_error_ptr(m));
	}
	void TearDown() override
	{
		// TearDown also runs after a failed assertion in SetUp, when m may still be null or hold
		// an error pointer.
		if (m && !is_error_ptr(m))
			mntput(m);
		task_work_run_pending();
		host_rcu_quiescent();
		Capability::TearDown();
	}
};

TEST_F(Utimes, EachFormSetsTheTimesItNames)
{
	constexpr timespec64 NOW = {0, UTIMES_NOW}, OMIT = {0, UTIMES_OMIT};
	const timespec64 old = {7, 7};
	struct {
		const char *what;
		timespec64 atime, mtime;
		bool null_times;
		bool atime_given, mtime_given; /* the inode then holds exactly the given time */
		bool atime_kept, mtime_kept;
	} cases[] = {
	    {"no times: touch", {}, {}, true, false, false, false, false},
	    {"both now: touch", NOW, NOW, false, false, false, false, false},
	    {"access given, modification left", {100, 0}, OMIT, false, true, false, false, true},
	    {"access left, modification given", OMIT, {200, 0}, false, false, true, true, false},
	    {"access now, modification given", NOW, {300, 0}, false, false, true, false, false},
	};
	path p = {m, m->root};
	inode *i = m->root->d_inode;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Both times restart at 7 s, 7 ns for each case, so a kept time still equals old and a
		// time stamped now differs from it.
		i->atime_sec = i->mtime_sec = old.tv_sec;
		i->atime_nsec = i->mtime_nsec = u32(old.tv_nsec);
		timespec64 times[2] = {c.atime, c.mtime};
		ASSERT_EQ(vfs_utimes(&p, c.null_times ? nullptr : times), 0);
		timespec64 a = inode_get_atime(i), mt = inode_get_mtime(i);
		if (c.atime_given)
			EXPECT_TRUE(timespec64_equal(a, c.atime));
		else if (c.atime_kept)
			EXPECT_TRUE(timespec64_equal(a, old));
		else
			EXPECT_FALSE(timespec64_equal(a, old)) << "stamped now";
		if (c.mtime_given)
			EXPECT_TRUE(timespec64_equal(mt, c.mtime));
		else if (c.mtime_kept)
			EXPECT_TRUE(timespec64_equal(mt, old));
		else
			EXPECT_FALSE(timespec64_equal(mt, old)) << "stamped now";
	}
	EXPECT_EQ(real_mount(m)->writers, 0) << "write access is given back";
}

TEST_F(Utimes, RefusedBeforeAnyChange)
{
	path p = {m, m->root};
	const timespec64 before = inode_get_ctime(m->root->d_inode);
	// 1000000000 is one past the largest nanosecond count, 999999999.
	timespec64 bad_nsec[2] = {{0, 1000000000}, {0, 0}};
	EXPECT_EQ(vfs_utimes(&p, bad_nsec), -EINVAL);
	// The bad value sits in the second entry here, so the modification time must be checked as
	// well as the access time.
	timespec64 negative[2] = {{0, 0}, {0, -1}};
	EXPECT_EQ(vfs_utimes(&p, negative), -EINVAL);

	// Pairs of seconds and microseconds: 1000000 is one past the largest valid count, 999999.
	be32 micro[4] = {cpu_to_be32(1), cpu_to_be32(1000000), cpu_to_be32(2), cpu_to_be32(0)};
	EXPECT_EQ(utimes_call("/anything", micro), -EINVAL);
	micro[1] = cpu_to_be32(u32(-1));
	EXPECT_EQ(futimesat_call(WALK_AT_CWD, "/anything", micro), -EINVAL);
	be32 times32[4] = {cpu_to_be32(1), cpu_to_be32(0), cpu_to_be32(2), cpu_to_be32(0)};
	// The times are valid in this and the next call, so the refusal must come from the flags and
	// path arguments.
	EXPECT_EQ(utimensat32_call(WALK_AT_CWD, "/anything", times32, 0x200), -EINVAL);
	EXPECT_EQ(utimensat32_call(3, nullptr, times32, 0x100), -EINVAL);
	EXPECT_TRUE(timespec64_equal(inode_get_ctime(m->root->d_inode), before))
	    << "nothing changed";
}

TEST_F(Utimes, BothOmittedSucceedsOnAMissingPath)
{
	// The seconds are zero and only the nanosecond words carry the omit mark. A lookup of this
	// path would fail, so a result of 0 shows that none decided the outcome.
	be32 omit32[4] = {cpu_to_be32(0), cpu_to_be32(UTIMES_OMIT), cpu_to_be32(0),
			  cpu_to_be32(UTIMES_OMIT)};
	EXPECT_EQ(utimensat32_call(WALK_AT_CWD, "/no/such/path", omit32, 0), 0);
	be64 omit64[4] = {cpu_to_be64(0), cpu_to_be64(UTIMES_OMIT), cpu_to_be64(0),
			  cpu_to_be64(UTIMES_OMIT)};
	EXPECT_EQ(utimensat_call(WALK_AT_CWD, "/no/such/path", omit64, 0), 0);
}

} // namespace
