/*
 * Exec-state records hold their user namespace; kernel address lookups count
 * start-up text as kernel text only during start-up.
 */
#include <gtest/gtest.h>

/* After the test library: the start-up markers clash with its names. */
#include <norva/exec_state.h>
#include <norva/fdtable.h>
#include <norva/sched.h>
#include <norva/init.h>
#include <norva/kernel_text.h>
#include <norva/nsproxy.h>
#include <norva/uidgid.h>

#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/host_tables.h>

namespace
{

// Checks that a record pins its user namespace until the grace period after the last put, that
// unsharing splits only a descriptor table with several users, and that start-up text counts as
// kernel text only in the early phases. The tests swap global state such as the current task and
// kernel phase, and put it back at the end.
TEST(ExecState, HoldsItsUserNamespace)
{
	// Static, so that repeating the test in one process does not create the cache twice.
	static bool booted;
	if (!booted) {
		exec_state_boot_init();
		booted = true;
	}
	user_namespace ns{};
	ASSERT_EQ(namespace_common_setup(&ns.ns, 0x10000000, &user_ns_ops, 0), 0);
	ns.ns.unique_id = 100; /* a new one's id, left out of the trees */
	ns.parent = &init_user_ns;
	task_exec_state *s = exec_state_alloc(&ns);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->user_ns, &ns);
	// One reference from the set-up and one taken by exec_state_alloc.
	EXPECT_EQ(refcount_read(&ns.ns.ref_count), 2u);
	exec_state_put(s);
	// The namespace reference is dropped in the RCU callback, not in the put itself, so the count
	// is only checked after this.
	host_rcu_quiescent();
	EXPECT_EQ(refcount_read(&ns.ns.ref_count), 1u) << "the record's reference went with it";
}

TEST(ExecState, SharedDescriptorTableBecomesPrivate)
{
	fd_table_cache_init();
	task_struct me{};
	task_struct *saved = host_current_task;
	host_current_task = &me;
	EXPECT_EQ(task_files_unshare(), 0) << "no table: nothing to do";
	fd_table *shared = fd_table_new();
	ASSERT_NE(shared, nullptr);
	me.files = shared;
	EXPECT_EQ(task_files_unshare(), 0);
	EXPECT_EQ(me.files, shared) << "a table of one user stays";
	// Stands in for a second user: the count goes from 1 to 2, which makes the next call copy.
	fd_table_get(shared);
	EXPECT_EQ(task_files_unshare(), 0);
	EXPECT_NE(me.files, shared);
	EXPECT_EQ(atomic_read(&shared->users), 1) << "the old table lost this task's reference";
	EXPECT_EQ(atomic_read(&me.files->users), 1);
	fd_table_put(me.files);
	fd_table_put(shared);
	host_current_task = saved;
	host_rcu_quiescent();
}

TEST(KernelText, StartUpTextOnlyDuringStartUp)
{
	constexpr unsigned long core = 0x10000, core_end = 0x20000, init = 0x30000,
				init_end = 0x31000;
	kernel_text_set(core, core_end, init, init_end);
	kernel_phase_t saved = kernel_phase;
	// Range ends are exclusive: 0x1fffc is core text, 0x20000 is not.
	struct {
		kernel_phase_t phase;
		unsigned long addr;
		bool text;
	} cases[] = {
	    {KERNEL_PHASE_BOOTING, core, true},
	    {KERNEL_PHASE_BOOTING, core_end - 4, true},
	    {KERNEL_PHASE_BOOTING, core_end, false},
	    {KERNEL_PHASE_BOOTING, core - 4, false},
	    {KERNEL_PHASE_BOOTING, init, true},
	    {KERNEL_PHASE_SCHEDULING, init_end - 4, true},
	    {KERNEL_PHASE_SCHEDULING, init_end, false},
	    {KERNEL_PHASE_FREEING_INIT, init, false},
	    {KERNEL_PHASE_RUNNING, init + 0x100, false},
	    {KERNEL_PHASE_RUNNING, core + 0x100, true},
	    {KERNEL_PHASE_POWER_OFF, init, false},
	};
	for (auto &c : cases) {
		kernel_phase = c.phase;
		EXPECT_EQ(kernel_text_is_core(c.addr), c.text)
		    << c.phase << " " << std::hex << c.addr;
		// Also expects that no module covers these addresses.
		EXPECT_EQ(kernel_text_contains(c.addr), c.text)
		    << c.phase << " " << std::hex << c.addr;
	}
	kernel_phase = saved;
	// With all bounds zero, both ranges are empty and match no address.
	kernel_text_set(0, 0, 0, 0);
}

} // namespace
