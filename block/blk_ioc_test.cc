/*
 * I/O contexts on the host: the permission table of priority values by the
 * caller's capabilities, setting another task's priority, the priority a
 * task's bios get, and the context a created task shares, copies or lacks.
 */
#include "../kernel/cred_test_fixture.h"
#include "block_test_fixture.h"

#include <norva/ioprio.h>
#include <norva/task_create.h>

namespace
{

struct IoPriority : Capability {
	void SetUp() override
	{
		Capability::SetUp();
		task.base_prio = prio_of_nice(0);
		static bool once;
		if (!once) {
			block_layer_start_once();
			ASSERT_EQ(blk_ioc_start_up(), 0);
			once = true;
		}
	}
	void TearDown() override
	{
		io_context_exit_task(&task);
		Capability::TearDown();
	}
};

TEST_F(IoPriority, PermissionTable)
{
	constexpr capability_set none = 0, nice = 1ull << CAP_SYS_NICE,
				 admin = 1ull << CAP_SYS_ADMIN;
	struct {
		int value;
		int with_none, with_nice, with_admin;
	} rows[] = {
	    {0x0000, 0, 0, 0},                   /* none, level 0 */
	    {0x0002, -EINVAL, -EINVAL, -EINVAL}, /* none with a level */
	    {0x2007, -EPERM, 0, 0},              /* real time: no level check */
	    {0x4004, 0, 0, 0},                   /* best effort */
	    {0x6000, 0, 0, 0},                   /* idle */
	    {0x8000, -EINVAL, -EINVAL, -EINVAL}, /* class 4 */
	    {0xa000, -EINVAL, -EINVAL, -EINVAL}, /* class 5 */
	    {0xe000, -EINVAL, -EINVAL, -EINVAL}, /* class 7 */
	    {0x14004, 0, 0, 0},                  /* bits above the class are ignored */
	};
	for (auto caps : {none, nice, admin}) {
		hold(caps, caps, none);
		for (auto &r : rows) {
			int want = caps == none   ? r.with_none
				   : caps == nice ? r.with_nice
						  : r.with_admin;
			EXPECT_EQ(ioprio_check_cap(r.value), want)
			    << std::hex << r.value << " caps " << caps;
		}
	}
}

TEST_F(IoPriority, SetForTaskAndTheBiosPriority)
{
	EXPECT_EQ(task_io_priority(&task), 0x4004) << "nice 0, normal policy: derived";
	EXPECT_EQ(ioprio_set_for_task(&task, 0x6003), 0);
	ASSERT_NE(task.io_context, nullptr);
	EXPECT_EQ(task_io_priority(&task), 0x6003);
	EXPECT_EQ(ioprio_set_for_task(&task, 0), 0);
	EXPECT_EQ(task_io_priority(&task), 0x4004) << "class none follows the scheduling";

	/* Another user's task without the scheduling capability. */
	task_struct other{};
	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	c->uid = c->euid = kuid_t{1000};
	other.real_cred = other.cred = c;
	hold(0, 0, 0);
	EXPECT_EQ(ioprio_set_for_task(&other, 0x4004), -EPERM);
	EXPECT_EQ(other.io_context, nullptr);
	cred_put_many(c, 1);
}

TEST_F(IoPriority, ContextAtTaskCreation)
{
	task_struct child{};
	EXPECT_EQ(io_context_fork(0, &child), 0);
	EXPECT_EQ(child.io_context, nullptr) << "a parent without a context";

	ASSERT_EQ(ioprio_set_for_task(&task, 0), 0);
	EXPECT_EQ(io_context_fork(0, &child), 0);
	EXPECT_EQ(child.io_context, nullptr) << "class none is not inherited";

	ASSERT_EQ(ioprio_set_for_task(&task, 0x4005), 0);
	EXPECT_EQ(io_context_fork(0, &child), 0);
	ASSERT_NE(child.io_context, nullptr);
	EXPECT_NE(child.io_context, task.io_context) << "a copy";
	EXPECT_EQ(child.io_context->ioprio, 0x4005);
	io_context_exit_task(&child);

	EXPECT_EQ(io_context_fork(CL_IO, &child), 0);
	EXPECT_EQ(child.io_context, task.io_context) << "shared";
	EXPECT_EQ(atomic_read(&task.io_context->active_ref), 2);
	ASSERT_EQ(ioprio_set_for_task(&task, 0x4001), 0);
	EXPECT_EQ(task_io_priority(&child), 0x4001);
	io_context_exit_task(&child);
	EXPECT_EQ(child.io_context, nullptr);
	EXPECT_EQ(atomic_read(&task.io_context->active_ref), 1);
}

} // namespace
