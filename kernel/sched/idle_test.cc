/* The idle loop: the power-save hook, forced polling and the idle test. */
#include <asm/machdep.h>
#include <norva/completion.h>

#include <chrono>
#include <thread>

#include "sched_fixture.h"

namespace
{

// The hook is called through a plain function pointer with no argument, so what it records and
// whom it wakes sit in static members. These outlive a test, so SetUp resets the counter and the
// wake target.
struct IdleLoop : SchedFixture {
	static inline int power_saves;
	static inline bool polling_in_hook;
	static inline completion *wake_in_hook;

	/* The hook returns after "the next interrupt", which completes the sleeper's wait. */
	static void fake_power_save()
	{
		power_saves++;
		// Read inside the hook because idle_run_until_resched sets the flag again once the hook
		// has returned.
		polling_in_hook = thread_flags_read(running_thread_info()) & THREAD_IDLE_POLLING;
		if (wake_in_hook)
			complete(wake_in_hook);
		else
			thread_flags_set(running_thread_info(), THREAD_RESCHED);
	}

	void SetUp() override
	{
		SchedFixture::SetUp();
		power_saves = 0;
		wake_in_hook = nullptr;
		ppc_md.power_save = fake_power_save;
		(void)idle_option_hlt(nullptr);
	}
	void TearDown() override
	{
		ppc_md.power_save = nullptr;
		(void)idle_option_hlt(nullptr);
		SchedFixture::TearDown();
	}
};

TEST_F(IdleLoop, AllAsleepCallsThePowerSaveHook)
{
	DEFINE_COMPLETION(event);
	bool ran = false;
	auto sleeper = [&] {
		wait_for_completion(&event);
		ran = true;
	};
	spawn(0, &sleeper);
	run_idle();
	EXPECT_EQ(sched_cpu_is_idle(0), 1) << "everything asleep";
	wake_in_hook = &event;
	// The hook completes the event, the loop sees the reschedule request, and schedule_from_idle
	// switches to the sleeper before control comes back here.
	idle_run_until_resched();
	EXPECT_EQ(power_saves, 1);
	EXPECT_FALSE(polling_in_hook) << "a wake-up across the hook must interrupt";
	EXPECT_TRUE(ran) << "the woken task ran before the loop returned";
	EXPECT_FALSE(task_thread_flag(&boot_task, THREAD_IDLE_POLLING));
}

TEST_F(IdleLoop, NohltNeverCallsTheHook)
{
	(void)idle_option_nohlt(nullptr);
	/* The reschedule request arrives from outside while the loop spins. */
	std::thread request([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		// Ends the spin in idle_poll_wait, which rereads this flag on each turn.
		thread_flags_set(&boot_task.thread_info, THREAD_RESCHED);
	});
	idle_run_until_resched();
	request.join();
	EXPECT_EQ(power_saves, 0);
	EXPECT_FALSE(task_thread_flag(&boot_task, THREAD_RESCHED)) << "served by the switch";
}

TEST_F(IdleLoop, CpuIsNotIdleWithAQueuedTask)
{
	start(0);
	// The boot task is still current, so the 0 below comes from queued work, not from a switch.
	EXPECT_EQ(host_current_task, &boot_task);
	EXPECT_EQ(sched_cpu_is_idle(0), 0);
}

} // namespace
