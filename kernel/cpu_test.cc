/* Processor hot-plug steps: dynamic numbers, run-now, instances, cross calls. */
#include <norva/cpuhotplug.h>
#include <norva/errno.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string calls;
int startup_result;

int startup(unsigned cpu)
{
	calls += "up" + std::to_string(cpu) + ";";
	return startup_result;
}

int teardown(unsigned cpu)
{
	calls += "down" + std::to_string(cpu) + ";";
	return 0;
}

struct instance {
	hash_list_node node;
	char name;
	int up_result;
};

int inst_up(unsigned, hash_list_node *n)
{
	auto *i = reinterpret_cast<instance *>(n);
	calls += std::string("+") + i->name;
	return i->up_result;
}

int inst_down(unsigned, hash_list_node *n)
{
	calls += std::string("-") + reinterpret_cast<instance *>(n)->name;
	return 0;
}

struct CpuHotplug : ::testing::Test {
	void SetUp() override
	{
		calls.clear();
		startup_result = 0;
		cpuhp_boot_cpu_state_set(CPUHP_ONLINE); /* as the main start routine leaves it */
	}
};

TEST_F(CpuHotplug, DynamicOnlineStepsRunOutAfter41)
{
	std::vector<int> got;
	for (int i = 0; i < 41; i++) {
		int s = __cpuhp_setup_state(CPUHP_ONLINE_DYN, "test:online", false, startup,
					    teardown, false);
		got.push_back(s);
	}
	for (int i = 0; i < 41; i++)
		EXPECT_EQ(got[size_t(i)], 191 + i);
	EXPECT_EQ(
	    __cpuhp_setup_state(CPUHP_ONLINE_DYN, "test:online", false, startup, teardown, false),
	    -ENOSPC);
	/* Freeing one makes it the next one handed out. */
	__cpuhp_remove_state(200, false);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_ONLINE_DYN, "again", false, nullptr, nullptr, false),
		  200);
	for (int s = 191; s <= 231; s++)
		__cpuhp_remove_state(s, false);
	EXPECT_EQ(calls, "");
}

TEST_F(CpuHotplug, RegistrationChecks)
{
	struct {
		int state;
		const char *name;
		int expect;
	} cases[] = {
	    {0, "x", -EINVAL},       {235, "x", -EINVAL}, {-1, "x", -EINVAL},
	    {100, nullptr, -EINVAL}, {100, "x", 0},       {100, "y", -EBUSY},
	};
	for (auto &c : cases)
		EXPECT_EQ(__cpuhp_setup_state(c.state, c.name, false, nullptr, nullptr, false),
			  c.expect)
		    << c.state;
	__cpuhp_remove_state(100, false);
	EXPECT_EQ(cpuhp_step_name(100), nullptr);
}

TEST_F(CpuHotplug, RunNowFailureUnregisters)
{
	startup_result = -EIO;
	EXPECT_EQ(__cpuhp_setup_state(150, "test:fails", true, startup, teardown, false), -EIO);
	EXPECT_EQ(cpuhp_step_name(150), nullptr);
	startup_result = 0;
	EXPECT_EQ(__cpuhp_setup_state(150, "test:ok", true, startup, teardown, false), 0);
	EXPECT_EQ(calls, "up0;up0;");
	__cpuhp_remove_state(150, true);
	EXPECT_EQ(calls, "up0;up0;down0;");
}

TEST_F(CpuHotplug, FailStepFailsOnceWithEagain)
{
	cpuhp_fail_step_set(151);
	EXPECT_EQ(__cpuhp_setup_state(151, "test:x", true, startup, nullptr, false), -EAGAIN);
	EXPECT_EQ(__cpuhp_setup_state(151, "test:x", true, startup, nullptr, false), 0);
	EXPECT_EQ(calls, "up0;");
	__cpuhp_remove_state(151, false);
}

TEST_F(CpuHotplug, MultiInstanceRollsBackAndKeepsInstancesOnRemove)
{
	ASSERT_EQ(__cpuhp_setup_state(160, "test:multi", false,
				      reinterpret_cast<cpuhp_callback>(inst_up),
				      reinterpret_cast<cpuhp_callback>(inst_down), true),
		  0);
	instance a{{}, 'a', 0}, b{{}, 'b', 0}, c{{}, 'c', -EIO};
	EXPECT_EQ(__cpuhp_state_add_instance(160, &a.node, true), 0);
	EXPECT_EQ(__cpuhp_state_add_instance(160, &b.node, true), 0);
	EXPECT_EQ(__cpuhp_state_add_instance(160, &c.node, true), -EIO);
	EXPECT_EQ(calls, "+a+b+c");
	calls.clear();
	/* All instances (newest first); the failing one rolls back those before it. */
	b.up_result = -EBUSY;
	EXPECT_EQ(cpuhp_invoke_step(0, 160, true, nullptr), -EBUSY);
	EXPECT_EQ(calls, "+b");
	a.up_result = -EBUSY, b.up_result = 0;
	calls.clear();
	EXPECT_EQ(cpuhp_invoke_step(0, 160, true, nullptr), -EBUSY);
	EXPECT_EQ(calls, "+b+a-b");

	calls.clear();
	__cpuhp_remove_state(160, true);
	EXPECT_EQ(calls, "") << "a step with instances left calls no tear-down";
	EXPECT_EQ(__cpuhp_state_add_instance(161, &a.node, true), -EINVAL);
}

int called;
void count_call(void *arg)
{
	called += *static_cast<int *>(arg);
}

TEST_F(CpuHotplug, CrossCallsRunOnCpuZeroOnly)
{
	int one = 1;
	called = 0;
	EXPECT_EQ(cpu_call_single(1, count_call, &one, 1), -ENXIO);
	EXPECT_EQ(called, 0);
	EXPECT_EQ(cpu_call_single(0, count_call, &one, 1), 0);
	EXPECT_EQ(called, 1);
	cpu_call_each_if(nullptr, count_call, &one, true, 1);
	cpu_call_each_if([](int, void *) { return false; }, count_call, &one, true, 1);
	cpu_call_each_if(nullptr, count_call, &one, true, 0);
	EXPECT_EQ(called, 2);
	EXPECT_FALSE(attack_vector_mitigated(4));
}

TEST_F(CpuHotplug, OnlineCountChangesOnlyWithTheBit)
{
	cpu_mark_online(0, true);
	EXPECT_EQ(cpu_online_count(), 1u);
	cpu_mark_online(0, true);
	EXPECT_EQ(cpu_online_count(), 1u);
	cpu_mark_online(0, false);
	cpu_mark_online(0, false);
	EXPECT_EQ(cpu_online_count(), 0u);
	cpu_mark_online(1, true);
	EXPECT_EQ(cpu_online_count(), 0u) << "there is no CPU 1";
	cpu_mark_online(0, true);
	EXPECT_EQ(cpu_online_bits(), 1ul);
}

} // namespace
