/*
 * MMU contexts: every address space gets a context id from a bitmap of
 * 32768, tried round-robin, from which its user segment values follow.
 * Switching address spaces rewrites segment registers 0-10.
 */
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/processor.h>
#include <asm/spr.h>
#include <norva/errno.h>
#include <norva/panic.h>
#include <norva/preempt.h>

namespace
{

u32 context_map[MMU_CONTEXTS / 32];
u32 next_context;

bool test_and_set(u32 id)
{
	u32 bit = 1u << (id % 32);
	bool was = context_map[id / 32] & bit;
	context_map[id / 32] |= bit;
	return was;
}

} // namespace

extern "C" {

int ppc_init_new_context(ppc_mm_context *ctx)
{
	u32 id = next_context;
	for (u32 tried = 0; test_and_set(id); tried++) {
		if (tried == MMU_LAST_CONTEXT)
			return -ENOMEM; /* every id is in use */
		id = id == MMU_LAST_CONTEXT ? 0 : id + 1;
	}
	next_context = id == MMU_LAST_CONTEXT ? 0 : id + 1;
	ctx->id = id;
	ctx->sr0 = (id * CTX_VSID_MUL) & 0xfffff0;
	return 0;
}

void ppc_destroy_context(ppc_mm_context *ctx)
{
	preempt_disable();
	if (ctx->id != MMU_NO_CONTEXT) {
		context_map[ctx->id / 32] &= ~(1u << (ctx->id % 32));
		ctx->id = MMU_NO_CONTEXT;
	}
	preempt_enable();
}

void ppc_switch_mmu_context(const ppc_mm_context *ctx)
{
	if (ctx->id == MMU_NO_CONTEXT)
		panic("mm_struct %p has no context ID", ctx);
	ppc_isync();
	for (unsigned n = 0; n <= 10; n++)
		mtsr(n, (ctx->sr0 & 0xf0ffffff) + n * SR_VSID_STEP);
	ppc_sync();
	ppc_isync();
}

void ppc_switch_mm(ppc_mm_arch *prev, ppc_mm_arch *next, task_struct *task)
{
	next->cpu_mask |= 1ul; /* the boot processor */
	ppc_task_thread(task)->pgdir_phys = u32(__pa(next->pgd));
	if (prev != next)
		ppc_switch_mmu_context(&next->context);
}

void mm_arch_exit_hook(mm_struct *) {}

void ppc_context_reset(void)
{
	for (u32 &w : context_map)
		w = 0;
	next_context = 0;
}

} // extern "C"
