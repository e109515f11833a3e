/*
 * Processor hot-plug steps, per-CPU threads and the one-CPU cross calls.
 *
 * CPU 0 is brought up once, to step 235, and never goes down, so a step's
 * callbacks run only when a registration asks for it (run-now, once the CPU
 * is past the step) and when a step or an instance is removed. The per-CPU
 * thread kinds ("ksoftirqd/%u") get one parked-then-unparked thread each.
 */
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kthread.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{

// Keeps a table of numbered steps with a bring-up and a tear-down callback each, and runs them
// against one recorded state of CPU 0. Registration, removal and the instance calls take
// step_mutex and go through step_call to cpuhp_invoke_step, which picks a single callback, one
// instance or the whole instance list. Beside it stand the online and possible masks with their
// counts, and calls that run a function locally with interrupts off. The last part creates per-CPU
// threads sharing one main loop; it reads the online mask, so CPU 0 must be marked online before a
// thread kind is registered.
constexpr int NR_CPUS = 1;

constinit mutex step_mutex = MUTEX_INIT(step_mutex);
// A slot is taken exactly while its name is set: registration tests the name, and step_clear frees
// the slot by zeroing it. The extra element makes CPUHP_ONLINE itself a valid index.
cpuhp_state steps[CPUHP_ONLINE + 1] GUARDED_BY(step_mutex);

/* The hot-plug state of CPU 0. */
struct cpu_state {
	int state;
	// The step whose next invocation is to fail, or -1 for none.
	int fail;
};
constinit cpu_state boot_cpu = {.state = CPUHP_OFFLINE, .fail = -1};

constinit unsigned long online_bits, possible_bits;
constinit unsigned online_count, possible_count;

// Both ends are excluded, so neither CPUHP_OFFLINE nor CPUHP_ONLINE can be registered or removed.
bool state_in_range(int state)
{
	return state > CPUHP_OFFLINE && state < CPUHP_ONLINE;
}

// A missing callback counts as success. The node reaches only multi-instance callbacks; a single
// one gets just the CPU.
int call_one(cpuhp_state *step, bool bringup, unsigned cpu, hash_list_node *node)
{
	if (step->multi_instance) {
		cpuhp_multi_callback cb = bringup ? step->startup.multi : step->teardown.multi;
		return cb ? cb(cpu, node) : 0;
	}
	cpuhp_callback cb = bringup ? step->startup.single : step->teardown.single;
	return cb ? cb(cpu) : 0;
}

bool has_callback(const cpuhp_state *step, bool bringup)
{
	return bringup ? step->startup.single != nullptr : step->teardown.single != nullptr;
}

/* Issues a step's call; a failure going down stops the kernel. */
int step_call(unsigned cpu, int state, bool bringup, hash_list_node *node)
{
	// This test precedes cpuhp_invoke_step, so a step without a callback in this direction does
	// not use up a pending forced failure.
	if (!has_callback(&steps[state], bringup))
		return 0;
	int ret;
	// Callbacks of this range run with interrupts off. An error on the way up only warns here and
	// is still returned to the caller.
	if (state >= CPUHP_IRQS_OFF_FIRST && state <= CPUHP_IRQS_OFF_LAST) {
		unsigned long flags = arch_local_irq_save();
		ret = cpuhp_invoke_step(cpu, state, bringup, node);
		arch_local_irq_restore(flags);
		WARN_ON_ONCE(ret);
	} else {
		ret = cpuhp_invoke_step(cpu, state, bringup, node);
	}
	BUG_ON(ret && !bringup);
	return ret;
}

// Returns the first unnamed slot of the range that starts at the given state, its end included.
// With the first two slots named, the third is returned; with all of them named, it warns and
// gives -ENOSPC. The mutex must stay held until the caller has set the name, or two registrations
// could pick the same slot.
int dynamic_state(int state) REQUIRES(step_mutex)
{
	int first = state,
	    last = state == CPUHP_PREPARE_DYN ? CPUHP_PREPARE_DYN_END : CPUHP_ONLINE_DYN_END;
	for (int s = first; s <= last; s++)
		if (!steps[s].name)
			return s;
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

void step_clear(cpuhp_state *step)
{
	*step = {};
}

} // namespace

extern "C" {

int cpuhp_invoke_step(unsigned cpu, int state, bool bringup, hash_list_node *node)
{
	// The forced failure fires once: it is disarmed before -EAGAIN is returned, so a retry reaches
	// the callback.
	if (boot_cpu.fail == state) {
		boot_cpu.fail = -1;
		return -EAGAIN;
	}
	cpuhp_state *step = &steps[state];
	// For a multi-instance step, a given node limits the call to that instance; a null node means
	// every instance on the list.
	if (!step->multi_instance || node)
		return call_one(step, bringup, cpu, node);

	int ret = 0;
	hash_list_node *done_end = nullptr;
	for (hash_list_node *n = step->instances.first; n; n = n->next) {
		ret = call_one(step, bringup, cpu, n);
		if (ret) {
			// Marks where the rollback stops. If the third of four instances fails, the first two
			// get the opposite callback, while the failed one and the fourth are left alone.
			done_end = n;
			break;
		}
	}
	if (!ret)
		return 0;
	/* Roll back the instances that succeeded, in list order. */
	for (hash_list_node *n = step->instances.first; n != done_end; n = n->next)
		WARN_ON_ONCE(call_one(step, !bringup, cpu, n));
	return ret;
}

// Returns 0 for a fixed state, the slot number for a dynamic one, or a negative error. A caller
// with a dynamic state must keep that number, since removal needs the real slot and not the
// range's first state.
int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_callback startup,
			cpuhp_callback teardown, bool multi_instance)
{
	if (!state_in_range(state) || !name)
		return -EINVAL;
	mutex_lock(&step_mutex);
	bool dynamic = state == CPUHP_PREPARE_DYN || state == CPUHP_ONLINE_DYN;
	int ret = 0;
	if (dynamic) {
		state = dynamic_state(state);
		if (state < 0) {
			mutex_unlock(&step_mutex);
			return state;
		}
	} else if (steps[state].name) {
		mutex_unlock(&step_mutex);
		return -EBUSY;
	}
	cpuhp_state *step = &steps[state];
	step->name = name;
	step->startup.single = startup;
	step->teardown.single = teardown;
	step->multi_instance = multi_instance;
	step->instances = {};
	// The startup runs only if CPU 0 has already reached this step. With the CPU at 235, a step
	// numbered 100 is called now and one numbered 236 is merely recorded. A failure clears the
	// slot again, so it can be reused.
	if (invoke && startup && boot_cpu.state >= state) {
		ret = step_call(0, state, true, nullptr);
		if (ret)
			step_clear(step);
	}
	mutex_unlock(&step_mutex);
	if (ret)
		return ret;
	return dynamic ? state : 0;
}

void __cpuhp_remove_state(int state, bool invoke)
{
	BUG_ON(!state_in_range(state));
	mutex_lock(&step_mutex);
	cpuhp_state *step = &steps[state];
	// With instances left, no teardown is called, but the slot is still cleared below.
	if (step->multi_instance && !hash_list_empty(&step->instances))
		WARN(1, "Error: Removing state %d which has instances left.\n", state);
	else if (invoke && boot_cpu.state >= state)
		(void)step_call(0, state, false, nullptr);
	step_clear(step);
	mutex_unlock(&step_mutex);
}

int __cpuhp_state_add_instance(int state, hash_list_node *node, bool invoke)
{
	if (!state_in_range(state))
		return -EINVAL;
	mutex_lock(&step_mutex);
	cpuhp_state *step = &steps[state];
	if (!step->multi_instance) {
		mutex_unlock(&step_mutex);
		return -EINVAL;
	}
	// The node is linked only after its startup succeeded, so a failing instance never appears on
	// the list and the caller keeps it.
	if (invoke && step->startup.multi && boot_cpu.state >= state) {
		int ret = step_call(0, state, true, node);
		if (ret) {
			mutex_unlock(&step_mutex);
			return ret;
		}
	}
	hash_list_add_head(node, &step->instances);
	mutex_unlock(&step_mutex);
	return 0;
}

int __cpuhp_state_remove_instance(int state, hash_list_node *node, bool invoke)
{
	BUG_ON(!state_in_range(state));
	mutex_lock(&step_mutex);
	cpuhp_state *step = &steps[state];
	if (!step->multi_instance) {
		mutex_unlock(&step_mutex);
		return -EINVAL;
	}
	// The teardown runs while the node is still linked; unlinking comes last.
	if (invoke && boot_cpu.state >= state)
		(void)step_call(0, state, false, node);
	hash_list_del(node);
	mutex_unlock(&step_mutex);
	return 0;
}

const char *cpuhp_step_name(int state)
{
	if (state < 0 || state > CPUHP_ONLINE)
		return nullptr;
	// Read without step_mutex, hence the single load. The result is null for a free slot.
	return load_once(steps[state].name);
}

void cpuhp_boot_cpu_state_set(int state)
{
	boot_cpu.state = state;
}

int cpuhp_boot_cpu_state(void)
{
	return boot_cpu.state;
}

void cpuhp_fail_step_set(int state)
{
	boot_cpu.fail = state;
}

// The function has finished by the time this returns, so the unnamed last argument has nothing to
// select.
int cpu_call_single(int cpu, void (*func)(void *), void *info, int)
{
	if (cpu != 0)
		return -ENXIO;
	unsigned long flags = arch_local_irq_save();
	func(info);
	arch_local_irq_restore(flags);
	return 0;
}

void cpu_call_each_if(bool (*cond)(int, void *), void (*func)(void *), void *info, bool,
		      unsigned long mask)
{
	preempt_disable();
	// A null condition means yes. The condition is evaluated before the mask is tested, with
	// preemption off but interrupts as the caller had them; only the function runs with them
	// disabled.
	if ((!cond || cond(0, info)) && (mask & 1)) {
		unsigned long flags = arch_local_irq_save();
		func(info);
		arch_local_irq_restore(flags);
	}
	preempt_enable();
}

void cpu_mark_online(unsigned cpu, bool set)
{
	if (cpu >= NR_CPUS)
		return;
	unsigned long bit = 1ul << cpu;
	// Marking a CPU twice changes nothing, which keeps the count equal to the number of set bits.
	// Past this test the bit is known to differ, so the toggle below sets or clears it as asked.
	if (bool(online_bits & bit) == set)
		return;
	online_bits ^= bit;
	set ? online_count++ : online_count--;
}

void cpu_mark_possible(unsigned cpu, bool set)
{
	if (cpu >= NR_CPUS)
		return;
	unsigned long bit = 1ul << cpu;
	if (bool(possible_bits & bit) == set)
		return;
	possible_bits ^= bit;
	set ? possible_count++ : possible_count--;
}

unsigned long cpu_online_bits(void)
{
	return online_bits;
}

unsigned long cpu_possible_bits(void)
{
	return possible_bits;
}

unsigned cpu_online_count(void)
{
	return online_count;
}

bool attack_vector_mitigated(unsigned vector)
{
	/* Every vector is mitigated by default (setting 1 of 0-3). */
	if (vector > 3) {
		WARN_ONCE(1, "Invalid attack vector %d\n", int(vector));
		return false;
	}
	return true;
}
}

namespace
{

/* One per-CPU thread: its CPU, its status and its kind. */
struct percpu_thread_ctx {
	unsigned cpu;
	// Starts as PERCPU_THREAD_NONE, because the record is zero-allocated, and leaves it once setup
	// has run.
	int status;
	percpu_thread_desc *desc;
};
enum : int { PERCPU_THREAD_NONE, PERCPU_THREAD_ACTIVE, PERCPU_THREAD_PARKED };

constinit mutex percpu_thread_mutex = MUTEX_INIT(percpu_thread_mutex);
constinit list_head percpu_thread_kinds = LIST_HEAD_INIT(percpu_thread_kinds);

int percpu_thread_main(void *data)
{
	auto *ctx = static_cast<percpu_thread_ctx *>(data);
	percpu_thread_desc *d = ctx->desc;
	for (;;) {
		// The sleeping state is set before the stop, park and work tests. A wake-up arriving
		// between a test and schedule() then makes the task runnable again instead of being lost;
		// each branch that does something else first goes back to TASK_RUNNING.
		store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
		preempt_disable();
		if (kthread_should_stop()) {
			store_once(current->run_state, u32(TASK_RUNNING));
			preempt_enable();
			// Cleanup is skipped if setup never ran. The thread owns its context and frees it
			// here.
			if (d->cleanup && ctx->status != PERCPU_THREAD_NONE)
				d->cleanup(ctx->cpu, true);
			kfree(ctx);
			return 0;
		}
		if (kthread_should_park()) {
			store_once(current->run_state, u32(TASK_RUNNING));
			preempt_enable();
			// A thread parked before its setup keeps PERCPU_THREAD_NONE, so after unparking it
			// goes through setup rather than the unpark callback.
			if (d->park && ctx->status == PERCPU_THREAD_ACTIVE) {
				d->park(ctx->cpu);
				ctx->status = PERCPU_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		if (ctx->status == PERCPU_THREAD_NONE) {
			store_once(current->run_state, u32(TASK_RUNNING));
			preempt_enable();
			if (d->setup)
				d->setup(ctx->cpu);
			ctx->status = PERCPU_THREAD_ACTIVE;
			// Starts the loop over, so a stop or park request made during setup is seen before any
			// work.
			continue;
		}
		if (ctx->status == PERCPU_THREAD_PARKED) {
			store_once(current->run_state, u32(TASK_RUNNING));
			preempt_enable();
			if (d->unpark)
				d->unpark(ctx->cpu);
			ctx->status = PERCPU_THREAD_ACTIVE;
			continue;
		}
		if (!d->thread_should_run(ctx->cpu)) {
			preempt_enable_quiet();
			schedule();
		} else {
			store_once(current->run_state, u32(TASK_RUNNING));
			preempt_enable();
			d->thread_fn(ctx->cpu);
		}
	}
}

} // namespace

extern "C" int percpu_thread_register(percpu_thread_desc *desc)
{
	mutex_lock(&percpu_thread_mutex);
	for (unsigned cpu = 0; cpu < unsigned(NR_CPUS); cpu++) {
		// A filled store means the thread already exists and is left as it is.
		if (!(online_bits & (1ul << cpu)) || *desc->store)
			continue;
		auto *ctx = static_cast<percpu_thread_ctx *>(
		    kzalloc(sizeof(percpu_thread_ctx), GFP_KERNEL));
		if (!ctx) {
			mutex_unlock(&percpu_thread_mutex);
			return -ENOMEM;
		}
		ctx->cpu = cpu;
		ctx->desc = desc;
		task_struct *t =
		    kthread_create_bound(percpu_thread_main, ctx, cpu, desc->thread_comm);
		if (is_error_ptr(t)) {
			// No thread was created to take over the context, so it is freed here.
			kfree(ctx);
			mutex_unlock(&percpu_thread_mutex);
			return int(ptr_error(t));
		}
		kthread_mark_per_cpu(t, int(cpu));
		/* Parks before its first pass: set-up runs when it is unparked. */
		(void)kthread_park(t);
		*desc->store = t;
		if (desc->create)
			desc->create(cpu);
		// A self-parking kind stays parked here, and its setup waits until something else unparks
		// it.
		if (!desc->selfparking)
			kthread_unpark(t);
	}
	list_add(&desc->list, &percpu_thread_kinds);
	mutex_unlock(&percpu_thread_mutex);
	return 0;
}
