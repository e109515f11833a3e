/*
 * Register dumps, call traces and stack validation. A stack pointer is
 * trusted only on one of the stacks the task can run on: its own 8 KB
 * kernel stack or the emergency stack. Frames are followed through their
 * back-chain words; an exception frame is told by its "REGS" marker.
 */
#include <norva/dump_stack.h>
#include <asm/hash_defs.h>
#include <asm/call_trace.h>
#include <asm/kernel_tables.h>
#include <norva/sched.h>
#include <norva/uts_namespace.h>
#include <norva/user_copy.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/current.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/stacktrace.h>
#include <asm/thread_info.h>

namespace
{

// Prints registers and call traces and walks kernel stacks for other code. The walkers share one
// scheme: word 0 of a frame is the back chain, word 1 a return address, and ppc_validate_sp_size
// must accept a stack pointer before anything is read through it. A walk therefore ends by itself
// when the chain reaches 0 or leaves the known stacks. The frame limit here bounds ppc_show_stack
// if a damaged chain loops.
constexpr unsigned TRACE_MAX_FRAMES = 65;

// All size bytes from sp must fit below the stack's end: with size 16 the last accepted address is
// base + THREAD_SIZE - 16. A base of 0 means there is no such stack.
bool on_stack(unsigned long sp, unsigned long base, unsigned long size)
{
	return base && sp >= base && sp <= base + THREAD_SIZE - size;
}

struct msr_bit {
	unsigned long bit;
	const char *name;
};
// Names are printed in table order. An msr of 0xd033 gives <EE,PR,ME,IR,DR,RI,LE>.
constexpr msr_bit msr_bits[] = {
    {0x02000000, "VEC"}, {0x00800000, "VSX"}, {0x8000, "EE"}, {0x4000, "PR"}, {0x2000, "FP"},
    {0x1000, "ME"},      {0x0400, "SE"},      {0x0200, "BE"}, {0x0020, "IR"}, {0x0010, "DR"},
    {0x0004, "PMM"},     {0x0002, "RI"},      {0x0001, "LE"},
};

void print_msr_bits(unsigned long msr)
{
	const char *sep = "";
	pr_cont("<");
	for (const msr_bit &b : msr_bits)
		if (msr & b.bit) {
			pr_cont("%s%s", sep, b.name);
			sep = ",";
		}
	pr_cont(">");
}

/* A word of kernel text, or false when the address is outside the image's memory. */
bool read_kernel_word(unsigned long addr, u32 *word)
{
	// Both checks come before the read, because this code may run while reporting a fault and must
	// not cause another. On false, word is left unset.
	if (addr & 3 || !ppc_kernel_address_readable(addr))
		return false;
	*word = *reinterpret_cast<const u32 *>(addr);
	return true;
}

// Prints 16 words starting 48 bytes before nip: 12 before it, the word at nip in angle brackets,
// and 3 after.
void show_code(const saved_regs *regs)
{
	unsigned long pc = regs->nip - 48;
	// With bit 0x20 (IR) clear, instruction addresses were not translated, so a low address is
	// physical and is moved up to where the kernel has it mapped. nip gets the same treatment, or
	// the comparison that places the brackets would miss.
	if (!(regs->msr & 0x20) && pc < PAGE_OFFSET)
		pc += PAGE_OFFSET;
	unsigned long nip = regs->nip;
	if (!(regs->msr & 0x20) && nip < PAGE_OFFSET)
		nip += PAGE_OFFSET;
	printk("Code: ");
	for (unsigned i = 0; i < 16; i++, pc += 4) {
		u32 w;
		if (!read_kernel_word(pc, &w))
			pr_cont("XXXXXXXX ");
		else if (pc == nip)
			pr_cont("<%08x> ", w);
		else
			pr_cont("%08x ", w);
	}
	pr_cont("\n");
}

// The result can still be null when there is no current task, so callers test it.
task_struct *task_or_current(task_struct *t)
{
	return t ? t : get_current();
}

} // namespace

bool ppc_kernel_address_readable(unsigned long addr)
{
	return arch_kernel_image_contains(addr);
}

extern "C" {

bool ppc_validate_sp_size(unsigned long sp, task_struct *task, unsigned long size)
{
	// Rejects null and other small values before any stack is looked up.
	if (sp <= THREAD_SIZE - 1)
		return false;
	// A null task after this step only rules out the task's own stack; the emergency stack is
	// still tried.
	task = task_or_current(task);
	return (task &&
		on_stack(sp, reinterpret_cast<unsigned long>(task_stack_base(task)), size)) ||
	       on_stack(sp, reinterpret_cast<unsigned long>(ppc_emergency_stack), size);
}

void ppc_show_regs_body(saved_regs *regs)
{
	printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->link, regs->ctr);
	printk("REGS: %px TRAP: %04lx   %s  (%s)\n", regs, regs->trap, taint_describe(),
	       kernel_release);
	printk("MSR:  %08lx ", regs->msr);
	print_msr_bits(regs->msr);
	pr_cont("  CR: %08lx  XER: %08lx\n", regs->ccr, regs->xer);
	unsigned long trap = regs->trap;
	// The fault address and status are shown only for traps 0x200, 0x300 and 0x600. The ranges
	// ignore the low four bits, so 0x301 still counts as 0x300.
	if ((trap >= 0x200 && trap <= 0x20f) || (trap >= 0x300 && trap <= 0x30f) ||
	    (trap >= 0x600 && trap <= 0x60f))
		printk("DAR: %08lx DSISR: %08lx \n", regs->dar, regs->dsisr);
	for (unsigned i = 0; i < 32; i++) {
		if (i % 8 == 0)
			pr_cont("\nGPR%02u: ", i);
		pr_cont("%08lx ", regs->gpr[i]);
	}
	pr_cont("\n");
	printk("NIP [%08lx] %pS\n", regs->nip, reinterpret_cast<void *>(regs->nip));
	printk("LR [%08lx] %pS\n", regs->link, reinterpret_cast<void *>(regs->link));
}

// The trace starts from the r1 in the dump, not from this function's own stack. Code words are
// shown only for kernel mode, since show_code reads nothing but the kernel image.
void ppc_show_regs(saved_regs *regs)
{
	stack_dump_header(KERN_DEFAULT);
	ppc_show_regs_body(regs);
	ppc_show_stack(get_current(), reinterpret_cast<unsigned long *>(regs->gpr[1]),
		       KERN_DEFAULT);
	if (!user_mode(regs))
		show_code(regs);
}

void ppc_show_stack(task_struct *task, unsigned long *stack, const char *log_lvl)
{
	task = task_or_current(task);
	printk("%sCall Trace:\n", log_lvl);
	if (!task)
		return;
	unsigned long sp = reinterpret_cast<unsigned long>(stack);
	// Without a starting point, the running task is traced from the live stack pointer and another
	// task from the one saved when it was switched out.
	if (!sp)
		sp = task == get_current() ? ppc_current_stack_pointer()
					   : task_thread(task)->kernel_sp;
	// The newest frame's return word may not have been filled in yet, so its line is marked
	// unreliable.
	bool first = true;
	unsigned long exc_link = 0;
	bool after_exception = false;
	for (unsigned n = 0; n < TRACE_MAX_FRAMES && ppc_validate_sp_size(sp, task, 16); n++) {
		const unsigned long *frame = reinterpret_cast<const unsigned long *>(sp);
		unsigned long ip = frame[1];
		// Right after an exception frame, a return address equal to the interrupted link register
		// is skipped; the register dump has already shown it.
		if (!after_exception || ip != exc_link)
			printk("%s[%08lx] [%08lx] %pS%s\n", log_lvl, sp, ip,
			       reinterpret_cast<void *>(ip),
			       first || after_exception ? " (unreliable)" : "");
		first = false;
		after_exception = false;

		// The check is repeated with the larger size because the marker and registers lie beyond
		// the 16 bytes tested by the loop.
		if (ppc_validate_sp_size(sp, task, INT_FRAME_SIZE) &&
		    frame[FRAME_MARKER_OFF / 4] == FRAME_MARKER) {
			saved_regs *regs = &reinterpret_cast<exception_frame *>(sp)->regs;
			printk("%s---- interrupt: %lx at %pS\n", log_lvl, regs->trap,
			       reinterpret_cast<void *>(regs->nip));
			// An all-zero register frame at the very top of the task's stack holds no interrupted
			// state, so its dump is left out.
			bool top = sp == reinterpret_cast<unsigned long>(task_stack_base(task)) +
					     USER_FRAME_OFFSET;
			if (!(top && !regs->msr && !regs->trap)) {
				ppc_show_regs_body(regs);
				printk("%s---- interrupt: %lx\n", log_lvl, regs->trap);
			}
			exc_link = regs->link;
			after_exception = true;
		}
		sp = frame[0];
	}
}

// Prints two lines of eight words from nip - 24, so nip is the seventh word of the first line. If
// nip is below 24 the subtraction wraps to a huge address, which prints as XXXXXXXX.
void ppc_show_user_instructions(saved_regs *regs)
{
	unsigned long pc = regs->nip - 24;
	for (unsigned line = 0; line < 2; line++) {
		char buf[96];
		size_t len = 0;
		bool overflow = false;
		for (unsigned i = 0; i < 8; i++, pc += 4) {
			u32 w;
			int n;
			// The range test comes first, so _copy_from_user is not called for addresses at or
			// above TASK_SIZE.
			if (pc >= TASK_SIZE || _copy_from_user(&w, reinterpret_cast<void *>(pc), 4))
				n = scnprintf(buf + len, sizeof(buf) - len, "XXXXXXXX ");
			else if (pc == regs->nip)
				n = scnprintf(buf + len, sizeof(buf) - len, "<%08x> ", w);
			else
				n = scnprintf(buf + len, sizeof(buf) - len, "%08x ", w);
			len += size_t(n);
			// A normal line needs 8 * 9 characters plus 2 for the brackets, 74 in all, and fits. A
			// line that filled the buffer would be cut off, so it is dropped.
			overflow |= len + 1 >= sizeof(buf);
		}
		if (!overflow)
			pr_info("%s[%d]: code: %s\n", early_task_comm(), early_task_pid(), buf);
	}
}

// Reports where a switched-out task waits: the first return address outside the scheduler's text
// within 16 frames, or 0 if there is none. The current task gives 0, as its saved stack pointer
// does not describe where it is running.
unsigned long ppc_get_wchan(task_struct *task)
{
	if (!task || task == get_current())
		return 0;
	unsigned long sp = task_thread(task)->kernel_sp;
	if (!ppc_validate_sp_size(sp, task, 16))
		return 0;
	/* The first frame is the switch frame itself. */
	sp = reinterpret_cast<const unsigned long *>(sp)[0];
	for (unsigned n = 0; n < 16 && ppc_validate_sp_size(sp, task, 16); n++) {
		const unsigned long *frame = reinterpret_cast<const unsigned long *>(sp);
		if (!sched_in_sched_text(frame[1]))
			return frame[1];
		sp = frame[0];
	}
	return 0;
}

// Hands return addresses to consume, newest first, until consume returns false or the chain ends.
// With regs the walk begins at nip and follows the interrupted stack from r1.
void ppc_stack_walk(bool (*consume)(void *cookie, unsigned long addr), void *cookie,
		    task_struct *task, saved_regs *regs)
{
	task = task_or_current(task);
	if (!task)
		return;
	unsigned long sp;
	if (regs) {
		if (!consume(cookie, regs->nip))
			return;
		sp = regs->gpr[1];
	} else if (task == get_current()) {
		sp = ppc_current_stack_pointer();
	} else {
		/*
		 * A switched-out task's first frame is the switch frame, whose
		 * return-address word nothing writes (the switch keeps its return
		 * address in the caller's frame): start at its back chain.
		 */
		sp = task_thread(task)->kernel_sp;
		if (!ppc_validate_sp_size(sp, task, 16))
			return;
		sp = reinterpret_cast<const unsigned long *>(sp)[0];
	}
	// There is no frame count here, so a consumer that needs a limit must count for itself.
	while (ppc_validate_sp_size(sp, task, 16)) {
		const unsigned long *frame = reinterpret_cast<const unsigned long *>(sp);
		if (!consume(cookie, frame[1]))
			return;
		sp = frame[0];
	}
}
}
