/*
 * The FIB notifier chain of each network namespace: listeners (switch
 * drivers, offload engines) hear every route and nexthop change of the
 * families that register their operations, and a listener that registers
 * late is first given the whole FIB by each family's replay.
 */
#pragma once

#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/types.h>

struct net_namespace;
struct netlink_extack_record;
struct notifier_entry;

/* Events. */
constexpr unsigned long FIB_EVENT_ENTRY_REPLACE = 0, FIB_EVENT_ENTRY_APPEND = 1,
			FIB_EVENT_ENTRY_ADD = 2, FIB_EVENT_ENTRY_DEL = 3, FIB_EVENT_RULE_ADD = 4,
			FIB_EVENT_RULE_DEL = 5, FIB_EVENT_NH_ADD = 6, FIB_EVENT_NH_DEL = 7;

/* What every notification starts with. */
struct fib_notifier_info {
	int family;
	netlink_extack_record *extack;
};

/* A family's operations: the sequence that moves with every change, and the replay. */
struct fib_notifier_ops {
	int family;
	list_head list;
	unsigned (*fib_seq_read)(net_namespace *net);
	int (*fib_dump)(net_namespace *net, notifier_entry *nb, netlink_extack_record *extack);
	net_namespace *net;
	rcu_callback rcu;
};

extern "C" {
/* One listener: its answer as an error number. */
int fib_notifier_call_one(notifier_entry *nb, unsigned long event, fib_notifier_info *info);
/* Every listener of the namespace: 0 or the first error number. */
int fib_notifier_chain_call(net_namespace *net, unsigned long event, fib_notifier_info *info);
/* A copy of the family's operations registered in net, or an error pointer (-EEXIST when the
 * family is there, -ENOMEM). */
fib_notifier_ops *fib_notifier_ops_add(const fib_notifier_ops *tmpl, net_namespace *net);
void fib_notifier_ops_remove(fib_notifier_ops *ops);
/* A listener: every family replays its FIB to it first (again while the FIB changed meanwhile,
 * at most 5 times: -EBUSY), then it hears the changes. */
[[nodiscard]] int register_fib_notifier(net_namespace *net, notifier_entry *nb,
					netlink_extack_record *extack);
int unregister_fib_notifier(net_namespace *net, notifier_entry *nb);
void fib_notifier_setup(void);
}
