/* What the kernel sources of the benchmark call outside themselves: the hosted layer's few words,
 * over the host heap. */
#include <cstdlib>

struct task_struct;

extern "C" {
unsigned long host_msr = 0x8000;
task_struct *host_current_task = nullptr;
static int preempt;

void preempt_count_add(int val)
{
	preempt += val;
}

void preempt_count_sub(int val)
{
	preempt -= val;
}

int preempt_count(void)
{
	return preempt;
}

void *__kmalloc_noprof(size_t size, unsigned gfp)
{
	return (gfp & 0x100) ? calloc(1, size) : malloc(size);
}

void kfree(const void *p)
{
	free(const_cast<void *>(p));
}
}
