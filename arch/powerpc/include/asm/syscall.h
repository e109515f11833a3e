/*
 * The system-call table and its entry and exit steps. A handler takes the
 * caller's saved_regs and reads its arguments from gpr[3]..gpr[8]; it
 * returns a signed 32-bit value, -4095..-1 being an error number.
 */
#pragma once

#define NR_SYSCALLS 473

/* System-call work bits (the task's syscall_work word). */
#define SYSCALL_WORK_SECCOMP    0x01
#define SYSCALL_WORK_TRACEPOINT 0x02
#define SYSCALL_WORK_TRACE      0x04
#define SYSCALL_WORK_EMU        0x08
#define SYSCALL_WORK_SINGLESTEP 0x40
#define SYSCALL_WORK_ENTER_MASK 0xbf
#define SYSCALL_WORK_EXIT_MASK  0x76

/*
 * Where the entry code finds a filtered thread's mode and newest filter
 * (in the task record) and a filter's allow cache, so that a call the
 * cache covers is dispatched in place (checked where the records are
 * defined).
 */
#define TASK_SECCOMP_MODE    1268
#define TASK_SECCOMP_FILTER  1276
#define SECCOMP_FILTER_CACHE 12

/* CR0.SO in the saved condition register: r3 holds an error number. */
#define CR0_SO 0x10000000

#ifndef __ASSEMBLER__
#include <norva/jump_label.h>
#include <norva/types.h>

struct saved_regs;

using syscall_fn = long (*)(saved_regs *regs);

extern "C" {
extern const syscall_fn ppc_syscall_table[NR_SYSCALLS];

/* The common handler of numbers without a call in this system: -ENOSYS. */
long sys_ni_syscall(saved_regs *regs);

[[nodiscard]] long syscall_enter(saved_regs *regs, u32 nr);
/*
 * A call whose only entry work is the secure-computing check and whose
 * number the allow cache does not hold; the entry path has checked the
 * frame, the number and the work word.
 */
[[nodiscard]] long syscall_enter_filtered(saved_regs *regs, u32 nr);
[[nodiscard]] unsigned long syscall_leave_prepare(long result, saved_regs *regs);

/* The bytes the kernel stack is lowered by at entry for an offset word: 16 to 1040. */
constexpr u32 syscall_stack_offset(u32 word)
{
	return ((word & 0x3fc) + 23) & 0x7f0;
}
static_assert(syscall_stack_offset(0) == 16 && syscall_stack_offset(0xffffffff) == 1040);

/* Switches the random kernel-stack offset at entry ("randomize_kstack_offset"). */
void syscall_stack_offset_switch(bool on);
/* On while the offset is applied; the entry path's own sites test it too. */
extern static_key_false syscall_stack_offset_key;
}
#endif /* __ASSEMBLER__ */
