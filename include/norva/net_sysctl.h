/*
 * Per-namespace network settings under /proc/sys/net: every namespace has
 * a set of tables of its own, and a reader sees its own namespace's.
 */
#pragma once

#include <norva/types.h>

struct net_namespace;
struct sysctl_table_entry;
struct sysctl_table_header;

/* What a component holds after registering: the settings header. */
using net_sysctl_registration = sysctl_table_header;

extern "C" {
/*
 * Registers count entries under path (relative to /proc/sys, "net/core")
 * in net's set: the registration, or none. A namespace other than the
 * initial one refuses a table whose writable entries point at the
 * kernel's or a module's global data.
 */
net_sysctl_registration *net_sysctl_register(net_namespace *net, const char *path,
					     const sysctl_table_entry *table, size_t count);
void net_sysctl_unregister(net_sysctl_registration *reg);
/* Start-up: the empty "net" directory and the per-namespace sets (the socket layer's). */
[[nodiscard]] int net_sysctl_root_init(void);
}
