/*
 * Which system call a task is in, with its arguments, stack pointer and
 * program counter, read from the task's saved user frame: for the caller
 * itself, or for a task that stays stopped or asleep while it is read (the
 * scheduler's switch count, taken before and after, shows that it did).
 */
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_queries.h>

#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

namespace
{

constexpr unsigned long TRAP_SYSCALL = 0xc00;

void clear_to_none(syscall_snapshot *s)
{
	memset(s, 0, sizeof(*s));
	s->nr = -1;
}

} // namespace

extern "C" {

int task_syscall_collect(task_struct *t, syscall_snapshot *s)
{
	if ((t->flags & TASK_FLAG_KERNEL_THREAD) || !ppc_try_get_task_stack(t)) {
		clear_to_none(s);
		return 0;
	}
	const saved_regs *regs = task_thread(t)->user_frame;
	if (!regs) {
		task_stack_put(t);
		return -EAGAIN;
	}
	clear_to_none(s);
	s->sp = regs->gpr[1];
	s->ip = regs->nip;
	if ((regs->trap & ~0xful) == TRAP_SYSCALL)
		s->nr = s32(regs->gpr[0]);
	if (s->nr != -1) {
		s->args[0] = regs->entry_gpr3;
		for (int i = 1; i < 6; i++)
			s->args[i] = regs->gpr[3 + i];
	}
	task_stack_put(t);
	return 0;
}

int task_syscall_snapshot(task_struct *t, syscall_snapshot *s)
{
	if (t == get_current())
		return task_syscall_collect(t, s);
	u32 state = load_once(t->run_state);
	if (state == TASK_RUNNING)
		return -EAGAIN;
	long switches = sched_wait_task_inactive(t, state);
	if (!switches)
		return -EAGAIN;
	if (task_syscall_collect(t, s))
		return -EAGAIN;
	if (sched_wait_task_inactive(t, state) != switches)
		return -EAGAIN;
	return 0;
}
}
