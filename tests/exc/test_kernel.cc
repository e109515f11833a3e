/*
 * The exception test kernel (kimage-exc): the real kernel whose
 * architecture set-up is followed by the case named by "exc-test=CASE" on
 * the command line. Each case prints "exc-test: CASE" first.
 *	oops		a kernel warning trap continues after the trap; then a
 *			kernel bug trap gives the crash report
 *	overflow	unbounded recursion, each level taking an exception,
 *			until the stack guard fires
 *	syscall		system calls from a user stub: unknown and not-built
 *			numbers, the registers the call preserves; with
 *			"randomize_kstack_offset=1" also that the handler's
 *			stack lies lower than without the offset
 *	switch		two kernel threads switch to each other directly (the
 *			register switch alone; tests/sched repeats it through
 *			the scheduler), checking r13-r31, CR and SPRG3
 *	bench		the null system call's cost (for make bench)
 *	user		emulated instructions, the report lines of an illegal
 *			instruction and a trap, the lazy FP unit, and the FP,
 *			paired-single and GQR state of two user threads across
 *			100 switches
 *
 * User-mode cases copy a stub (user_stub.S) to a page at user address
 * 0x2000, with its data page at 0x1000 and its stack below 0x1800, and run
 * it on a kernel stack of their own; the stub comes back through a hook on
 * the common not-implemented handler.
 */
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/init.h>
#include <norva/kmsg_dump.h>
#include <norva/memblock.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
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
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

#include "../harness/test_case_select.h"
#include "../harness/test_checks.h"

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
extern const u32 user_insn_stub[], user_insn_stub_end[];
extern const u32 user_illegal_stub[], user_illegal_stub_end[];
extern const u32 user_trap_stub[], user_trap_stub_end[];
extern const u32 user_fp_stub[], user_fp_stub_end[];
extern const u32 user_bench_stub[], user_bench_stub_end[];
void __real_signal_force_fault(int sig, int code, unsigned long addr);
void __wrap_signal_force_fault(int sig, int code, unsigned long addr);
void __real_ppc_load_up_fpu(saved_regs *regs);
void __wrap_ppc_load_up_fpu(saved_regs *regs);
void __real_ppc_do_page_fault(saved_regs *regs);
void __wrap_ppc_do_page_fault(saved_regs *regs);
void __real_kmsg_dump_run(int reason, const char *desc);
void __wrap_kmsg_dump_run(int reason, const char *desc);
}

namespace
{

test_checks checks = {"exc-test", false, 0, 0};

/* The user pages and the layout of the data page (user_stub.S). */
constexpr unsigned long UDATA = 0x1000, UCODE = 0x2000, USTACK = 0x1800;
constexpr unsigned long UDATA_SLOTS = 0x1100, UDATA_SLOT = 0x80;
constexpr unsigned long LEAVE_MAGIC = 0x4c56, SWITCH_MAGIC = 0x5357, DONE_MAGIC = 0x444e;

/* The kernel stacks of the user-mode cases: 8 KB, 16 KB-aligned. */
alignas(THREAD_ALIGN) unsigned char user_case_stack[THREAD_SIZE];
alignas(THREAD_ALIGN) unsigned char user_leave_stack[THREAD_SIZE];

u32 *udata;

/* The 4 MB of user addresses the hash cases map through a page table of their own. */
constexpr unsigned long HASH_EA = 0x10000000;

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

u32 *ucode;

void load_user_code(const u32 *start, const u32 *end)
{
	if (!ucode)
		ucode = static_cast<u32 *>(user_page(UCODE));
	u32 *code = ucode;
	for (const u32 *p = start; p < end; p++, code++) {
		*code = *p;
		flush_icache_word(code);
	}
	mtspr(SPR_DEC, 0x7fffffff); /* no decrementer exception while the stub runs */
}

/* Copies the stub to the code page and runs it until it leaves or faults. */
void run_user_stub(const u32 *start, const u32 *end)
{
	if (!udata)
		udata = static_cast<u32 *>(user_page(UDATA));
	for (unsigned i = 0; i < 19; i++)
		udata[i] = 0x13130000 + i;
	load_user_code(start, end);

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
	test_check(checks, what, ok);
}

void summary(void)
{
	test_checks_report(checks);
}

[[gnu::noinline]] int after_warning(volatile int *v)
{
	TEST_TRAP_SITE(BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN));
	return *v + 1;
}

/* The crash report tells the die chain, and log dumpers see it. */
int die_seen(notifier_entry *, unsigned long event, void *arg)
{
	const auto *e = static_cast<const die_event *>(arg);
	_printk(KERN_INFO "exc-test: the die chain saw event %lu (%s, signal %d)\n", event,
		e->message, e->signal_number);
	return NOTIFIER_OK;
}
notifier_entry die_watch = {die_seen, nullptr, 0};

void case_oops(void)
{
	BUG_ON(atomic_notifier_chain_add(&die_chain, &die_watch));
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

/* The stack pointer of the last not-implemented handler that ran. */
unsigned long handler_sp;

/* One call 17 entered from here, with a user-mode frame: the handler's stack pointer. */
unsigned long direct_call_sp(void)
{
	saved_regs regs{};
	regs.msr = MSR_KERNEL | MSR_PR | MSR_EE;
	regs.trap = 0xc00;
	regs.gpr[0] = 17;
	(void)syscall_enter(&regs, 17);
	arch_local_irq_disable();
	return handler_sp;
}

/* The same call site, the offset off and on: the handler runs lower by the offset. */
void check_stack_offset(void)
{
	syscall_stack_offset_switch(false);
	unsigned long plain = direct_call_sp();
	syscall_stack_offset_switch(true);
	bool lower = true;
	for (int i = 0; i < 8; i++) {
		unsigned long gap = plain - direct_call_sp();
		lower &= gap >= 16 && gap <= 1040 + 64;
	}
	check("the offset lowers the handler's stack by 16 to 1040 bytes", lower);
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
		check("CTR holds no kernel address", slot_word(i, 24) < 0xc0000000);
	}
	auto *frame = reinterpret_cast<exception_frame *>(user_case_stack + USER_FRAME_OFFSET);
	check("the frame's marker is cleared", frame->marker == 0);
	check("the frame is the last returning call's",
	      frame->regs.trap == 0xc00 && frame->regs.gpr[3] == 38 && frame->regs.gpr[0] == 17);
	if (randomize_kstack_offset)
		check_stack_offset();
	summary();
}

/* Two kernel threads and the task that starts them. */
constexpr unsigned SWITCHES = 2000;
alignas(64) unsigned char thread_records[2][TASK_STRUCT_SIZE];
/* Each 16 KB-aligned, as every kernel stack must be. */
struct alignas(THREAD_ALIGN) thread_stack {
	unsigned char bytes[THREAD_SIZE];
};
thread_stack thread_stacks[2];
task_struct *threads[2], *starter;
unsigned switches, changed_regs, wrong_sprg3;

/*
 * Record i as a fresh thread on its own stack. Its first run ends the
 * switch the way every new task's does, so it holds the preemption count
 * that the scheduler gives a new task (the switch's raise and the
 * run-queue lock).
 */
task_struct *fresh_thread_record(unsigned i)
{
	task_struct *t = reinterpret_cast<task_struct *>(thread_records[i]);
	memset(thread_records[i], 0, TASK_STRUCT_SIZE);
	task_stack_base(t) = thread_stacks[i].bytes;
	t->thread_info.preempt_count = 2;
	return t;
}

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
		task_struct *t = fresh_thread_record(i);
		*reinterpret_cast<unsigned long *>(thread_records[i] + TASK_FLAGS) =
		    TASK_FLAG_KERNEL_THREAD;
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

/* What the hooks saw: fault signals and FP loads. */
int fault_sig, fault_code;
unsigned fp_loads;
u32 gqr3_at_first_load = 0xffffffff;

/* Two user threads started by the kernel, switching in their system calls. */
struct user_thread {
	task_struct *task;
	u32 *data;
	unsigned long sp;
	bool done;
};
user_thread uthreads[2];
bool uthreads_running;

int start_user_thread(void *arg)
{
	user_thread *u = static_cast<user_thread *>(arg);
	ppc_start_thread(task_thread(u->task)->user_frame, UCODE, u->sp);
	return 0;
}

user_thread *other_uthread(task_struct *self)
{
	return uthreads[0].task == self ? &uthreads[1] : &uthreads[0];
}

/* Values of thread i: distinct doubles, singles and GQRs. */
u64 fp_double(unsigned i, unsigned n)
{
	/* 1 + (n + 1) x 2^-40 (not a single), scaled by the thread. */
	return 0x3ff0000000000000ull + (u64(n + 1) << 12) + (u64(i) << 40);
}
u32 ps_single(unsigned i, unsigned n)
{
	return 0x40000000u + (n << 16) + (i << 8); /* 2.0 and up, exact singles */
}

void case_user(void)
{
	/* Emulation and the lazy FP unit on the starting task. */
	task_thread(get_current())->user_frame =
	    reinterpret_cast<saved_regs *>(user_case_stack + USER_FRAME_OFFSET + FRAME_REGS);
	udata = static_cast<u32 *>(user_page(UDATA));
	udata[0x200 / 4] = 0x3ff00000; /* 1.0 */
	run_user_stub(user_insn_stub, user_insn_stub_end);
	check("mfpvr gives the processor version", udata[0x100 / 4] == 0x00087102);
	check("popcntb counts the bits of each byte", udata[0x104 / 4] == 0x01020304);
	check("isel takes rA when the bit is set", udata[0x108 / 4] == 11);
	check("isel takes rB when it is clear", udata[0x10c / 4] == 22);
	check("a GQR3 write without the FP unit changes only the saved copy",
	      task_thread(get_current())->gqr_regs[3] == 0x3456 && gqr3_at_first_load == 0);
	check("the saved GQR3 is loaded with the FP state", mfspr(SPR_GQR0 + 3) == 0x3456);
	check("the first FP instruction traps once, the second not", fp_loads == 1);
	check("the FP instructions ran", udata[0x208 / 4] == udata[0x200 / 4] + 0x00100000);

	run_user_stub(user_illegal_stub, user_illegal_stub_end);
	check("an illegal instruction is SIGILL code 1", fault_sig == 4 && fault_code == 1);
	run_user_stub(user_trap_stub, user_trap_stub_end);
	check("a trap is SIGTRAP code 1", fault_sig == 5 && fault_code == 1);

	/* Two user threads, each with its own FP state. */
	load_user_code(user_fp_stub, user_fp_stub_end);
	for (unsigned i = 0; i < 2; i++) {
		user_thread *u = &uthreads[i];
		u->task = fresh_thread_record(i);
		unsigned long page = 0x3000 + 0x1000 * i;
		u->data = static_cast<u32 *>(user_page(page));
		u->sp = page + 0x800;
		for (unsigned n = 1; n < 8; n++)
			u->data[0x100 / 4 + n] = 0x00070007 * (i + 1) + n;
		for (unsigned n = 0; n < 32; n++) {
			u->data[0x200 / 4 + 2 * n] = ps_single(i, n) ^ 0x00800000;
			u->data[0x200 / 4 + 2 * n + 1] = ps_single(i, n);
			u64 d = fp_double(i, n);
			u->data[0x400 / 4 + 2 * n] = u32(d >> 32);
			u->data[0x400 / 4 + 2 * n + 1] = u32(d);
		}
		clone_request req{
		    .flags = 0, .stack = 0, .tls = 0, .fn = start_user_thread, .fn_arg = u};
		check("a user thread is made", ppc_copy_thread(u->task, &req) == 0);
	}
	starter = get_current();
	uthreads_running = true;
	arch_local_irq_disable();
	ppc_switch_to(starter, uthreads[0].task);
	arch_local_irq_enable();
	uthreads_running = false;

	for (unsigned i = 0; i < 2; i++) {
		u32 *d = uthreads[i].data;
		bool fp = true, ps = true, gqr = true;
		for (unsigned n = 0; n < 32; n++) {
			fp &= d[0x600 / 4 + 2 * n] == d[0x400 / 4 + 2 * n] &&
			      d[0x600 / 4 + 2 * n + 1] == d[0x400 / 4 + 2 * n + 1];
			ps &= d[0x700 / 4 + 2 * n + 1] == ps_single(i, n);
		}
		for (unsigned n = 1; n < 8; n++)
			gqr &= d[0xa00 / 4 + n] == d[0x100 / 4 + n];
		_printk(KERN_INFO "exc-test: user thread %u\n", i);
		check("f0-f31 survive 100 switches", fp);
		check("the second paired-single halves survive", ps);
		check("GQR1-GQR7 survive", gqr);
	}
	summary();
}

void case_bench(void)
{
	run_user_stub(user_bench_stub, user_bench_stub_end);
	u32 calls = udata[0x104 / 4] - udata[0x100 / 4];
	u32 empty = udata[0x10c / 4] - udata[0x108 / 4];
	_printk(KERN_INFO "exc-bench: %u calls in %u time-base ticks, the empty loop in %u\n",
		10000u, calls, empty);
	check("the calls take longer than the empty loop", calls > empty);
	summary();
}

/* Storage exceptions that reached the page-fault handler (a frame was built). */
unsigned page_fault_calls;

/*
 * Pages mapped only in a page table that the thread's directory word
 * names: the vectors' hash-miss path loads their hash-table entries.
 */
struct table_pages {
	u32 *dir, *ptes;
	u32 saved_dir;
};

table_pages hash_tables_enter(void)
{
	table_pages t;
	t.dir = static_cast<u32 *>(memblock_alloc_must(4096, 4096, "exc_test"));
	t.ptes = static_cast<u32 *>(memblock_alloc_must(4096, 4096, "exc_test"));
	memset(t.dir, 0, 4096);
	memset(t.ptes, 0, 4096);
	t.dir[HASH_EA >> 22] = u32(__pa(t.ptes));
	t.saved_dir = task_thread(get_current())->pgdir_phys;
	task_thread(get_current())->pgdir_phys = u32(__pa(t.dir));
	return t;
}

/* Maps ea (in HASH_EA's 4 MB) to a fresh zeroed page; returns its kernel address. */
u32 *hash_table_map(table_pages *t, unsigned long ea, u32 flags)
{
	u32 *page = static_cast<u32 *>(memblock_alloc_must(4096, 4096, "exc_test"));
	memset(page, 0, 4096);
	t->ptes[(ea >> 12) & 0x3ff] = u32(__pa(page)) | flags;
	return page;
}

/* Takes the hash-table entry of ea out; keep_flag leaves the entry's loaded bit. */
void hash_entry_drop(table_pages *t, unsigned long ea, bool keep_flag)
{
	ppc_hpte *e = ppc_hpte_find(mfsr(unsigned(ea >> 28)) & SR_VSID, ea);
	if (e) {
		e->w0 = cpu_to_be32(0);
		ppc_sync();
	}
	tlbie(ea);
	ppc_sync();
	if (!keep_flag)
		t->ptes[(ea >> 12) & 0x3ff] &= ~u32(_PAGE_HASHPTE);
}

u32 hash_pp(unsigned long ea)
{
	ppc_hpte *e = ppc_hpte_find(mfsr(unsigned(ea >> 28)) & SR_VSID, ea);
	return e ? be32_to_cpu(e->w1) & HPTE_PP : 0xff;
}

void case_hash(void)
{
	table_pages t = hash_tables_enter();
	constexpr u32 USER_RW = _PAGE_PRESENT | _PAGE_READ | _PAGE_RW;
	u32 *data = hash_table_map(&t, HASH_EA, USER_RW);
	data[5] = 0x600d;
	unsigned before = page_fault_calls;
	u32 seen = reinterpret_cast<volatile u32 *>(HASH_EA)[5];
	u32 pte = t.ptes[(HASH_EA >> 12) & 0x3ff];
	check("a load miss is resolved without a frame",
	      seen == 0x600d && page_fault_calls == before);
	check("the load marks the entry accessed and loaded, not dirty",
	      (pte & (_PAGE_ACCESSED | _PAGE_HASHPTE | _PAGE_DIRTY)) ==
		  (_PAGE_ACCESSED | _PAGE_HASHPTE));
	check("a clean user page is loaded read-only", hash_pp(HASH_EA) == 3);

	hash_entry_drop(&t, HASH_EA, false);
	reinterpret_cast<volatile u32 *>(HASH_EA)[6] = 0x5707e;
	pte = t.ptes[(HASH_EA >> 12) & 0x3ff];
	check("a store miss is resolved without a frame",
	      data[6] == 0x5707e && page_fault_calls == before);
	check("the store marks the entry dirty and loads it writable",
	      (pte & _PAGE_DIRTY) && hash_pp(HASH_EA) == 1);

	/* An instruction fetch; the loaded bit left set sends the loader through its search. */
	u32 *code =
	    hash_table_map(&t, HASH_EA + 0x1000, _PAGE_PRESENT | _PAGE_EXEC | _PAGE_HASHPTE);
	code[0] = 0x38600000 | 0x1f; /* li r3, 31 */
	code[1] = 0x4e800020;        /* blr */
	flush_icache_word(&code[0]);
	flush_icache_word(&code[1]);
	auto fn = reinterpret_cast<int (*)(void)>(HASH_EA + 0x1000);
	check("a fetch miss is resolved without a frame", fn() == 31 && page_fault_calls == before);
	check("the fetch loads the entry", hash_pp(HASH_EA + 0x1000) != 0xff);

	/* A missing access bit is the page-fault handler's (here: a present page, no write). */
	check("without the access bit the loader refuses",
	      ppc_hash_page(HASH_ACCESS_STORE, HASH_EA + 0x1000, false,
			    static_cast<u32 *>(__va(task_thread(get_current())->pgdir_phys))) != 0);
	task_thread(get_current())->pgdir_phys = t.saved_dir;
	summary();
}

/*
 * Hash misses against the same loop without the access. Each pass takes
 * the entry out of its slot, which the next miss fills again (the first
 * free one of its group), so both loops do the same work around the access.
 */
void case_hash_bench(void)
{
	table_pages t = hash_tables_enter();
	u32 *page = hash_table_map(&t, HASH_EA, _PAGE_PRESENT | _PAGE_READ);
	u32 *ptep = &t.ptes[(HASH_EA >> 12) & 0x3ff];
	volatile u32 *p = reinterpret_cast<volatile u32 *>(HASH_EA);
	volatile u32 *linear = page;
	constexpr unsigned MISSES = 1000;
	unsigned long flags = arch_local_irq_save();
	(void)*p;
	ppc_hpte *e = ppc_hpte_find(mfsr(unsigned(HASH_EA >> 28)) & SR_VSID, HASH_EA);
	auto drop = [&] {
		e->w0 = cpu_to_be32(0);
		ppc_sync();
		tlbie(HASH_EA);
		ppc_sync();
		*ptep &= ~u32(_PAGE_HASHPTE);
	};
	u64 t0 = ppc_read_time_base();
	for (unsigned i = 0; i < MISSES; i++) {
		drop();
		(void)*p;
	}
	u64 t1 = ppc_read_time_base();
	for (unsigned i = 0; i < MISSES; i++) {
		drop();
		(void)*linear;
	}
	u64 t2 = ppc_read_time_base();
	bool same_slot = ppc_hpte_find(mfsr(unsigned(HASH_EA >> 28)) & SR_VSID, HASH_EA) == nullptr;
	(void)*p;
	same_slot &= ppc_hpte_find(mfsr(unsigned(HASH_EA >> 28)) & SR_VSID, HASH_EA) == e;
	arch_local_irq_restore(flags);
	_printk(KERN_INFO "exc-bench: %u hash misses in %llu time-base ticks, without them %llu\n",
		MISSES, (unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1));
	check("each miss refills the same slot", same_slot);
	check("no miss reached the page-fault handler", page_fault_calls == 0);
	task_thread(get_current())->pgdir_phys = t.saved_dir;
	summary();
}

constexpr test_case cases[] = {
    {"oops", case_oops},       {"overflow", case_overflow},
    {"syscall", case_syscall}, {"switch", case_switch},
    {"user", case_user},       {"bench", case_bench},
    {"hash", case_hash},       {"hash-bench", case_hash_bench},
};

} // namespace

long __wrap_sys_ni_syscall(saved_regs *regs)
{
	handler_sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
	if (regs->gpr[0] == 17 && user_mode(regs) && uthreads_running) {
		task_struct *self = get_current();
		user_thread *other = other_uthread(self);
		if (regs->gpr[3] == DONE_MAGIC)
			other_uthread(other->task)->done = true;

		arch_local_irq_disable();
		if (!other->done)
			ppc_switch_to(self, other->task);
		else if (regs->gpr[3] == DONE_MAGIC)
			ppc_switch_to(self, starter);
		arch_local_irq_enable();
	} else if (regs->gpr[0] == 17 && user_mode(regs)) {
		if (regs->gpr[3] == LEAVE_MAGIC)
			exc_test_leave_user();
		if (regs->gpr[3] == SWITCH_MAGIC)
			task_stack_base(get_current()) = user_leave_stack;
	}
	return __real_sys_ni_syscall(regs);
}

void __wrap_signal_force_fault(int sig, int code, unsigned long addr)
{
	fault_sig = sig;
	fault_code = code;
	exc_test_leave_user();
}

void __wrap_ppc_do_page_fault(saved_regs *regs)
{
	page_fault_calls++;
	__real_ppc_do_page_fault(regs);
}

void __wrap_kmsg_dump_run(int reason, const char *desc)
{
	_printk(KERN_INFO "exc-test: the log dumpers run for reason %d\n", reason);
	__real_kmsg_dump_run(reason, desc);
}

void __wrap_ppc_load_up_fpu(saved_regs *regs)
{
	if (!fp_loads++)
		gqr3_at_first_load = u32(mfspr(SPR_GQR0 + 3));
	__real_ppc_load_up_fpu(regs);
}

void __wrap_arch_setup(char **command_line)
{
	__real_arch_setup(command_line);
	const test_case *c = test_case_selected(boot_command_line, "exc-test=", cases);
	if (!c)
		return;
	/*
	 * The cases run before the command line's parameters are applied:
	 * "panic=0" is taken here, and without "oops=panic" a crash is not
	 * made a panic (the defaults are 10 s and panic-on-oops).
	 */
	panic_timeout = 0;
	if (!strstr(boot_command_line, "oops=panic"))
		panic_on_oops = 0;
	_printk(KERN_INFO "exc-test: %s\n", c->name);
	c->run();
}
