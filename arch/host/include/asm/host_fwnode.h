/*
 * For host tests: a recording fake of the firmware-node dependency links.
 * fwnode_dependency_add appends (consumer, supplier, flags) to
 * host_fwnode_links and answers host_fwnode_link_result;
 * fw_devlink_strict_mode answers host_fwnode_strict.
 */
#pragma once

#include <vector>

#include <norva/fwnode.h>

struct host_fwnode_link {
	fwnode *consumer;
	fwnode *supplier;
	u8 flags;
};

extern std::vector<host_fwnode_link> host_fwnode_links;
extern int host_fwnode_link_result;
extern bool host_fwnode_strict;
