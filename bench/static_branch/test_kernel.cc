/*
 * The static-branch benchmark's kernel: a last start-up step runs 100,000
 * passes of a loop whose body is guarded by a disabled static key, then
 * the same loop guarded by a load and test of a global flag, with
 * interrupts off, prints both in simulated instructions and powers off.
 */
#include <asm/irqflags.h>
#include <asm/ppc_time.h>
#include <norva/compiler.h>
#include <norva/init.h>
#include <norva/jump_label.h>
#include <norva/printk.h>
#include <norva/reboot.h>

namespace
{

constexpr unsigned PASSES = 100000;
/* One time-base tick is 12 simulated instructions. */
constexpr unsigned long long TB_INSNS = 12;

DEFINE_STATIC_KEY_FALSE(bench_key);
volatile unsigned bench_sink;

} // namespace

/* Visible outside, so that the compiler cannot prove it stays 0. */
extern "C" {
int static_branch_bench_flag;
}

namespace
{

__noinline void static_branch_loop(unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		if (static_branch_unlikely(&bench_key))
			bench_sink = bench_sink + 1;
		asm volatile("" ::: "memory");
	}
}

__noinline void flag_loop(unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		if (__atomic_load_n(&static_branch_bench_flag, __ATOMIC_RELAXED))
			bench_sink = bench_sink + 1;
		asm volatile("" ::: "memory");
	}
}

unsigned long long instructions(void (*loop)(unsigned))
{
	unsigned long flags = arch_local_irq_save();
	u64 t0 = ppc_read_timebase();
	loop(PASSES);
	u64 t1 = ppc_read_timebase();
	arch_local_irq_restore(flags);
	return (t1 - t0) * TB_INSNS;
}

int static_branch_bench(void)
{
	unsigned long long keyed = instructions(static_branch_loop);
	unsigned long long flagged = instructions(flag_loop);
	_printk(KERN_INFO "static-branch-bench: %u passes: static branch %llu instructions, "
			  "flag %llu instructions\n",
		PASSES, keyed, flagged);
	reboot_power_off();
}

} // namespace

late_initcall(static_branch_bench);
