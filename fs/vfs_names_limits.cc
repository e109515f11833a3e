/* The name-operation tests' limits: a booted kernel's initial file-size and descriptor ones. */
#include <norva/signal.h>

void vfs_names_limits_init()
{
	init_signal_state.rlim[RLIMIT_FSIZE] = initial_resource_limits[RLIMIT_FSIZE];
	init_signal_state.rlim[RLIMIT_NOFILE] = initial_resource_limits[RLIMIT_NOFILE];
}
