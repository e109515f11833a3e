/*
 * Lease timing over the tick counter: a break that cannot wait marks the
 * lease and sets its deadline "lease-break-time" seconds on; the lease
 * goes (or is downgraded) once the counter passes it, across a wrap too.
 */
#include <norva/filelock.h>
#include <norva/jiffies.h>
#include <norva/slab.h>
#include <norva/uidgid.h>

#include "files_test_fixture.h"

namespace
{

constexpr file_ops leased_ops = {.set_lease = generic_setlease};

struct LeaseTiming : FilesWorld {
	super_block sb = {};
	inode *node = nullptr;
	file *f = nullptr;

	static void SetUpTestSuite()
	{
		FilesWorld::SetUpTestSuite();
		static bool booted;
		if (!booted) {
			booted = true;
			ASSERT_EQ(file_locks_init(), 0);
		}
	}
	void SetUp() override
	{
		FilesWorld::SetUp();
		node = static_cast<inode *>(calloc(1, sizeof(inode)));
		ASSERT_NE(node, nullptr);
		node->mode = 0100644;
		sb.user_ns = &init_user_ns;
		node->sb = &sb;
		spin_lock_init(&node->lock);
		f = file_alloc_empty(0, current_cred());
		ASSERT_FALSE(is_error_ptr(f));
		f->ops = &leased_ops;
		f->f_inode = node;
		f->mode |= FM_OPENED | FM_READ;
	}
	void TearDown() override
	{
		fput(f);
		FilesWorld::TearDown();
		EXPECT_TRUE(
		    list_empty(&static_cast<file_lock_ctx *>(node->lock_context)->flc_lease));
		lock_ctx_free(node);
		free(node);
	}
	int nonblocking_break(u32 extra)
	{
		return __break_lease(node, LEASE_BREAK_LEASE | LEASE_BREAK_NONBLOCK | extra);
	}
};

constexpr unsigned long break_ticks = 45 * HZ;

TEST_F(LeaseTiming, WriterRemovesLeaseAtDeadline)
{
	/* Started near the top of the counter, the deadline wraps past 0. */
	for (unsigned long start : {1000ul, 0xffffffff - 10ul}) {
		jiffies = start;
		ASSERT_EQ(lease_add_for_fd(0, f, FL_LEASE, LOCK_TYPE_READ), 0);
		EXPECT_EQ(lease_get_type(f, FL_LEASE), LOCK_TYPE_READ);
		EXPECT_EQ(nonblocking_break(0), -EWOULDBLOCK);
		EXPECT_EQ(lease_get_type(f, FL_LEASE), LOCK_TYPE_UNLOCK);
		jiffies = start + break_ticks - 1;
		EXPECT_EQ(nonblocking_break(0), -EWOULDBLOCK);
		jiffies = start + break_ticks;
		EXPECT_EQ(nonblocking_break(0), 0);
		EXPECT_EQ(lease_get_type(f, FL_LEASE), LOCK_TYPE_UNLOCK);
		/* Removing a lease that went: none to remove. */
		void *owner = f;
		EXPECT_EQ(generic_setlease(f, LOCK_TYPE_UNLOCK, nullptr, &owner), -EAGAIN);
	}
}

TEST_F(LeaseTiming, ReaderDowngradesAtDeadline)
{
	jiffies = 5000;
	ASSERT_EQ(lease_add_for_fd(0, f, FL_LEASE, LOCK_TYPE_WRITE), 0);
	/* A reader leaves a read lease alone. */
	EXPECT_EQ(lease_get_type(f, FL_LEASE), LOCK_TYPE_WRITE);
	EXPECT_EQ(nonblocking_break(LEASE_BREAK_READ), -EWOULDBLOCK);
	EXPECT_EQ(lease_get_type(f, FL_LEASE), LOCK_TYPE_READ);
	jiffies = 5000 + break_ticks - 1;
	EXPECT_EQ(nonblocking_break(LEASE_BREAK_READ), -EWOULDBLOCK);
	jiffies = 5000 + break_ticks;
	EXPECT_EQ(nonblocking_break(LEASE_BREAK_READ), 0);
	EXPECT_EQ(lease_get_type(f, FL_LEASE), LOCK_TYPE_READ);
	/* The downgraded lease still meets a writer. */
	EXPECT_EQ(nonblocking_break(0), -EWOULDBLOCK);
	void *owner = f;
	EXPECT_EQ(generic_setlease(f, LOCK_TYPE_UNLOCK, nullptr, &owner), 0);
	EXPECT_EQ(nonblocking_break(0), 0);
}

TEST_F(LeaseTiming, BadRequests)
{
	EXPECT_EQ(lease_add_for_fd(0, f, FL_LEASE, 3), -EINVAL);
	EXPECT_EQ(__break_lease(node, LEASE_BREAK_NONBLOCK), -EINVAL);
	/* A directory takes only read leases. */
	node->mode = 040755;
	EXPECT_EQ(lease_add_for_fd(0, f, FL_LEASE, LOCK_TYPE_WRITE), -EINVAL);
	node->mode = 0100644;
	ASSERT_EQ(lease_add_for_fd(0, f, FL_LEASE, LOCK_TYPE_READ), 0);
	/* The final release removes it. */
}

} // namespace
