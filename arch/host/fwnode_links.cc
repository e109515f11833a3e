/* For host tests: the recording fake of firmware-node dependency links. */
#include <asm/host_fwnode.h>

std::vector<host_fwnode_link> host_fwnode_links;
int host_fwnode_link_result;
bool host_fwnode_strict;

extern "C" {

int fwnode_dependency_add(fwnode *consumer, fwnode *supplier, u8 flags)
{
	host_fwnode_links.push_back({consumer, supplier, flags});
	return host_fwnode_link_result;
}

bool fw_devlink_strict_mode(void)
{
	return host_fwnode_strict;
}

} // extern "C"
