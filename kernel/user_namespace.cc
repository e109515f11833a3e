/*
 * The initial user namespace. It maps every id to itself; namespaces of
 * their own with id maps are not built yet.
 */
#include <norva/uidgid.h>

extern "C" {
constinit user_namespace init_user_ns = {nullptr, 0, {0}, {0}};
}
