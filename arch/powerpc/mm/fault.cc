/*
 * Page faults of the storage exceptions (0x300 data, 0x400 instruction)
 * that the hash-table loader could not resolve: a legitimate access makes
 * the page present through the memory manager, a user error becomes a
 * signal, a kernel error continues at its exception-table fix-up or ends
 * in the crash report.
 */
#include <asm/cputable.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/extable.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/oom.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal_types.h>

namespace
{

constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2, BUS_ADRERR = 2, BUS_OBJERR = 3;
constexpr u32 DSISR_STORE = 0x02000000, DSISR_PROTFAULT = 0x08000000;
constexpr u32 DSISR_BAD_FAULT = 0x84100000;

DEFINE_RATELIMIT_STATE(sanity_check_fault, 5 * 1000, 10);
DEFINE_RATELIMIT_STATE(bad_kernel_fault, 5 * 1000, 10);
DEFINE_RATELIMIT_STATE(do_page_fault_limit, 5 * 1000, 10);

u32 current_uid(void)
{
	const cred *c = get_current()->cred;
	return c ? c->uid.val : 0;
}

/* Whether the area allows the access. */
bool access_allowed(const vm_area_struct *area, bool is_exec, bool is_write)
{
	/*
	 * A fetch needs execute permission, except on a processor without
	 * per-page no-execute (no coherent instruction cache, the 750CL): there
	 * any translation a data access loads serves fetches as well, so a fetch
	 * from a readable or writable area is allowed, and the hash loader lets
	 * a user-mode fetch use a readable entry.
	 */
	if (is_exec && (area->flags & VM_EXEC))
		return true;
	if (is_exec)
		return !cpu_has_feature(CPU_FTR_COHERENT_ICACHE) &&
		       (area->flags & (VM_READ | VM_WRITE));
	if (is_write)
		return area->flags & VM_WRITE;
	return area->flags & (VM_READ | VM_WRITE);
}

/* The decision tree: 0 when handled, else the signal of a kernel-mode end. */
int page_fault_main(saved_regs *regs, unsigned long addr, u32 status,
		    bool is_exec) NO_THREAD_SAFETY_ANALYSIS
{
	bool user = user_mode(regs);
	bool is_write = status & DSISR_STORE;
	task_struct *task = get_current();

	if (status & DSISR_BAD_FAULT) {
		if (!user)
			return SIGBUS;
		signal_force_fault(SIGBUS, BUS_OBJERR, addr);
		return 0;
	}
	if (user && addr >= TASK_SIZE && addr != 0xffffffffUL && __ratelimit(&sanity_check_fault))
		pr_crit(
		    "%s[%d]: User access of kernel address (%lx) - exploit attempt? (uid: %d)\n",
		    task->comm, task->pid, addr, int(current_uid()));
	if (!is_write && (status & DSISR_PROTFAULT))
		WARN_ONCE(1, "read of a protected page at %lx\n", addr);
	if (!user && is_exec) {
		if (__ratelimit(&bad_kernel_fault))
			pr_crit(
			    "kernel tried to execute %s page (%lx) - exploit attempt? (uid: %d)\n",
			    addr >= TASK_SIZE ? "exec-protected" : "user", addr,
			    int(current_uid()));
		return SIGSEGV;
	}
	if (!user && addr >= TASK_SIZE)
		return SIGSEGV;

	mm_struct *mm = task->mm;
	if (task->pagefault_disabled || preempt_count() || !mm) {
		if (user && __ratelimit(&do_page_fault_limit))
			pr_err("Page fault in user mode with faulthandler_disabled()=%d mm=%p\n",
			       task->pagefault_disabled || preempt_count() != 0, mm);
		return ppc_bad_area(regs, addr);
	}
	if (regs->msr & MSR_EE)
		arch_local_irq_enable();

	u32 flags = PF_REQ_ALLOW_RETRY | PF_REQ_KILLABLE | PF_REQ_INTERRUPTIBLE;
	if (user)
		flags |= PF_REQ_USER;
	if (is_write)
		flags |= PF_REQ_WRITE;
	if (is_exec)
		flags |= PF_REQ_INSTRUCTION;

	u32 res;
	for (;;) {
		vm_area_struct *area = fault_area_lookup_locked(mm, addr, regs);
		if (!area)
			return ppc_bad_area(regs, addr);
		if (!access_allowed(area, is_exec, is_write))
			return ppc_bad_access(regs, addr);
		res = mm_fault_resolve(area, addr, flags);
		if (res & FAULT_RES_RETRY) {
			if (signal_fatal_pending(get_current()))
				return user ? 0 : SIGBUS;
			if (user && signal_pending_check(get_current()))
				return 0;
		}
		if (res & FAULT_RES_COMPLETED)
			return 0;
		if (!(res & FAULT_RES_RETRY))
			break;
		flags |= PF_REQ_TRIED;
	}
	up_read(&mm->map_lock);
	if (!(res & FAULT_RES_ERROR))
		return 0;

	if (!user && signal_fatal_pending(get_current()))
		return SIGKILL;
	if (res & FAULT_RES_OOM) {
		if (!user)
			return SIGSEGV;
		/* The killer has acted (or the task is dying): the fault is taken again. */
		pagefault_out_of_memory();
		return 0;
	}
	if (res & (FAULT_RES_SIGBUS | FAULT_RES_HWPOISON | FAULT_RES_HWPOISON_LARGE)) {
		if (!user)
			return SIGBUS;
		task->thread.trap_number = 2;
		signal_force_fault(SIGBUS, BUS_ADRERR, addr);
		return 0;
	}
	if (res & FAULT_RES_SIGSEGV)
		return ppc_bad_area(regs, addr);
	BUG();
}

} // namespace

extern "C" {

int ppc_bad_area(saved_regs *regs, unsigned long addr)
{
	if (!user_mode(regs))
		return SIGSEGV;
	signal_force_fault(SIGSEGV, SEGV_MAPERR, addr);
	return 0;
}

int ppc_bad_access(saved_regs *regs, unsigned long addr) NO_THREAD_SAFETY_ANALYSIS
{
	up_read(&get_current()->mm->map_lock);
	if (!user_mode(regs))
		return SIGSEGV;
	signal_force_fault(SIGSEGV, SEGV_ACCERR, addr);
	return 0;
}

void ppc_bad_page_fault(saved_regs *regs, int sig)
{
	if (const exception_table_entry *fix = exception_table_search(regs->nip)) {
		regs->nip = extable_fixup(fix);
		return;
	}
	unsigned long trap = regs_trap(regs) & 0xfffffff0;
	const char *what = regs->dar < PAGE_SIZE ? "Kernel NULL pointer dereference"
						 : "Unable to handle kernel data access";
	switch (trap) {
	case 0x300:
	case 0xe00:
		pr_alert("BUG: %s on %s at 0x%08lx\n", what,
			 regs->dsisr & DSISR_STORE ? "write" : "read", regs->dar);
		break;
	case 0x380:
		pr_alert("BUG: %s at 0x%08lx\n", what, regs->dar);
		break;
	case 0x400:
	case 0x480:
		pr_alert("BUG: Unable to handle kernel instruction fetch%s",
			 regs->nip < PAGE_SIZE ? " (NULL pointer?)\n" : "\n");
		break;
	case 0x600:
		pr_alert("BUG: Unable to handle kernel unaligned access at 0x%08lx\n", regs->dar);
		break;
	default:
		pr_alert("BUG: Unable to handle unknown paging fault at 0x%08lx\n", regs->dar);
		break;
	}
	pr_alert("Faulting instruction address: 0x%08lx\n", regs->nip);
	/* The stack-end check waits for kernel stacks that carry the end mark. */
	ppc_die("Kernel access of bad area", regs, sig);
}

void ppc_do_page_fault(saved_regs *regs)
{
	u8 state = irq_entry_account(regs);
	bool is_exec = (regs_trap(regs) & 0xfffffff0) == 0x400;
	unsigned long addr = is_exec ? regs->nip : regs->dar;
	u32 status = is_exec ? u32(regs->msr & 0x58000000) : u32(regs->dsisr);
	bool user = user_mode(regs);

	/* A missing hash-table entry of a mapped page: load it and retry the access. */
	bool miss =
	    is_exec ? (regs->msr & SRR1_NO_TRANSLATION) : !(regs->dsisr & DSISR_NOT_PLAIN_MISS);
	u32 access = is_exec ? HASH_ACCESS_EXEC
			     : (status & DSISR_STORE ? HASH_ACCESS_STORE : HASH_ACCESS_LOAD);
	mm_struct *mm = get_current()->mm;
	u32 *pgdir = mm ? mm->arch.pgd : nullptr;
	if (miss && ppc_hash_page(access, addr, user, pgdir) == 0)
		goto out;
	if (int sig = page_fault_main(regs, addr, status, is_exec))
		ppc_bad_page_fault(regs, sig);
out:
	if (user)
		BUG_ON((regs->msr & (MSR_RI | MSR_EE)) != (MSR_RI | MSR_EE));
	arch_local_irq_disable();
	irq_exit_account(regs, state);
}
}
