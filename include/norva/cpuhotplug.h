/*
 * Processor hot-plug steps: named states with start-up and tear-down
 * callbacks run as a processor passes them going up or down. On this
 * one-processor system the boot processor comes up once (to step 235) and
 * never goes down; components still register the steps they would need,
 * a registration with run-now runs its start-up at once, and removing a
 * step or an instance runs its tear-down. Also the per-CPU threads
 * ("ksoftirqd/%u") and the one-CPU forms of the cross-CPU calls.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

/* Fixed step numbers. */
#define CPUHP_OFFLINE         0
#define CPUHP_SLAB_DEAD       10
#define CPUHP_SOFTIRQ_DEAD    14
#define CPUHP_BUFFER_DEAD     25
#define CPUHP_PRINTK_DEAD     26
#define CPUHP_PAGE_ALLOC_DEAD 28
#define CPUHP_RADIX_DEAD      29
#define CPUHP_ZSWAP_PREPARE   55  /* a compressed-swap pool's compression contexts */
#define CPUHP_PREPARE_DYN     61  /* the first of the dynamically numbered prepare steps */
#define CPUHP_PREPARE_DYN_END 81  /* the last of them */
#define CPUHP_KTHREADS_ONLINE 189 /* kernel threads follow the CPUs coming online */
#define CPUHP_ONLINE_DYN      191 /* the first of the dynamically numbered online steps */
#define CPUHP_ONLINE_DYN_END  231 /* the last of them */
#define CPUHP_ONLINE          235
#define CPUHP_IRQS_OFF_FIRST  84 /* steps 84-140 run with interrupts disabled */
#define CPUHP_IRQS_OFF_LAST   140

typedef int (*cpuhp_callback)(unsigned cpu);
typedef int (*cpuhp_multi_callback)(unsigned cpu, hash_list_node *node);

/* One entry of the step table; an entry with a name is in use. */
struct cpuhp_state {
	const char *name;
	union {
		cpuhp_callback single;
		cpuhp_multi_callback multi;
	} startup;
	union {
		cpuhp_callback single;
		cpuhp_multi_callback multi;
	} teardown;
	hash_list_head instances;
	u8 cant_stop;
	u8 multi_instance;
};

struct task_struct;

/* One kind of per-CPU thread. */
struct percpu_thread_desc {
	task_struct **store; /* the per-CPU task slot (one CPU) */
	list_head list;
	int (*thread_should_run)(unsigned cpu);
	void (*thread_fn)(unsigned cpu);
	void (*create)(unsigned cpu);
	void (*setup)(unsigned cpu);
	void (*cleanup)(unsigned cpu, bool online);
	void (*park)(unsigned cpu);
	void (*unpark)(unsigned cpu);
	u8 selfparking;
	const char *thread_comm; /* one "%u" for the CPU */
};

extern "C" {
/*
 * Installs a named step (1-234; 61 and 191 ask for the first free step of
 * their dynamic range). With invoke set the start-up callback runs now when
 * the CPU is past the step; its failure undoes the registration. Returns 0,
 * the allocated step of a dynamic registration, -EINVAL, -EBUSY, -ENOSPC or
 * the callback's error.
 */
[[nodiscard]] int __cpuhp_setup_state(int state, const char *name, bool invoke,
				      cpuhp_callback startup, cpuhp_callback teardown,
				      bool multi_instance);
/* Removes a step, running its tear-down first when invoke is set. */
void __cpuhp_remove_state(int state, bool invoke);
/* Adds an instance to a multi-instance step: 0, -EINVAL or the start-up error. */
[[nodiscard]] int __cpuhp_state_add_instance(int state, hash_list_node *node, bool invoke);
[[nodiscard]] int __cpuhp_state_remove_instance(int state, hash_list_node *node, bool invoke);
/*
 * Runs a step's callback for the CPU going up (bringup) or down; node
 * selects one instance of a multi-instance step, null all of them.
 */
[[nodiscard]] int cpuhp_invoke_step(unsigned cpu, int state, bool bringup, hash_list_node *node);
/* The name of a registered step, or null. */
const char *cpuhp_step_name(int state);
/* Sets the boot CPU's current step (235 once it is up). */
void cpuhp_boot_cpu_state_set(int state);
/* The boot CPU's current step. */
int cpuhp_boot_cpu_state(void);
/* The next invocation of this step fails once with -EAGAIN (-1: none). */
void cpuhp_fail_step_set(int state);

/* Creates, parks and unparks one thread per online CPU of the kind: 0 or an error. */
[[nodiscard]] int percpu_thread_register(percpu_thread_desc *desc);

/* Runs func(info) on the CPU: 0, or -ENXIO for a CPU other than 0. */
[[nodiscard]] int cpu_call_single(int cpu, void (*func)(void *), void *info, int wait);
/* Runs func(info) on every CPU in mask (a bit word) for which cond(cpu, info) holds. */
void cpu_call_each_if(bool (*cond)(int cpu, void *info), void (*func)(void *), void *info,
		      bool wait, unsigned long mask);
void cpu_mark_online(unsigned cpu, bool set);
void cpu_mark_possible(unsigned cpu, bool set);
/* The online and possible CPUs as bit words, and their counts. */
unsigned long cpu_online_bits(void);
unsigned long cpu_possible_bits(void);
unsigned cpu_online_count(void);
/* The mitigation setting (0-3) of an attack vector; false for a vector above 3. */
bool attack_vector_mitigated(unsigned vector);
}
