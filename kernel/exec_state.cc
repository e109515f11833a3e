/*
 * Exec-state records (norva/exec_state.h): shared by the threads of one
 * address space, copied for other children, replaced at exec, freed after
 * a grace period. Each record holds a reference on its user namespace.
 */
#include <norva/module_loader.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/exec_state.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kernel_text.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/uidgid.h>

#include <asm/current.h>
#include <asm/kernel_tables.h>

namespace
{

// Allocates, copies, swaps and frees the records that carry a task's dump mode and user namespace.
// A record starts with one reference, and the last put hands it to RCU, so exec_state_get_dumpable
// can read it under the read lock alone, without a reference. exec_state_boot_init must run before
// the first allocation, since it creates the cache. The other functions give the current task a
// private descriptor table and decide which addresses are kernel text and who may see them.
kmem_cache *exec_state_cache;

void exec_state_free_rcu(rcu_callback *head)
{
	task_exec_state *s = record_of(head, task_exec_state, rcu);
	user_ns_put(s->user_ns);
	kmem_cache_free(exec_state_cache, s);
}

} // namespace

extern "C" {

constinit task_exec_state init_task_exec_state = {
    .count = REFCOUNT_INIT(1), .dumpable = DUMP_MODE_NONE, .user_ns = &init_user_ns, .rcu = {}};

void exec_state_boot_init(void)
{
	cache_create_args args{};
	exec_state_cache = __kmem_cache_create_args("task_exec_state", sizeof(task_exec_state),
						    &args, SLABF_PANIC);
}

task_exec_state *exec_state_alloc(user_namespace *ns)
{
	auto *s = static_cast<task_exec_state *>(kmem_cache_zalloc(exec_state_cache, GFP_KERNEL));
	if (!s)
		return nullptr;
	refcount_set(&s->count, 1);
	s->dumpable = DUMP_MODE_NONE;
	s->user_ns = user_ns_get(ns);
	return s;
}

int exec_state_copy(task_struct *t)
{
	task_exec_state *mine = task_exec_state_get(get_current());
	// The child shares the parent's namespace but gets its own record, so a later mode change in
	// one does not reach the other.
	task_exec_state *s = exec_state_alloc(mine ? mine->user_ns : &init_user_ns);
	if (!s)
		return -ENOMEM;
	s->dumpable = mine ? load_once(mine->dumpable) : DUMP_MODE_NONE;
	t->exec_state = s;
	return 0;
}

void exec_state_put(task_exec_state *s)
{
	// The initial record is static and did not come from the cache, so it must not reach
	// kmem_cache_free.
	if (!s || s == &init_task_exec_state)
		return;
	if (refcount_dec_and_test(&s->count))
		call_rcu(&s->rcu, exec_state_free_rcu);
}

// No reference counts change here: the task's reference to the old record passes to the caller.
task_exec_state *exec_state_exchange(task_struct *t, task_exec_state *s)
{
	task_exec_state *old = t->exec_state;
	store_once(t->exec_state, s);
	return old;
}

task_exec_state *task_exec_state_get(task_struct *t)
{
	task_exec_state *s = t->exec_state;
	WARN_ON_ONCE(!s);
	return s;
}

u32 exec_state_get_dumpable(task_struct *t)
{
	rcu_read_lock();
	task_exec_state *s = rcu_dereference(t->exec_state);
	u32 mode = s ? load_once(s->dumpable) : DUMP_MODE_NONE;
	rcu_read_unlock();
	return mode;
}

void exec_state_set_dumpable(u32 mode)
{
	task_exec_state *s = get_current()->exec_state;
	// The initial record is refused because its mode would change for every task using it.
	if (WARN_ON_ONCE(mode > DUMP_MODE_ROOT || !s || s == &init_task_exec_state))
		return;
	store_once(s->dumpable, mode);
}
}

extern "C" {

bool kernel_text_is_core(unsigned long addr)
{
	unsigned long core_start, core_end, init_start, init_end;
	arch_kernel_text_bounds(&core_start, &core_end, &init_start, &init_end);
	if (addr >= core_start && addr < core_end)
		return true;
	/* Start-up text is given back once the phase passes scheduling. */
	return load_once(kernel_phase) <= KERNEL_PHASE_SCHEDULING && addr >= init_start &&
	       addr < init_end;
}

int task_files_unshare(void)
{
	task_struct *me = get_current();
	fd_table *shared = me->files;
	if (!shared || atomic_read(&shared->users) <= 1)
		return 0;
	// Copy before letting go: on failure the task still has its shared table.
	fd_table *own = fd_table_dup(shared, nullptr);
	if (is_error_ptr(own))
		return int(ptr_error(own));
	me->files = own;
	fd_table_put(shared);
	return 0;
}

bool kallsyms_may_show_addresses(const cred *c)
{
	if (load_once(kptr_restrict) > 1)
		return false;
	// The capability check returns 0 when granted; above, a kptr_restrict of 2 or more refuses
	// even a capable reader.
	return commoncap_capable(c, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT) == 0;
}

bool kernel_text_contains(unsigned long addr)
{
	return kernel_text_is_core(addr) || text_address_in_module(addr);
}
}
