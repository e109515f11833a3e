/* Nothing to observe on the console when a firmware-node dependency is recorded. */
#pragma once

struct fwnode;

static inline void arch_fwnode_dependency_added(fwnode *, fwnode *, unsigned char) {}
