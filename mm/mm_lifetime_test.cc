/*
 * Address-space records through the scheduler's switch step: a kernel
 * thread borrows the previous task's active space with a reference, hands
 * that reference on to the next borrower, and parks it when a task with a
 * space of its own comes next; an exiting task keeps the record alive
 * until its switch away, and the last reference frees directory and
 * context. A new space inherits its creator's flags; the program file is
 * shared with writers denied; leaving a space tells the vfork parent and
 * the thread joiner.
 */
#include "area_test_fixture.h"

#include "../lib/printk_capture.h"

#include <asm/host_user_memory.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/spr.h>
#include <norva/binfmts.h>
#include <norva/completion.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/page_cache.h>
#include <norva/slab.h>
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

/* A new space for owner, freed through its last user. */
mm_struct *space_for(task_struct *owner)
{
	auto *mm = static_cast<mm_struct *>(kzalloc(sizeof(mm_struct), GFP_KERNEL));
	EXPECT_NE(mm, nullptr);
	EXPECT_EQ(mm_fields_init(mm, owner), mm);
	return mm;
}

TEST_F(Lifetime, ANewSpaceInheritsItsCreatorsFlagsThroughTheMask)
{
	const struct {
		u32 creator, expected;
	} cases[] = {
	    {MM_FLAG_TOP_DOWN | MM_FLAG_DENY_WX | 0x7, MM_FLAG_TOP_DOWN | MM_FLAG_DENY_WX | 0x4},
	    {MM_FLAG_DENY_WX_NO_INHERIT | MM_FLAG_DENY_WX | 0x30, 0x30},
	    {MM_FLAG_HAS_PINNED | MM_FLAG_OOM_SKIP | MM_FLAG_UNSTABLE, 0},
	};
	for (const auto &c : cases) {
		a->flags = c.creator;
		a->default_flags = VM_NOHUGEPAGE | VM_READ;
		mm_struct *mm = space_for(user_a.get());
		EXPECT_EQ(mm->flags, c.expected) << std::hex << c.creator;
		EXPECT_EQ(mm->default_flags, VM_NOHUGEPAGE);
		EXPECT_EQ(mm->users, 1);
		EXPECT_EQ(mm->refs, 1);
		mm_users_put(mm);
	}
	/* A creator without a space of its own gives the dump default. */
	mm_struct *mm = space_for(kthread.get());
	EXPECT_EQ(mm->flags, MM_FLAG_DUMP_FILTER_DEFAULT);
	EXPECT_EQ(mm->default_flags, 0u);
	mm_users_put(mm);
	mm_users_put(a);
	mm_users_put(b);
}

TEST_F(Lifetime, ANewDirectoryCarriesTheKernelEntries)
{
	unsigned k = pgd_index(0xc0000000);
	u32 saved = ppc_kernel_pgdir[k];
	ppc_kernel_pgdir[k] = 0x01234000;
	mm_struct *mm = space_for(user_a.get());
	EXPECT_EQ(mm->arch.pgd[k], 0x01234000u);
	EXPECT_EQ(mm->arch.pgd[pgd_index(TASK_SIZE) - 1], 0u) << "user entries start empty";
	ppc_kernel_pgdir[k] = saved;
	mm_users_put(mm);
	mm_users_put(a);
	mm_users_put(b);
}

/* Program files on inodes of their own; the test holds one reference to each. */
struct ExeFiles : Lifetime {
	inode ino[3] = {};
	file f[3] = {};
	page_cache_mapping mapping = {};

	void SetUp() override
	{
		Lifetime::SetUp();
		rwsem_init(&mapping.area_tree_lock);
		for (int i = 0; i < 3; i++) {
			f[i].f_inode = &ino[i];
			f[i].mapping = &mapping;
		}
	}
	int writers(int i) { return atomic_read(&ino[i].writers); }
	u32 refs(int i) { return file_ref_read(&f[i]); }
	void TearDown() override
	{
		mm_users_put(a);
		mm_users_put(b);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(writers(i), 0) << "writers allowed again: " << i;
			EXPECT_EQ(refs(i), 1u) << "only the test's reference left: " << i;
		}
		Lifetime::TearDown();
	}
};

TEST_F(ExeFiles, SettingDeniesWritersAndReleasesTheOldFile)
{
	atomic_set(&ino[0].writers, 1);
	EXPECT_EQ(mm_exe_file_set(a, &f[0]), -EACCES) << "a writer holds it open";
	EXPECT_EQ(a->exe_file, nullptr);
	EXPECT_EQ(refs(0), 1u);
	atomic_set(&ino[0].writers, 0);

	ASSERT_EQ(mm_exe_file_set(a, &f[0]), 0);
	EXPECT_EQ(writers(0), -1);
	EXPECT_EQ(refs(0), 2u);
	ASSERT_EQ(mm_exe_file_set(a, &f[1]), 0);
	EXPECT_EQ(writers(0), 0);
	EXPECT_EQ(refs(0), 1u);
	EXPECT_EQ(writers(1), -1);

	file *got = mm_exe_file_get(a);
	EXPECT_EQ(got, &f[1]);
	EXPECT_EQ(refs(1), 3u);
	fput(got);
	EXPECT_EQ(mm_exe_file_get(b), nullptr);
	/* Teardown of the last user drops it (checked in TearDown). */
}

TEST_F(ExeFiles, AForkedCopySharesTheFileAndDeniesWritersOnceMore)
{
	ASSERT_EQ(mm_exe_file_set(a, &f[0]), 0);
	dup_mm_exe_file(b, a);
	EXPECT_EQ(b->exe_file, &f[0]);
	EXPECT_EQ(writers(0), -2);
	EXPECT_EQ(refs(0), 3u);
	/* The file is also what the space's tasks show; a kernel thread shows none. */
	file *shown = task_exe_file_get(user_a.get());
	EXPECT_EQ(shown, &f[0]);
	fput(shown);
	kthread->mm = a;
	kthread->flags |= TASK_FLAG_KERNEL_THREAD;
	EXPECT_EQ(task_exe_file_get(kthread.get()), nullptr);
	kthread->mm = nullptr;
	kthread->flags &= ~TASK_FLAG_KERNEL_THREAD;
	EXPECT_EQ(task_exe_file_get(kthread.get()), nullptr) << "no space";
	/* Both links go with their spaces (checked in TearDown). */
}

TEST_F(ExeFiles, AFailedDenialOfTheCopyIsReportedOnce)
{
	ASSERT_EQ(mm_exe_file_set(a, &f[0]), 0);
	atomic_set(&ino[0].writers, 1); /* as if a writer had slipped in */
	printk_capture cap;
	dup_mm_exe_file(b, a);
	EXPECT_TRUE(cap.contains("exe_file_deny_write_access() failed in dup_mm_exe_file"))
	    << cap.text();
	EXPECT_EQ(b->exe_file, &f[0]) << "the copy keeps its reference";
	/* Both links' releases allow writers again: start from what the denials would give. */
	atomic_set(&ino[0].writers, -2);
}

TEST_F(ExeFiles, ReplacingNeedsTheOldFileUnmappedAndTheNewOneUnwritten) NO_THREAD_SAFETY_ANALYSIS
{
	ASSERT_EQ(mm_exe_file_set(a, &f[0]), 0);
	down_write(&a->map_lock);
	vm_area_struct *area = area_alloc(a);
	ASSERT_NE(area, nullptr);
	area->start = 0x10000000;
	area->end = 0x10000000 + PAGE_SIZE;
	area->flags = VM_READ | VM_MAYREAD;
	area->file = get_file(&f[2]); /* another open file of the same program */
	f[2].f_inode = &ino[0];
	ASSERT_EQ(area_install(a, area), 0);
	up_write(&a->map_lock);

	EXPECT_EQ(mm_exe_file_replace(a, &f[1]), -EBUSY) << "the old program is still mapped";
	EXPECT_EQ(a->exe_file, &f[0]);
	EXPECT_EQ(writers(1), 0);
	EXPECT_EQ(refs(0), 2u) << "the look at the old file left no reference";

	f[2].f_inode = &ino[2]; /* the area now maps another program */
	atomic_set(&ino[1].writers, 2);
	EXPECT_EQ(mm_exe_file_replace(a, &f[1]), -EACCES);
	EXPECT_EQ(a->exe_file, &f[0]);
	atomic_set(&ino[1].writers, 0);

	ASSERT_EQ(mm_exe_file_replace(a, &f[1]), 0);
	EXPECT_EQ(a->exe_file, &f[1]);
	EXPECT_EQ(writers(0), 0);
	EXPECT_EQ(refs(0), 1u);
	EXPECT_EQ(writers(1), -1);
	EXPECT_EQ(refs(1), 2u);
}

TEST_F(Lifetime, LeavingASpaceClearsTheChildTidWordAndReleasesTheVforkParent)
{
	char *user = host_user_space_enter();
	u32 *word = reinterpret_cast<u32 *>(user);
	const struct {
		s32 users;
		bool with_space, cleared;
	} cases[] = {
	    {2, true, true},   /* a thread joiner may wait on the word */
	    {1, true, false},  /* nobody else uses the space */
	    {1, false, false}, /* a kernel thread */
	};
	for (const auto &c : cases) {
		*word = 77;
		completion done;
		completion_init(&done);
		user_a->clear_child_tid = reinterpret_cast<unsigned long>(word);
		user_a->vfork_done = &done;
		a->users = c.users;
		mm_release_on_exit(user_a.get(), c.with_space ? a : nullptr);
		EXPECT_EQ(*word, c.cleared ? 0u : 77u) << c.users << c.with_space;
		EXPECT_EQ(user_a->clear_child_tid, 0u) << "forgotten either way";
		EXPECT_EQ(user_a->vfork_done, nullptr);
		EXPECT_TRUE(completion_done(&done)) << "the vfork parent goes on";
	}
	/* An address at or above the user limit is never written. */
	user_a->clear_child_tid = host_user_space_end;
	a->users = 2;
	mm_release_on_exit(user_a.get(), a);
	EXPECT_EQ(user_a->clear_child_tid, 0u);
	host_user_space_leave();
	a->users = 1;
	mm_users_put(a);
	mm_users_put(b);
}

} // namespace
