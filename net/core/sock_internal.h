/* The socket layer's calls between its own files. */
#pragma once

#include <norva/types.h>

extern "C" {
/* The control-group owner a socket made now records (socket.cc). */
u64 sock_owner_of_current(void);
/* The shared limit of network warnings as settings (utils.cc). */
extern const struct sysctl_table_entry net_ratelimit_table[2];
}
