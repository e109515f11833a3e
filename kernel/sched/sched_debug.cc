/*
 * The scheduler's reports: the per-task report of the process file
 * system's "sched" file, the whole-CPU dump of the system-request task
 * dump, the walk that prints the tasks in given states, and the reset of
 * real-time tasks from the system-request key. Each text goes into a
 * sequence file when one is given, else to the console log.
 */
#include <stdarg.h>

#include <norva/math64.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/sprintf.h>
#include <norva/task_create.h>
#include <norva/timekeeping.h>
#include <norva/uts_namespace.h>
#include <asm/irqflags.h>
#include <norva/jiffies.h>

#include "sched_internal.h"

namespace
{

// Every report in this file is printed through here, so one printing function serves both a
// reader's file and the console. Text for a sequence file is cut at 159 characters. The wide task
// table is longer than that, but it is only ever sent to the console.
__printf(2, 3) void out(seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (m) {
		char line[160];
		KLIBC(vsnprintf)(line, sizeof(line), fmt, args);
		seq_puts(m, line);
	} else {
		(void)vprintk(fmt, args);
	}
	va_end(args);
}

/* A nanosecond value as milliseconds with six decimals. */
struct ms_parts {
	// Carries the sign; the remainder beside it is always 0 to 999999.
	long long ms;
	long rem;
};

ms_parts split_ns(s64 v)
{
	// The division works on the magnitude, which keeps the remainder positive for printing after
	// the point: -2500000 becomes -2 and 500000, shown as -2.500000.
	u64 mag = v < 0 ? u64(-v) : u64(v);
	u64 ms = div64_u64(mag, 1000000);
	long rem = long(mag - ms * 1000000);
	return {v < 0 ? -(long long)ms : (long long)ms, rem};
}

void time_field(seq_file *m, const char *name, s64 v)
{
	ms_parts p = split_ns(v);
	out(m, "%-45s:%14lld.%06ld\n", name, p.ms, p.rem);
}

void num_field(seq_file *m, const char *name, long long v)
{
	// The width of 21 equals the 14 digits, point and six decimals of time_field, so both kinds of
	// line end in the same column.
	out(m, "%-45s:%21lld\n", name, v);
}

/* A dump line holding a time; an absent entity prints -1. */
void dump_time(seq_file *m, const char *name, s64 v, bool present = true)
{
	// Absence needs its own flag, because -1 is also a valid time and would be split like any
	// other nanosecond value.
	if (!present) {
		out(m, "  .%-30s: -1\n", name);
		return;
	}
	ms_parts p = split_ns(v);
	out(m, "  .%-30s: %lld.%06ld\n", name, p.ms, p.rem);
}

/* No scheduler features can be switched here, and the base slice is not scaled by CPU count. */
constexpr long long SCHED_FEATURE_BITS = 0;
// Also the index into the name table below, so it must stay between 0 and 2.
constexpr int SCHED_TUNABLE_SCALING = 0;
const char *const tunable_scaling_names[] = {"none", "logarithmic", "linear"};

// The column titles have to follow the field widths in dump_task_line. The array's size also sets
// the length of the dashed line under it.
constexpr char runnable_header[] =
    " S            task   PID     weight       vruntime   eligible    deadline             slice "
    "         sum-exec      switches  prio         wait-time        sum-sleep       sum-block";

/* One task of the whole-CPU dump; no wait statistics are kept, so those times are 0. */
void dump_task_line(run_queue *rq, task_struct *t)
{
	// The task running on the CPU is marked ">R"; the others get a blank and their state letter.
	char state[3] = {'>', 'R', 0};
	if (t != rq->curr) {
		state[0] = ' ';
		state[1] = sched_task_state_letter(t);
	}
	sched_fair_entity *se = &t->se;
	// The unsigned fields are read as signed, so a value that has wrapped just below zero prints
	// as a small negative number.
	ms_parts vr = split_ns(s64(se->vruntime)), dl = split_ns(s64(se->deadline));
	ms_parts sl = split_ns(s64(se->slice)), sum = split_ns(s64(se->sum_exec_runtime));
	bool eligible = fair_entity_eligible(&rq->fair_queue, se);
	out(nullptr,
	    "%s %15s %5d %10ld %9lld.%06ld   %c   %9lld.%06ld %c %9lld.%06ld %9lld.%06ld %9lld   "
	    "%5d ",
	    state, t->comm, t->pid, long(se->load.weight), vr.ms, vr.rem, eligible ? 'E' : 'N',
	    dl.ms, dl.rem, se->slice_custom ? 'S' : ' ', sl.ms, sl.rem, sum.ms, sum.rem,
	    (long long)(t->nvcsw + t->nivcsw), t->prio);
	out(nullptr, "%9lld.%06ld %9lld.%06ld %9lld.%06ld\n", 0ll, 0l, 0ll, 0l, 0ll, 0l);
}

sched_fair_entity *entity_at(rbtree_node *n)
{
	// Passes null through, so an empty tree gives a null entity and not a bogus pointer computed
	// from one.
	return n ? static_cast<sched_fair_entity *>(record_of(n, sched_fair_entity, tree_node))
		 : nullptr;
}

template <typename F>
void each_thread(F f)
{
	// The callback runs inside the RCU read section, which keeps the listed tasks from being
	// freed, so it must not sleep.
	rcu_read_lock();
	list_head *head = &init_task.tasks;
	// The initial task holds the list head, which the loop stops at and never visits, so it is
	// handled separately.
	f(&init_task);
	for (list_head *n = head->next; n && n != head; n = n->next)
		f(static_cast<task_struct *>(record_of(n, task_head, tasks)));
	rcu_read_unlock();
}

} // namespace

extern "C" {

void sched_print_cfs_rq(seq_file *m, int cpu, cfs_rq *q)
{
	/* A snapshot under the run-queue lock, printed after its release. */
	unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
	// After the lock is dropped these two pointers serve only as flags for whether an entity
	// existed. Their contents are copied here and must not be read later, when the entities may
	// have changed or gone.
	sched_fair_entity *first = entity_at(rb_first_cached(&q->timeline));
	sched_fair_entity *last = entity_at(rb_last(&q->timeline.root));
	s64 left_deadline = first ? s64(first->deadline) : -1;
	s64 left_vruntime = first ? s64(first->vruntime) : -1;
	s64 right_vruntime = last ? s64(last->vruntime) : -1;
	s64 zero_vruntime = s64(q->zero_vruntime);
	s64 sum_w_vruntime = q->sum_w_vruntime;
	s64 avg_vruntime = s64(fair_avg_vruntime(q));
	u64 sum_weight = q->sum_weight;
	u32 sum_shift = q->sum_shift;
	u32 counts[4] = {q->nr_queued, q->h_nr_runnable, q->h_nr_queued, q->h_nr_idle};
	unsigned long load = q->load.weight;
	// Whole records are copied, so all the averages printed below belong to the same moment.
	load_avg_record avg = q->avg;
	auto removed = q->removed;
	run_queue_unlock_irqrestore(&sched_run_queue, flags);

	out(m, "cfs_rq[%d]:\n", cpu);
	dump_time(m, "left_deadline", left_deadline, first);
	dump_time(m, "left_vruntime", left_vruntime, first);
	dump_time(m, "zero_vruntime", zero_vruntime);
	u64 mag = sum_w_vruntime < 0 ? u64(-sum_w_vruntime) : u64(sum_w_vruntime);
	// The position of the highest set bit: a sum of 5 gives 2. Zero is handled apart because the
	// builtin is undefined for it.
	int bits = mag ? 63 - __builtin_clzll(mag) : -1;
	out(m, "  .%-30s: %lld (%d bits)\n", "sum_w_vruntime", (long long)sum_w_vruntime, bits);
	out(m, "  .%-30s: %llu\n", "sum_weight", (unsigned long long)sum_weight);
	out(m, "  .%-30s: %u\n", "sum_shift", sum_shift);
	dump_time(m, "avg_vruntime", avg_vruntime);
	dump_time(m, "right_vruntime", right_vruntime, last);
	// Needs both ends of the tree; with a single entity they are the same one and the spread is 0.
	dump_time(m, "spread", right_vruntime - left_vruntime, first && last);
	const char *const count_names[4] = {"nr_queued", "h_nr_runnable", "h_nr_queued",
					    "h_nr_idle"};
	for (int i = 0; i < 4; i++)
		out(m, "  .%-30s: %d\n", count_names[i], int(counts[i]));
	out(m, "  .%-30s: %ld\n", "load", long(load));
	out(m, "  .%-30s: %lu\n", "load_avg", (unsigned long)avg.load_avg);
	out(m, "  .%-30s: %lu\n", "runnable_avg", (unsigned long)avg.runnable_avg);
	out(m, "  .%-30s: %lu\n", "util_avg", (unsigned long)avg.util_avg);
	out(m, "  .%-30s: %u\n", "util_est", u32(avg.util_est));
	out(m, "  .%-30s: %ld\n", "removed.load_avg", long(removed.load_avg));
	out(m, "  .%-30s: %ld\n", "removed.util_avg", long(removed.util_avg));
	out(m, "  .%-30s: %ld\n", "removed.runnable_avg", long(removed.runnable_avg));
}

void sched_print_rt_rq(seq_file *m, int cpu, rt_rq *q)
{
	out(m, "rt_rq[%d]:\n", cpu);
	out(m, "  .%-30s: %u\n", "rt_nr_running", q->rt_nr_running);
}

void sched_print_dl_rq(seq_file *m, int cpu, dl_rq *q)
{
	out(m, "dl_rq[%d]:\n", cpu);
	out(m, "  .%-30s: %u\n", "dl_nr_running", q->dl_nr_running);
	// The bandwidth belongs to the root domain and not to the queue passed in. An unlimited
	// setting, with all bits set, prints as -1 in this signed format.
	dl_bw *b = &sched_run_queue.root->dl_bandwidth;
	out(m, "  .%-30s: %lld\n", "dl_bw->bw", (long long)b->bw);
	out(m, "  .%-30s: %lld\n", "dl_bw->total_bw", (long long)b->total_bw);
}

void sched_task_state_show(task_struct *t, pid_namespace *ns, seq_file *m)
{
	/* The reader's number for the task; the global one for the console. */
	int nr = ns ? __task_pid_nr_ns(t, PIDTYPE_PID, ns) : t->pid;
	// A task without a signal record is reported as having one thread.
	int threads = t->signal ? t->signal->nr_threads : 1;
	out(m, "%s (%d, #threads: %d)\n", t->comm, nr, threads);
	out(m, "-------------------------------------------------------------------\n");
	time_field(m, "se.exec_start", s64(t->se.exec_start));
	time_field(m, "se.vruntime", s64(t->se.vruntime));
	time_field(m, "se.sum_exec_runtime", s64(t->se.sum_exec_runtime));
	struct {
		const char *name;
		long long v;
	} fields[] = {
	    {"se.nr_migrations", (long long)t->se.nr_migrations},
	    {"nr_switches", (long long)(t->nvcsw + t->nivcsw)},
	    {"nr_voluntary_switches", (long long)t->nvcsw},
	    {"nr_involuntary_switches", (long long)t->nivcsw},
	    {"se.load.weight", (long long)t->se.load.weight},
	    {"se.avg.load_sum", (long long)t->se.avg.load_sum},
	    {"se.avg.runnable_sum", (long long)t->se.avg.runnable_sum},
	    {"se.avg.util_sum", (long long)t->se.avg.util_sum},
	    {"se.avg.load_avg", (long long)t->se.avg.load_avg},
	    {"se.avg.runnable_avg", (long long)t->se.avg.runnable_avg},
	    {"se.avg.util_avg", (long long)t->se.avg.util_avg},
	    {"se.avg.last_update_time", (long long)t->se.avg.last_update_time},
	    {"se.avg.util_est", (long long)(t->se.avg.util_est & 0x7fffffff)},
	    {"policy", (long long)t->policy},
	    {"prio", (long long)t->prio},
	};
	for (auto &f : fields)
		num_field(m, f.name, f.v);
	// The last fields depend on the policy: normal and batch tasks show their slice, deadline
	// tasks their parameters, and real-time tasks neither.
	if (t->policy == POLICY_NORMAL || t->policy == POLICY_BATCH) {
		num_field(m, "se.slice", (long long)t->se.slice);
	} else if (t->policy == POLICY_DEADLINE) {
		num_field(m, "dl.runtime", (long long)t->dl.runtime);
		num_field(m, "dl.deadline", (long long)t->dl.deadline);
	}
	// Two readings in a row show what reading the clock itself costs. They are separate
	// declarators, so the first is surely taken before the second.
	u64 a = sched_clock_gated(), b = sched_clock_gated();
	num_field(m, "clock-delta", (long long)(b - a));
}

int sched_task_state_reset(task_struct *)
{
	return 0; /* a write is accepted and changes nothing */
}

void sched_state_dump(void) NO_THREAD_SAFETY_ANALYSIS
{
	run_queue *rq = &sched_run_queue;
	const uts_fields *u = &init_uts_ns.name;
	int vlen = 0;
	// Finds the end of the version's first word; the precision in the format below then cuts the
	// string there without a copy.
	while (u->version[vlen] && u->version[vlen] != ' ')
		vlen++;
	out(nullptr, "Sched Debug Version: v0.11, %s %.*s\n", u->release, vlen, u->version);
	// Interrupts are off only while the clocks are read, so the values lie close together; the
	// slow printing waits until they are back on. The braces also fix the order of the three
	// readings.
	unsigned long irq = arch_local_irq_save();
	s64 clocks[3] = {ktime_get(), s64(sched_clock_gated()), s64(sched_clock_gated())};
	unsigned long now_jiffies = jiffies;
	arch_local_irq_restore(irq);
	const char *const clock_names[3] = {"ktime", "sched_clk", "cpu_clk"};
	for (int i = 0; i < 3; i++) {
		ms_parts p = split_ns(clocks[i]);
		out(nullptr, "%-40s: %lld.%06ld\n", clock_names[i], p.ms, p.rem);
	}
	out(nullptr, "%-40s: %lld\n", "jiffies", (long long)now_jiffies);

	out(nullptr, "sysctl_sched\n");
	ms_parts slice = split_ns(s64(SCHED_BASE_SLICE_NS));
	out(nullptr, "  .%-40s: %lld.%06ld\n", "sysctl_sched_base_slice", slice.ms, slice.rem);
	out(nullptr, "  .%-40s: %lld\n", "sysctl_sched_features", (long long)SCHED_FEATURE_BITS);
	out(nullptr, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", SCHED_TUNABLE_SCALING,
	    tunable_scaling_names[SCHED_TUNABLE_SCALING]);
	out(nullptr, "\n");

	out(nullptr, "cpu#%d\n", rq->cpu);
	out(nullptr, "  .%-30s: %d\n", "nr_running", int(rq->nr_running));
	out(nullptr, "  .%-30s: %lld\n", "nr_switches", (long long)rq->nr_switches);
	out(nullptr, "  .%-30s: %lld\n", "nr_uninterruptible", (long long)rq->nr_uninterruptible);
	dump_time(nullptr, "next_balance", s64(rq->next_balance));
	out(nullptr, "  .%-30s: %lld\n", "curr->pid", (long long)rq->curr->pid);
	dump_time(nullptr, "clock", s64(rq->clock));
	dump_time(nullptr, "clock_task", s64(rq->clock_task));
	out(nullptr, "  .%-30s: %lld\n", "avg_idle", (long long)rq->avg_idle);
	out(nullptr, "  .%-30s: %lld\n", "max_idle_balance_cost",
	    (long long)rq->max_idle_balance_cost);
	// This call takes the run-queue lock itself, so the dump must not be started with that lock
	// held.
	sched_print_cfs_rq(nullptr, rq->cpu, &rq->fair_queue);
	sched_print_rt_rq(nullptr, rq->cpu, &rq->rt_queue);
	sched_print_dl_rq(nullptr, rq->cpu, &rq->dl_queue);

	out(nullptr, "runnable tasks:\n");
	out(nullptr, "%s\n", runnable_header);
	char dashes[sizeof(runnable_header)];
	// Stops one short of the array's end, which is kept for the terminator, so the line is exactly
	// as long as the header.
	for (size_t i = 0; i + 1 < sizeof(dashes); i++)
		dashes[i] = '-';
	dashes[sizeof(dashes) - 1] = 0;
	out(nullptr, "%s\n", dashes);
	// No task switch can happen during the walk, so the running mark cannot move to another task
	// halfway through the table.
	preempt_disable();
	each_thread([&](task_struct *t) { dump_task_line(rq, t); });
	preempt_enable();
	out(nullptr, "\n");
}

void sched_show_tasks_in_state(u32 state_mask)
{
	each_thread([&](task_struct *t) {
		// Read once, so both tests below judge the same value even if the task changes state
		// meanwhile.
		u32 s = load_once(t->run_state);
		if (state_mask) {
			// A mask of zero skips the filter and shows every task. Uninterruptible tasks that do
			// not count as load are left out only when that state alone is asked for; a wider mask
			// that matches still prints them.
			if (!(s & state_mask))
				return;
			if (state_mask == TASK_UNINTERRUPTIBLE && (s & TASK_NOLOAD))
				return;
		}
		sched_print_task(t);
	});
	// The full dump follows only an unfiltered request, after the walk has left its RCU section.
	if (!state_mask)
		sched_state_dump();
}

void sched_normalize_rt_tasks(void)
{
	each_thread([&](task_struct *t) {
		// Kernel threads keep their policy and priority; only the other tasks are reset.
		if (t->flags & TASK_FLAG_KERNEL_THREAD)
			return;
		t->se.exec_start = 0;
		if (t->policy == POLICY_DEADLINE || t->policy == POLICY_FIFO ||
		    t->policy == POLICY_ROUND_ROBIN) {
			// All fields but the policy stay zero, so no real-time level or deadline parameter is
			// carried over.
			sched_attr a = {};
			a.policy = POLICY_NORMAL;
			(void)sched_attr_set_nocheck(t, &a);
		} else if (nice_of_prio(t->base_prio) < 0) {
			// Only a negative nice value is raised to 0; tasks at zero or above keep theirs. The
			// test uses the base priority, which a temporary boost does not alter.
			set_user_nice(t, 0);
		}
	});
}

} // extern "C"
