/*
 * Grouping CPUs for queue mapping. A CPU set is one word here (bit n: CPU n).
 */
#pragma once

struct cpumask {
	unsigned long bits[1];
};

extern "C" {
/*
 * A zeroed array of `groups` CPU sets with every possible CPU in the first,
 * and *count = 1; nullptr for 0 groups, a size that overflows, or no memory.
 */
cpumask *cpu_groups_single(unsigned groups, unsigned *count);
}
