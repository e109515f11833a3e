/*
 * For host tests: every firmware-node dependency recorded, as
 * (consumer, supplier, flags), in call order and before repeats merge.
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
