/*
 * devpts index allocation against the system-wide limit: the reserve is
 * kept back from instances mounted outside the initial mount namespace,
 * an instance's own maximum bounds its numbers, and freed numbers are
 * taken again lowest first.
 */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/devpts.h>
#include <norva/errno.h>

namespace
{

struct DevptsIndexTest : ::testing::Test {
	devpts_instance fsi = {};
	void SetUp() override
	{
		ida_init(&fsi.allocated);
		fsi.max = DEVPTS_INSTANCE_MAX;
		devpts_pty_limit = 4096;
		devpts_pty_reserve = 1024;
		devpts_pty_count = 0;
	}
	void TearDown() override
	{
		ida_destroy(&fsi.allocated);
		devpts_pty_count = 0;
	}
};

TEST_F(DevptsIndexTest, ReserveKeptFromOrdinaryInstances)
{
	struct {
		u32 reserve;
		int in_use;
		int want;
	} cases[] = {
	    {0, 3070, 0}, /* the count becomes 3071: still below 4096 - 1024 */
	    {0, 3071, -ENOSPC}, {1, 3071, 0}, {1, 4094, 0}, {1, 4095, -ENOSPC},
	};
	for (const auto &c : cases) {
		fsi.reserve = c.reserve;
		devpts_pty_count = c.in_use;
		int got = devpts_index_alloc(&fsi);
		EXPECT_EQ(got, c.want) << "reserve " << c.reserve << " in use " << c.in_use;
		EXPECT_EQ(devpts_pty_count, c.in_use + (got >= 0 ? 1 : 0))
		    << "a refusal undoes the count";
		if (got >= 0)
			devpts_index_free(&fsi, got);
		EXPECT_EQ(devpts_pty_count, c.in_use);
	}
}

TEST_F(DevptsIndexTest, InstanceMaximumAndReuse)
{
	fsi.max = 2;
	EXPECT_EQ(devpts_index_alloc(&fsi), 0);
	EXPECT_EQ(devpts_index_alloc(&fsi), 1);
	EXPECT_EQ(devpts_index_alloc(&fsi), -ENOSPC);
	EXPECT_EQ(devpts_pty_count, 2) << "the refused third is not counted";
	devpts_index_free(&fsi, 0);
	EXPECT_EQ(devpts_index_alloc(&fsi), 0) << "lowest free number first";
	devpts_index_free(&fsi, 0);
	devpts_index_free(&fsi, 1);
	EXPECT_EQ(devpts_pty_count, 0);
}

} // namespace
