/*
 * The exception test kernel (kimage-exc): the real kernel whose
 * architecture set-up is followed by the case named by "exc-test=CASE" on
 * the command line. Each case prints "exc-test: CASE" first.
 *	oops		a kernel warning trap continues after the trap; then a
 *			kernel bug trap gives the crash report
 *	overflow	unbounded recursion, each level taking an exception,
 *			until the stack guard fires
 *	syscall		system calls from a user stub: unknown and not-built
 *			numbers, the registers the call preserves
 *	switch		two kernel threads switch to each other directly (no
 *			scheduler yet), checking r13-r31, CR and SPRG3
 *
 * User-mode cases copy a stub (user_stub.S) to a page at user address
 * 0x2000, with its data page at 0x1000 and its stack below 0x1800, and run
 * it on a kernel stack of their own; the stub comes back through a hook on
 * the common not-implemented handler.
 */
#include <norva/bug.h>
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/printk.h>
#include <norva/string.h>

#include <asm/cacheflush.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/spr.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

extern "C" void __real_arch_setup(char **command_line);
extern "C" void __wrap_arch_setup(char **command_line);

/* A trap instruction recorded as a check site with the given flags. */
#define TEST_TRAP_SITE(bugflags)                                                 \
	__asm__ __volatile__("1:\ttwi 31, 0, 0\n\t"                              \
			     ".pushsection __bug_table,\"aw\"\n\t"               \
			     ".balign 4\n"                                       \
			     "2:\t.long 1b - .\n\t"                              \
			     ".long 3f - .\n\t"                                  \
			     ".short %0\n\t"                                     \
			     ".short %1\n\t"                                     \
			     ".popsection\n\t"                                   \
			     ".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n" \
			     "3:\t.asciz \"" __FILE__ "\"\n\t"                   \
			     ".popsection"                                       \
			     :                                                   \
			     : "i"(__LINE__), "i"(bugflags)                      \
			     : "memory")

extern "C" {
long __real_sys_ni_syscall(saved_regs *regs);
long __wrap_sys_ni_syscall(saved_regs *regs);
int exc_test_enter_user(unsigned long entry, unsigned long sp);
__noreturn void exc_test_leave_user(void);
extern const u32 user_syscall_stub[], user_syscall_stub_end[];
int exc_test_switch_check(task_struct *prev, task_struct *next, unsigned long pattern);
}

namespace
{

unsigned passed, failed;

/* The user pages and the layout of the data page (user_stub.S). */
constexpr unsigned long UDATA = 0x1000, UCODE = 0x2000, USTACK = 0x1800;
constexpr unsigned long UDATA_SLOTS = 0x1100, UDATA_SLOT = 0x60;
constexpr unsigned long LEAVE_MAGIC = 0x4c56, SWITCH_MAGIC = 0x5357;

/* The kernel stacks of the user-mode cases: 8 KB, 16 KB-aligned. */
alignas(THREAD_ALIGN) unsigned char user_case_stack[THREAD_SIZE];
alignas(THREAD_ALIGN) unsigned char user_leave_stack[THREAD_SIZE];

u32 *udata;

void map_user_page(unsigned long ea, void *page)
{
	u32 vsid = mfsr(unsigned(ea >> 28)) & SR_VSID;
	ppc_create_hpte(vsid, ea, u32(__pa(page)) | PAGE_KERNEL_X, 0);
}

void *user_page(unsigned long ea)
{
	void *p = memblock_alloc_must(4096, 4096, "exc_test");
	memset(p, 0, 4096);
	map_user_page(ea, p);
	return p;
}

/* Copies the stub to the code page and runs it; false if it did not come back. */
void run_user_stub(const u32 *start, const u32 *end)
{
	u32 *code = static_cast<u32 *>(user_page(UCODE));
	udata = static_cast<u32 *>(user_page(UDATA));
	for (unsigned i = 0; i < 19; i++)
		udata[i] = 0x13130000 + i;
	for (const u32 *p = start; p < end; p++, code++) {
		*code = *p;
		flush_icache_word(code);
	}
	mtspr(SPR_DEC, 0x7fffffff); /* no decrementer exception while the stub runs */

	task_struct *t = get_current();
	void *stack = task_stack_base(t);
	task_stack_base(t) = user_case_stack;
	(void)exc_test_enter_user(UCODE, USTACK);
	task_stack_base(t) = stack;
}

u32 slot_word(unsigned slot, unsigned word)
{
	return udata[(UDATA_SLOTS - UDATA + slot * UDATA_SLOT) / 4 + word];
}

void check(const char *what, bool ok)
{
	_printk(KERN_INFO "exc-test: %s: %s\n", what, ok ? "ok" : "FAILED");
	ok ? passed++ : failed++;
}

void summary(void)
{
	_printk(KERN_INFO "%u passed, %u failed\n", passed, failed);
}

[[gnu::noinline]] int after_warning(volatile int *v)
{
	TEST_TRAP_SITE(BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN));
	return *v + 1;
}

void case_oops(void)
{
	volatile int v = 41;
	check("a kernel warning continues after its trap", after_warning(&v) == 42);
	summary();
	TEST_TRAP_SITE(0);
	_printk(KERN_INFO "exc-test: the bug trap returned\n");
}

/* Deeper while the flag stays set: nothing clears it. */
volatile bool keep_going = true;

[[gnu::noinline]] int recurse(int depth)
{
	volatile char pad[16];
	pad[0] = char(depth);
	TEST_TRAP_SITE(BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));
	return keep_going ? recurse(depth + 1) + pad[0] : depth;
}

void case_overflow(void)
{
	recurse(0);
	_printk(KERN_INFO "exc-test: the recursion returned\n");
}

void case_syscall(void)
{
	run_user_stub(user_syscall_stub, user_syscall_stub_end);
	const char *names[] = {"473", "0xffffffff", "the not-built row 51"};
	for (unsigned i = 0; i < 3; i++) {
		_printk(KERN_INFO "exc-test: number %s\n", names[i]);
		check("r3 = 38", slot_word(i, 0) == 38);
		check("CR0.SO set, CR fields 1-7 kept", slot_word(i, 1) == 0x11234567);
		check("LR kept", slot_word(i, 2) == 0x4444);
		check("r1 and r2 kept", slot_word(i, 3) == USTACK && slot_word(i, 4) == 0x2222);
		bool kept = true;
		for (unsigned r = 0; r < 19; r++)
			kept &= slot_word(i, 5 + r) == 0x13130000 + r;
		check("r13-r31 kept", kept);
	}
	auto *frame = reinterpret_cast<exception_frame *>(user_case_stack + USER_FRAME_OFFSET);
	check("the frame's marker is cleared", frame->marker == 0);
	check("the frame is the last returning call's",
	      frame->regs.trap == 0xc00 && frame->regs.gpr[3] == 38 && frame->regs.gpr[0] == 17);
	summary();
}

/* Two kernel threads and the task that starts them. */
constexpr unsigned SWITCHES = 2000;
alignas(64) unsigned char thread_records[2][TASK_STRUCT_SIZE];
alignas(THREAD_ALIGN) unsigned char thread_stacks[2][THREAD_SIZE];
task_struct *threads[2], *starter;
unsigned switches, changed_regs, wrong_sprg3;

int switch_thread(void *arg)
{
	unsigned self = arg ? 1 : 0;
	for (;;) {
		arch_local_irq_disable();
		if (self == 0 && switches >= SWITCHES)
			ppc_switch_to(threads[0], starter);
		switches++;
		changed_regs += unsigned(exc_test_switch_check(threads[self], threads[!self],
							       0x10000000ul * (self + 1)));
		if (mfspr(SPR_SPRG3) != __pa(task_thread(threads[self])))
			wrong_sprg3++;
	}
}

void case_switch(void)
{
	starter = get_current();
	for (unsigned i = 0; i < 2; i++) {
		task_struct *t = reinterpret_cast<task_struct *>(thread_records[i]);
		task_stack_base(t) = thread_stacks[i];
		*reinterpret_cast<unsigned long *>(thread_records[i] + TASK_FLAGS) = PF_KTHREAD;
		clone_request req{.flags = 0,
				  .stack = 0,
				  .tls = 0,
				  .fn = switch_thread,
				  .fn_arg = reinterpret_cast<void *>(uintptr_t(i))};
		check("a kernel thread is made", ppc_copy_thread(t, &req) == 0);
		threads[i] = t;
	}
	mtspr(SPR_DEC, 0x7fffffff);
	arch_local_irq_disable();
	task_struct *prev = ppc_switch_to(starter, threads[0]);
	arch_local_irq_enable();
	_printk(KERN_INFO "exc-test: %u switches\n", switches);
	check("the threads switched at least 1000 times each way", switches >= SWITCHES);
	check("the starter is back from the first thread", prev == threads[0]);
	check("r13-r31 and CR survive every switch", changed_regs == 0);
	check("SPRG3 names the running thread", wrong_sprg3 == 0);
	check("SPRG3 names the starter again", mfspr(SPR_SPRG3) == __pa(task_thread(starter)));
	summary();
}

struct test_case {
	const char *name;
	void (*run)(void);
};
constexpr test_case cases[] = {
    {"oops", case_oops},
    {"overflow", case_overflow},
    {"syscall", case_syscall},
    {"switch", case_switch},
};

} // namespace

long __wrap_sys_ni_syscall(saved_regs *regs)
{
	if (regs->gpr[0] == 17 && user_mode(regs)) {
		if (regs->gpr[3] == LEAVE_MAGIC)
			exc_test_leave_user();
		if (regs->gpr[3] == SWITCH_MAGIC)
			task_stack_base(get_current()) = user_leave_stack;
	}
	return __real_sys_ni_syscall(regs);
}

void __wrap_arch_setup(char **command_line)
{
	__real_arch_setup(command_line);
	const char *p = strstr(boot_command_line, "exc-test=");
	if (!p)
		return;
	p += 9;
	for (const test_case &c : cases) {
		size_t n = strlen(c.name);
		if (!strncmp(p, c.name, n) && (p[n] == ' ' || p[n] == '\0')) {
			_printk(KERN_INFO "exc-test: %s\n", c.name);
			c.run();
			return;
		}
	}
	_printk(KERN_INFO "exc-test: unknown case\n");
}
