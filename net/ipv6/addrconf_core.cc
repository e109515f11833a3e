/*
 * IPv6 pieces every other part uses, built in even without the rest of
 * IPv6: the classification of an address into its type and scope, the
 * address notifier chains (one atomic chain told of every address added
 * or removed, one blocking chain that may veto an address before it is
 * added), and the last release of a device's IPv6 state.
 */
#include <norva/bug.h>
#include <norva/ipv6.h>
#include <norva/netdevice.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>

namespace
{

constinit notifier_chain_atomic inet6addr_chain = NOTIFIER_CHAIN_ATOMIC_INIT(inet6addr_chain);
constinit notifier_chain_blocking inet6addr_validator_chain =
    NOTIFIER_CHAIN_BLOCKING_INIT(inet6addr_validator_chain);

constexpr u32 scoped(u32 type, u32 scope)
{
	return type | (scope << 16);
}

/* Multicast: the scope field gives the scope and, for the three named ones, a type bit. */
u32 multicast_type(const in6_addr *addr)
{
	u32 scope = ipv6_addr_mc_scope(addr);
	u32 type = IPV6_ADDR_MULTICAST;
	if (scope == IPV6_ADDR_SCOPE_NODELOCAL)
		type |= IPV6_ADDR_LOOPBACK;
	else if (scope == IPV6_ADDR_SCOPE_LINKLOCAL)
		type |= IPV6_ADDR_LINKLOCAL;
	else if (scope == IPV6_ADDR_SCOPE_SITELOCAL)
		type |= IPV6_ADDR_SITELOCAL;
	return scoped(type, scope);
}

void idev_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv6_dev_state, rcu));
}

} // namespace

extern "C" {

u32 __ipv6_addr_type(const in6_addr *addr)
{
	u32 w0 = be32_to_cpu(addr->words[0]);
	if (w0 < 0x20000000) {
		/* ::/3: the embedded-IPv4 forms when the first 64 bits are 0. */
		if (w0 || addr->words[1] != be32{})
			return scoped(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
		u32 w2 = be32_to_cpu(addr->words[2]);
		if (w2 == 0x0000ffff)
			return scoped(IPV6_ADDR_MAPPED, IPV6_ADDR_SCOPE_GLOBAL);
		if (w2)
			return scoped(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
		u32 w3 = be32_to_cpu(addr->words[3]);
		if (w3 == 0)
			return IPV6_ADDR_ANY;
		if (w3 == 1)
			return scoped(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST,
				      IPV6_ADDR_SCOPE_LINKLOCAL);
		return scoped(IPV6_ADDR_COMPATV4 | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
	}
	if ((w0 & 0xe0000000) != 0xe0000000)
		return scoped(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
	if ((w0 & 0xff000000) == 0xff000000)
		return multicast_type(addr);
	if ((w0 & 0xffc00000) == 0xfe800000)
		return scoped(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_LINKLOCAL);
	if ((w0 & 0xffc00000) == 0xfec00000)
		return scoped(IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_SITELOCAL);
	return scoped(IPV6_ADDR_UNICAST, IPV6_ADDR_SCOPE_GLOBAL);
}

int register_inet6addr_notifier(notifier_entry *nb)
{
	return atomic_notifier_chain_add(&inet6addr_chain, nb);
}

int unregister_inet6addr_notifier(notifier_entry *nb)
{
	return atomic_notifier_chain_remove(&inet6addr_chain, nb);
}

int inet6addr_notify(unsigned long event, void *ifa)
{
	return atomic_notifier_chain_invoke(&inet6addr_chain, event, ifa);
}

int register_inet6addr_validator_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_register(&inet6addr_validator_chain, nb);
}

int unregister_inet6addr_validator_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}

int inet6addr_validate(unsigned long event, void *info)
{
	return blocking_notifier_call_chain(&inet6addr_validator_chain, event, info);
}

void in6_dev_finish_destroy(ipv6_dev_state *idev)
{
	WARN_ON(!list_empty(&idev->address_list));
	WARN_ON(!list_empty(&idev->mc_list));
	WARN_ON(idev->mc_work_pending);
	if (idev->dev)
		dev_put(idev->dev);
	if (!idev->dead) {
		pr_warn("Freeing alive inet6 device %p\n", static_cast<void *>(idev));
		return;
	}
	/* The counters live in the record itself: one grace period frees both. */
	call_rcu(&idev->rcu, idev_free_rcu);
}

} // extern "C"
