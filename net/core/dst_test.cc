/*
 * Destination entries: an allocation holds its device, discards until a
 * family sets its handlers, counts itself and starts on the shared
 * read-only metrics; the last reference destroys it after a grace period
 * (or at once); detaching it marks it dead and moves the device
 * reference to the blackhole device, never registered.
 */
#include "net_test_fixture.h"

#include <norva/dst.h>
#include <norva/loopback.h>
#include <norva/rcupdate.h>

#include <asm/host_rcu.h>

namespace
{

int destroyed;
int ifdowns;

void count_destroy(dst *)
{
	destroyed++;
}

void count_ifdown(dst *, net_device *)
{
	ifdowns++;
}

struct Destinations : NetWorld {
	dst_operations ops = {};
	/* Ends a grace period: the fixture's task, kept from preemption, stands outside a reader
	 * meanwhile. */
	static void grace_period()
	{
		u32 held = init_task.thread_info.preempt_count;
		init_task.thread_info.preempt_count = 0;
		host_rcu_quiescent();
		init_task.thread_info.preempt_count = held;
	}
	void SetUp() override
	{
		NetWorld::SetUp();
		destroyed = ifdowns = 0;
		ops.family = 2;
		ops.destroy = count_destroy;
		ops.ifdown = count_ifdown;
		if (!blackhole_device)
			ASSERT_EQ(blackhole_device_init(), 0);
	}
};

TEST_F(Destinations, AnEntryHoldsItsDeviceAndGoesAfterAGracePeriod)
{
	net_device *dev = fake_device("ds0", 1, 10);
	u32 refs = refcount_read(&dev->refcnt);
	dst *d = dst_allocate_entry(&ops, dev, DST_OBSOLETE_FORCE_CHK, 0);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(refcount_read(&dev->refcnt), refs + 1);
	EXPECT_EQ(atomic_read(&ops.entries), 1);
	EXPECT_EQ(d->obsolete, DST_OBSOLETE_FORCE_CHK);
	EXPECT_EQ(refcount_read(&d->refcnt), 1u);
	EXPECT_EQ(dst_metrics_ptr(d), dst_default_metrics.metrics);
	EXPECT_TRUE(d->metrics & DST_METRICS_READ_ONLY);
	EXPECT_EQ(dst_metric_raw(d, RTAX_MTU), 0u);
	/* Until a family sets them, both directions discard. */
	EXPECT_EQ(d->output(&init_net, nullptr, frame(dev, 20)), 0);
	EXPECT_EQ(d->input(frame(dev, 20)), 0);
	EXPECT_TRUE(sent.empty());
	dst_hold(d);
	dst_release(d);
	grace_period();
	EXPECT_EQ(destroyed, 0) << "a reference is left";
	dst_release(d);
	EXPECT_EQ(destroyed, 0) << "not before the grace period";
	grace_period();
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(atomic_read(&ops.entries), 0);
	EXPECT_EQ(refcount_read(&dev->refcnt), refs);
	gone(dev);
}

TEST_F(Destinations, DetachMovesTheEntryToTheBlackholeDevice)
{
	net_device *dev = fake_device("ds1", 1, 10);
	u32 refs = refcount_read(&dev->refcnt);
	u32 bh_refs = refcount_read(&blackhole_device->refcnt);
	dst *d = dst_allocate_entry(&ops, dev, DST_OBSOLETE_NONE, 0);
	ASSERT_NE(d, nullptr);
	dst_detach_device(d);
	EXPECT_EQ(d->obsolete, DST_OBSOLETE_DEAD);
	EXPECT_EQ(ifdowns, 1);
	EXPECT_EQ(d->dev, blackhole_device);
	EXPECT_EQ(refcount_read(&dev->refcnt), refs) << "the device can go";
	EXPECT_EQ(refcount_read(&blackhole_device->refcnt), bh_refs + 1);
	EXPECT_EQ(blackhole_device->reg_state, NETREG_UNINITIALIZED) << "never registered";
	EXPECT_EQ(blackhole_device->mtu, 68u);
	gone(dev);
	dst_release_now(d);
	EXPECT_EQ(destroyed, 1);
	EXPECT_EQ(refcount_read(&blackhole_device->refcnt), bh_refs);
}

} // namespace
