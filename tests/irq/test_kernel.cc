/*
 * The interrupt test kernel (kimage-irq): the real kernel whose last
 * start-up step runs the case named by "irq-test=CASE" in a kernel thread
 * while the initial task becomes the idle loop. Each case prints
 * "irq-test: CASE" first and "N passed, N failed" after its checks.
 *	cascade		a handler on Dodavaziv line 30 (the IPC line, raised on
 *			every MINI reply) runs once per reply for 100 pings,
 *			through Flipper line 14 and the cascade; its
 *			/proc/interrupts row shows it, line 14 has none
 *	threaded	a oneshot threaded handler on line 30 runs in its thread
 *			"irq/N-NAME" with the line masked in the Dodavaziv
 *			processor mask, unmasked after; disable/enable nest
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
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/seq_buf.h>
#include <norva/sprintf.h>
#include <norva/string.h>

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
	device_node *node = of_find_node_by_compatible(nullptr, "nintendo,hollywood-ipc");
	BUG_ON(!node);
	return irq_of_parse_and_map(node, 0);
}

/* The Flipper line the Dodavaziv controller is cascaded on. */
unsigned cascade_irq(void)
{
	device_node *node = of_find_node_by_compatible(nullptr, "nintendo,hollywood-pic");
	BUG_ON(!node);
	return irq_of_parse_and_map(node, 0);
}

/* The Dodavaziv processor mask register, read through a mapping of its own. */
volatile u32 *hlwd_regs;

bool ipc_line_unmasked(void)
{
	if (!hlwd_regs) {
		device_node *node = of_find_node_by_compatible(nullptr, "nintendo,hollywood-pic");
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
volatile unsigned thread_runs;
char thread_name[24];

irqreturn_t thread_handler(int, void *)
{
	thread_runs = thread_runs + 1;
	thread_saw_masked = !ipc_line_unmasked();
	thread_name_ok = strcmp(get_current()->comm, thread_name) == 0;
	return IRQ_HANDLED;
}

void case_threaded(void)
{
	unsigned irq = ipc_irq();
	snprintf(thread_name, sizeof(thread_name), "irq/%u-irq-test", irq);
	int err =
	    request_threaded_irq(irq, nullptr, thread_handler, IRQF_ONESHOT, "irq-test", &cookie);
	check("the threaded handler is installed", err == 0);
	check("the line is unmasked at request", ipc_line_unmasked());
	check("ping answered", ping() == 0);
	synchronize_irq(irq);
	check("the thread function ran once", thread_runs == 1);
	check("it ran in its thread irq/N-NAME", thread_name_ok);
	check("the line was masked while it ran", thread_saw_masked);
	check("the line is unmasked after it", ipc_line_unmasked());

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
}

void case_reset(void)
{
	device_node *pi = of_find_node_by_compatible(nullptr, "nintendo,flipper-pi");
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
	device_node *pi = of_find_node_by_compatible(nullptr, "nintendo,flipper-pi");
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
	u64 events = ppc_timer_events + ppc_timer_other_interrupts;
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
	      after - before >= IDLE_DEC && ppc_timer_events + ppc_timer_other_interrupts > events);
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
    {"cascade", case_cascade}, {"threaded", case_threaded}, {"reset", case_reset},
    {"release", case_release}, {"idle", case_idle},         {"bench", case_bench},
};

int run_case(void *arg)
{
	const test_case *c = static_cast<const test_case *>(arg);
	_printk(KERN_INFO "irq-test: %s\n", c->name);
	c->run();
	test_checks_report(checks);
	panic("irq-test: finished");
}

int irq_test_main(void)
{
	const test_case *c = test_case_selected(boot_command_line, "irq-test=", cases);
	if (!c)
		return 0;
	int pid = kernel_thread_create(run_case, const_cast<test_case *>(c), "irq-test", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
	return 0;
}

} // namespace

/* Counts the reset switch's requests of the Ctrl-Alt-Del action. */
void __wrap_reboot_ctrl_alt_del(void)
{
	cad_calls = cad_calls + 1;
	__real_reboot_ctrl_alt_del();
}

late_initcall(irq_test_main);
