/*
 * The initial user namespace. It maps every id to itself; namespaces of
 * their own with id maps are not built yet.
 */
#include <norva/uidgid.h>

extern "C" {
/* The counter maxima stay unbounded until the task limit is known at start-up. */
constinit user_namespace init_user_ns = {
    .parent = nullptr,
    .level = 0,
    .owner = {0},
    .group = {0},
    .ucounts_link = nullptr,
    .ucount_max = {UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED,
		   UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED,
		   UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED},
    .rlimit_max = {UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED, UCOUNT_UNBOUNDED},
};
}
