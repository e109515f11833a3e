/*
 * The host tests see every firmware-node dependency a parser records, in
 * the order it was recorded and before repeats are merged (the recorder
 * lives in arch/host/fwnode_links.cc, the list in asm/host_fwnode.h).
 */
#pragma once

struct fwnode;

extern "C" void host_fwnode_dependency_added(fwnode *consumer, fwnode *supplier,
					     unsigned char flags);

static inline void arch_fwnode_dependency_added(fwnode *consumer, fwnode *supplier,
						unsigned char flags)
{
	host_fwnode_dependency_added(consumer, supplier, flags);
}
