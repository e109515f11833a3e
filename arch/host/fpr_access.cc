/*
 * Floating-point register access of the hosted layer: a register file in
 * memory, and the host's own single/double conversions (round to nearest).
 */
#include <asm/host_fpr.h>
#include <asm/insn_emulate.h>
#include <asm/processor.h>
#include <asm/switch_to.h>

#include <cstring>

extern "C" {

u64 host_fpr[32];

void fpr_get(unsigned int n, u64 *destination)
{
	*destination = host_fpr[n & 31];
}

void fpr_put(unsigned int n, const u64 *source)
{
	host_fpr[n & 31] = *source;
}

void fp_single_to_double(const u32 *source, u64 *destination)
{
	float f;
	std::memcpy(&f, source, 4);
	double d = f;
	std::memcpy(destination, &d, 8);
}

void fp_double_to_single(const u64 *source, u32 *destination)
{
	double d;
	std::memcpy(&d, source, 8);
	float f = static_cast<float>(d);
	std::memcpy(destination, &f, 4);
}
}

/* The hosted tasks keep their FP state in the thread already. */
extern "C" void ppc_flush_fp_to_thread(task_struct *task)
{
	(void)task;
}

/* A task record copied whole: its FP state is in it already. */
extern "C" void ppc_dup_task_struct(task_struct *dst, task_struct *src)
{
	std::memcpy(static_cast<void *>(dst), src, TASK_STRUCT_SIZE);
}
