/*
 * The emulation test kernel (kimage-emu): the real kernel whose
 * architecture set-up is followed by the case named by "emu-test=CASE" on
 * the command line. Each case prints "emu-test: CASE" first and the count
 * of passed and failed checks last.
 *	align	misaligned user accesses fixed up or refused, and cache-block
 *		zero on an uncached user page
 *	fpr	the FP register access stubs and conversions
 *	bench	the cost of one fix-up (for make bench)
 *	restart, poweroff, halt
 *		the machine stop operations: the simulator's exit status
 *		shows where each ends
 *
 * The user stubs (user_stub.S) run on a user page at 0x2000 with their
 * data page at 0x1000, entered and left as in the exception test kernel.
 */
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/printk.h>
#include <norva/string.h>

#include <asm/cacheflush.h>
#include <asm/insn_emulate.h>
#include <asm/irqflags.h>
#include <asm/current.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/spr.h>
#include <asm/thread_info.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

extern "C" {
// These pairs rely on the linker's symbol wrapping: a call to arch_setup reaches
// __wrap_arch_setup, and __real_arch_setup names the wrapped function.
void __real_arch_setup(char **command_line);
void __wrap_arch_setup(char **command_line);
long __real_sys_ni_syscall(saved_regs *regs);
long __wrap_sys_ni_syscall(saved_regs *regs);
void __wrap_signal_force_fault(int sig, int code, unsigned long addr);
int exc_test_enter_user(unsigned long entry, unsigned long sp);
__noreturn void exc_test_leave_user(void);
// Declares a stub's first word and the word just past its last, the range run_stub copies.
#define STUB(name) extern const u32 name[], name##_end[]
STUB(user_stfd_stub);
STUB(user_lfdu_stub);
STUB(user_lfd_stub);
STUB(user_lfs_pair_stub);
STUB(user_lmw_stub);
STUB(user_stwcx_stub);
STUB(user_dcbz_stub);
STUB(user_align_bench_stub);
#undef STUB
}

namespace
{

test_checks checks = {"emu-test", false, 0, 0};
// Set by __wrap_signal_force_fault and cleared by run_stub; a zero fault_sig means the stub left
// without a forced signal.
int fault_sig, fault_code;

// The user stack starts in the middle of the data page and grows down towards the results at
// 0x1200, so a stub has little stack to use.
constexpr unsigned long UDATA = 0x1000, UCODE = 0x2000, UNCACHED = 0x3000, USTACK = 0x1800;
constexpr unsigned long RESULT = 0x200, LEAVE_MAGIC = 0x4c56;
constexpr u32 UNALIGN_SIGBUS = 0x4;

alignas(THREAD_ALIGN) unsigned char user_case_stack[THREAD_SIZE];
u8 *udata, *ucode, *uncached;

// Maps a zeroed page at ea and returns the kernel's own pointer to it. The VSID comes from the
// live segment register for ea's top 4 bits (0 for 0x1000), and the flags fit into the page
// address because its low 12 bits are zero.
u8 *user_page(unsigned long ea, u32 flags)
{
	auto *p = static_cast<u8 *>(memblock_alloc_must(4096, 4096, "emu_test"));
	memset(p, 0, 4096);
	u32 vsid = mfsr(unsigned(ea >> 28)) & SR_VSID;
	ppc_create_hpte(vsid, ea, u32(__pa(p)) | flags, 0);
	return p;
}

// Runs one stub from start to finish: resets the data, copies the code, enters user mode and
// returns once the stub leaves by system call or forced fault. Callers then read fault_sig and
// result_word.
void run_stub(const u32 *start, const u32 *end)
{
	if (!udata) {
		udata = user_page(UDATA, PAGE_KERNEL_X);
		ucode = user_page(UCODE, PAGE_KERNEL_X);
		uncached = user_page(UNCACHED, PAGE_KERNEL_X | _PAGE_NO_CACHE);
	}
	// 7 is odd, so all 256 bytes differ and a load from a wrong address shows. Only 0x000 to 0x0ff
	// is rewritten; data a case puts at 0x100 survives.
	for (unsigned i = 0; i < 0x100; i++)
		udata[i] = u8(i * 7 + 1);
	// Clears the 16 result words so that an earlier stub's results can't satisfy a check.
	memset(udata + RESULT, 0, 0x40);
	u32 *code = reinterpret_cast<u32 *>(ucode);
	for (const u32 *p = start; p < end; p++, code++) {
		*code = *p;
		// The code page is reused, so without this the processor could fetch instructions of the
		// previous stub.
		flush_icache_word(code);
	}
	fault_sig = fault_code = 0;
	// Puts the next decrementer interrupt far away, so that it doesn't arrive inside the stub.
	mtspr(SPR_DEC, 0x7fffffff);
	task_struct *t = get_current();
	void *stack = task_stack_base(t);
	// Exceptions from the stub use a stack of their own, because this call chain is still live on
	// the task's normal one. The old base must be put back after the stub leaves.
	task_stack_base(t) = user_case_stack;
	(void)exc_test_enter_user(UCODE, USTACK);
	task_stack_base(t) = stack;
}

// Builds the word from single bytes, so the expected value of a misaligned load doesn't itself
// depend on a fix-up.
u32 be32_at(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

u32 result_word(unsigned n)
{
	return be32_at(udata + RESULT + 4 * n);
}

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

void case_align(void)
{
	run_stub(user_stfd_stub, user_stfd_stub_end);
	bool stored =
	    fault_sig == 0 && udata[0x30] == u8(0x30 * 7 + 1) && udata[0x39] == u8(0x39 * 7 + 1);
	// The 8 bytes at 0x10 must reappear at 0x31 to 0x38, while the neighbours 0x30 and 0x39 keep
	// their pattern.
	for (unsigned i = 0; i < 8; i++)
		stored &= udata[0x31 + i] == u8((0x10 + i) * 7 + 1);
	check("a misaligned stfd stores its 8 bytes and no others", stored);
	check("the stfd leaves its base register", result_word(0) == 0x1001);

	run_stub(user_lfdu_stub, user_lfdu_stub_end);
	check("a misaligned lfdu loads its value", fault_sig == 0 &&
						       result_word(0) == be32_at(udata + 0x23) &&
						       result_word(1) == be32_at(udata + 0x27));
	check("lfdu updates rA with the address", result_word(2) == 0x1023);

	run_stub(user_lfd_stub, user_lfd_stub_end);
	check("a misaligned lfd loads its value", fault_sig == 0 &&
						      result_word(0) == be32_at(udata + 0x13) &&
						      result_word(1) == be32_at(udata + 0x17));
	// The word is written after the load, so it shows that the fix-up moved past the lfd instead
	// of repeating it.
	check("the lfd continues at the next instruction", result_word(2) == 1);

	/* f0's pair: 1.5 and -2.25. */
	const u8 pair[8] = {0x3f, 0xc0, 0, 0, 0xc0, 0x10, 0, 0};
	// Must come after an earlier run_stub, which creates the page behind udata.
	memcpy(udata + 0x100, pair, sizeof(pair));
	run_stub(user_lfs_pair_stub, user_lfs_pair_stub_end);
	check("a fixed-up lfs keeps both halves of f0's pair",
	      fault_sig == 0 && result_word(0) == 0x3fc00000 && result_word(1) == 0xc0100000);
	/* The single at 0x1013 is a normal number: its double by its fields. */
	u32 s = be32_at(udata + 0x13);
	// Moves the sign to bit 63, rebiases the exponent by 896 and widens the fraction by 29 bits.
	// The single is 0x868d949b: exponent 13 becomes 909, giving 0xb8d1b29360000000. Zeros,
	// denormals, infinities and NaNs would need other rules.
	u64 d = u64(s >> 31) << 63 | u64(((s >> 23) & 0xff) + 1023 - 127) << 52 |
		u64(s & 0x7fffff) << 29;
	check("the fixed-up lfs loads its single as a double",
	      result_word(2) == u32(d >> 32) && result_word(3) == u32(d));

	run_stub(user_lmw_stub, user_lmw_stub_end);
	bool all = fault_sig == 0;
	for (unsigned i = 0; i < 4; i++)
		all &= result_word(i) == be32_at(udata + 0x22 + 4 * i);
	check("a misaligned lmw loads its registers", all);

	run_stub(user_stwcx_stub, user_stwcx_stub_end);
	check("a misaligned stwcx. is SIGBUS code 1", fault_sig == 7 && fault_code == 1);

	ppc_thread_state *ts = task_thread(get_current());
	u32 ctl = ts->unaligned_ctl;
	// The setting belongs to the running task, so it is restored before the checks. A zero result
	// word shows that the stub was stopped before storing its registers.
	ts->unaligned_ctl = UNALIGN_SIGBUS;
	run_stub(user_lmw_stub, user_lmw_stub_end);
	ts->unaligned_ctl = ctl;
	check("with the bus-error control a fixable lmw is SIGBUS",
	      fault_sig == 7 && fault_code == 1 && result_word(0) == 0);

	// Fills 128 bytes around the target block, so zeroing too much on either side of 0x40 to 0x5f
	// shows.
	memset(uncached, 0xaa, 0x80);
	run_stub(user_dcbz_stub, user_dcbz_stub_end);
	bool zeroed = fault_sig == 0;
	for (unsigned i = 0; i < 0x80; i++)
		zeroed &= uncached[i] == ((i >= 0x40 && i < 0x60) ? 0 : 0xaa);
	check("dcbz on an uncached page zeroes its 32 bytes", zeroed);

	test_checks_report(checks);
}

void case_fpr(void)
{
	// Compared at the end: the register stubs and conversions must leave the MSR as they found it.
	unsigned long msr_before = arch_mfmsr();
	u64 v = 0x400921fb54442d18ull, out = 0, keep = 0x3ff8000000000000ull, got = 0;
	fpr_put(33, &v); /* f1: the number is taken modulo 32 */
	fpr_get(1, &out);
	check("register 33 is register 1", out == v);
	fpr_put(31, &keep);
	fpr_get(63, &got);
	check("register 31 is reached through the last stub", got == keep);
	u64 f0 = 0x4000000000000000ull, d = 0, f0_after = 0;
	u32 one = 0x3f800000, back = 0;
	// A known value in f0 reveals a conversion that uses the register without restoring it.
	fpr_put(0, &f0);
	fp_single_to_double(&one, &d);
	check("single 1.0 converts to double 1.0", d == 0x3ff0000000000000ull);
	fp_double_to_single(&d, &back);
	check("double 1.0 converts back to single 1.0", back == one);
	fpr_get(0, &f0_after);
	check("f0 keeps its value across the conversions", f0_after == f0);
	check("the machine state is restored", arch_mfmsr() == msr_before);
	test_checks_report(checks);
}

void case_bench(void)
{
	constexpr u32 LOADS = 1000;
	run_stub(user_align_bench_stub, user_align_bench_stub_end);
	// Words 0 and 1 bracket the misaligned loads, 2 and 3 the aligned ones. Unsigned subtraction
	// stays right if the counter wraps once between two readings.
	u32 fixed = result_word(1) - result_word(0), aligned = result_word(3) - result_word(2);
	_printk(KERN_INFO "emu-bench: %u misaligned loads in %u time-base ticks, aligned in %u\n",
		LOADS, fixed, aligned);
	check("the stub ran to its end", fault_sig == 0 && result_word(1) != 0);
	check("the fix-ups take longer than the aligned loads", fixed > aligned);
	test_checks_report(checks);
}

/* Checks the board's hooks, prints the summary and hands over to stop. */
void before_stop(void)
{
	check("the board has its shutdown, restart, halt and power-off hooks",
	      ppc_md.machine_shutdown && ppc_md.restart && ppc_md.halt && pm_power_off);
	// The summary has to be printed now, since a successful stop doesn't come back to the case.
	test_checks_report(checks);
}

void case_restart(void)
{
	before_stop();
	char cmd[] = "";
	ppc_machine_restart(cmd);
}

void case_poweroff(void)
{
	before_stop();
	ppc_machine_power_off();
}

void case_halt(void)
{
	before_stop();
	ppc_machine_halt();
}

constexpr test_case cases[] = {
    {"align", case_align},     {"fpr", case_fpr},           {"bench", case_bench},
    {"restart", case_restart}, {"poweroff", case_poweroff}, {"halt", case_halt},
};

} // namespace

// A stub's way out: call 17 from user mode with LEAVE_MAGIC in r3 doesn't return here. Anything
// else gets the ordinary answer.
long __wrap_sys_ni_syscall(saved_regs *regs)
{
	if (regs->gpr[0] == 17 && user_mode(regs) && regs->gpr[3] == LEAVE_MAGIC)
		exc_test_leave_user();
	return __real_sys_ni_syscall(regs);
}

// Records the signal and leaves user mode at once, so the faulting instruction isn't retried and
// no signal is delivered.
void __wrap_signal_force_fault(int sig, int code, unsigned long addr)
{
	fault_sig = sig;
	fault_code = code;
	exc_test_leave_user();
}

void __wrap_arch_setup(char **command_line)
{
	// The real set-up comes first, because the cases use its memory, console and board hooks.
	// Without a selected case, start-up continues normally.
	__real_arch_setup(command_line);
	const test_case *c = test_case_selected(boot_command_line, "emu-test=", cases);
	if (!c)
		return;
	_printk(KERN_INFO "emu-test: %s\n", c->name);
	c->run();
}
