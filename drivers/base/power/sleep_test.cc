/*
 * The sleep phases over the real device core with fake devices whose
 * callbacks journal their calls: direct complete of a runtime-suspended
 * device, a wakeup event between prepare and suspend, a system-core
 * device, a failing late suspend, the resume side's order, and the
 * allocation restriction's pairing. Asynchronous calls have no worker on
 * the host, so every device here runs in list order.
 */
#include "../../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/gfp.h>
#include <norva/pm_runtime.h>
#include <norva/pm_sleep.h>
#include <norva/pm_wakeup.h>
#include <norva/slab.h>
#include <norva/suspend.h>
#include <norva/workqueue.h>

#include "../../../kernel/time/fake_clocks.h"
#include "../../../lib/printk_capture.h"
#include "../../../lib/pm_ready.h"
#include "power_internal.h"

namespace
{

std::vector<std::string> journal;
int prepare_result, late_result;
const char *late_fails; /* the device whose late suspend fails */

void note(const char *what, device *dev)
{
	journal.push_back(std::string(what) + " " + dev_name(dev));
}

int j_prepare(device *dev)
{
	note("prepare", dev);
	return prepare_result;
}
void j_complete(device *dev)
{
	note("complete", dev);
}
#define JOURNAL(fn, text)        \
	int fn(device *dev)      \
	{                        \
		note(text, dev); \
		return 0;        \
	}
bool wake_in_suspend; /* the first suspend callback reports a wakeup event */
int j_suspend(device *dev)
{
	note("suspend", dev);
	if (wake_in_suspend) {
		wake_in_suspend = false;
		pm_system_wakeup();
	}
	return 0;
}
JOURNAL(j_resume, "resume")
JOURNAL(j_suspend_noirq, "suspend_noirq")
JOURNAL(j_resume_noirq, "resume_noirq")
JOURNAL(j_resume_early, "resume_early")
int j_suspend_late(device *dev)
{
	note("suspend_late", dev);
	return late_fails && !strcmp(late_fails, dev_name(dev)) ? late_result : 0;
}

const dev_pm_operations sleep_ops = [] {
	dev_pm_operations ops = {};
	ops.prepare = j_prepare;
	ops.complete = j_complete;
	ops.suspend = j_suspend;
	ops.resume = j_resume;
	ops.suspend_late = j_suspend_late;
	ops.resume_early = j_resume_early;
	ops.suspend_noirq = j_suspend_noirq;
	ops.resume_noirq = j_resume_noirq;
	return ops;
}();
const device_type sleep_type = {.name = "sleeper", .pm = &sleep_ops};
const bus_type sbus = {.name = "sbus"};

void free_device(device *dev)
{
	kfree(dev);
}

class Sleep : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		boot_clocks();
		ASSERT_EQ(pm_ready(), 0);
	}
	void SetUp() override
	{
		journal.clear();
		prepare_result = late_result = 0;
		late_fails = nullptr;
		suspend_stats = {};
		ASSERT_EQ(bus_register(&sbus), 0);
		/* The phases run inside a transition, as the suspend core runs them. */
		transition = sleep_transition_enter();
	}
	void TearDown() override
	{
		sleep_transition_exit(transition);
		for (device *dev : made)
			device_unregister(dev);
		made.clear();
		bus_unregister(&sbus);
		pm_wakeup_clear_irqs(0);
	}
	device *add(const char *name, device *parent = nullptr)
	{
		auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
		device_initialize(dev);
		dev->bus = &sbus;
		dev->type = &sleep_type;
		dev->parent = parent;
		dev->release = free_device;
		EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
		EXPECT_EQ(device_add(dev), 0);
		made.insert(made.begin(), dev);
		return dev;
	}
	/* The resume side after a suspend that reached the noirq phase. */
	static void resume_all()
	{
		dpm_phase_resume_noirq(PM_EVENT_RESUME);
		dpm_phase_resume_early(PM_EVENT_RESUME);
		dpm_sleep_end(PM_EVENT_RESUME);
	}
	static std::vector<std::string> of(const char *name)
	{
		std::vector<std::string> out;
		for (const std::string &j : journal)
			if (j.substr(j.find(' ') + 1) == name)
				out.push_back(j.substr(0, j.find(' ')));
		return out;
	}
	std::vector<device *> made;
	unsigned transition;
};

using strings = std::vector<std::string>;

TEST_F(Sleep, AllPhasesRunChildrenFirstAndParentsFirstBack)
{
	device *parent = add("parent");
	add("child", parent);
	printk_capture cap;
	ASSERT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), 0);
	ASSERT_EQ(dpm_phase_suspend_late(PM_EVENT_SUSPEND), 0);
	ASSERT_EQ(dpm_phase_suspend_noirq(PM_EVENT_SUSPEND), 0);
	resume_all();
	EXPECT_EQ(journal,
		  (strings{"prepare parent", "prepare child", "suspend child", "suspend parent",
			   "suspend_late child", "suspend_late parent", "suspend_noirq child",
			   "suspend_noirq parent", "resume_noirq parent", "resume_noirq child",
			   "resume_early parent", "resume_early child", "resume parent",
			   "resume child", "complete child", "complete parent"}));
	EXPECT_FALSE(parent->power.flags & (DEV_PM_PREPARED | DEV_PM_SLEEP_SUSPENDED));
	EXPECT_TRUE(list_empty(&dpm_prepared_devices));
	/* (The host has no work-queue workers: a flush of runtime requests warns here only.) */
	EXPECT_FALSE(cap.contains("PM: ")) << cap.text();
	/* Back on the main list in the earlier order, parents first. */
	EXPECT_EQ(dpm_all_devices.next, &parent->power.sleep_link);
}

/* A positive prepare on a runtime-suspended device that may not wake: direct complete. */
TEST_F(Sleep, DirectCompleteSkipsEveryCallbackButComplete)
{
	device *dev = add("quiet");
	pm_runtime_enable(dev);
	ASSERT_EQ(dev->power.runtime_status, RPM_SUSPENDED);
	prepare_result = 1;
	ASSERT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), 0);
	EXPECT_TRUE(dev->power.flags & DEV_PM_STAY_SUSPENDED);
	EXPECT_EQ(rpm_disable_count(dev), 1u) << "runtime power management held off";
	ASSERT_EQ(dpm_phase_suspend_late(PM_EVENT_SUSPEND), 0);
	ASSERT_EQ(dpm_phase_suspend_noirq(PM_EVENT_SUSPEND), 0);
	resume_all();
	EXPECT_EQ(of("quiet"), (strings{"prepare", "complete"}));
	EXPECT_EQ(rpm_disable_count(dev), 0u) << "enabled again in the resume phase";

	/* The same device, able to wake the system, gets every callback. */
	journal.clear();
	device_set_wakeup_capable(dev, true);
	ASSERT_EQ(device_wakeup_enable(dev), 0);
	ASSERT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), 0);
	EXPECT_FALSE(dev->power.flags & DEV_PM_STAY_SUSPENDED);
	dpm_sleep_end(PM_EVENT_RESUME);
	EXPECT_EQ(of("quiet"), (strings{"prepare", "suspend", "resume", "complete"}));
	device_wakeup_disable(dev);
}

TEST_F(Sleep, AWakeupBetweenPrepareAndSuspendGivesBusyAndResumesWhatSlept)
{
	add("first");
	add("second");
	add("third");
	ASSERT_EQ(dpm_phase_prepare(PM_EVENT_SUSPEND), 0);
	wake_in_suspend = true; /* reported while "third", the first one suspended, sleeps */
	printk_capture cap;
	EXPECT_EQ(dpm_phase_suspend(PM_EVENT_SUSPEND), -EBUSY);
	EXPECT_EQ(suspend_stats.step_failures[SUSPEND_STEP_SUSPEND], 1u);
	dpm_sleep_end(PM_EVENT_RESUME);
	EXPECT_EQ(of("third"), (strings{"prepare", "suspend", "resume", "complete"}));
	EXPECT_EQ(of("second"), (strings{"prepare", "complete"})) << "stopped by the wakeup";
	EXPECT_EQ(of("first"), (strings{"prepare", "complete"})) << "never reached";
	EXPECT_TRUE(list_empty(&dpm_suspended_devices));
}

TEST_F(Sleep, ASystemCoreDeviceGetsPrepareAndCompleteOnly)
{
	device *dev = add("core");
	dev->power.sleep_flags |= DEV_PM_SYSCORE_MANAGED;
	u32 refs = dev->power.usage_refs;
	ASSERT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), 0);
	EXPECT_EQ(dev->power.usage_refs, refs + 1);
	ASSERT_EQ(dpm_phase_suspend_late(PM_EVENT_SUSPEND), 0);
	ASSERT_EQ(dpm_phase_suspend_noirq(PM_EVENT_SUSPEND), 0);
	resume_all();
	EXPECT_TRUE(journal.empty()) << "the prepare callback is not run either";
	EXPECT_EQ(dev->power.usage_refs, refs);
}

TEST_F(Sleep, ALateFailureRunsEarlyResumeOverWhatWasLateSuspended)
{
	device *parent = add("parent");
	add("child", parent);
	late_fails = "parent";
	late_result = -EIO;
	ASSERT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), 0);
	printk_capture cap;
	EXPECT_EQ(dpm_phase_suspend_late(PM_EVENT_SUSPEND), -EIO);
	EXPECT_TRUE(cap.contains("PM: failed to suspend late: error -5"));
	EXPECT_EQ(of("child"), (strings{"prepare", "suspend", "suspend_late", "resume_early"}));
	EXPECT_EQ(of("parent"), (strings{"prepare", "suspend", "suspend_late"}));
	EXPECT_EQ(suspend_stats.step_failures[SUSPEND_STEP_SUSPEND_LATE], 1u);
	EXPECT_STREQ(suspend_stats.failed_devs[0], "parent");
	dpm_sleep_end(PM_EVENT_RESUME);
	EXPECT_EQ(of("parent").back(), "complete");
	EXPECT_EQ(rpm_disable_count(parent), 1u) << "as before the cycle";
}

/* A failed prepare applies no restriction, so the restore must change nothing. */
TEST_F(Sleep, ARestoreWithoutItsRestrictChangesNothing)
{
	add("refuses");
	prepare_result = -EINVAL;
	gfp_mask before = gfp_global_mask;
	printk_capture cap;
	EXPECT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), -EINVAL);
	EXPECT_EQ(suspend_stats.step_failures[SUSPEND_STEP_PREPARE], 1u);
	gfp_global_mask = before & ~gfp_mask(__GFP_IO); /* changed by someone meanwhile */
	dpm_sleep_end(PM_EVENT_RESUME);
	EXPECT_EQ(gfp_global_mask, before & ~gfp_mask(__GFP_IO));
	gfp_global_mask = before;

	/* Paired: the I/O and file-system bits are off in between. */
	pm_gfp_restrict();
	pm_gfp_restrict();
	EXPECT_EQ(gfp_global_mask & (__GFP_IO | __GFP_FS), 0u);
	pm_gfp_restore();
	EXPECT_EQ(gfp_global_mask & (__GFP_IO | __GFP_FS), 0u) << "nested";
	pm_gfp_restore();
	EXPECT_EQ(gfp_global_mask, before);
}

} // namespace
