/*
 * The suspend sequence into suspend-to-idle over the real device core
 * and freezer (no other task exists, so freezing finds nothing to wait
 * for): a full cycle ended by a wakeup, a second transition refused, a
 * failing device counted in the statistics, a wakeup during the
 * file-system sync, and when a suspend wants the console switched.
 */
#include "../../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/console.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/notifier.h>
#include <norva/pm_runtime.h>
#include <norva/pm_sleep.h>
#include <norva/pm_wakeup.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/suspend.h>
#include <norva/workqueue.h>

#include "../time/hrtimer_fixture.h"
#include "../../lib/printk_capture.h"
#include "../../lib/pm_ready.h"
#include "power.h"

namespace
{

// Drives pm_enter_sleep from a spawned task against one fake device on a bus of its own, and
// checks the outcome through three records: the journal written by the device callbacks, the
// notifier counts in events_seen, and the global suspend_stats. The tests steer the callbacks with
// suspend_result and wake_in_noirq. SetUp resets all of these, so each test starts from zero
// counts.
std::string journal;
int suspend_result;
bool wake_in_noirq;

int j_suspend(device *)
{
	journal += "suspend ";
	return suspend_result;
}
int j_resume(device *)
{
	journal += "resume ";
	return 0;
}
int j_suspend_noirq(device *)
{
	journal += "noirq ";
	if (wake_in_noirq)
		pm_system_wakeup();
	return 0;
}

// Only three callbacks are set, so the late, early and resume-noirq phases leave no trace in the
// journal.
const dev_pm_operations ops = [] {
	dev_pm_operations o = {};
	o.suspend = j_suspend;
	o.resume = j_resume;
	o.suspend_noirq = j_suspend_noirq;
	return o;
}();
const device_type stype = {.name = "s", .pm = &ops};
const bus_type sbus = {.name = "seqbus"};

unsigned long events_seen[8];
int count_events(notifier_entry *, unsigned long event, void *)
{
	// The mask keeps the index within the eight slots: event 3 lands in slot 3, and 9 would land
	// in slot 1.
	events_seen[event & 7]++;
	return NOTIFIER_OK;
}
notifier_entry watcher = {.callback = count_events};

// Release hook: the device is freed when its last reference goes, which is why TearDown only
// unregisters it.
void free_device(device *dev)
{
	kfree(dev);
}

/* The sequence runs in a task of its own, as a writer of the state file would. */
class Sequence : public HrtimerFixture
{
protected:
	static void SetUpTestSuite()
	{
		boot_clocks();
		ASSERT_EQ(pm_ready(), 0);
		// Registered once for the whole suite; SetUp clears the counts instead of registering it
		// again.
		ASSERT_EQ(register_pm_notifier(&watcher), 0);
	}
	void SetUp() override
	{
		HrtimerFixture::SetUp();
		// The list head is saved by value and put back in TearDown, which links the hidden tasks
		// in again because their own pointers were not changed.
		saved_tasks = init_task.tasks;
		INIT_LIST_HEAD(&init_task.tasks); /* no other task: nothing to freeze */
		journal.clear();
		suspend_result = 0;
		wake_in_noirq = false;
		suspend_stats = {};
		__builtin_memset(events_seen, 0, sizeof(events_seen));
		// Skips the file-system sync; the one test that needs it turns it back on.
		sync_on_suspend_switch = false;
		ASSERT_EQ(bus_register(&sbus), 0);
		dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
		device_initialize(dev);
		dev->bus = &sbus;
		dev->type = &stype;
		dev->release = free_device;
		ASSERT_EQ(dev_set_name(dev, "seqdev"), 0);
		ASSERT_EQ(device_add(dev), 0);
		/* The host has no virtual consoles to switch. */
		ASSERT_EQ(pm_console_switch_required(dev, false), 0);
	}
	void TearDown() override
	{
		// Goes first, as the console entry holds the bare device pointer and the next call may
		// free the device.
		pm_console_switch_unregister(dev);
		device_unregister(dev);
		bus_unregister(&sbus);
		// Drops the wakeup a test may have raised, which would otherwise abort the suspend of the
		// next one.
		pm_wakeup_clear_irqs(0);
		init_task.tasks = saved_tasks;
		HrtimerFixture::TearDown();
	}
	/* pm_enter_sleep(state) from a task: its result. */
	int enter(int state)
	{
		// 1 is neither success nor a negative error, so a task that never finished cannot pass for
		// either.
		int result = 1;
		bool done = false;
		auto writer = [&] {
			result = pm_enter_sleep(state);
			done = true;
		};
		spawn(next_task++, &writer);
		// Bounded to 200 rounds of 1 ms, so a suspend that hangs fails the test instead of
		// blocking it.
		for (int i = 0; i < 200 && !done; i++) {
			run_idle();
			run_ms(1);
		}
		EXPECT_TRUE(done);
		return result;
	}
	device *dev;
	list_head saved_tasks;
	int next_task = 0;
};

TEST_F(Sequence, SuspendToIdleRunsTheDevicesUntilAWakeup)
{
	// The wakeup arrives in the last device phase, before the idle loop. suspend_enter finds it
	// pending and resumes without sleeping, and the result is 0, not -EBUSY.
	wake_in_noirq = true;
	printk_capture cap;
	EXPECT_EQ(enter(SLEEP_STATE_S2IDLE), 0);
	EXPECT_EQ(journal, "suspend noirq resume ");
	EXPECT_TRUE(cap.contains("PM: suspend entry (s2idle)"));
	EXPECT_TRUE(cap.contains("Freezing user space processes completed"));
	EXPECT_TRUE(cap.contains("Freezing remaining freezable tasks completed"));
	EXPECT_TRUE(cap.contains("Restarting tasks: Done"));
	EXPECT_TRUE(cap.contains("PM: suspend exit"));
	EXPECT_EQ(suspend_stats.success, 1);
	EXPECT_EQ(events_seen[PM_NOTIFY_SUSPEND_PREPARE], 1u);
	EXPECT_EQ(events_seen[PM_NOTIFY_POST_SUSPEND], 1u);
	EXPECT_FALSE(pm_sleep_in_progress());
	EXPECT_FALSE(cap.contains("failed")) << cap.text();
}

TEST_F(Sequence, ASecondTransitionIsRefused)
{
	// Holds the transition lock from outside, so the trylock in pm_enter_sleep fails before the
	// notifiers or devices are reached.
	unsigned saved = sleep_transition_enter();
	printk_capture cap;
	EXPECT_EQ(enter(SLEEP_STATE_S2IDLE), -EBUSY);
	sleep_transition_exit(saved);
	EXPECT_TRUE(journal.empty());
	EXPECT_EQ(suspend_stats.fail, 1);
	EXPECT_EQ(events_seen[PM_NOTIFY_SUSPEND_PREPARE], 0u);
	EXPECT_EQ(enter(SLEEP_STATE_MEM), -EINVAL) << "no platform: no deep state";
	// SLEEP_STATE_MAX is turned away by the range check, SLEEP_STATE_MEM by the missing platform;
	// both give the same error.
	EXPECT_EQ(enter(SLEEP_STATE_MAX), -EINVAL);
}

TEST_F(Sequence, AFailedDeviceIsCountedAsAFailedSuspendStep)
{
	suspend_result = -EIO;
	printk_capture cap;
	EXPECT_EQ(enter(SLEEP_STATE_S2IDLE), -EIO);
	EXPECT_TRUE(
	    cap.contains("PM: Some devices failed to suspend, or early wake event detected"));
	EXPECT_EQ(suspend_stats.fail, 1);
	EXPECT_EQ(suspend_stats.success, 0);
	// This step is recorded below pm_enter_sleep, in the device phases; suspend.cc itself records
	// only the freeze step.
	EXPECT_EQ(suspend_stats.step_failures[SUSPEND_STEP_SUSPEND], 1u);
	// Slot 0, because SetUp zeroed the statistics and with them the next index.
	EXPECT_EQ(suspend_stats.failed_steps[0], SUSPEND_STEP_SUSPEND);
	EXPECT_EQ(suspend_stats.errno_values[0], -EIO);
	EXPECT_STREQ(suspend_stats.failed_devs[0], "seqdev");
	EXPECT_EQ(events_seen[PM_NOTIFY_POST_SUSPEND], 1u) << "the chain hears the end";
	EXPECT_TRUE(cap.contains("Restarting tasks: Done")) << "thawed";
}

TEST_F(Sequence, AWakeupDuringTheSyncAbortsWithBusy)
{
	sync_on_suspend_switch = true;
	wakeup_tracker *ws = wakeup_source_create_and_add(nullptr, "syncwake");
	ASSERT_NE(ws, nullptr);
	unsigned count;
	ASSERT_TRUE(pm_wakeup_read_count(&count, false));
	// Saving the count before the source becomes active makes the later event count as new, so the
	// first pending check in pm_fs_sync_wait already reports it.
	ASSERT_TRUE(pm_wakeup_save_count(count));
	wakeup_source_stay_awake(ws);
	printk_capture cap;
	EXPECT_EQ(enter(SLEEP_STATE_S2IDLE), -EBUSY);
	EXPECT_TRUE(journal.empty());
	EXPECT_FALSE(cap.contains("Freezing")) << "stopped before the freeze";
	EXPECT_EQ(suspend_stats.fail, 1);
	wakeup_source_relax(ws);
	wakeup_source_remove_and_destroy(ws);
}

TEST_F(Sequence, TheConsoleIsSwitchedUnlessEveryListedDriverDoesWithout)
{
	EXPECT_FALSE(pm_console_switch_wanted()) << "the one listed driver does without";
	// Zeroed memory is enough here, as the console list only compares the pointer.
	auto *other = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	ASSERT_EQ(pm_console_switch_required(other, true), 0);
	EXPECT_TRUE(pm_console_switch_wanted()) << "one requires it";
	ASSERT_EQ(pm_console_switch_required(other, false), 0);
	EXPECT_FALSE(pm_console_switch_wanted()) << "its entry changed, none added";
	pm_console_switch_unregister(other);
	// The second call finds no entry and must be harmless.
	pm_console_switch_unregister(other);
	console_suspend_enabled = false;
	EXPECT_TRUE(pm_console_switch_wanted()) << "the consoles print through the suspend";
	// This global is not reset by SetUp, so it has to be put back for the tests that follow.
	console_suspend_enabled = true;
	pm_console_switch_unregister(dev);
	EXPECT_TRUE(pm_console_switch_wanted()) << "no driver listed";
	ASSERT_EQ(pm_console_switch_required(dev, false), 0);
	kfree(other);
}

} // namespace
