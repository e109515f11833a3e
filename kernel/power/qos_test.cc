/*
 * Constraint sets: aggregation by the largest or smallest request, the
 * default value, notifications of a changed target, and the frequency
 * pair's request checks.
 */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/err.h>
#include <norva/pm_qos.h>

#include "../../lib/printk_capture.h"

namespace
{

// Drives the constraint sets directly and checks return codes, targets and notifications. Each
// test builds its own set on the stack, so requests do not carry over between tests. The two
// variables here are shared by the whole file: record writes them, and the one test that registers
// it resets the count before relying on it.
int notified, last_target;
// Narrows the value back to the int that pm_qos_apply_request widened for the chain.
int record(notifier_entry *, unsigned long value, void *)
{
	notified++;
	last_target = int(value);
	return 0;
}

TEST(FreqQos, EmptyTargets)
{
	freq_constraint_pair qos;
	freq_constraints_setup(&qos);
	EXPECT_EQ(freq_qos_read_target(&qos, FREQ_QOS_MIN), 0);
	EXPECT_EQ(freq_qos_read_target(&qos, FREQ_QOS_MAX), 0x7fffffff);
	EXPECT_EQ(freq_qos_read_target(nullptr, FREQ_QOS_MAX), 0x7fffffff);
	EXPECT_EQ(freq_qos_read_target(error_ptr<freq_constraint_pair>(-EINVAL), FREQ_QOS_MIN), 0);
}

TEST(FreqQos, MinimumRequestsNotifyTheLargest)
{
	freq_constraint_pair qos;
	freq_constraints_setup(&qos);
	notifier_entry nb = {.callback = record, .next = nullptr, .priority = 0};
	ASSERT_EQ(freq_qos_notifier_add(&qos, FREQ_QOS_MIN, &nb), 0);
	notified = 0;
	freq_qos_request_record a = {}, b = {};
	// The target moves from 0 to 100, hence the result 1; the count is then reset so that only the
	// next add is measured.
	EXPECT_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MIN, 100), 1);
	notified = 0;
	EXPECT_EQ(freq_qos_add_request(&qos, &b, FREQ_QOS_MIN, 200), 1);
	EXPECT_EQ(freq_qos_read_target(&qos, FREQ_QOS_MIN), 200);
	EXPECT_EQ(notified, 1);
	EXPECT_EQ(freq_qos_update_request(&b, 200), 0);
	EXPECT_EQ(notified, 1) << "an unchanged value notifies nobody";
	// With 200 gone, the target falls back to the remaining 100, which is what the notifier must
	// receive.
	EXPECT_EQ(freq_qos_remove_request(&b), 1);
	EXPECT_EQ(notified, 2);
	EXPECT_EQ(last_target, 100);
	EXPECT_FALSE(freq_qos_request_active(&b));
	EXPECT_EQ(freq_qos_remove_request(&a), 1);
	EXPECT_EQ(freq_qos_read_target(&qos, FREQ_QOS_MIN), 0);
	EXPECT_EQ(freq_qos_notifier_remove(&qos, FREQ_QOS_MIN, &nb), 0);
}

TEST(FreqQos, MaximumTakesTheSmallestAndDefault)
{
	freq_constraint_pair qos;
	freq_constraints_setup(&qos);
	freq_qos_request_record a = {}, b = {};
	EXPECT_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MAX, 500), 1);
	// The default for a maximum is the largest value, so it cannot undercut 500 and the result is
	// 0.
	EXPECT_EQ(freq_qos_add_request(&qos, &b, FREQ_QOS_MAX, QOS_DEFAULT_VALUE), 0);
	EXPECT_EQ(freq_qos_read_target(&qos, FREQ_QOS_MAX), 500);
	// The smallest request is still this one, so raising it lifts the target from 500 to 800.
	EXPECT_EQ(freq_qos_update_request(&a, 800), 1);
	EXPECT_EQ(freq_qos_read_target(&qos, FREQ_QOS_MAX), 800);
	EXPECT_EQ(freq_qos_remove_request(&a), 1);
	// The default request already stood for "no limit", so emptying the set changes nothing.
	EXPECT_EQ(freq_qos_remove_request(&b), 0);
}

TEST(FreqQos, RefusedRequests)
{
	freq_constraint_pair qos;
	freq_constraints_setup(&qos);
	freq_qos_request_record r = {};
	EXPECT_EQ(freq_qos_add_request(nullptr, &r, FREQ_QOS_MIN, 1), -EINVAL);
	EXPECT_EQ(freq_qos_add_request(&qos, nullptr, FREQ_QOS_MIN, 1), -EINVAL);
	EXPECT_EQ(freq_qos_add_request(&qos, &r, FREQ_QOS_MIN, -2), -EINVAL);
	// No set belongs to type 3. Unlike the refusals above, this one comes after the request was
	// bound, so the next check proves the binding was undone.
	EXPECT_EQ(freq_qos_add_request(&qos, &r, 3, 1), -EINVAL);
	EXPECT_FALSE(freq_qos_request_active(&r)) << "a refused add unbinds";
	ASSERT_EQ(freq_qos_add_request(&qos, &r, FREQ_QOS_MIN, 1), 1);
	{
		printk_capture cap;
		EXPECT_EQ(freq_qos_add_request(&qos, &r, FREQ_QOS_MIN, 2), -EINVAL);
		EXPECT_NE(cap.text().find("freq_qos_add_request() called for active request"),
			  std::string::npos);
	}
	EXPECT_EQ(freq_qos_remove_request(&r), 1);
	{
		// The removal above unbound the request, so both calls are refused with a warning,
		// captured here.
		printk_capture cap;
		EXPECT_EQ(freq_qos_update_request(&r, 2), -EINVAL);
		EXPECT_EQ(freq_qos_remove_request(&r), -EINVAL);
		EXPECT_NE(cap.text().find("freq_qos_remove_request() called for unknown object"),
			  std::string::npos);
	}
}

TEST(PmQosFlags, EffectiveFlagsAreTheUnion)
{
	pm_qos_flag_set set = {};
	// A zeroed head is not an empty list; it has to point to itself before the first add.
	INIT_LIST_HEAD(&set.requests);
	pm_qos_flag_request a = {}, b = {};
	EXPECT_TRUE(pm_qos_apply_flags(&set, &a, QOS_ADD_REQ, 1));
	EXPECT_TRUE(pm_qos_apply_flags(&set, &b, QOS_ADD_REQ, 2));
	EXPECT_EQ(set.effective_flags, 3);
	// The second request grows from 2 to 3, but 1 | 3 is still 3, so no change is reported.
	EXPECT_FALSE(pm_qos_apply_flags(&set, &b, QOS_UPDATE_REQ, 3));
	EXPECT_TRUE(pm_qos_apply_flags(&set, &b, QOS_REMOVE_REQ, 0));
	EXPECT_EQ(set.effective_flags, 1);
	EXPECT_TRUE(pm_qos_apply_flags(&set, &a, QOS_REMOVE_REQ, 0));
	EXPECT_EQ(set.effective_flags, 0);
}

} // namespace
