/* CPU grouping of the one-processor system: everything in the first group. */
#include <norva/cpu_groups.h>
#include <norva/percpu.h>
#include <norva/slab.h>

extern "C" {

cpumask *cpu_groups_single(unsigned groups, unsigned *count)
{
	if (!groups)
		return nullptr;
	auto *masks = static_cast<cpumask *>(kcalloc(groups, sizeof(cpumask), GFP_KERNEL));
	if (!masks)
		return nullptr;
	unsigned cpu;
	for_each_possible_cpu(cpu) masks[0].bits[0] |= 1UL << cpu;
	*count = 1;
	return masks;
}

} /* extern "C" */
