/*
 * The time-setting calls: the attribute change each form of times asks
 * for, the values refused before any lookup, and utimensat with both
 * times left out, which succeeds without looking at the path.
 */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <asm/host_attr_change.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/task_work.h>
#include <norva/utimes.h>

#include "mount_internal.h"

namespace
{

struct Utimes : Capability {
	fs_type type{.name = "timefs", .flags = 0, .context_init = fake_fs_context_init};
	vfsmount *m = nullptr;

	void SetUp() override
	{
		Capability::SetUp();
		static bool caches;
		fake_fs_caches_init();
		if (!caches) {
			mount_cache_init();
			caches = true;
		}
		m = vfs_mount_type(&type, 0, "time0", nullptr);
		ASSERT_FALSE(is_error_ptr(m));
		host_attr_change_calls = 0;
		host_attr_change_result = 0;
	}
	void TearDown() override
	{
		if (m && !is_error_ptr(m))
			mntput(m);
		task_work_run_pending();
		host_rcu_quiescent();
		Capability::TearDown();
	}
};

constexpr u32 TIMES = ATTR_ACCESS_TIME | ATTR_MODIFY_TIME | ATTR_CHANGE_TIME;

TEST_F(Utimes, RequestOfEachForm)
{
	struct {
		const char *what;
		timespec64 atime, mtime;
		bool null_times;
		u32 valid;
	} cases[] = {
	    {"no times: touch", {}, {}, true, TIMES | ATTR_TOUCH},
	    {"both now: touch", {0, UTIMES_NOW}, {0, UTIMES_NOW}, false, TIMES | ATTR_TOUCH},
	    {"access given, modification left",
	     {100, 5},
	     {0, UTIMES_OMIT},
	     false,
	     ATTR_ACCESS_TIME | ATTR_CHANGE_TIME | ATTR_ACCESS_GIVEN | ATTR_TIMES_SET},
	    {"access left, modification given",
	     {0, UTIMES_OMIT},
	     {200, 999999999},
	     false,
	     ATTR_MODIFY_TIME | ATTR_CHANGE_TIME | ATTR_MODIFY_GIVEN | ATTR_TIMES_SET},
	    {"access now, modification given",
	     {0, UTIMES_NOW},
	     {300, 0},
	     false,
	     TIMES | ATTR_MODIFY_GIVEN | ATTR_TIMES_SET},
	};
	path p = {m, m->root};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		timespec64 times[2] = {c.atime, c.mtime};
		host_attr_change_last = {};
		ASSERT_EQ(vfs_utimes(&p, c.null_times ? nullptr : times), 0);
		EXPECT_EQ(host_attr_change_last.valid, c.valid);
		if (c.valid & ATTR_ACCESS_GIVEN) {
			EXPECT_EQ(host_attr_change_last.access_time.tv_sec, c.atime.tv_sec);
			EXPECT_EQ(host_attr_change_last.access_time.tv_nsec, c.atime.tv_nsec);
		}
		if (c.valid & ATTR_MODIFY_GIVEN) {
			EXPECT_EQ(host_attr_change_last.modify_time.tv_sec, c.mtime.tv_sec);
			EXPECT_EQ(host_attr_change_last.modify_time.tv_nsec, c.mtime.tv_nsec);
		}
	}
	EXPECT_EQ(host_attr_change_calls, 5);
	/* The change's error is the call's, and write access is given back either way. */
	host_attr_change_result = -EPERM;
	EXPECT_EQ(vfs_utimes(&p, nullptr), -EPERM);
	EXPECT_EQ(real_mount(m)->writers, 0);
}

TEST_F(Utimes, RefusedBeforeAnyChange)
{
	path p = {m, m->root};
	timespec64 bad_nsec[2] = {{0, 1000000000}, {0, 0}};
	EXPECT_EQ(vfs_utimes(&p, bad_nsec), -EINVAL);
	timespec64 negative[2] = {{0, 0}, {0, -1}};
	EXPECT_EQ(vfs_utimes(&p, negative), -EINVAL);

	be32 micro[4] = {cpu_to_be32(1), cpu_to_be32(1000000), cpu_to_be32(2), cpu_to_be32(0)};
	EXPECT_EQ(utimes_call("/anything", micro), -EINVAL);
	micro[1] = cpu_to_be32(u32(-1));
	EXPECT_EQ(futimesat_call(WALK_AT_CWD, "/anything", micro), -EINVAL);
	be32 times32[4] = {cpu_to_be32(1), cpu_to_be32(0), cpu_to_be32(2), cpu_to_be32(0)};
	EXPECT_EQ(utimensat32_call(WALK_AT_CWD, "/anything", times32, 0x200), -EINVAL);
	EXPECT_EQ(utimensat32_call(3, nullptr, times32, 0x100), -EINVAL);
	EXPECT_EQ(host_attr_change_calls, 0);
}

TEST_F(Utimes, BothOmittedSucceedsOnAMissingPath)
{
	be32 omit32[4] = {cpu_to_be32(0), cpu_to_be32(UTIMES_OMIT), cpu_to_be32(0),
			  cpu_to_be32(UTIMES_OMIT)};
	EXPECT_EQ(utimensat32_call(WALK_AT_CWD, "/no/such/path", omit32, 0), 0);
	be64 omit64[4] = {cpu_to_be64(0), cpu_to_be64(UTIMES_OMIT), cpu_to_be64(0),
			  cpu_to_be64(UTIMES_OMIT)};
	EXPECT_EQ(utimensat_call(WALK_AT_CWD, "/no/such/path", omit64, 0), 0);
	EXPECT_EQ(host_attr_change_calls, 0);
}

} // namespace
