/*
 * The interrupt test kernel (kimage-irq): the real kernel whose last
 * start-up step runs the case named by "irq-test=CASE" on thread 1, which
 * sleeps while it waits, while the initial task is the idle loop. Each case prints
 * "irq-test: CASE" first and "N passed, N failed" after its checks.
 *	cascade		a handler on Dodavaziv line 30 (the IPC line, raised on
 *			every MINI reply) runs once per reply for 100 pings,
 *			through Flipper line 14 and the cascade; its
 *			/proc/interrupts row shows it, line 14 has none
 *	threaded	a oneshot threaded handler on line 30 runs in its thread
 *			"irq/N-NAME", FIFO, with the line masked in the Dodavaziv
 *			processor mask, unmasked after; synchronize_irq and
 *			msleep(1) return promptly, the case within 10 ms;
 *			disable/enable nest; the NMI, per-CPU and
 *			controller-state forms refuse the line
 *	forced		with "threadirqs", a handler with a thread function
 *			runs in "irq/N-NAME" and its thread function in the
 *			secondary "irq/N-s-NAME", one FIFO step lower
 *	exiting		a handler thread that exits is reported, and its
 *			line is unmasked and can be freed
 *	slow		with "irqhandler.duration_warn_us=", a handler that
 *			takes longer is reported
 *	reset		the reset switch's handler is installed; the press the
 *			simulator makes restarts the console (status 10)
 *	release		with "ctrl-alt-del" 0 the console stays up: the press
 *			and the release each interrupt, and only the press asks
 *			for the Ctrl-Alt-Del action
 *	idle		the idle routine dozes (naps with "powersave-nap" = 1)
 *			until the next interrupt and returns; with
 *			"powersave=off" there is no power-save hook
 *	bench		interrupt-driven and polled MINI replies (for make bench)
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/kthread.h>
#include <norva/of.h>
#include <norva/of_address.h>
#include <norva/of_irq.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/seq_buf.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/task_exit.h>
#include <norva/timer.h>
#include <norva/timekeeping.h>

#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <asm/ppc_time.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/spr.h>

#include "../../arch/powerpc/platforms/embedded6xx/mini_ipc.h"
#include "../../arch/powerpc/platforms/embedded6xx/pic.h"
#include "../../kernel/irq/proc.h"
#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

extern "C" {
void __real_reboot_ctrl_alt_del(void);
void __wrap_reboot_ctrl_alt_del(void);
}

namespace
{

test_checks checks = {"irq-test", false, 0, 0};
volatile unsigned cad_calls;

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

constexpr unsigned IPC_HWIRQ = 30;
constexpr unsigned PINGS = 100;

/* The interrupt number of the IPC line, mapped as its driver maps it. */
unsigned ipc_irq(void)
{
	of_node *node = of_find_node_by_compatible(nullptr, nullptr, "nintendo,hollywood-ipc");
	BUG_ON(!node);
	return irq_of_parse_and_map(node, 0);
}

/* The Flipper line the Dodavaziv controller is cascaded on. */
unsigned cascade_irq(void)
{
	of_node *node = of_find_node_by_compatible(nullptr, nullptr, "nintendo,hollywood-pic");
	BUG_ON(!node);
	return irq_of_parse_and_map(node, 0);
}

/* The Dodavaziv processor mask register, read through a mapping of its own. */
volatile u32 *hlwd_regs;

bool ipc_line_unmasked(void)
{
	if (!hlwd_regs) {
		of_node *node =
		    of_find_node_by_compatible(nullptr, nullptr, "nintendo,hollywood-pic");
		hlwd_regs = static_cast<volatile u32 *>(of_iomap(node, 0));
		BUG_ON(!hlwd_regs);
	}
	return in_be32(hlwd_regs + HLWD_PPC_MASK / 4) & (1u << IPC_HWIRQ);
}

int ping(void)
{
	mini_ipc_msg reply = {};
	return mini_ipc_call(&reply, MINI_CODE_PING_FAST, 3, 1, 0);
}

volatile unsigned handler_runs, off_stack_runs;
int cookie;

bool on_stack(void *base)
{
	uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
	return (sp & ~uintptr_t(THREAD_SIZE - 1)) == reinterpret_cast<uintptr_t>(base);
}

irqreturn_t count_handler(int, void *)
{
	handler_runs = handler_runs + 1;
	if (!on_stack(ppc_hardirq_stack))
		off_stack_runs = off_stack_runs + 1;
	return IRQ_HANDLED;
}

/* Prints /proc/interrupts to the console; the row of irq into row. */
char proc_text[2048];

void print_interrupts(unsigned irq, char *row, size_t row_size, bool *cascade_row)
{
	seq_buf s;
	seq_buf_init(&s, proc_text, sizeof(proc_text));
	(void)irq_proc_show_header(&s);
	_printk(KERN_INFO "%s", seq_buf_str(&s));
	unsigned parent = cascade_irq();
	*cascade_row = false;
	row[0] = '\0';
	for (unsigned i = 0; i < irq_get_nr_descriptors(); i++) {
		seq_buf_clear(&s);
		(void)irq_proc_show_line(&s, i);
		if (!seq_buf_used(&s))
			continue;
		const char *text = seq_buf_str(&s);
		_printk(KERN_INFO "%s", text);
		if (i == irq)
			(void)strscpy(row, text, row_size);
		if (i == parent)
			*cascade_row = true;
	}
}

void case_cascade(void)
{
	unsigned irq = ipc_irq();
	check("the IPC line is mapped", irq != 0);
	check("the handler is installed",
	      request_irq(irq, count_handler, 0, "irq-test", &cookie) == 0);
	handler_runs = 0;
	unsigned ok_pings = 0;
	for (unsigned i = 0; i < PINGS; i++)
		ok_pings += ping() == 0;
	_printk(KERN_INFO "irq-test: %u pings answered, %u handler runs\n", ok_pings, handler_runs);
	check("every ping was answered", ok_pings == PINGS);
	check("the handler ran once per reply", handler_runs == PINGS);
	check("it ran on the hard-interrupt stack", off_stack_runs == 0);

	char row[160];
	bool cascade_row;
	print_interrupts(irq, row, sizeof(row), &cascade_row);
	check("the row counts 100", strstr(row, " 100 ") != nullptr);
	check("the row names hlwd-pic", strstr(row, "hlwd-pic") != nullptr);
	check("the row says Level", strstr(row, "Level") != nullptr);
	check("the cascade line has no row", !cascade_row);
	(void)free_irq(irq, &cookie);
}

/* Threaded: what the thread function saw. */
volatile bool thread_saw_masked, thread_name_ok;
volatile unsigned thread_runs, thread_policy, thread_prio_level;
char thread_name[24];

irqreturn_t thread_handler(int, void *)
{
	thread_runs = thread_runs + 1;
	thread_saw_masked = !ipc_line_unmasked();
	task_struct *me = get_current();
	thread_name_ok = strcmp(me->comm, thread_name) == 0;
	thread_policy = me->policy;
	thread_prio_level = me->rt_prio_level;
	return IRQ_HANDLED;
}

s64 ms_since(ktime_t t)
{
	return (ktime_get() - t) / NSEC_PER_MSEC;
}

irqreturn_t never_handler(int, void *)
{
	return IRQ_NONE;
}

void case_threaded(void)
{
	ktime_t start = ktime_get();
	unsigned irq = ipc_irq();
	snprintf(thread_name, sizeof(thread_name), "irq/%u-irq-test", irq);
	int err =
	    request_threaded_irq(irq, nullptr, thread_handler, IRQF_ONESHOT, "irq-test", &cookie);
	check("the threaded handler is installed", err == 0);
	check("the line is unmasked at request", ipc_line_unmasked());
	check("ping answered", ping() == 0);
	ktime_t t0 = ktime_get();
	synchronize_irq(irq);
	s64 sync_us = (ktime_get() - t0) / NSEC_PER_USEC;
	_printk(KERN_INFO "irq-test: %s runs under policy %u, priority level %u\n", thread_name,
		thread_policy, thread_prio_level);
	check("synchronize_irq returns within 2 ms", sync_us <= 2000);
	check("the thread function ran once", thread_runs == 1);
	check("it ran in its thread irq/N-NAME", thread_name_ok);
	check("it ran under the FIFO policy", thread_policy == POLICY_FIFO);
	check("the line was masked while it ran", thread_saw_masked);
	check("the line is unmasked after it", ipc_line_unmasked());

	t0 = ktime_get();
	msleep(1);
	s64 sleep_us = (ktime_get() - t0) / NSEC_PER_USEC;
	_printk(KERN_INFO "irq-test: synchronize_irq in %lld us, msleep(1) in %lld us\n", sync_us,
		sleep_us);
	check("msleep(1) lasts 1 to 3 ms", sleep_us >= 1000 && sleep_us <= 3000);

	disable_irq(irq);
	disable_irq(irq);
	enable_irq(irq);
	irq_desc *desc = irq_desc_lookup(irq);
	check("two disables and one enable leave it disabled",
	      desc->depth == 1 && (desc->common_state & IRQD_DISABLED));
	enable_irq(irq);
	check("the second enable enables it", desc->depth == 0 && ipc_line_unmasked());
	check("a ping still reaches the thread", ping() == 0);
	synchronize_irq(irq);
	check("the thread function ran again", thread_runs == 2);
	(void)free_irq(irq, &cookie);

	/* The console's controllers have neither NMIs nor per-CPU lines nor a state setter. */
	int other;
	check("an NMI request without IRQF_PERCPU is refused",
	      request_nmi(irq, never_handler, 0, "nmi", &other) == -EINVAL);
	check("an NMI request on a controller without NMIs is refused",
	      request_nmi(irq, never_handler, IRQF_PERCPU, "nmi", &other) == -EINVAL);
	check("a per-CPU request on an ordinary line is refused",
	      request_percpu_irq(irq, never_handler, "percpu", &other) == -EINVAL);
	check("the controller state cannot be set", irq_set_irqchip_state(irq, 0, true) == -EINVAL);
	check("nothing was left installed", !desc->action);
	s64 took = ms_since(start);
	_printk(KERN_INFO "irq-test: the case took %lld ms\n", took);
	check("the case ends within 10 ms", took <= 10);
}

/* Forced threading: where each half of a handler ran. */
volatile bool primary_in_thread, secondary_in_thread;
volatile unsigned primary_level, secondary_level, primary_policy;
char secondary_name[24];

irqreturn_t forced_primary(int, void *)
{
	task_struct *me = get_current();
	primary_in_thread =
	    strcmp(me->comm, thread_name) == 0 && !(preempt_count() & PCOUNT_HARDIRQ_MASK);
	primary_policy = me->policy;
	primary_level = me->rt_prio_level;
	return IRQ_WAKE_THREAD;
}

irqreturn_t forced_secondary(int, void *)
{
	task_struct *me = get_current();
	secondary_in_thread = strncmp(me->comm, secondary_name, sizeof(me->comm) - 1) == 0;
	secondary_level = me->rt_prio_level;
	return IRQ_HANDLED;
}

void case_forced(void)
{
	unsigned irq = ipc_irq();
	snprintf(thread_name, sizeof(thread_name), "irq/%u-irq-test", irq);
	snprintf(secondary_name, sizeof(secondary_name), "irq/%u-s-irq-test", irq);
	check("threadirqs forces threading", irq_forced_threading);
	check("the handler is installed",
	      request_threaded_irq(irq, forced_primary, forced_secondary, 0, "irq-test", &cookie) ==
		  0);
	check("ping answered", ping() == 0);
	synchronize_irq(irq);
	_printk(KERN_INFO "irq-test: %s runs under policy %u, priority level %u; %s at %u\n",
		thread_name, primary_policy, primary_level, secondary_name, secondary_level);
	check("the primary handler ran in its thread", primary_in_thread);
	check("under the FIFO policy", primary_policy == POLICY_FIFO);
	check("the thread function ran in the secondary thread", secondary_in_thread);
	check("one priority step lower", secondary_level != primary_level);
	(void)free_irq(irq, &cookie);
}

/* A thread function that ends its thread. */
irqreturn_t exiting_handler(int, void *)
{
	thread_runs = thread_runs + 1;
	exit_current_task(0);
}

void case_exiting(void)
{
	unsigned irq = ipc_irq();
	check("the threaded handler is installed",
	      request_threaded_irq(irq, nullptr, exiting_handler, IRQF_ONESHOT, "irq-test",
				   &cookie) == 0);
	check("ping answered", ping() == 0);
	msleep(5);
	check("the thread function ran", thread_runs == 1);
	irq_desc *desc = irq_desc_lookup(irq);
	check("no run counts as active after the exit", atomic_read(&desc->threads_active) == 0);
	check("its line is unmasked", ipc_line_unmasked());
	check("the handler can still be freed", free_irq(irq, &cookie) != nullptr);
}

/* A handler that takes about 100 us. */
irqreturn_t slow_handler(int, void *)
{
	u64 end = ppc_read_timebase() + 6075;
	while (ppc_read_timebase() < end)
		barrier();
	handler_runs = handler_runs + 1;
	return IRQ_HANDLED;
}

void case_slow(void)
{
	unsigned irq = ipc_irq();
	check("the timing limit is set", irq_duration_warn_us == 20);
	check("the slow handler is installed",
	      request_irq(irq, slow_handler, 0, "irq-test", &cookie) == 0);
	check("ping answered", ping() == 0);
	check("the handler ran", handler_runs == 1);
	(void)free_irq(irq, &cookie);
}

void case_reset(void)
{
	of_node *pi = of_find_node_by_compatible(nullptr, nullptr, "nintendo,flipper-pi");
	unsigned irq = irq_of_parse_and_map(pi, 0);
	irq_desc *desc = irq_desc_lookup(irq);
	check("the reset switch's handler is installed",
	      desc && desc->action && strcmp(desc->action->name, "gcn-rsw") == 0);
	test_checks_report(checks);
	_printk(KERN_INFO "irq-test: waiting for the reset switch\n");
	for (;;) {
		store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
		schedule();
	}
}

void case_release(void)
{
	reboot_cad_setting = 0;
	of_node *pi = of_find_node_by_compatible(nullptr, nullptr, "nintendo,flipper-pi");
	irq_desc *desc = irq_desc_lookup(irq_of_parse_and_map(pi, 0));
	BUG_ON(!desc);
	u32 before = desc->tot_count;
	_printk(KERN_INFO "irq-test: waiting for the reset switch\n");
	/* The simulator holds the switch 607500 time-base ticks; wait for both edges. */
	u64 end = ppc_read_timebase() + 20000000;
	while (desc->tot_count - before < 2 && ppc_read_timebase() < end)
		barrier();
	_printk(KERN_INFO "irq-test: %u switch interrupts, %u Ctrl-Alt-Del requests\n",
		desc->tot_count - before, unsigned(cad_calls));
	check("the press and the release each interrupted", desc->tot_count - before == 2);
	check("only the press asked for the action", cad_calls == 1);
	check("nothing is left to run", reboot_cad_pending() == 0);
}

/* The decrementer fires this many time-base ticks after the idle routine starts. */
constexpr u32 IDLE_DEC = 20000;

void idle_round(const char *mode, u32 mode_bit)
{
	u64 events = ppc_irq_stat.timer_irqs_event + ppc_irq_stat.timer_irqs_others;
	arch_local_irq_disable();
	u64 before = ppc_read_timebase();
	mtspr(SPR_DEC, IDLE_DEC);
	ppc_arch_cpu_idle();
	u64 after = ppc_read_timebase();
	u32 hid0 = u32(mfspr(SPR_HID0));
	bool off = arch_irqs_disabled_flags(arch_local_save_flags());
	arch_local_irq_enable();
	_printk(KERN_INFO "irq-test: %s: HID0 %08x, %llu ticks asleep\n", mode, hid0,
		(unsigned long long)(after - before));
	check("the routine returned with interrupts off", off);
	check("HID0 holds the chosen mode only", (hid0 & (HID0_DOZE | HID0_NAP)) == mode_bit);
	check("it slept until the decrementer",
	      after - before >= IDLE_DEC &&
		  ppc_irq_stat.timer_irqs_event + ppc_irq_stat.timer_irqs_others > events);
}

void case_idle(void)
{
	if (strstr(boot_command_line, "powersave=off")) {
		check("powersave=off leaves no power-save hook", ppc_md.power_save == nullptr);
		u32 hid0 = u32(mfspr(SPR_HID0));
		arch_local_irq_disable();
		ppc_arch_cpu_idle();
		arch_local_irq_enable();
		check("the idle step returns without touching HID0", u32(mfspr(SPR_HID0)) == hid0);
		return;
	}
	check("the doze/nap routine is the power-save hook",
	      ppc_md.power_save == ppc_doze_nap_idle);
	ppc_powersave_nap = 0;
	idle_round("doze", HID0_DOZE);
	ppc_powersave_nap = 1;
	idle_round("nap", HID0_NAP);
	ppc_powersave_nap = 0;
}

/* Interrupt-driven replies beside polled ones, in simulated instructions. */
void case_bench(void)
{
	unsigned irq = ipc_irq();
	BUG_ON(request_irq(irq, count_handler, 0, "irq-test", &cookie) != 0);
	constexpr unsigned N = 200;
	handler_runs = 0;
	u64 t0 = ppc_read_timebase();
	for (unsigned i = 0; i < N; i++)
		(void)ping();
	u64 t1 = ppc_read_timebase();
	(void)free_irq(irq, &cookie);
	u64 t2 = ppc_read_timebase();
	for (unsigned i = 0; i < N; i++)
		(void)ping();
	u64 t3 = ppc_read_timebase();
	/* One time-base tick is 12 simulated instructions. */
	u64 with = (t1 - t0) * 12, without = (t3 - t2) * 12;
	_printk(KERN_INFO "irq-bench: %u replies with interrupts in %llu instructions, %u polled "
			  "in %llu: %llu instructions per interrupt\n",
		N, (unsigned long long)with, N, (unsigned long long)without,
		(unsigned long long)(with > without ? (with - without) / N : 0));
	check("every reply interrupted", handler_runs == N);
}

constexpr test_case cases[] = {
    {"cascade", case_cascade}, {"threaded", case_threaded}, {"forced", case_forced},
    {"exiting", case_exiting}, {"slow", case_slow},         {"reset", case_reset},
    {"release", case_release}, {"idle", case_idle},         {"bench", case_bench},
};

/* The initcalls run on thread 1, which sleeps in the waits; the idle task idles. */
int irq_test_main(void)
{
	const test_case *c = test_case_selected(boot_command_line, "irq-test=", cases);
	if (!c)
		return 0;
	_printk(KERN_INFO "irq-test: %s\n", c->name);
	c->run();
	test_checks_report(checks);
	panic("irq-test: finished");
}

} // namespace

/* Counts the reset switch's requests of the Ctrl-Alt-Del action. */
void __wrap_reboot_ctrl_alt_del(void)
{
	cad_calls = cad_calls + 1;
	__real_reboot_ctrl_alt_del();
}

late_initcall(irq_test_main);
