/* The name-operation tests' file-size limit: unlimited, as a booted kernel's initial one. */
#include <norva/signal.h>

void vfs_names_limits_init()
{
	init_signal_state.rlim[RLIMIT_FSIZE] = {RLIM_INFINITY, RLIM_INFINITY};
}
