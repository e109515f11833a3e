/* The reader switch: its states across writers and grace periods. */
#include <norva/rcu_sync.h>

#include <asm/host_rcu.h>

#include <gtest/gtest.h>

namespace
{

// Drives the switch through whole writer cycles and checks the state after each step. Grace
// periods pass only when a test calls host_rcu_quiescent or something that waits for one, so the
// states in between can be observed.
TEST(RcuSync, WriterPassesAfterOneGracePeriodAndReturnsToIdleAfterAnother)
{
	rcu_sync_state rs;
	rcu_sync_setup(&rs);
	EXPECT_TRUE(rcu_sync_is_idle(&rs));
	rcu_sync_writer_enter(&rs);
	EXPECT_EQ(rs.state, RCU_SYNC_PASSED);
	EXPECT_FALSE(rcu_sync_is_idle(&rs));
	rcu_sync_writer_exit(&rs);
	EXPECT_EQ(rs.state, RCU_SYNC_EXITING) << "readers stay on the slow path for a grace period";
	host_rcu_quiescent();
	EXPECT_EQ(rs.state, RCU_SYNC_IDLE);
}

TEST(RcuSync, EnterAndExitWhileExitingReplaysOneMoreGracePeriod)
{
	rcu_sync_state rs;
	rcu_sync_setup(&rs);
	// Round one ends in EXITING with the callback queued; round two enters without waiting, and
	// its exit turns EXITING into REPLAY.
	for (int i = 0; i < 2; i++) {
		rcu_sync_writer_enter(&rs);
		rcu_sync_writer_exit(&rs);
	}
	EXPECT_EQ(rs.state, RCU_SYNC_REPLAY);
	host_rcu_quiescent();
	EXPECT_EQ(rs.state, RCU_SYNC_EXITING) << "the replay queues one more grace period";
	host_rcu_quiescent();
	EXPECT_EQ(rs.state, RCU_SYNC_IDLE);
	rcu_sync_teardown(&rs);
}

TEST(RcuSync, TeardownWaitsForThePendingGracePeriod)
{
	rcu_sync_state rs;
	rcu_sync_setup(&rs);
	rcu_sync_writer_enter(&rs);
	rcu_sync_writer_exit(&rs);
	ASSERT_EQ(rs.state, RCU_SYNC_EXITING);
	// No quiescent state is forced here: the barrier inside teardown has to bring the callback
	// through.
	rcu_sync_teardown(&rs);
	EXPECT_EQ(rs.state, RCU_SYNC_IDLE);
	EXPECT_EQ(host_rcu_pending(), 0u);
}

} // namespace
