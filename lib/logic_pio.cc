/*
 * Logical I/O-port ranges: lookup and translation over the registry. A bus
 * address is translated only when the whole request lies inside the range,
 * so that the subtraction from the range's bus start cannot underflow.
 */
#include <norva/logic_pio.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>

extern "C" {

LIST_HEAD(logic_pio_range_list);

logic_pio_range *logic_pio_find_range(fwnode *fwnode)
{
	logic_pio_range *found = nullptr;
	rcu_read_lock();
	for (list_head *p = rcu_dereference(logic_pio_range_list.next); p != &logic_pio_range_list;
	     p = rcu_dereference(p->next)) {
		logic_pio_range *range = record_of(p, logic_pio_range, list);
		if (range->fwnode == fwnode) {
			found = range;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

unsigned long logic_pio_translate(fwnode *fwnode, phys_addr_t addr, phys_addr_t size)
{
	logic_pio_range *range = logic_pio_find_range(fwnode);
	if (!range || (range->flags & logic_pio_indirect)) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0UL;
	}
	if (size > range->size || addr < range->hw_start ||
	    addr - range->hw_start > range->size - size) {
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size,
		       &range->size);
		return ~0UL;
	}
	return addr - range->hw_start + range->io_start;
}
}
