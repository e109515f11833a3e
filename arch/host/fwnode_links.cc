/* For host tests: the recorder of firmware-node dependencies. */
#include <asm/fwnode_hooks.h>
#include <asm/host_fwnode.h>

std::vector<host_fwnode_link> host_fwnode_links;

extern "C" void host_fwnode_dependency_added(fwnode *consumer, fwnode *supplier,
					     unsigned char flags)
{
	host_fwnode_links.push_back({consumer, supplier, flags});
}
