/*
 * Whether the calling task is the only user of its address space. The
 * cheap answers come from the thread count and the map's user count; only
 * a map with other users needs the walk over every process.
 */
#include <norva/atomic.h>
#include <norva/mm_area.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_queries.h>

#include <asm/current.h>

namespace
{

task_struct *task_of_tasks_link(list_head *n)
{
	return static_cast<task_struct *>(record_of(n, task_head, tasks));
}

task_struct *task_of_thread_link(list_head *n)
{
	return static_cast<task_struct *>(record_of(n, task_head, thread_node));
}

/* Another process's threads, in list order: does one of them use mm? */
bool process_shares_map(task_struct *leader, const mm_struct *mm)
{
	list_head *head = &leader->signal->thread_head;
	for (list_head *n = head->next; n != head; n = n->next) {
		const mm_struct *theirs = task_of_thread_link(n)->mm;
		if (theirs == mm)
			return true;
		if (theirs)
			return false; /* the process has a map of its own */
	}
	return false;
}

} // namespace

extern "C" bool current_single_threaded(void)
{
	task_struct *me = get_current();
	const mm_struct *mm = me->mm;
	if (atomic_read(&me->signal->live) != 1)
		return false;
	if (load_once(mm->users) == 1)
		return true;

	bool alone = true;
	rcu_read_lock();
	for (list_head *n = init_task.tasks.next; alone && n != &init_task.tasks; n = n->next) {
		task_struct *p = task_of_tasks_link(n);
		if ((p->flags & TASK_FLAG_KERNEL_THREAD) || p == me->group_leader)
			continue;
		if (process_shares_map(p, mm))
			alone = false;
	}
	rcu_read_unlock();
	return alone;
}
