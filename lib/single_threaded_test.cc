/*
 * Alone in the address space: the thread count, the map's user count, a
 * process sharing the map, a kernel thread borrowing it, and a process
 * whose first thread with a map has another one.
 */
#include "../kernel/task_test_fixture.h"

#include <norva/mm_area.h>
#include <norva/task_queries.h>

#include <cstring>

namespace
{

// Sets up two tasks, me and peer, and asks current_single_threaded about me while the thread
// count, the map's user count and the mm pointers change. The two maps are zeroed bytes inside the
// fixture, told apart by address, with only the user count filled in. host_current_task selects
// the task that counts as the caller.
struct SingleThreaded : TaskWorld {
	alignas(8) unsigned char store[2][sizeof(mm_struct)];
	mm_struct *mine = reinterpret_cast<mm_struct *>(store[0]);
	mm_struct *other = reinterpret_cast<mm_struct *>(store[1]);
	task_struct *me = nullptr, *peer = nullptr;

	void SetUp() override
	{
		TaskWorld::SetUp();
		memset(store, 0, sizeof(store));
		me = make_child(0);
		peer = make_child(0);
		ASSERT_TRUE(me && peer);
		me->mm = mine;
		mine->users = 1;
		host_current_task = me;
	}
	void TearDown() override
	{
		// The maps are not allocated objects, so both tasks drop them before the base class tears
		// down.
		me->mm = peer->mm = nullptr;
		TaskWorld::TearDown();
	}
};

TEST_F(SingleThreaded, CountsDecideWithoutAWalk)
{
	EXPECT_TRUE(current_single_threaded());
	atomic_set(&me->signal->live, 2);
	EXPECT_FALSE(current_single_threaded()) << "a second live thread";
	atomic_set(&me->signal->live, 1);
}

TEST_F(SingleThreaded, AnotherProcessOnTheMapAnswersFalseAKernelThreadDoesNot)
{
	// Two users rule out the quick yes and force the walk over the processes.
	mine->users = 2;
	peer->mm = mine;
	EXPECT_FALSE(current_single_threaded());

	peer->flags |= TASK_FLAG_KERNEL_THREAD;
	EXPECT_TRUE(current_single_threaded()) << "a kernel thread borrowing the map";
	peer->flags &= ~TASK_FLAG_KERNEL_THREAD;

	peer->mm = other;
	EXPECT_TRUE(current_single_threaded()) << "the other user is not a process";
}

TEST_F(SingleThreaded, AProcessIsJudgedByItsFirstThreadWithAMap)
{
	mine->users = 2;
	peer->mm = other;
	// The new thread must join peer's group, so peer is the current task while it is made.
	host_current_task = peer;
	task_struct *second = make_child(CL_THREAD | CL_SHARE_SIGHAND);
	ASSERT_NE(second, nullptr);
	second->mm = mine;
	host_current_task = me;
	EXPECT_TRUE(current_single_threaded()) << "the walk leaves peer at its first thread";

	peer->mm = nullptr;
	EXPECT_FALSE(current_single_threaded()) << "a thread without a map is passed over";
	second->mm = nullptr;
}

} // namespace
