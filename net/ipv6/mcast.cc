/*
 * IPv6 multicast membership: the groups each device has joined with their
 * merged source filters (RFC 3810 semantics: a group is in EXCLUDE mode
 * while any join is, and a source is excluded only when every EXCLUDE
 * join names it), the device's link-layer filter, the memberships and
 * source lists of sockets, the two delivery questions of the receive
 * path, and the files /proc/net/igmp6 and /proc/net/mcfilter6.
 *
 * Changes that listeners must hear about are recorded as retransmission
 * counts on groups and sources, deleted-group records and the device's
 * interface-change count, the state listener discovery (mld.cc) reports
 * from.
 *
 * A device's groups and filters change under its MLD mutex, in process
 * context; a socket's memberships under the socket's lock. The receive
 * path and /proc read both under RCU: lists are published pointer by
 * pointer, socket source lists are replaced whole, and whatever leaves a
 * list is freed a grace period later.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/ipv6_mcast.h>
#include <norva/bug.h>
#include <norva/rtnetlink.h>
#include <norva/netlink.h>
#include <norva/inetdevice.h>
#include <norva/ndisc.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "addrconf_internal.h"
#include "ipv6_sock.h"

namespace
{

/* Interface-local and reserved scopes: never programmed, never reported. */
bool scope_quiet(const in6_addr *g)
{
	return ipv6_addr_mc_scope(g) <= 1;
}

// The result becomes MC_NEVER_REPORTED when dev_join_locked creates a group. It holds for ff02::1
// itself and for scopes 0 and 1, so ff01::5 matches while ff02::5 does not.
bool never_reported(const in6_addr *g)
{
	static constexpr in6_addr all_nodes = {
	    {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	return ipv6_addr_equal(g, &all_nodes) || ipv6_addr_mc_scope(g) < 2;
}

/* Something a listener must hear changed: the interface-change report is due. */
void report_change(ipv6_dev_state *idev)
{
	mld_change_event(idev);
}

// Serves both the joined groups and the deleted records, which are linked through the same field.
// It follows plain pointers, so the caller must hold the device's MLD mutex.
ipv6_mc_group *find_group(list_head *head, const in6_addr *addr)
{
	list_head *p;
	list_for_each(p, head)
	{
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		if (ipv6_addr_equal(&g->addr, addr))
			return g;
	}
	return nullptr;
}

/* The same walk for readers under RCU (the list may change under them). */
ipv6_mc_group *find_group_rcu(ipv6_dev_state *idev, const in6_addr *addr)
{
	list_head *head = &idev->mc_list;
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		if (ipv6_addr_equal(&g->addr, addr))
			return g;
	}
	return nullptr;
}

/* Puts g at the head of the device's groups: a reader sees it whole or not at all. */
void group_publish(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	// The group's own links are filled in before head->next points at it, so a reader that reaches
	// it can walk on. first->prev may come last because readers follow next pointers alone.
	list_head *head = &idev->mc_list, *first = head->next;
	g->link.next = first;
	g->link.prev = head;
	rcu_assign_pointer(head->next, &g->link);
	first->prev = &g->link;
}

/* Takes g out of the device's groups; a reader standing on it still finds the rest. */
void group_unpublish(ipv6_mc_group *g)
{
	list_head *prev = g->link.prev, *next = g->link.next;
	// Only the neighbours are changed here. g->link.next stays as it was, which lets a reader
	// standing on g reach the rest of the list, so g must not be freed or linked elsewhere before
	// a grace period has passed.
	store_once(prev->next, next);
	next->prev = prev;
	g->link.prev = nullptr;
}

// Used by writers under the mutex and by ipv6_mc_dev_listens under RCU, which is why each step
// loads next with rcu_dereference. An empty list gives null.
ipv6_mc_source *find_source(ipv6_mc_source *list, const in6_addr *addr)
{
	for (; list; list = rcu_dereference(list->next))
		if (ipv6_addr_equal(&list->addr, addr))
			return list;
	return nullptr;
}

void source_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv6_mc_source, rcu));
}

void group_free_rcu(rcu_callback *head)
{
	ipv6_mc_group *g = record_of(head, ipv6_mc_group, rcu);
	/* A grace period has passed: no reader is left on the lists either. */
	ipv6_mc_source *lists[2] = {g->sources, g->deleted};
	// The sources need no grace period of their own: they were reachable through the group, and
	// the group has just waited for one. Lists that were handed to another record must have been
	// cleared from this one first, or they would be freed twice.
	for (ipv6_mc_source *l : lists) {
		while (l) {
			ipv6_mc_source *next = l->next;
			kfree(l);
			l = next;
		}
	}
	kfree(g);
}

/* Whether a source passes the group's merged filter. */
bool source_in(const ipv6_mc_group *g, const ipv6_mc_source *s)
{
	// With two EXCLUDE joins, a source named by both has count 2 == 2 and is in the filter; named
	// by one, 1 != 2, it is not. One INCLUDE join naming it also takes it out of an EXCLUDE
	// filter.
	if (g->filter_mode == MCAST_EXCLUDE)
		return s->count[MCAST_EXCLUDE] == g->filter_count[MCAST_EXCLUDE] &&
		       !s->count[MCAST_INCLUDE];
	return s->count[MCAST_INCLUDE] != 0;
}

// Takes the snapshot that set_state compares with, so it must run before any count or the mode
// changes. A source allocated afterwards starts zeroed, with was_in false, and so shows up as
// having entered the filter.
void mark_state(ipv6_mc_group *g)
{
	for (ipv6_mc_source *s = g->sources; s; s = s->next)
		s->was_in = source_in(g, s);
}

/* Unlinks addr from a source list: the record, or none. */
ipv6_mc_source *unlink_source(ipv6_mc_source **list, const in6_addr *addr)
{
	// pp points at the link that leads to the current record, so removing the first source needs
	// no special case. The caller owns the returned record and must release it through
	// ipv6_mc_source_free, since readers may still be on it.
	for (ipv6_mc_source **pp = list; *pp; pp = &(*pp)->next) {
		if (ipv6_addr_equal(&(*pp)->addr, addr)) {
			ipv6_mc_source *s = *pp;
			/* Its next stays: a reader standing on it goes on to the rest. */
			store_once(*pp, s->next);
			return s;
		}
	}
	return nullptr;
}

// Records that a source has left the filter, with qrv reports still owed. A source that already
// has a record gets its count refreshed instead of a second record.
void tombstone(ipv6_mc_group *g, const in6_addr *addr, u8 qrv)
{
	ipv6_mc_source *d = find_source(g->deleted, addr);
	if (!d) {
		d = static_cast<ipv6_mc_source *>(kzalloc(sizeof(*d), GFP_KERNEL));
		if (!d)
			return;
		d->addr = *addr;
		d->next = g->deleted;
		rcu_assign_pointer(g->deleted, d);
	}
	d->retrans = qrv;
}

/* Sources that entered or left the filter since mark_state: how many. */
int set_state(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	// Runs after mark_state and after the counts have changed. A source that entered loses any
	// record of having left and gets its own retransmission count; one that left has its count
	// moved to such a record. So a source is not owed both reports at once.
	int changes = 0;
	for (ipv6_mc_source *s = g->sources; s; s = s->next) {
		bool now = source_in(g, s);
		if (now && !s->was_in) {
			ipv6_mc_source_free(unlink_source(&g->deleted, &s->addr));
			s->retrans = idev->mc_qrv;
			changes++;
		} else if (!now && s->was_in) {
			s->retrans = 0;
			tombstone(g, &s->addr, idev->mc_qrv);
			changes++;
		}
	}
	return changes;
}

/* The mode follows the joins: EXCLUDE while any join is. Whether it changed. */
bool update_mode(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	// When neither mode has a join left, the old mode stays, so a group on its way out keeps the
	// mode it will be reported with. Adding an EXCLUDE join to a group with one INCLUDE join
	// switches it at once.
	unsigned mode = g->filter_mode;
	if (g->filter_count[MCAST_EXCLUDE])
		mode = MCAST_EXCLUDE;
	else if (g->filter_count[MCAST_INCLUDE])
		mode = MCAST_INCLUDE;
	if (mode == g->filter_mode)
		return false;
	g->filter_mode = mode;
	// The change of mode is owed as a whole from here on: the count goes on the group, and the
	// sources' own pending counts are cleared.
	g->retrans = idev->mc_qrv;
	idev->mc_ifc_count = idev->mc_qrv;
	for (ipv6_mc_source *s = g->sources; s; s = s->next)
		s->retrans = 0;
	return true;
}

/* One source's count of mode drops; a source no join names any more goes. */
int del_source(ipv6_dev_state *idev, ipv6_mc_group *g, unsigned mode, const in6_addr *addr)
{
	// Returns 1 when the record was removed, 0 when another join still names the source, and
	// -ESRCH when no join of this mode did. The caller must have run mark_state, since was_in
	// decides whether the removal is remembered.
	ipv6_mc_source *s = find_source(g->sources, addr);
	if (!s || !s->count[mode])
		return -ESRCH;
	s->count[mode]--;
	if (s->count[MCAST_EXCLUDE] || s->count[MCAST_INCLUDE])
		return 0;
	bool was = s->was_in;
	s = unlink_source(&g->sources, addr);
	/* A reader may still stand on it: the deleted list gets a copy. */
	if (was && !(g->flags & MC_NEVER_REPORTED) && !mld_v1_active(idev))
		tombstone(g, addr, idev->mc_qrv);
	ipv6_mc_source_free(s);
	return 1;
}

// With delta false a whole join's filter goes, so the join count of the mode drops along with its
// sources. With delta true the join stays and just the named sources lose one count. Sources that
// are not found are passed over and the result is still 0.
int filter_del(ipv6_dev_state *idev, ipv6_mc_group *g, unsigned mode, u32 n,
	       const in6_addr *sources, bool delta)
{
	mark_state(g);
	if (!delta) {
		if (!g->filter_count[mode])
			return -EINVAL;
		g->filter_count[mode]--;
	}
	bool changed = false;
	for (u32 i = 0; i < n; i++)
		if (del_source(idev, g, mode, &sources[i]) > 0)
			changed = true;
	// The mode falls back to INCLUDE only if INCLUDE joins remain. If the last join of either mode
	// has gone, the group keeps EXCLUDE, and set_state handles whatever changed among the sources.
	if (g->filter_mode == MCAST_EXCLUDE && !g->filter_count[MCAST_EXCLUDE] &&
	    g->filter_count[MCAST_INCLUDE]) {
		update_mode(idev, g);
		changed = true;
	} else if (set_state(idev, g)) {
		changed = true;
	}
	if (changed)
		report_change(idev);
	return 0;
}

// The mirror of filter_del: delta false adds a join in this mode together with its sources, delta
// true adds sources to a join already counted. With n 0 nothing is allocated, so it cannot fail.
int filter_add(ipv6_dev_state *idev, ipv6_mc_group *g, unsigned mode, u32 n,
	       const in6_addr *sources, bool delta)
{
	mark_state(g);
	if (!delta)
		g->filter_count[mode]++;
	for (u32 i = 0; i < n; i++) {
		ipv6_mc_source *s = find_source(g->sources, &sources[i]);
		if (!s) {
			s = static_cast<ipv6_mc_source *>(kzalloc(sizeof(*s), GFP_KERNEL));
			if (!s) {
				// Undo before failing: if the allocation fails at i = 2, sources 0 and 1 each give
				// back one count and the join count returns to its old value. Source i was not
				// linked yet, so it needs no undoing.
				for (u32 j = 0; j < i; j++)
					(void)del_source(idev, g, mode, &sources[j]);
				if (!delta)
					g->filter_count[mode]--;
				return -ENOBUFS;
			}
			s->addr = sources[i];
			// New sources go to the tail, and the count is raised before the record is linked, so
			// that a reader does not meet a source with both counts zero.
			ipv6_mc_source **tail = &g->sources;
			while (*tail)
				tail = &(*tail)->next;
			s->count[mode]++;
			rcu_assign_pointer(*tail, s);
			continue;
		}
		s->count[mode]++;
	}
	// A mode change is reported for the group as a whole, so set_state, which would mark single
	// sources, runs only when the mode stayed.
	if (update_mode(idev, g))
		report_change(idev);
	else if (set_state(idev, g))
		report_change(idev);
	return 0;
}

/* A join's or leave's effect on the link layer, and what the listeners must learn. */
void group_added(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	if (scope_quiet(&g->addr))
		return;
	// The flag keeps the link-layer address added once per group however often this runs;
	// group_dropped clears it, so a device brought up again is programmed anew.
	if (!(g->flags & MC_PROGRAMMED)) {
		u8 ll[32];
		g->flags |= MC_PROGRAMMED;
		if (!ndisc_mc_map(&g->addr, ll, idev->dev, 0))
			(void)dev_mc_add(idev->dev, ll);
	}
	// On a device that is down the address is still programmed, but nothing is reported;
	// ipv6_mc_dev_up calls this again for each group once the device is up.
	if (!(idev->dev->flags & IFF_UP) || (g->flags & MC_NEVER_REPORTED))
		return;
	if (mld_v1_active(idev)) {
		mld_join_v1(idev, g);
		return;
	}
	// An EXCLUDE group owes a report of its own. An INCLUDE group is described by its sources,
	// whose counts filter_add or take_over_deleted has set.
	if (g->filter_mode == MCAST_EXCLUDE)
		g->retrans = idev->mc_qrv;
	report_change(idev);
}

/* Keeps a left group as a deleted record, to be reported as left. */
void keep_deleted(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	// The record holds its own reference on the device state and has no reference count set, so it
	// must be released with ipv6_mc_record_free and not with ipv6_mc_group_put.
	auto *d = static_cast<ipv6_mc_group *>(kzalloc(sizeof(ipv6_mc_group), GFP_KERNEL));
	if (!d)
		return;
	d->addr = g->addr;
	d->idev = idev;
	ipv6_dev_state_hold(idev);
	d->filter_mode = g->filter_mode;
	d->retrans = idev->mc_qrv;
	// For an INCLUDE group the source lists move to the record, since they are what is reported as
	// left. They are cleared in g so that the two do not both free them. An EXCLUDE group keeps
	// its lists, and the record carries the mode alone.
	if (g->filter_mode == MCAST_INCLUDE) {
		d->sources = g->sources;
		d->deleted = g->deleted;
		store_once(g->sources, nullptr);
		store_once(g->deleted, nullptr);
		for (ipv6_mc_source *s = d->sources; s; s = s->next)
			s->retrans = idev->mc_qrv;
		for (ipv6_mc_source *s = d->deleted; s; s = s->next)
			s->retrans = idev->mc_qrv;
	}
	list_add(&d->link, &idev->mc_deleted);
}

// Also called for groups that stay on the list, when the device goes down; it therefore neither
// unlinks g nor drops a reference. The callers that remove the group do that themselves.
void group_dropped(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	mld_group_timer_stop(g);
	if (scope_quiet(&g->addr))
		return;
	if (g->flags & MC_PROGRAMMED) {
		u8 ll[32];
		g->flags &= ~MC_PROGRAMMED;
		if (!ndisc_mc_map(&g->addr, ll, idev->dev, 0))
			(void)dev_mc_del(idev->dev, ll);
	}
	if (g->flags & MC_NEVER_REPORTED)
		return;
	// A dead device gets no further reports. While MLDv1 is in force, a message goes out only for
	// a group flagged MC_LAST_REPORTER and no record is kept; otherwise the record made here
	// carries the report.
	if (!idev->dead) {
		if (mld_v1_active(idev)) {
			if (g->flags & MC_LAST_REPORTER)
				mld_send_v1(&g->addr, idev->dev, 132);
		} else {
			keep_deleted(idev, g);
			report_change(idev);
		}
	}
}

/* A group joined again takes over its deleted record. */
void take_over_deleted(ipv6_dev_state *idev, ipv6_mc_group *g)
{
	ipv6_mc_group *d = find_group(&idev->mc_deleted, &g->addr);
	if (!d)
		return;
	list_del(&d->link);
	// The lists are swapped, not copied: g receives the record's sources, and whatever g had goes
	// to the record and is freed with it after a grace period. In EXCLUDE mode the record's
	// sources are not wanted and go the same way.
	if (g->filter_mode == MCAST_INCLUDE) {
		ipv6_mc_source *s = g->sources, *del = g->deleted;
		rcu_assign_pointer(g->sources, d->sources);
		rcu_assign_pointer(g->deleted, d->deleted);
		d->sources = s;
		d->deleted = del;
		for (ipv6_mc_source *p = g->sources; p; p = p->next)
			p->retrans = idev->mc_qrv;
	} else {
		g->retrans = idev->mc_qrv;
	}
	ipv6_mc_record_free(d);
}

// Returns 1 when the group is new on the device, 0 when an existing one gained a user, or a
// negative error. dev_join relies on the 1 to announce only the first join. The MLD mutex must be
// held.
int dev_join_locked(ipv6_dev_state *idev, const in6_addr *addr, unsigned mode)
{
	if (idev->dead)
		return -ENODEV;
	ipv6_mc_group *g = find_group(&idev->mc_list, addr);
	if (g) {
		g->users++;
		return filter_add(idev, g, mode, 0, nullptr, false);
	}
	g = static_cast<ipv6_mc_group *>(kzalloc(sizeof(ipv6_mc_group), GFP_KERNEL));
	if (!g)
		return -ENOMEM;
	g->addr = *addr;
	g->idev = idev;
	ipv6_dev_state_hold(idev);
	g->users = 1;
	// This one reference belongs to the device's list; dev_leave_locked or ipv6_mc_dev_destroy
	// gives it back after unlinking the group.
	refcount_set(&g->refcnt, 1);
	mld_group_timer_init(g);
	g->created_at = g->updated_at = u32(jiffies);
	g->filter_mode = mode;
	g->filter_count[mode] = 1;
	if (never_reported(addr))
		g->flags |= MC_NEVER_REPORTED;
	// take_over_deleted comes before group_added so that the old leave record is gone by the time
	// the new membership is reported; otherwise the same group would be due as both left and
	// joined.
	group_publish(idev, g);
	take_over_deleted(idev, g);
	group_added(idev, g);
	return 1;
}

// Counts users only and leaves the filter counts alone. A caller whose join carried a filter must
// take that out first, as membership_drop does, because the group may no longer be found
// afterwards. Returns 1 when the last user left.
int dev_leave_locked(ipv6_dev_state *idev, const in6_addr *addr)
{
	ipv6_mc_group *g = find_group(&idev->mc_list, addr);
	if (!g)
		return -ENOENT;
	if (--g->users)
		return 0;
	group_unpublish(g);
	group_dropped(idev, g);
	ipv6_mc_group_put(g);
	return 1;
}

int dev_join(ipv6_dev_state *idev, const in6_addr *addr, unsigned mode)
{
	ipv6_mc_lock(idev);
	int err = dev_join_locked(idev, addr, mode);
	ipv6_mc_unlock(idev);
	// The notification is sent after the mutex is released, and only for a group that is new on
	// the device. The positive result is then turned into 0 for the caller.
	if (err > 0)
		ipv6_group_notify(idev->dev, addr, u32(jiffies), false, true);
	return err < 0 ? err : 0;
}

int dev_leave(ipv6_dev_state *idev, const in6_addr *addr)
{
	ipv6_mc_lock(idev);
	int err = dev_leave_locked(idev, addr);
	ipv6_mc_unlock(idev);
	if (err > 0)
		ipv6_group_notify(idev->dev, addr, u32(jiffies), false, false);
	return err < 0 ? err : 0;
}

/* The device's source filter of a group: add or delete sources of one mode. */
int dev_filter(ipv6_dev_state *idev, const in6_addr *group, bool add, unsigned mode, u32 n,
	       const in6_addr *sources, bool delta)
{
	// The lookup and the change share one hold of the mutex, so the group cannot leave in between.
	// -ESRCH means that the device has not joined the group.
	ipv6_mc_lock(idev);
	ipv6_mc_group *g = find_group(&idev->mc_list, group);
	int err = -ESRCH;
	if (g)
		err = add ? filter_add(idev, g, mode, n, sources, delta)
			  : filter_del(idev, g, mode, n, sources, delta);
	ipv6_mc_unlock(idev);
	return err;
}

/* The device of a socket request: the given index, or the route's device to the group. */
net_device *request_device(net_namespace *net, int ifindex, const in6_addr *group)
{
	// Without an index the route to the group chooses the device; with no such route the result is
	// null, which the callers turn into -ENODEV.
	if (ifindex)
		return __dev_get_by_index(net, ifindex);
	ipv6_route *rt = rt6_find_by_addr(net, group, nullptr, 0, nullptr, false);
	if (!rt)
		return nullptr;
	net_device *dev = rt->d.dev;
	rt6_release(rt);
	return dev;
}

size_t filter_size(u32 n)
{
	// A list of 3 sources takes the header plus 3 * 16 = 48 bytes. Allocation and release must
	// both use this size, or the socket's memory charge would not come back to where it was.
	return sizeof(ipv6_mc_sock_filter) + n * sizeof(in6_addr);
}

ipv6_mc_sock_filter *filter_alloc(sock *sk, u32 n)
{
	auto *f = static_cast<ipv6_mc_sock_filter *>(sock_kmalloc(sk, filter_size(n), GFP_KERNEL));
	// max remembers the size that was charged, and filter_free reads it back to return the same
	// amount.
	if (f)
		f->max = f->count = n;
	return f;
}

void sock_filter_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv6_mc_sock_filter, rcu));
}

void membership_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv6_mc_sockjoin, rcu));
}

/* A list the receive path may still be reading: the socket's charge goes now, the memory
 * after a grace period. */
void filter_free(sock *sk, ipv6_mc_sock_filter *f)
{
	if (!f)
		return;
	atomic_sub(int(filter_size(f->max)), &sk->omem_alloc);
	call_rcu(&f->rcu, sock_filter_free_rcu);
}

// The membership must already be unlinked from the socket: the charge is returned at once, while
// readers may still be standing on it until the grace period ends.
void membership_free(sock *sk, ipv6_mc_sockjoin *m)
{
	atomic_sub(int(sizeof(*m)), &sk->omem_alloc);
	call_rcu(&m->rcu, membership_free_rcu);
}

/* The membership of group on ifindex (0 matches any), and the link pointing at it. */
ipv6_mc_sockjoin *find_membership(ipv6_sock_info *np, int ifindex, const in6_addr *group,
				  ipv6_mc_sockjoin ***link)
{
	// With ifindex 0 the first membership of the group in list order is taken, whatever its
	// device. *link is written only on a match, so the caller must test the result before using
	// it.
	for (ipv6_mc_sockjoin **pp = &np->mc_list; *pp; pp = &(*pp)->next) {
		ipv6_mc_sockjoin *m = *pp;
		if (ipv6_addr_equal(&m->addr, group) && (!ifindex || m->ifindex == ifindex)) {
			if (link)
				*link = pp;
			return m;
		}
	}
	return nullptr;
}

/* Takes a membership's part out of its device (when the device still exists). */
int membership_drop(sock *sk, ipv6_mc_sockjoin *m)
{
	// The caller has unlinked m already. The filter part goes before the leave, since the last
	// leave removes the group that dev_filter looks up. If the device is gone, only the socket's
	// own memory is released.
	net_device *dev = __dev_get_by_index(sock_net(sk), m->ifindex);
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	int err = 0;
	if (idev) {
		if (m->sources)
			(void)dev_filter(idev, &m->addr, false, m->mode, m->sources->count,
					 m->sources->addrs, false);
		else
			(void)dev_filter(idev, &m->addr, false, m->mode, 0, nullptr, false);
		err = dev_leave(idev, &m->addr);
	}
	filter_free(sk, m->sources);
	membership_free(sk, m);
	return err;
}

/* The /proc lines: every device of the namespace, each group of it. */
int igmp6_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	list_head *p;
	list_for_each(p, &net->dev_list)
	{
		net_device *dev = list_entry(p, net_device, dev_list);
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		if (!idev)
			continue;
		rcu_read_lock();
		list_head *head = &idev->mc_list;
		for (list_head *q = rcu_dereference(head->next); q != head;
		     q = rcu_dereference(q->next)) {
			ipv6_mc_group *g = list_entry(q, ipv6_mc_group, link);
			long left = 0;
			// Time left until the report is due, in hundredths of a second: 250 ticks ahead with
			// HZ 1000 gives 25. The signed difference survives a wrap of jiffies, and a time
			// already past prints as 0.
			if (g->flags & MC_TIMER_RUNNING) {
				left = long(g->report_due - jiffies);
				left = left > 0 ? left * 100 / HZ : 0;
			}
			seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name,
				   &g->addr, g->users, g->flags, left);
		}
		rcu_read_unlock();
	}
	return 0;
}

int mcfilter6_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_printf(seq, "Idx Device                Multicast Address                   Source "
			"Address    INC    EXC\n");
	list_head *p;
	list_for_each(p, &net->dev_list)
	{
		net_device *dev = list_entry(p, net_device, dev_list);
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		if (!idev)
			continue;
		rcu_read_lock();
		list_head *head = &idev->mc_list;
		for (list_head *q = rcu_dereference(head->next); q != head;
		     q = rcu_dereference(q->next)) {
			ipv6_mc_group *g = list_entry(q, ipv6_mc_group, link);
			// One line per source, so a group without a source list does not appear here although
			// it is listed in the igmp6 file.
			for (ipv6_mc_source *s = rcu_dereference(g->sources); s;
			     s = rcu_dereference(s->next))
				seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex,
					   dev->name, &g->addr, &s->addr, s->count[MCAST_INCLUDE],
					   s->count[MCAST_EXCLUDE]);
		}
		rcu_read_unlock();
	}
	return 0;
}

/* A namespace's two listener-discovery sockets: control (sends) and automatic joins. */
struct mc_net_sockets {
	socket *control;
	socket *autojoin;
};
// Filled in through mc_net_ops when the operations are registered; net_generic uses it to find a
// namespace's mc_net_sockets.
unsigned mc_net_id;
// True only between a successful registration and the start of ipv6_mc_stop. The functions that
// other code calls for the sockets test it before they use mc_net_id.
bool mc_net_registered;

int mc_sockets_create(net_namespace *net, mc_net_sockets *s)
{
	int err = sock_create_kern(net, SOCK_FAMILY_INET6, SOCK_TYPE_RAW, 58, &s->control);
	if (err) {
		_printk(KERN_ERR "Failed to initialize the IGMP6 control socket (err %d)\n", err);
		return err;
	}
	sock *sk = s->control->sk;
	// MLD messages must not leave the link, hence a hop limit of 1 for both unicast and multicast
	// sends.
	ipv6_sk(sk)->hop_limit = 1;
	ipv6_sk(sk)->mcast_hops = 1;
	sk->allocation = GFP_KERNEL;
	/* It only sends: out of the raw table, it never receives. */
	sk->prot->unhash(sk);
	err = sock_create_kern(net, SOCK_FAMILY_INET6, SOCK_TYPE_RAW, 58, &s->autojoin);
	if (err) {
		_printk(KERN_ERR "Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
		// The control socket is released and its pointer cleared, so a failed creation leaves
		// nothing behind for the caller to release.
		sock_release(s->control);
		s->control = nullptr;
		return err;
	}
	s->autojoin->sk->prot->unhash(s->autojoin->sk);
	return 0;
}

// Copes with missing sockets and clears both pointers, so it serves the failed start of a
// namespace as well as its exit.
void mc_sockets_release(mc_net_sockets *s)
{
	if (s->autojoin)
		sock_release(s->autojoin);
	if (s->control)
		sock_release(s->control);
	s->autojoin = s->control = nullptr;
}

int mc_net_init(net_namespace *net)
{
	auto *s = static_cast<mc_net_sockets *>(net_generic(net, mc_net_id));
	int err = mc_sockets_create(net, s);
	if (err)
		return err;
	// A namespace without a /proc/net directory still gets its sockets; mc_net_exit makes the same
	// test before it removes entries.
	if (!net->proc_net)
		return 0;
	err = -ENOMEM;
	if (!proc_net_create_single_show("igmp6", 0444, net->proc_net, igmp6_show, net))
		goto out_sockets;
	if (!proc_net_create_single_show("mcfilter6", 0444, net->proc_net, mcfilter6_show, net))
		goto out_igmp6;
	err = anycast_proc_init(net);
	if (!err)
		return 0;
	(void)remove_proc_entry("mcfilter6", net->proc_net);
// The labels undo the steps in reverse order, each falling through to the next, so a failure
// removes just what had been created before it.
out_igmp6:
	(void)remove_proc_entry("igmp6", net->proc_net);
out_sockets:
	mc_sockets_release(s);
	return err;
}

void mc_net_exit(net_namespace *net)
{
	if (net->proc_net) {
		anycast_proc_exit(net);
		(void)remove_proc_entry("mcfilter6", net->proc_net);
		(void)remove_proc_entry("igmp6", net->proc_net);
	}
	mc_sockets_release(static_cast<mc_net_sockets *>(net_generic(net, mc_net_id)));
}

pernet_ops mc_net_ops = {
    .list = LIST_HEAD_INIT(mc_net_ops.list),
    .init = mc_net_init,
    .pre_exit = nullptr,
    .exit = mc_net_exit,
    .id = &mc_net_id,
    .size = sizeof(mc_net_sockets),
};

} // namespace

extern "C" {

// A changed mld_qrv_value reaches a device when it is next initialised or brought up.
// mld_max_msf_value limits the sources ipv6_mc_source_change lets a membership hold: at 10 the
// eleventh is refused, and a negative value refuses each addition.
int mld_qrv_value = MLD_QRV_DEFAULT, mld_max_msf_value = int(MLD_MAX_MSF_DEFAULT);

/* Announces a group (RTM_NEWMULTICAST 56 / RTM_DELMULTICAST 57, group 38) or an anycast
 * address (RTM_NEWANYCAST 60 / RTM_DELANYCAST 61, group 39) of a device. */
void ipv6_group_notify(net_device *dev, const in6_addr *addr, u32 created_at, bool anycast,
		       bool added)
{
	net_namespace *net = dev_net(dev);
	u32 group = anycast ? 39 : 38;
	u16 type = anycast ? (added ? 60 : 61) : (added ? 56 : 57);
	skbuff *skb = __alloc_skb(256, GFP_ATOMIC);
	// Listeners that cannot be sent the message are told of an error instead, so they can know
	// that their picture is incomplete; the same is done when the message does not fit.
	if (!skb) {
		rtnl_report_group_error(net, group, -ENOMEM);
		return;
	}
	netlink_msg_header *h = netlink_msg_header_put(skb, 0, 0, type, sizeof(ifaddr_msg), 0);
	bool site = __ipv6_addr_type(addr) & IPV6_ADDR_SITELOCAL;
	ifaddr_cacheinfo ci = {};
	// These addresses do not expire, so both lifetimes are infinite, and the creation time also
	// stands as the update time.
	ci.preferred = ci.valid = INFINITY_LIFE_TIME;
	ci.created = ci.updated = addrconf_stamp_centiseconds(created_at);
	if (h) {
		auto *m = static_cast<ifaddr_msg *>(nlmsg_data(h));
		*m = {10, 128, u8(IFA_F_PERMANENT), u8(site ? 200 : 0), dev->ifindex};
	}
	if (!h || nla_put(skb, anycast ? IFA_ANYCAST : IFA_MULTICAST, 16, addr) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		/* The buffer is sized for the message: not fitting is a fault of the size. */
		WARN_ON(true);
		skb_free_now(skb);
		rtnl_report_group_error(net, group, -EMSGSIZE);
		return;
	}
	netlink_msg_end(skb, h);
	(void)rtnl_send_notification(skb, net, 0, group, nullptr, GFP_ATOMIC);
}

/* The device-state forms address configuration uses. */
void ipv6_dev_mc_join(ipv6_dev_state *idev, const in6_addr *group)
{
	(void)dev_join(idev, group, MCAST_EXCLUDE);
}

void ipv6_dev_mc_leave(ipv6_dev_state *idev, const in6_addr *group)
{
	(void)dev_leave(idev, group);
}

// The answer holds for the moment of the lookup only: once the RCU read section ends, the group
// may leave or be joined.
bool ipv6_dev_mc_joined(const ipv6_dev_state *idev, const in6_addr *group)
{
	rcu_read_lock();
	bool yes = find_group_rcu(const_cast<ipv6_dev_state *>(idev), group) != nullptr;
	rcu_read_unlock();
	return yes;
}

void ipv6_dev_mc_flush(ipv6_dev_state *idev)
{
	ipv6_mc_dev_destroy(idev);
}

// index counts from 0 in list order, so 2 gives the third entry, and *out is written only when
// true is returned. An index is no lasting name: a group joined between two calls goes to the head
// and shifts the others by one.
bool ipv6_dev_group_at(ipv6_dev_state *idev, bool anycast, long index, ipv6_group_entry *out)
{
	bool found = false;
	long n = 0;
	if (anycast) {
		spin_lock_bh(&idev->lock);
		for (ipv6_ac_addr *a = idev->ac_head; a; a = a->next) {
			if (n++ == index) {
				*out = {a->addr, a->created_at};
				found = true;
				break;
			}
		}
		spin_unlock_bh(&idev->lock);
		return found;
	}
	rcu_read_lock();
	list_head *head = &idev->mc_list;
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		if (n++ == index) {
			ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
			*out = {g->addr, g->created_at};
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

int ipv6_mc_filter_add(ipv6_dev_state *idev, const in6_addr *group, unsigned mode, u32 n,
		       const in6_addr *sources, bool delta)
{
	return dev_filter(idev, group, true, mode, n, sources, delta);
}

int ipv6_mc_filter_del(ipv6_dev_state *idev, const in6_addr *group, unsigned mode, u32 n,
		       const in6_addr *sources, bool delta)
{
	return dev_filter(idev, group, false, mode, n, sources, delta);
}

int ipv6_mc_dev_join_mode(net_device *dev, const in6_addr *group, unsigned mode)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return -EINVAL;
	return dev_join(idev, group, mode);
}

// EXCLUDE with no sources listed means the group is wanted from every source.
int ipv6_mc_dev_join(net_device *dev, const in6_addr *group)
{
	return ipv6_mc_dev_join_mode(dev, group, MCAST_EXCLUDE);
}

int ipv6_mc_dev_leave(net_device *dev, const in6_addr *group)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return -ENODEV;
	return dev_leave(idev, group);
}

bool ipv6_mc_dev_listens(net_device *dev, const in6_addr *group, const in6_addr *source)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return false;
	rcu_read_lock();
	ipv6_mc_group *g = find_group_rcu(idev, group);
	bool yes = false;
	if (g) {
		// With no source given, or the unspecified address, membership alone decides.
		if (!source || ipv6_addr_any(source)) {
			yes = true;
		} else {
			ipv6_mc_source *s = find_source(rcu_dereference(g->sources), source);
			// Accepts if an INCLUDE join names the source or at least one EXCLUDE join does not.
			// With two EXCLUDE joins, a source named by one gives 1 != 2 and passes; named by
			// both, 2 == 2, it is refused unless some INCLUDE join wants it. A source nobody names
			// passes if there is any EXCLUDE join.
			if (s)
				yes = s->count[MCAST_INCLUDE] ||
				      s->count[MCAST_EXCLUDE] != g->filter_count[MCAST_EXCLUDE];
			else
				yes = g->filter_count[MCAST_EXCLUDE] != 0;
		}
	}
	rcu_read_unlock();
	return yes;
}

int ipv6_mc_sock_join_mode(sock *sk, int ifindex, const in6_addr *group, unsigned mode)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	// A request without an index collides with a membership of the group on any device, since the
	// route has not yet been asked which one it would be.
	for (ipv6_mc_sockjoin *m = np->mc_list; m; m = m->next)
		if (ipv6_addr_equal(&m->addr, group) && (m->ifindex == ifindex || !ifindex))
			return -EADDRINUSE;
	auto *m =
	    static_cast<ipv6_mc_sockjoin *>(sock_kmalloc(sk, sizeof(ipv6_mc_sockjoin), GFP_KERNEL));
	if (!m)
		return -ENOMEM;
	*m = {};
	m->addr = *group;
	m->mode = mode;
	net_device *dev = request_device(sock_net(sk), ifindex, group);
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	if (!dev) {
		sock_kfree_s(sk, m, sizeof(*m));
		return -ENODEV;
	}
	// The device actually found is stored, not the 0 that may have been asked for, so that a later
	// drop returns to the same device.
	m->ifindex = dev->ifindex;
	int err = idev ? dev_join(idev, group, mode) : -EINVAL;
	if (err) {
		sock_kfree_s(sk, m, sizeof(*m));
		return err;
	}
	// Linked last, when the device join has succeeded and all fields are set: the receive path may
	// find the membership as soon as mc_list points at it.
	m->next = np->mc_list;
	rcu_assign_pointer(np->mc_list, m);
	return 0;
}

int ipv6_mc_sock_join(sock *sk, int ifindex, const in6_addr *group)
{
	return ipv6_mc_sock_join_mode(sk, ifindex, group, MCAST_EXCLUDE);
}

int ipv6_mc_sock_leave(sock *sk, int ifindex, const in6_addr *group)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	ipv6_mc_sockjoin **link;
	ipv6_mc_sockjoin *m = find_membership(np, ifindex, group, &link);
	// Unlinked before it is dropped, so that no new reader finds it. m->next is kept for readers
	// already on it.
	if (m)
		store_once(*link, m->next);
	if (!m)
		return -EADDRNOTAVAIL;
	(void)membership_drop(sk, m);
	return 0;
}

void ipv6_mc_sock_close(sock *sk)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!np)
		return;
	// The whole list is detached in one store, then dropped one by one. next is read first because
	// membership_drop hands the record over for freeing.
	ipv6_mc_sockjoin *list = np->mc_list;
	store_once(np->mc_list, nullptr);
	while (list) {
		ipv6_mc_sockjoin *next = list->next;
		(void)membership_drop(sk, list);
		list = next;
	}
}

// Adds or removes a single source of a membership. The socket's list is replaced by a new copy,
// because the receive path may be reading the old one, and the device's filter is then adjusted by
// that one source with delta true. The caller must hold the socket lock.
int ipv6_mc_source_change(bool add, unsigned mode, sock *sk, const ipv6_group_source_request *req)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!ipv6_addr_is_multicast(&req->group))
		return -EINVAL;
	net_device *dev = request_device(sock_net(sk), int(req->ifindex), &req->group);
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	if (!idev || idev->dead)
		return -ENODEV;
	ipv6_mc_sockjoin *m = find_membership(np, dev->ifindex, &req->group, nullptr);
	if (!m)
		return -EINVAL;
	// The mode is fixed while sources are listed. A list that has been emptied, with count 0, is
	// treated like no list and lets the mode change.
	if (m->sources && m->sources->count && m->mode != mode)
		return -EINVAL;
	// The new mode is counted before the old one is taken away, so the group has this join in its
	// counts at each moment. Going from EXCLUDE to INCLUDE, the group's mode can change only in
	// the second step, when no EXCLUDE join is left.
	if (m->mode != mode) {
		/* No source list yet: the membership switches mode. */
		(void)dev_filter(idev, &m->addr, true, mode, 0, nullptr, false);
		(void)dev_filter(idev, &m->addr, false, m->mode, 0, nullptr, false);
		m->mode = mode;
	}
	ipv6_mc_sock_filter *old = m->sources;
	u32 n = old ? old->count : 0;
	// at stays equal to n when the source is not in the list; both branches below rely on that.
	u32 at = n;
	for (u32 i = 0; i < n; i++)
		if (ipv6_addr_equal(&old->addrs[i], &req->source))
			at = i;
	if (!add) {
		if (at == n)
			return -EADDRNOTAVAIL;
		// An INCLUDE membership without sources would accept nothing, so removing its last source
		// leaves the group altogether.
		if (m->mode == MCAST_INCLUDE && n == 1)
			return ipv6_mc_sock_leave(sk, m->ifindex, &m->addr);
		ipv6_mc_sock_filter *f = filter_alloc(sk, n - 1);
		if (!f)
			return -ENOBUFS;
		// With n = 3 and at = 1, entries 0 and 2 land in slots 0 and 1.
		for (u32 i = 0, j = 0; i < n; i++)
			if (i != at)
				f->addrs[j++] = old->addrs[i];
		rcu_assign_pointer(m->sources, f);
		filter_free(sk, old);
		(void)dev_filter(idev, &m->addr, false, mode, 1, &req->source, true);
		return 0;
	}
	// The limit is tested before the duplicate check, so a full list answers -ENOBUFS even for a
	// source it already holds.
	if (mld_max_msf_value < 0 || n >= u32(mld_max_msf_value))
		return -ENOBUFS;
	if (at != n)
		return -EADDRNOTAVAIL;
	ipv6_mc_sock_filter *f = filter_alloc(sk, n + 1);
	if (!f)
		return -ENOBUFS;
	// old may be null, but then n is 0 and it is not touched.
	for (u32 i = 0; i < n; i++)
		f->addrs[i] = old->addrs[i];
	f->addrs[n] = req->source;
	rcu_assign_pointer(m->sources, f);
	filter_free(sk, old);
	(void)dev_filter(idev, &m->addr, true, mode, 1, &req->source, true);
	return 0;
}

// Replaces a membership's mode and source list in one request. sources must hold gf->count
// addresses. The membership must exist already; asking for INCLUDE with no sources is a request to
// leave.
int ipv6_mc_filter_set(sock *sk, const ipv6_group_filter *gf, const in6_addr *sources)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!ipv6_addr_is_multicast(&gf->group) ||
	    (gf->mode != MCAST_INCLUDE && gf->mode != MCAST_EXCLUDE))
		return -EINVAL;
	net_device *dev = request_device(sock_net(sk), int(gf->ifindex), &gf->group);
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	if (!idev || idev->dead)
		return -ENODEV;
	if (gf->mode == MCAST_INCLUDE && !gf->count)
		return ipv6_mc_sock_leave(sk, dev->ifindex, &gf->group);
	ipv6_mc_sockjoin *m = nullptr;
	for (ipv6_mc_sockjoin *p = np->mc_list; p; p = p->next)
		if (ipv6_addr_equal(&p->addr, &gf->group) && p->ifindex == dev->ifindex)
			m = p;
	if (!m)
		return -EINVAL;
	ipv6_mc_sock_filter *f = nullptr;
	if (gf->count) {
		f = filter_alloc(sk, gf->count);
		if (!f)
			return -ENOBUFS;
		memcpy(f->addrs, sources, gf->count * sizeof(in6_addr));
		// The new filter is added to the device before the old one is removed. A source in both
		// lists of the same mode goes from count 1 to 2 and back to 1, and so does not drop out in
		// between. On failure filter_add has undone its part, and the socket keeps its old filter.
		int err = dev_filter(idev, &m->addr, true, gf->mode, f->count, f->addrs, false);
		if (err) {
			filter_free(sk, f);
			return err;
		}
	} else {
		(void)dev_filter(idev, &m->addr, true, gf->mode, 0, nullptr, false);
	}
	// Removal uses the membership's old mode and list, so it must come before either is
	// overwritten below.
	ipv6_mc_sock_filter *old = m->sources;
	(void)dev_filter(idev, &m->addr, false, m->mode, old ? old->count : 0,
			 old ? old->addrs : nullptr, false);
	rcu_assign_pointer(m->sources, f);
	store_once(m->mode, gf->mode);
	filter_free(sk, old);
	return 0;
}

int ipv6_mc_filter_get(sock *sk, ipv6_group_filter *gf, void *user, u32 offset)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!ipv6_addr_is_multicast(&gf->group))
		return -EINVAL;
	ipv6_mc_sockjoin *m = nullptr;
	// The loop runs to the end, so with ifindex 0 the last match in the list is used.
	for (ipv6_mc_sockjoin *p = np->mc_list; p; p = p->next)
		if (ipv6_addr_equal(&p->addr, &gf->group) &&
		    (!gf->ifindex || p->ifindex == int(gf->ifindex)))
			m = p;
	if (!m)
		return -EADDRNOTAVAIL;
	u32 have = m->sources ? m->sources->count : 0;
	// gf->count comes in as the room the user has and goes out as the number of sources there are.
	// With 5 sources and room for 2, two are copied, gf->count becomes 5 and 2 is returned.
	u32 copy = have < gf->count ? have : gf->count;
	gf->mode = m->mode;
	gf->count = have;
	for (u32 i = 0; i < copy; i++) {
		// Each source takes a 128-byte slot, so source 2 starts at offset + 256. The slot is
		// cleared first because the address fills only its beginning and the whole slot is copied
		// to the user.
		u8 slot[128] = {};
		sockaddr_inet6 sin = {};
		sin.family = SOCK_FAMILY_INET6;
		sin.addr = m->sources->addrs[i];
		memcpy(slot, &sin, sizeof(sin));
		if (_copy_to_user(static_cast<u8 *>(user) + offset + i * 128, slot, sizeof(slot)))
			return -EFAULT;
	}
	return int(copy);
}

// The receive path's question to a socket, answered under RCU without the socket lock. The first
// membership with this group address decides, whatever its device.
bool ipv6_mc_sock_accepts(const sock *sk, const in6_addr *group, const in6_addr *source)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	bool yes;
	rcu_read_lock();
	ipv6_mc_sockjoin *m = nullptr;
	for (ipv6_mc_sockjoin *p = rcu_dereference(np->mc_list); p; p = rcu_dereference(p->next))
		if (ipv6_addr_equal(&p->addr, group)) {
			m = p;
			break;
		}
	ipv6_mc_sock_filter *f = m ? rcu_dereference(m->sources) : nullptr;
	unsigned mode = m ? load_once(m->mode) : 0;
	// Without a membership, the socket's IPV6_FLAG_MC_ALL flag decides. With one but no list,
	// EXCLUDE refuses nobody and INCLUDE admits nobody.
	if (!m) {
		yes = ipv6_flag(sk, IPV6_FLAG_MC_ALL);
	} else if (!f) {
		yes = mode == MCAST_EXCLUDE;
	} else {
		bool listed = false;
		for (u32 i = 0; i < f->count; i++)
			if (ipv6_addr_equal(&f->addrs[i], source))
				listed = true;
		// For a list holding one source, INCLUDE accepts that source alone and EXCLUDE accepts the
		// others.
		yes = mode == MCAST_INCLUDE ? listed : !listed;
	}
	rcu_read_unlock();
	return yes;
}

void ipv6_mc_dev_init(ipv6_dev_state *idev)
{
	INIT_LIST_HEAD(&idev->mc_list);
	INIT_LIST_HEAD(&idev->mc_deleted);
	mutex_init_generic(&idev->mc_mutex);
	// Capped at 7, the most that the 3-bit robustness field of an MLDv2 query can express, so a
	// setting of 9 becomes 7.
	idev->mc_qrv = u8(mld_qrv_value > 7 ? 7 : mld_qrv_value);
	idev->mc_ifc_count = 0;
	idev->mc_v1_deadline = 0;
	mld_state_init(idev);
	mld_works_init(idev);
}

void ipv6_mc_dev_up(ipv6_dev_state *idev)
{
	ipv6_mc_lock(idev);
	idev->mc_qrv = u8(mld_qrv_value > 7 ? 7 : mld_qrv_value);
	idev->mc_v1_deadline = 0;
	mld_state_init(idev);
	list_head *p;
	list_for_each(p, &idev->mc_list)
	{
		ipv6_mc_group *g = list_entry(p, ipv6_mc_group, link);
		// Taking the device down left a deleted record for reportable groups and moved INCLUDE
		// source lists into it. They are taken back here, before group_added programs the address
		// again and makes the membership due for reporting.
		take_over_deleted(idev, g);
		group_added(idev, g);
	}
	ipv6_mc_unlock(idev);
}

// The groups stay on the list with their users, so they are there when the device comes up again;
// just the link-layer addresses, timers and reporting state are withdrawn. Walking the list
// plainly works because group_dropped does not unlink.
void ipv6_mc_dev_unmap(ipv6_dev_state *idev)
{
	ipv6_mc_lock(idev);
	list_head *p;
	list_for_each(p, &idev->mc_list) group_dropped(idev, list_entry(p, ipv6_mc_group, link));
	ipv6_mc_unlock(idev);
}

void ipv6_mc_dev_down(ipv6_dev_state *idev)
{
	ipv6_mc_dev_unmap(idev);
	// Cleared after the unmapping, which may itself have made a report due through group_dropped.
	idev->mc_ifc_count = 0;
	mld_works_stop(idev);
}

// Must be called without the MLD mutex, as ipv6_mc_dev_down takes it itself. The deleted records
// freed here include those that the step down has just made.
void ipv6_mc_dev_destroy(ipv6_dev_state *idev)
{
	ipv6_mc_dev_down(idev);
	ipv6_mc_lock(idev);
	while (!list_empty(&idev->mc_deleted)) {
		ipv6_mc_group *d = list_first_entry(&idev->mc_deleted, ipv6_mc_group, link);
		list_del(&d->link);
		ipv6_mc_record_free(d);
	}
	while (!list_empty(&idev->mc_list)) {
		ipv6_mc_group *g = list_first_entry(&idev->mc_list, ipv6_mc_group, link);
		// Link-layer addresses were already removed on the way down, so a group is only unlinked
		// and its list reference dropped, without regard to users that remain.
		group_unpublish(g);
		mld_group_timer_stop(g);
		ipv6_mc_group_put(g);
	}
	ipv6_mc_unlock(idev);
}

// The last reference gives up the device state at once, while the group and its sources are freed
// after a grace period. The group must be off the list by then.
void ipv6_mc_group_put(ipv6_mc_group *g)
{
	if (refcount_dec_and_test(&g->refcnt)) {
		ipv6_dev_state_put(g->idev);
		call_rcu(&g->rcu, group_free_rcu);
	}
}

void ipv6_mc_record_free(ipv6_mc_group *d)
{
	ipv6_dev_state_put(d->idev);
	call_rcu(&d->rcu, group_free_rcu);
}

// Accepts null, so the result of unlink_source can be passed straight in.
void ipv6_mc_source_free(ipv6_mc_source *s)
{
	if (s)
		call_rcu(&s->rcu, source_free_rcu);
}

void ipv6_mc_sources_free(ipv6_mc_source *list)
{
	while (list) {
		// next is read before the record is handed to RCU, after which it is no longer ours to
		// follow.
		ipv6_mc_source *next = list->next;
		ipv6_mc_source_free(list);
		list = next;
	}
}

// Null until ipv6_mc_start has finished, and again once ipv6_mc_stop begins, so callers must be
// ready to have no socket.
sock *ipv6_mc_control_sock(const net_namespace *net)
{
	if (!mc_net_registered)
		return nullptr;
	socket *so = static_cast<mc_net_sockets *>(net_generic(net, mc_net_id))->control;
	return so ? so->sk : nullptr;
}

// Calling it again once started does nothing and returns 0. If registering the namespace
// operations fails, mld_stop undoes mld_start.
int ipv6_mc_start(void)
{
	if (mc_net_registered)
		return 0;
	TRY(mld_start());
	int err = register_pernet_subsys(&mc_net_ops);
	if (err) {
		mld_stop();
		return err;
	}
	mc_net_registered = true;
	return 0;
}

void ipv6_mc_stop(void)
{
	if (!mc_net_registered)
		return;
	// Cleared before the sockets go, so that later calls of ipv6_mc_control_sock and
	// ipv6_mc_autojoin turn back instead of looking them up.
	mc_net_registered = false;
	unregister_pernet_subsys(&mc_net_ops);
	mld_stop();
}

int ipv6_mc_autojoin(net_namespace *net, int ifindex, const in6_addr *group, bool join)
{
	auto *s = mc_net_registered ? static_cast<mc_net_sockets *>(net_generic(net, mc_net_id))
				    : nullptr;
	if (!s || !s->autojoin)
		return -ENODEV;
	sock *sk = s->autojoin->sk;
	// The memberships hang on the namespace's autojoin socket and change under its lock like those
	// of other sockets. The same rules apply too: joining a group twice on one device gives
	// -EADDRINUSE.
	lock_sock_nested(sk, 0);
	int err =
	    join ? ipv6_mc_sock_join(sk, ifindex, group) : ipv6_mc_sock_leave(sk, ifindex, group);
	release_sock(sk);
	return err;
}

} // extern "C"
