/*
 * Address-space records through the scheduler's switch step: a kernel
 * thread borrows the previous task's active space with a reference, hands
 * that reference on to the next borrower, and parks it when a task with a
 * space of its own comes next; an exiting task keeps the record alive
 * until its switch away, and the last reference frees directory and
 * context.
 */
#include "area_test_fixture.h"

#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/spr.h>
#include <norva/sched.h>

namespace
{

struct Task {
	alignas(8) unsigned char bytes[TASK_STRUCT_SIZE] = {};
	task_struct *operator->() { return reinterpret_cast<task_struct *>(bytes); }
	task_struct *get() { return reinterpret_cast<task_struct *>(bytes); }
};

struct Lifetime : AddressSpace {
	Task user_a, user_b, kthread, kthread2;
	mm_struct *a = nullptr, *b = nullptr;

	void SetUp() override
	{
		AddressSpace::SetUp();
		write_unlock();
		a = mm_alloc_new();
		b = mm_alloc_new();
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		user_a->mm = user_a->active_mm = a;
		user_b->mm = user_b->active_mm = b;
	}
	/* One anonymous page of a new area at addr, faulted in by a write. */
	static void touch_one_page(mm_struct *space, unsigned long addr) NO_THREAD_SAFETY_ANALYSIS
	{
		down_write(&space->map_lock);
		vm_area_struct *area = area_alloc(space);
		ASSERT_NE(area, nullptr);
		area->start = u32(addr);
		area->end = u32(addr + PAGE_SIZE);
		area->flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
		area->page_prot = vm_get_page_prot(area->flags);
		area->ops = nullptr;
		ASSERT_EQ(area_install(space, area), 0);
		downgrade_write(&space->map_lock);
		EXPECT_EQ(mm_fault_resolve(area, addr, PF_REQ_USER | PF_REQ_WRITE), 0u);
		up_read(&space->map_lock);
	}

	void TearDown() override
	{
		write_lock();
		AddressSpace::TearDown();
	}
};

TEST_F(Lifetime, EveryNewSpaceHasAContextOfItsOwn)
{
	EXPECT_NE(a->arch.context.id, MMU_NO_CONTEXT);
	EXPECT_NE(b->arch.context.id, MMU_NO_CONTEXT);
	EXPECT_NE(a->arch.context.id, b->arch.context.id);
	EXPECT_EQ(a->users, 1);
	EXPECT_EQ(a->refs, 1);
	mm_users_put(a);
	mm_users_put(b);
}

TEST_F(Lifetime, ABorrowedSpaceIsReferencedPassedOnAndParked)
{
	/* User a to a kernel thread: it borrows a, taking a reference; no segment is loaded. */
	host_ppc_reset();
	EXPECT_EQ(mm_switch_for_task(user_a.get(), kthread.get()), nullptr);
	EXPECT_EQ(kthread->active_mm, a);
	EXPECT_EQ(a->refs, 2);
	EXPECT_EQ(host_ppc_log_count(), 0u);

	/* Kernel thread to kernel thread: the borrowed reference moves on. */
	EXPECT_EQ(mm_switch_for_task(kthread.get(), kthread2.get()), nullptr);
	EXPECT_EQ(kthread2->active_mm, a);
	EXPECT_EQ(kthread->active_mm, nullptr);
	EXPECT_EQ(a->refs, 2);

	/* Kernel thread to user b: b is loaded and a's borrowed reference is parked. */
	EXPECT_EQ(mm_switch_for_task(kthread2.get(), user_b.get()), a);
	EXPECT_EQ(kthread2->active_mm, nullptr);
	EXPECT_EQ(ppc_task_thread(user_b.get())->pgdir_phys, u32(__pa(b->arch.pgd)));
	for (unsigned n = 0; n <= 10; n++)
		EXPECT_EQ(host_sr_read(n), b->arch.context.sr0 + n * 0x111) << "segment " << n;
	mm_ref_drop(a);
	EXPECT_EQ(a->refs, 1);

	/* User to user: nothing to park; the same space twice loads no segment. */
	EXPECT_EQ(mm_switch_for_task(user_b.get(), user_a.get()), nullptr);
	EXPECT_EQ(host_sr_read(0), a->arch.context.sr0);
	host_ppc_reset();
	user_b->mm = user_b->active_mm = a;
	EXPECT_EQ(mm_switch_for_task(user_a.get(), user_b.get()), nullptr);
	EXPECT_EQ(host_ppc_log_count(), 0u);
	EXPECT_EQ(a->refs, 1);
	mm_users_put(a);
	mm_users_put(b);
}

TEST_F(Lifetime, AnExitingTaskKeepsItsSpaceUntilItSwitchesAway)
{
	long anon_before = node_stat[NS_NR_ANON_PAGES];
	u32 id = a->arch.context.id;
	touch_one_page(a, 0x10000000);
	EXPECT_EQ(node_stat[NS_NR_ANON_PAGES], anon_before + 1);

	mm_release_own(user_a.get());
	EXPECT_EQ(user_a->mm, nullptr);
	EXPECT_EQ(user_a->active_mm, a) << "still running on it";
	EXPECT_EQ(node_stat[NS_NR_ANON_PAGES], anon_before) << "its mappings are gone";
	EXPECT_EQ(a->refs, 1);
	EXPECT_EQ(a->arch.context.id, id) << "the record and its context outlive the last user";

	EXPECT_EQ(mm_switch_for_task(user_a.get(), user_b.get()), a);
	EXPECT_EQ(user_a->active_mm, nullptr);
	mm_ref_drop(a); /* frees a: a use after this would be caught by the sanitizer */
	mm_users_put(b);
}

} // namespace
