/*
 * The initial user namespace. It maps every id to itself; namespaces of
 * their own with id maps are not built yet.
 */
#include <norva/nsproxy.h>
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
    .ns = NS_COMMON_INITIAL(u32(0x10000000), user_ns_ops, 0xeffffffd, 3),
    .owned_namespaces = NS_TREE_INIT(init_user_ns.owned_namespaces),
};

user_namespace *get_user_ns(user_namespace *ns)
{
	if (ns && ns->ns.id > NS_LAST_INITIAL_ID)
		refcount_inc(&ns->ns.count);
	return ns;
}

void put_user_ns(user_namespace *ns)
{
	if (!ns || ns->ns.id <= NS_LAST_INITIAL_ID || !refcount_dec_and_test(&ns->ns.count))
		return;
	/* Only user-namespace creation makes records; its release frees them. */
	ns_tree_unlink(&ns->ns);
	put_user_ns(ns->parent);
}
}
