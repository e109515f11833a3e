/*
 * The out-of-memory killer and its reaper. When reclaim cannot satisfy an
 * allocation the killer picks the process whose death frees the most
 * memory (resident pages, swap entries and page tables, moved by its
 * oom_score_adj), sends it SIGKILL and hands its address space to the
 * "oom_reaper" thread, which empties the private and anonymous areas two
 * seconds later without waiting for the victim to exit. Call 448 lets user
 * space reap a dying process itself.
 */
#include <asm/current.h>
#include <asm/thread_info.h>
#include <norva/freezer.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/dump_stack.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_debug.h>
#include <norva/mmzone.h>
#include <norva/mutex.h>
#include <norva/oom.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/swap_area.h>
#include <norva/sysctl.h>
#include <norva/task_create.h>
#include <norva/uidgid.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/wait.h>

#include "internal.h"

extern "C" {
notifier_chain_blocking oom_notify_list = NOTIFIER_CHAIN_BLOCKING_INIT(oom_notify_list);
// Values 1 and 2 both make oom_select_and_kill panic instead of killing and differ in the wording
// of the message. A request with order -1 is exempt.
int sysctl_panic_on_oom;
// When nonzero, the current task is killed without a scan for the largest one, unless it has no
// address space, is unkillable or has its oom_score_adj at OOM_SCORE_ADJ_MIN.
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
}

namespace
{

constexpr unsigned long REAP_DELAY = 2 * HZ;
// With HZ / 10 ticks of sleep after a failed try, ten failures take about one second before the
// reaper gives up on a victim.
constexpr unsigned REAP_ATTEMPTS = 10;
constexpr unsigned REAPER_QUEUE_SLOTS = 32;
// Set with an atomic or that also returns the old flags, so an address space shared by several
// victims is queued for the reaper at most once.
constexpr u32 MM_FLAG_REAP_QUEUED = 1u << 25;
const char *const constraint_names[] = {"CONSTRAINT_NONE", "CONSTRAINT_CPUSET",
					"CONSTRAINT_MEMORY_POLICY", "CONSTRAINT_MEMCG"};

constinit DEFINE_MUTEX(oom_lock);
bool oom_killer_disabled;
// Counts tasks carrying THREAD_OOM_VICTIM: oom_victim_mark adds one when it sets the flag,
// oom_victim_exited takes one away when it clears it, and oom_killer_suspend waits for zero.
int oom_victims;
DEFINE_WAITQUEUE_HEAD(oom_victims_wait);
DEFINE_WAITQUEUE_HEAD(oom_reaper_wait);
task_struct *oom_reaper_task;

/* The reaper's queue: victims with the jiffy from which they may be reaped. */
struct reap_slot {
	task_struct *task;
	unsigned long due;
};
reap_slot reap_queue[REAPER_QUEUE_SLOTS];

bool task_is_victim(task_struct *t)
{
	return thread_flags_read(task_thread_info(t)) & THREAD_OOM_VICTIM;
}

// Holds for thread group 1 and for kernel threads. Both the victim scan and oom_badness_points
// apply it, so neither kind can be chosen by score.
bool task_unkillable(task_struct *t)
{
	return t->tgid == 1 || (t->flags & TASK_FLAG_KERNEL_THREAD);
}

/* The first thread of the group that still has an address space, or none. */
task_struct *thread_with_mm(task_struct *p)
{
	signal_state *sig = p->signal;
	if (!sig)
		return nullptr;
	if (p->mm)
		return p;
	// A thread can drop its mm on exit while its siblings still run on it, so a null p->mm does
	// not yet mean that the process holds no memory.
	for (list_head *n = sig->thread_head.next; n != &sig->thread_head; n = n->next) {
		auto *t = static_cast<task_struct *>(record_of(n, task_head, thread_node));
		if (t->mm)
			return t;
	}
	return nullptr;
}

// True when the whole thread group is bound to exit, not just this thread: either a group exit is
// under way, or the one remaining thread is already exiting.
bool process_exits_for_sure(task_struct *t)
{
	signal_state *sig = t->signal;
	// A group that is dumping core counts as not exiting, even with the exit flag up, because
	// writing the dump can keep the memory in use for a long time.
	if (!sig || sig->core_state)
		return false;
	if (sig->flags & SIGNAL_STATE_GROUP_EXIT)
		return true;
	return sig->nr_threads == 1 && (t->flags & TASK_FLAG_EXITING);
}

// Tells whether the memory of t comes free without a new kill: its group must be exiting and so
// must the other processes that share its mm. The task list is walked here, so callers hold
// tasklist_lock.
bool task_will_release_memory(task_struct *t)
{
	mm_struct *mm = t->mm;
	// An mm already marked MM_FLAG_OOM_SKIP has been reaped or given up on, so waiting for it
	// would bring nothing more.
	if (!mm || !process_exits_for_sure(t) || (mm->flags & MM_FLAG_OOM_SKIP))
		return false;
	// With a single user there is no other process to check, which saves the walk over the task
	// list.
	if (mm->users <= 1)
		return true;
	bool all = true;
	for (list_head *n = init_task.tasks.next; n != &init_task.tasks && all; n = n->next) {
		auto *p = static_cast<task_struct *>(record_of(n, task_head, tasks));
		// Threads of the same group share one signal_state and were covered by the check on t
		// above.
		if (p->signal == t->signal)
			continue;
		task_struct *m = thread_with_mm(p);
		if (m && m->mm == mm && !process_exits_for_sure(p))
			all = false;
	}
	return all;
}

bool will_release_locked(task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	bool r = task_will_release_memory(t);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	return r;
}

u32 task_uid_value(task_struct *t)
{
	return t->real_cred ? from_kuid_munged(&init_user_ns, t->real_cred->uid) : 0;
}

// Makes t an OOM victim and counts it once. The mm is pinned in the signal state, so the reaper
// can still find it after the victim has dropped its own t->mm; oom_signal_state_release gives
// that reference back.
void oom_victim_mark(task_struct *t)
{
	WARN_ON(oom_killer_disabled);
	// The old flag value decides who counts: a second call for the same task returns here, which
	// keeps oom_victims in step with the single decrement in oom_victim_exited.
	if (thread_flags_set(task_thread_info(t), THREAD_OOM_VICTIM) & THREAD_OOM_VICTIM)
		return;
	signal_state *sig = t->signal;
	if (sig && !sig->oom_mm && t->mm) {
		mm_ref_get(t->mm);
		sig->oom_mm = t->mm;
	}
	/* A frozen victim must run to die. */
	freezer_thaw_task(t);
	__atomic_fetch_add(&oom_victims, 1, __ATOMIC_RELAXED);
}

// Hands a marked victim to the reaper thread. oom_victim_mark must run first, since it fills
// signal->oom_mm, without which nothing is queued.
void oom_reaper_enqueue(task_struct *t)
{
	mm_struct *mm = t->signal ? t->signal->oom_mm : nullptr;
	if (!mm || (__atomic_fetch_or(&mm->flags, MM_FLAG_REAP_QUEUED, __ATOMIC_RELAXED) &
		    MM_FLAG_REAP_QUEUED))
		return;
	unsigned long irq = arch_local_irq_save();
	for (auto &slot : reap_queue) {
		if (!slot.task) {
			// The slot owns this task reference. It passes to the reaper with reap_queue_pop and
			// is dropped once the victim has been dealt with.
			task_get(t);
			slot.task = t;
			// The delay gives the victim time to exit and free its memory by itself before the
			// reaper steps in.
			slot.due = jiffies + REAP_DELAY;
			break;
		}
	}
	arch_local_irq_restore(irq);
	wake_up(&oom_reaper_wait);
}

void oom_report_header(const oom_request *req)
{
	task_struct *me = get_current();
	char names[GFP_NAMES_SIZE];
	gfp_flags_format(names, sizeof(names), req->gfp_mask);
	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%s), order=%d, oom_score_adj=%d\n", me->comm,
		req->gfp_mask, names, req->order, me->signal ? me->signal->oom_score_adj : 0);
	dump_stack();
	mm_show_memory_state(SHOW_MEM_FILTER_NODES, nullptr, MAX_NR_ZONES - 1);
	if (!sysctl_oom_dump_tasks)
		return;
	pr_info("Tasks state (memory values in pages):\n");
	pr_info(
	    "[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes "
	    "swapents oom_score_adj name\n");
	/* Task records are freed only after a grace period: the walk holds one off. */
	rcu_read_lock();
	for (list_head *n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
		auto *p = static_cast<task_struct *>(record_of(n, task_head, tasks));
		if (task_unkillable(p))
			continue;
		// The leader may have lost its mm already, so the figures come from whichever thread still
		// has one; a process without such a thread is left out of the table.
		task_struct *t = thread_with_mm(p);
		if (!t)
			continue;
		mm_struct *mm = t->mm;
		unsigned long anon = static_cast<unsigned long>(mm->rss[MM_ANONPAGES]),
			      file = static_cast<unsigned long>(mm->rss[MM_FILEPAGES]),
			      shmem = static_cast<unsigned long>(mm->rss[MM_SHMEMPAGES]);
		pr_info("[%7d] %5d %5d %8lu %8lu %8lu %8lu %9lu %8ld %8lu         %5hd %s\n",
			t->pid, int(task_uid_value(t)), t->tgid,
			static_cast<unsigned long>(mm->total_vm), anon + file + shmem, anon, file,
			shmem, long(mm->page_table_bytes),
			static_cast<unsigned long>(mm->rss[MM_SWAPENTS]), p->signal->oom_score_adj,
			t->comm);
	}
	rcu_read_unlock();
}

// Kills req->chosen together with the other processes that share its mm, then queues it for
// reaping. It consumes the task reference held in req->chosen on each path out.
void oom_kill_process(oom_request *req, const char *message)
{
	task_struct *victim = req->chosen;
	// A victim that is exiting anyway needs no signal and no report. Marking and queueing it is
	// enough to get its memory back.
	if (will_release_locked(victim)) {
		oom_victim_mark(victim);
		oom_reaper_enqueue(victim);
		task_put(victim);
		return;
	}
	static DEFINE_RATELIMIT_STATE(kill_limit, 5 * HZ, 10);
	// At most ten full reports are printed in five seconds, as each one dumps the stack, the
	// memory state and possibly the task table. The kill itself is not limited.
	if (__ratelimit(&kill_limit)) {
		oom_report_header(req);
		pr_info("oom-kill:constraint=%s,nodemask=(null)",
			constraint_names[req->constraint]);
		pr_cont(",task=%s,pid=%d,uid=%d\n", victim->comm, victim->pid,
			int(task_uid_value(victim)));
	}
	task_struct *t = thread_with_mm(victim);
	if (!t) {
		pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n",
			message, victim->pid, victim->comm);
		task_put(victim);
		return;
	}
	// The reference moves from the chosen task to the thread that has the mm. The new one is taken
	// before the old one is dropped, so the group cannot vanish in between.
	task_get(t);
	task_put(victim);
	victim = t;
	mm_struct *mm = victim->mm;
	// The victim may exit as soon as the signal is sent; this reference keeps the mm record
	// readable for the report and for the comparison with other processes below.
	mm_ref_get(mm);
	vm_event_count(VE_OOM_KILL, 1);
	(void)signal_group_send(SIGKILL, SEND_PRIVATE, victim, SEND_PROCESS);
	// The mark follows the signal because it also thaws the victim, which then finds SIGKILL
	// already pending when it runs.
	oom_victim_mark(victim);
	pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, "
	       "shmem-rss:%lukB, UID:%u pgtables:%lukB oom_score_adj:%d\n",
	       message, victim->tgid, victim->comm, static_cast<unsigned long>(mm->total_vm) * 4,
	       static_cast<unsigned long>(mm->rss[MM_ANONPAGES]) * 4,
	       static_cast<unsigned long>(mm->rss[MM_FILEPAGES]) * 4,
	       static_cast<unsigned long>(mm->rss[MM_SHMEMPAGES]) * 4, task_uid_value(victim),
	       static_cast<unsigned long>(mm->page_table_bytes) / 1024,
	       victim->signal->oom_score_adj);
	// The memory comes free only when the last user of the mm is gone, so processes outside the
	// victim's thread group that share it are killed too.
	bool can_reap = true;
	rcu_read_lock();
	for (list_head *n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
		auto *p = static_cast<task_struct *>(record_of(n, task_head, tasks));
		if (p->signal == victim->signal)
			continue;
		task_struct *m = thread_with_mm(p);
		if (!m || m->mm != mm)
			continue;
		// Process 1 cannot be killed, so the mm will stay in use and must not be emptied under it.
		// MM_FLAG_OOM_SKIP makes later scans pass over this mm and look for another victim.
		if (p->tgid == 1) {
			can_reap = false;
			mm->flags |= MM_FLAG_OOM_SKIP;
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->tgid,
				victim->comm, p->tgid, p->comm);
			continue;
		}
		if (p->flags & TASK_FLAG_KERNEL_THREAD)
			continue;
		(void)signal_group_send(SIGKILL, SEND_PRIVATE, p, SEND_PROCESS);
	}
	rcu_read_unlock();
	if (can_reap)
		oom_reaper_enqueue(victim);
	mm_ref_drop(mm);
	task_put(victim);
}

} // namespace

/* Chooses the victim under the task-list lock; the chosen task comes referenced. */
extern "C" void oom_choose_victim(oom_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	// An order of -1 marks a request by the operator, which is not held back by a victim that is
	// still dying.
	bool operator_request = req->order == -1;
	req->chosen = nullptr;
	req->chosen_points = OOM_BADNESS_NEVER;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	for (list_head *n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
		auto *p = static_cast<task_struct *>(record_of(n, task_head, tasks));
		if (task_unkillable(p) || !p->signal)
			continue;
		// An earlier victim that has not been reaped yet ends the scan with OOM_CHOSEN_ABORT, so
		// that its memory is awaited instead of killing a second process. Once its mm has
		// MM_FLAG_OOM_SKIP it is passed over and the scan goes on.
		if (!operator_request && p->signal->oom_mm) {
			mm_struct *vm = p->signal->oom_mm;
			if (vm && (vm->flags & MM_FLAG_OOM_SKIP))
				continue;
			if (req->chosen)
				task_put(req->chosen);
			req->chosen = OOM_CHOSEN_ABORT;
			break;
		}
		// A task with oom_origin set volunteers to go first: its score is fixed at 2147483647
		// instead of being computed from its memory.
		long points =
		    p->signal->oom_origin ? 0x7fffffffl : oom_badness_points(p, req->totalpages);
		// Equal scores replace the earlier choice, so among ties the task later in the list is
		// taken.
		if (points == OOM_BADNESS_NEVER || points < req->chosen_points)
			continue;
		// The reference on the previous best is dropped as it is replaced, leaving exactly one
		// reference for oom_kill_process to consume.
		if (req->chosen)
			task_put(req->chosen);
		task_get(p);
		req->chosen = p;
		req->chosen_points = points;
	}
	spin_unlock_irqrestore(&tasklist_lock, irq);
}

namespace
{

/* Empties the private and anonymous areas of a victim's address space (its lock held). */
bool oom_reap_address_space(mm_struct *mm)
{
	// Raised before the first area is emptied, so that the mm is already marked when its pages
	// begin to disappear.
	mm->flags |= MM_FLAG_UNSTABLE;
	maple_state mas = maple_state_at(&mm->area_tree, 0);
	while (auto *area = static_cast<vm_area_struct *>(maple_find(&mas, ULONG_MAX))) {
		if (area->flags & 0x400400u)
			continue;
		// Shared areas with ops are left alone: their pages belong to a file or other object and
		// unmapping them here need not free memory.
		if (area->ops && (area->flags & VM_SHARED))
			continue;
		zap_area_for_reaper(area);
	}
	return true;
}

// Makes one attempt at reaping. False means that map_lock was busy and the caller may try again;
// an mm that already has MM_FLAG_OOM_SKIP counts as done.
bool reap_once(task_struct *t, mm_struct *mm)
{
	// The lock is only tried, since its holder may itself be waiting for memory and the reaper
	// must not get stuck behind it.
	if (!down_read_trylock(&mm->map_lock))
		return false;
	if (!(mm->flags & MM_FLAG_OOM_SKIP) && oom_reap_address_space(mm))
		pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, "
			"shmem-rss:%lukB\n",
			t->tgid, t->comm, static_cast<unsigned long>(mm->rss[MM_ANONPAGES]) * 4,
			static_cast<unsigned long>(mm->rss[MM_FILEPAGES]) * 4,
			static_cast<unsigned long>(mm->rss[MM_SHMEMPAGES]) * 4);
	up_read(&mm->map_lock);
	return true;
}

void oom_reap_task(task_struct *t)
{
	mm_struct *mm = t->signal ? t->signal->oom_mm : nullptr;
	if (!mm) {
		task_put(t);
		return;
	}
	unsigned attempt = 0;
	for (; attempt < REAP_ATTEMPTS; attempt++) {
		if ((mm->flags & MM_FLAG_OOM_SKIP) || reap_once(t, mm))
			break;
		(void)schedule_timeout_interruptible(HZ / 10);
	}
	if (attempt == REAP_ATTEMPTS && !(mm->flags & MM_FLAG_OOM_SKIP))
		pr_info("oom_reaper: unable to reap pid:%d (%s)\n", t->pid, t->comm);
	// Set after success and failure alike. Either way nothing more is to be gained from this mm,
	// and without the flag oom_choose_victim would keep aborting on this victim.
	mm->flags |= MM_FLAG_OOM_SKIP;
	task_put(t);
}

/* The next queued victim that is due; *wait is the time until the earliest one otherwise. */
task_struct *reap_queue_pop(long *wait)
{
	task_struct *t = nullptr;
	*wait = SCHEDULE_TIMEOUT_INFINITE;
	unsigned long irq = arch_local_irq_save();
	for (auto &slot : reap_queue) {
		if (!slot.task)
			continue;
		// The signed difference stays right when jiffies wraps: with due at 5 and jiffies 3 ticks
		// before zero, left is 8.
		long left = long(slot.due - jiffies);
		if (left <= 0) {
			t = slot.task;
			slot.task = nullptr;
			break;
		}
		if (*wait == SCHEDULE_TIMEOUT_INFINITE || left < *wait)
			*wait = left;
	}
	arch_local_irq_restore(irq);
	return t;
}

// Takes due victims from the queue one at a time and otherwise sleeps until the earliest is due or
// oom_reaper_enqueue wakes it. An empty queue gives an unlimited sleep.
int oom_reaper_main(void *)
{
	get_current()->flags &= ~TASK_FLAG_NO_FREEZE;
	for (;;) {
		(void)freezer_point();
		/* Queued before looking, so that a victim queued meanwhile wakes the sleep. */
		wait_entry w;
		init_wait_entry(&w, 0);
		prepare_to_wait(&oom_reaper_wait, &w, TASK_INTERRUPTIBLE);
		long wait;
		task_struct *t = reap_queue_pop(&wait);
		if (!t)
			(void)schedule_timeout(wait);
		finish_wait(&oom_reaper_wait, &w);
		if (!t)
			continue;
		// The victim may have been finished with during the delay. Then the task reference is all
		// that is left to drop.
		mm_struct *mm = t->signal ? t->signal->oom_mm : nullptr;
		if (mm && (mm->flags & MM_FLAG_OOM_SKIP))
			task_put(t);
		else
			oom_reap_task(t);
	}
	return 0;
}

/* The allocator's seams. */
bool seam_oom_kill(zone_ref_list *zl, nodemask *nodes, gfp_mask gfp, unsigned order)
{
	// The request is cleared first, so the chosen task and the score start out empty; the order
	// comes from an allocation and is not the operator's -1.
	oom_request req = {};
	req.zonelist = zl;
	req.nodes = nodes;
	req.gfp_mask = gfp;
	req.order = int(order);
	return oom_select_and_kill(&req);
}

bool seam_oom_trylock(void)
{
	return mutex_trylock(&oom_lock);
}

void seam_oom_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&oom_lock);
}

const int adj_zero = 0, panic_max = 2;

slow_path_ops reclaim_slow_path_ops;

} // namespace

extern "C" {

const sysctl_table_entry vm_oom_kill_table[3] = {
    {"panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     const_cast<int *>(&adj_zero), const_cast<int *>(&panic_max)},
    {"oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
};

// Scores a process in pages: resident memory, swap entries and page tables, shifted by
// oom_score_adj in thousandths of totalpages. With 1000000 total pages, an adjustment of 500 adds
// 500 * 1000 = 500000 points. A negative adjustment can push the score below zero and the process
// still stays eligible.
long oom_badness_points(task_struct *p, unsigned long totalpages)
{
	if (task_unkillable(p))
		return OOM_BADNESS_NEVER;
	task_struct *t = thread_with_mm(p);
	if (!t || !p->signal)
		return OOM_BADNESS_NEVER;
	long adj = p->signal->oom_score_adj;
	mm_struct *mm = t->mm;
	// A vfork child still borrowing its parent's mm is left out, because killing it would free
	// nothing while the parent keeps that memory.
	if (adj == OOM_SCORE_ADJ_MIN || (mm->flags & MM_FLAG_OOM_SKIP) ||
	    (t->vfork_done && t->real_parent && t->real_parent->mm == mm))
		return OOM_BADNESS_NEVER;
	long points = long(mm->rss[MM_FILEPAGES] + mm->rss[MM_ANONPAGES] + mm->rss[MM_SHMEMPAGES] +
			   mm->rss[MM_SWAPENTS]) +
		      mm->page_table_bytes / 4096;
	return points + adj * long(totalpages / 1000);
}

// Returns true when the allocation is worth retrying, which does not imply that a process was
// killed here: memory may have been freed by a notifier, or a victim may already be on its way
// out.
bool oom_select_and_kill(oom_request *req)
{
	if (oom_killer_disabled)
		return false;
	bool operator_request = req->order == -1;
	unsigned long freed = 0;
	(void)blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	// Pages released by a notifier make a kill needless, except when the operator asked for one.
	if (freed && !operator_request)
		return true;
	task_struct *me = get_current();
	// If the caller is itself about to exit, marking it is the quickest way to free memory, so no
	// other process is looked at.
	if (will_release_locked(me)) {
		oom_victim_mark(me);
		oom_reaper_enqueue(me);
		return true;
	}
	// Without __GFP_FS, reclaim could not enter the filesystems and may have missed freeable
	// memory. No process is killed on such evidence; the caller is told to retry.
	if (!(req->gfp_mask & __GFP_FS) && !operator_request)
		return true;
	u32 swap_total = 0, swap_free = 0;
	swap_fill_sysinfo(&swap_total, &swap_free);
	req->totalpages = ram_pages_total + swap_total;
	req->constraint = 0;
	req->nodes = nullptr;
	if (!operator_request && (sysctl_panic_on_oom == 2 || sysctl_panic_on_oom == 1)) {
		oom_report_header(req);
		panic("Out of memory: %s panic_on_oom is enabled\n",
		      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
	}
	if (sysctl_oom_kill_allocating_task && me->mm && !task_unkillable(me) && me->signal &&
	    me->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		task_get(me);
		req->chosen = me;
		oom_kill_process(req, "Out of memory (oom_kill_allocating_task)");
		return true;
	}
	oom_choose_victim(req);
	// With nothing left to kill, an allocation cannot make progress and the system panics. An
	// operator's request merely returns false.
	if (!req->chosen) {
		oom_report_header(req);
		pr_warn("Out of memory and no killable processes...\n");
		if (!operator_request)
			panic("System is deadlocked on memory\n");
		return false;
	}
	if (req->chosen != OOM_CHOSEN_ABORT)
		oom_kill_process(req, "Out of memory");
	return true;
}

// Kills nothing: it prints a limited warning, and the faulting access is retried on return. A task
// with a fatal signal pending skips even that, as it is about to die.
void pagefault_out_of_memory(void)
{
	if (signal_fatal_pending(get_current()))
		return;
	static DEFINE_RATELIMIT_STATE(pf_limit, 5 * HZ, 10);
	if (__ratelimit(&pf_limit))
		pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

// Runs in the context of the exiting victim. Clearing the flag returns its old value, so tasks
// that were not marked leave the count alone.
void oom_victim_exited(void)
{
	task_struct *me = get_current();
	if (!(thread_flags_clear(task_thread_info(me), THREAD_OOM_VICTIM) & THREAD_OOM_VICTIM))
		return;
	if (__atomic_sub_fetch(&oom_victims, 1, __ATOMIC_RELAXED) == 0)
		wake_up_all(&oom_victims_wait);
}

void oom_signal_state_release(signal_state *sig)
{
	if (sig->oom_mm) {
		mm_ref_drop(sig->oom_mm);
		sig->oom_mm = nullptr;
	}
}

bool oom_task_is_victim(task_struct *t)
{
	return task_is_victim(t);
}

// Stops new kills and waits up to timeout ticks for present victims to exit. If some remain, or a
// signal cuts the wait short, the killer is enabled again and false is returned.
bool oom_killer_suspend(long timeout)
{
	// Taking oom_lock lets a kill running under it finish, so its victim is already counted when
	// the wait below begins.
	if (mutex_lock_killable(&oom_lock))
		return false;
	oom_killer_disabled = true;
	mutex_unlock(&oom_lock);
	wait_entry w;
	init_wait_entry(&w, 0);
	while (__atomic_load_n(&oom_victims, __ATOMIC_RELAXED) > 0 && timeout > 0) {
		prepare_to_wait(&oom_victims_wait, &w, TASK_INTERRUPTIBLE);
		// The count is read again after joining the queue; a last victim exiting between the loop
		// test and prepare_to_wait would otherwise leave the sleep without its wakeup.
		if (__atomic_load_n(&oom_victims, __ATOMIC_RELAXED) == 0 ||
		    signal_pending_check(get_current()))
			break;
		timeout = schedule_timeout(timeout);
	}
	finish_wait(&oom_victims_wait, &w);
	if (__atomic_load_n(&oom_victims, __ATOMIC_RELAXED) > 0) {
		oom_killer_resume();
		return false;
	}
	pr_info("OOM killer disabled.\n");
	return true;
}

void oom_killer_resume(void)
{
	oom_killer_disabled = false;
	pr_info("OOM killer enabled.\n");
}

// Reaps a process that is already dying, in the caller's own context. It yields -EINVAL for
// nonzero flags or a process not bound to exit, -ESRCH when no thread has an mm, and -EINTR when a
// fatal signal interrupts the wait for the lock.
long process_memory_release_call(int pidfd, unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	if (flags)
		return -EINVAL;
	u32 file_flags = 0;
	task_struct *p = pidfd_get_task_ref(pidfd, &file_flags);
	if (is_error_ptr(p))
		return ptr_error(p);
	long ret = 0;
	unsigned long irq = spin_lock_irqsave_flags(&tasklist_lock);
	task_struct *t = thread_with_mm(p);
	mm_struct *mm = t ? t->mm : nullptr;
	// The reference is taken while tasklist_lock is held and keeps the mm record valid after the
	// lock is dropped, when the process may finish exiting.
	if (mm)
		mm_ref_get(mm);
	bool releasing = t && task_will_release_memory(t);
	spin_unlock_irqrestore(&tasklist_lock, irq);
	if (!mm) {
		task_put(p);
		return -ESRCH;
	}
	if (releasing) {
		if (down_read_killable(&mm->map_lock)) {
			ret = -EINTR;
		} else {
			if (!(mm->flags & MM_FLAG_OOM_SKIP) && !oom_reap_address_space(mm))
				ret = -EAGAIN;
			up_read(&mm->map_lock);
		}
	} else if (!(mm->flags & MM_FLAG_OOM_SKIP)) {
		ret = -EINVAL;
	}
	mm_ref_drop(mm);
	task_put(p);
	return ret;
}

int oom_start(void)
{
	/* Reclaim and the killer take their seams; the others keep what is installed. */
	reclaim_slow_path_ops = *mm_slow_ops;
	reclaim_slow_path_ops.reclaim = reclaim_for_allocation;
	reclaim_slow_path_ops.oom_kill = seam_oom_kill;
	reclaim_slow_path_ops.oom_trylock = seam_oom_trylock;
	reclaim_slow_path_ops.oom_unlock = seam_oom_unlock;
	reclaim_slow_path_ops.wake_kswapd = kswapd_wake_for_zone;
	reclaim_slow_path_ops.zone_reclaimable = zone_count_reclaimable_pages;
	// The table has static storage because its address is handed over here and has to outlive this
	// function.
	slow_path_ops_set(&reclaim_slow_path_ops);
	task_struct *t = kthread_create_on_node(oom_reaper_main, nullptr, 0, "oom_reaper");
	if (is_error_ptr(t))
		return int(ptr_error(t));
	oom_reaper_task = t;
	wake_up_process(t);
	return 0;
}
}
