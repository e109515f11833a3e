/*
 * IPv4 multicast source filters. Each device group counts, per source,
 * the users that include and exclude it, and derives its own filter:
 * exclude while any user excludes (listing the sources every exclude
 * user excludes and no include user wants), else include (listing the
 * sources some user includes). Changes of that filter are reported as
 * mode changes or as allow and block records. Sockets keep their own
 * source list per membership, changed one source at a time or replaced
 * whole, and delivery asks whether a socket's filter lets a source in.
 */
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/rcupdate.h>
#include <norva/route.h>
#include <norva/rtnetlink.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "igmp_internal.h"

namespace
{

/* Whether a source is in the group's filter list (excluded in exclude mode, wanted in include
 * mode). */
bool source_in(const ipv4_mc_group *g, const ipv4_mc_source *s)
{
	// With two exclude users, a source both exclude counts 2 == 2 and is listed. If only one
	// excludes it (1 against 2), or some include user also wants it, the group must receive it and
	// it is not listed.
	if (g->sfcount[MCAST_EXCLUDE])
		return s->sfcount[MCAST_EXCLUDE] == g->sfcount[MCAST_EXCLUDE] &&
		       !s->sfcount[MCAST_INCLUDE];
	return s->sfcount[MCAST_INCLUDE] != 0;
}

ipv4_mc_source *source_find(ipv4_mc_source *list, be32 addr)
{
	for (ipv4_mc_source *s = list; s; s = s->next)
		if (s->addr == addr)
			return s;
	return nullptr;
}

/* A copy of a source that stopped being in, kept to report it blocked. */
void tomb_add(ipv4_mc_group *g, be32 addr, u8 crcount)
{
	// An address has at most one entry here, so a source blocked again before its earlier reports
	// ran out just has its count restarted.
	ipv4_mc_source *t = source_find(g->tomb, addr);
	if (!t) {
		// GFP_ATOMIC because this runs under g->lock with bottom halves off. If the allocation
		// fails, nothing is kept and the group's counts are unaffected.
		t = static_cast<ipv4_mc_source *>(kzalloc(sizeof(*t), GFP_ATOMIC));
		if (!t)
			return;
		t->addr = addr;
		t->next = g->tomb;
		rcu_assign_pointer(g->tomb, t);
	}
	t->crcount = crcount;
}

// Drops the kept copy of a source that is in again, so that it is not reported as blocked and
// allowed at once. Does nothing when there is no copy.
void tomb_take_back(ipv4_mc_group *g, be32 addr)
{
	for (ipv4_mc_source **l = &g->tomb; *l; l = &(*l)->next)
		if ((*l)->addr == addr) {
			ipv4_mc_source *t = *l;
			*l = t->next;
			call_rcu(&t->rcu, igmp_source_free_rcu);
			return;
		}
}

// Records each source's place in the filter before any count changes. settle() and
// source_del_one() compare against it, so it must run first, under the same hold of g->lock.
void mark_state(ipv4_mc_group *g)
{
	for (ipv4_mc_source *s = g->sources; s; s = s->next)
		s->was_in = source_in(g, s);
}

/* After a change of counts: a filter-mode change is reported as such, else each source whose
 * place in the list changed (removed: a source that left the list and was kept to report). */
void settle(ipv4_mc_group *g, bool was_exclude, bool removed)
{
	ipv4_dev_state *st = g->st;
	u8 qrv = igmp_robustness(st);
	// The counts are already new while was_exclude tells the mode before the change. The first
	// exclude user (0 to 1) or the last one leaving (1 to 0) takes this path. With no user left in
	// either mode, sfmode stays as it was.
	if ((g->sfcount[MCAST_EXCLUDE] != 0) != was_exclude) {
		if (g->sfcount[MCAST_EXCLUDE])
			g->sfmode = MCAST_EXCLUDE;
		else if (g->sfcount[MCAST_INCLUDE])
			g->sfmode = MCAST_INCLUDE;
		g->crcount = qrv;
		st->mr_ifc_count = qrv;
		// The mode change stands for the whole new filter, so counts still pending for single
		// sources are cleared.
		for (ipv4_mc_source *s = g->sources; s; s = s->next)
			s->crcount = 0;
		igmp_schedule_state_change(st);
		return;
	}
	bool changed = removed;
	// A source created by this change has was_in 0 from kzalloc, so it counts as newly in if the
	// filter lists it.
	for (ipv4_mc_source *s = g->sources; s; s = s->next) {
		bool in = source_in(g, s);
		if (in == bool(s->was_in))
			continue;
		changed = true;
		if (in) {
			tomb_take_back(g, s->addr);
			s->crcount = qrv;
		} else {
			s->crcount = 0;
			// The source still has users and stays in g->sources, but it left the filter. The
			// block is carried by a separate copy, as when an include user starts to want a source
			// that was excluded.
			tomb_add(g, s->addr, qrv);
		}
	}
	if (changed)
		igmp_schedule_state_change(st);
}

/* One source less in mode: -ESRCH when it has none; unlinked when no user is left (1 when it
 * was in the list and is kept to report it blocked). */
int source_del_one(ipv4_mc_group *g, u32 mode, be32 addr)
{
	// l ends at the link that points to the source, or at the terminating null, so unlinking needs
	// no special case for the first entry.
	ipv4_mc_source **l = &g->sources;
	for (; *l; l = &(*l)->next)
		if ((*l)->addr == addr)
			break;
	ipv4_mc_source *s = *l;
	// The check on this mode's own count keeps it from going below zero when the source is known
	// only through the other mode.
	if (!s || !s->sfcount[mode])
		return -ESRCH;
	if (!--s->sfcount[mode])
		rtable_cache_invalidate(dev_net(g->st->dev));
	if (s->sfcount[MCAST_EXCLUDE] || s->sfcount[MCAST_INCLUDE])
		return 0;
	*l = s->next;
	// was_in is the place from before the change, as set by mark_state(). The source is leaving
	// the list, so settle() cannot see it there and learns of it through the return value.
	bool kept = s->was_in && !igmp_old_querier(g->st);
	if (kept)
		tomb_add(g, s->addr, igmp_robustness(g->st));
	call_rcu(&s->rcu, igmp_source_free_rcu);
	return kept;
}

// Counts one more user of the source in mode, creating the entry if needed. On -ENOBUFS no count
// has changed, which the undo in igmp_add_sources() relies on.
int source_add_one(ipv4_mc_group *g, u32 mode, be32 addr)
{
	ipv4_mc_source *s = source_find(g->sources, addr);
	if (!s) {
		s = static_cast<ipv4_mc_source *>(kzalloc(sizeof(*s), GFP_ATOMIC));
		if (!s)
			return -ENOBUFS;
		s->addr = addr;
		/* Appended: readers walking the list see it whole or not at all. */
		ipv4_mc_source **l = &g->sources;
		while (*l)
			l = &(*l)->next;
		rcu_assign_pointer(*l, s);
	}
	if (++s->sfcount[mode] == 1)
		rtable_cache_invalidate(dev_net(g->st->dev));
	return 0;
}

void free_list(ipv4_mc_source *s)
{
	while (s) {
		// The next pointer is read first, since the entry belongs to the callback once it is
		// queued.
		ipv4_mc_source *n = s->next;
		call_rcu(&s->rcu, igmp_source_free_rcu);
		s = n;
	}
}

} // namespace

void igmp_source_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv4_mc_source, rcu));
}

void igmp_clear_sources(ipv4_mc_group *g)
{
	spin_lock_bh(&g->lock);
	free_list(g->tomb);
	free_list(g->sources);
	g->tomb = g->sources = nullptr;
	// The counts are left as for one exclude user without sources, not at zero.
	g->sfcount[MCAST_EXCLUDE] = 1;
	g->sfcount[MCAST_INCLUDE] = 0;
	spin_unlock_bh(&g->lock);
}

int igmp_add_sources(ipv4_dev_state *st, be32 group, u32 mode, u32 count, const be32 *srcs,
		     int delta)
{
	if (!st)
		return -ENODEV;
	ipv4_mc_group *g = igmp_group_find(st, group);
	if (!g)
		return -ESRCH;
	spin_lock_bh(&g->lock);
	bool was_exclude = g->sfmode == MCAST_EXCLUDE;
	mark_state(g);
	// sfcount[mode] counts whole users, so it moves only with delta 0. It has to include the new
	// user before settle() runs, because an excluded source is listed only when its count equals
	// this one.
	if (!delta)
		g->sfcount[mode]++;
	int err = 0;
	u32 i = 0;
	for (; i < count; i++)
		if ((err = source_add_one(g, mode, srcs[i])) < 0)
			break;
	if (err) {
		if (!delta)
			g->sfcount[mode]--;
		// Only the first i sources were counted; the one that failed was not. Entries made by this
		// call have was_in 0, so taking them out again leaves no copy to report, and settle() is
		// not needed.
		for (u32 j = 0; j < i; j++)
			(void)source_del_one(g, mode, srcs[j]);
	} else {
		settle(g, was_exclude, false);
	}
	spin_unlock_bh(&g->lock);
	return err;
}

int igmp_del_sources(ipv4_dev_state *st, be32 group, u32 mode, u32 count, const be32 *srcs,
		     int delta)
{
	if (!st)
		return -ENODEV;
	ipv4_mc_group *g = igmp_group_find(st, group);
	if (!g)
		return -ESRCH;
	spin_lock_bh(&g->lock);
	bool was_exclude = g->sfmode == MCAST_EXCLUDE;
	mark_state(g);
	int err = 0;
	if (!delta) {
		if (!g->sfcount[mode]) {
			spin_unlock_bh(&g->lock);
			return -EINVAL;
		}
		g->sfcount[mode]--;
	}
	bool removed = false;
	// A source that is not found does not stop the loop: the others are still taken out and
	// settled, and the last error is returned.
	for (u32 i = 0; i < count; i++) {
		int e = source_del_one(g, mode, srcs[i]);
		if (e < 0)
			err = e;
		removed |= e > 0;
	}
	settle(g, was_exclude, removed);
	spin_unlock_bh(&g->lock);
	return err;
}

namespace
{

void source_list_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv4_mc_source_list, rcu));
}

// Bytes for a list of capacity addresses: 16 + 4 * 10 = 56 for ten. The sum is done in 64 bits so
// that a large capacity cannot wrap to a small size.
u32 list_size(u32 capacity)
{
	u64 n = 16 + 4 * u64(capacity);
	return n > 0xffffffffu ? 0xffffffffu : u32(n);
}

/* The option memory of a list goes back now; the list itself after readers are done. */
void list_release(sock *sk, ipv4_mc_source_list *l)
{
	if (!l)
		return;
	// The charge is worked out from capacity, not count, to match what list_alloc() took. The
	// callback then only frees memory and does not touch the socket.
	atomic_sub(int(list_size(l->capacity)), &sk->omem_alloc);
	call_rcu(&l->rcu, source_list_free_rcu);
}

ipv4_mc_source_list *list_alloc(sock *sk, u32 capacity)
{
	auto *l =
	    static_cast<ipv4_mc_source_list *>(sock_kmalloc(sk, list_size(capacity), GFP_KERNEL));
	if (l) {
		l->capacity = capacity;
		l->count = 0;
	}
	return l;
}

// Both group and interface index must match, so callers starting from an address let
// igmp_request_device() fill in the index first. Walks the list without RCU, so the
// routing-netlink lock must be held.
ipv4_mc_socklist *membership_find(sock *sk, be32 group, int ifindex)
{
	for (auto *m = static_cast<ipv4_mc_socklist *>(inet_sk(sk)->mc_list); m; m = m->next)
		if (m->multi.multiaddr == group && m->multi.ifindex == ifindex)
			return m;
	return nullptr;
}

// Position of addr in the list, or -1, also for a null list. The order is that of insertion, hence
// the linear search.
int source_index(const ipv4_mc_source_list *l, be32 addr)
{
	for (u32 i = 0; l && i < l->count; i++)
		if (l->addr[i] == addr)
			return int(i);
	return -1;
}

int socket_source_locked(bool add, u32 omode, sock *sk, const ipv4_mreq_source *mreqs, int ifindex)
{
	ipv4_mreqn imr = {mreqs->multiaddr, mreqs->interface, ifindex};
	ipv4_dev_state *st = igmp_request_device(sock_net(sk), &imr);
	if (!st)
		return -ENODEV;
	ipv4_mc_socklist *m = membership_find(sk, imr.multiaddr, imr.ifindex);
	if (!m)
		return -EINVAL;
	be32 group = imr.multiaddr;
	// Once a list exists, even one emptied to count 0, the mode is fixed for this call. Without a
	// list the mode may change, and the new mode is added before the old one is removed so that
	// the group is not without users in between.
	if (m->sflist) {
		if (m->sfmode != omode)
			return -EINVAL;
	} else if (m->sfmode != omode) {
		/* The membership changes mode: its device-group user moves with it. */
		(void)igmp_add_sources(st, group, omode, 0, nullptr, 0);
		(void)igmp_del_sources(st, group, m->sfmode, 0, nullptr, 0);
		m->sfmode = omode;
	}
	ipv4_mc_source_list *l = m->sflist;
	be32 src = mreqs->sourceaddr;
	if (!add) {
		int i = source_index(l, src);
		if (i < 0)
			return -EADDRNOTAVAIL;
		// An include membership without sources would let nothing in, so removing the last source
		// ends the membership. The source is left in the list and in the counts for the leave to
		// deal with.
		if (l->count == 1 && omode == MCAST_INCLUDE)
			return igmp_socket_leave_locked(sk, &imr);
		(void)igmp_del_sources(st, group, omode, 1, &src, 1);
		memmove(&l->addr[i], &l->addr[i + 1], (l->count - u32(i) - 1) * sizeof(be32));
		l->count--;
		return 0;
	}
	// With a limit of 10 the eleventh source is refused. This comes before the duplicate test, so
	// a full list answers -ENOBUFS even for a source it already holds.
	if (l && int(l->count) >= ipv4_net(sock_net(sk))->igmp_max_msf)
		return -ENOBUFS;
	if (source_index(l, src) >= 0)
		return -EADDRNOTAVAIL;
	// Grows by ten: a first list has room for 10, the next for 20, and one set whole with 3
	// sources goes to 13.
	if (!l || l->count == l->capacity) {
		ipv4_mc_source_list *n = list_alloc(sk, (l ? l->capacity : 0) + 10);
		if (!n)
			return -ENOBUFS;
		if (l) {
			memcpy(n->addr, l->addr, l->count * sizeof(be32));
			n->count = l->count;
		}
		// The new list is filled before it is published, and the old one is released only
		// afterwards, so delivery running under RCU finds one complete list or the other.
		rcu_assign_pointer(m->sflist, n);
		list_release(sk, l);
		l = n;
	}
	l->addr[l->count] = src;
	l->count++;
	(void)igmp_add_sources(st, group, omode, 1, &src, 1);
	return 0;
}

} // namespace

void igmp_socket_membership_drop(sock *sk, ipv4_mc_socklist *m)
{
	// The device may already be gone. Then there are no group counts to correct and only the
	// socket's own memory is given back.
	net_device *dev = __dev_get_by_index(sock_net(sk), m->multi.ifindex);
	ipv4_dev_state *st = dev ? devinet_state_of(dev) : nullptr;
	if (st) {
		ipv4_mc_source_list *l = m->sflist;
		(void)igmp_del_sources(st, m->multi.multiaddr, m->sfmode, l ? l->count : 0,
				       l ? l->addr : nullptr, 0);
		// Comes after the sources are taken out, because dropping the last user removes the group
		// they are counted in.
		igmp_device_drop(st, m->multi.multiaddr);
	}
	list_release(sk, m->sflist);
	m->sflist = nullptr;
	atomic_sub(int(sizeof(ipv4_mc_socklist)), &sk->omem_alloc);
	call_rcu(&m->rcu,
		 [](rcu_callback *head) { kfree(record_of(head, ipv4_mc_socklist, rcu)); });
}

extern "C" {

int igmp_socket_source(bool add, u32 omode, sock *sk, const ipv4_mreq_source *mreqs, int ifindex)
{
	if (!igmp_is_multicast(mreqs->multiaddr))
		return -EINVAL;
	rtnl_lock();
	int err = socket_source_locked(add, omode, sk, mreqs, ifindex);
	rtnl_unlock();
	return err;
}

int igmp_socket_set_filter(sock *sk, const ipv4_msfilter *msf, int ifindex)
{
	if (!igmp_is_multicast(msf->multiaddr) ||
	    (msf->fmode != MCAST_INCLUDE && msf->fmode != MCAST_EXCLUDE))
		return -EINVAL;
	rtnl_lock();
	int err = 0;
	ipv4_mreqn imr = {msf->multiaddr, msf->interface, ifindex};
	ipv4_dev_state *st = igmp_request_device(sock_net(sk), &imr);
	ipv4_mc_socklist *m;
	ipv4_mc_source_list *n;
	if (!st) {
		err = -ENODEV;
		goto out;
	}
	/* An empty include filter wants nothing: the membership ends. */
	if (msf->fmode == MCAST_INCLUDE && msf->numsrc == 0) {
		err = igmp_socket_leave_locked(sk, &imr);
		goto out;
	}
	m = membership_find(sk, imr.multiaddr, imr.ifindex);
	if (!m) {
		err = -EINVAL;
		goto out;
	}
	// Sized exactly to the request. A numsrc of 0 gets here only in exclude mode and gives an
	// empty list, which excludes nobody.
	n = list_alloc(sk, msf->numsrc);
	if (!n) {
		err = -ENOBUFS;
		goto out;
	}
	memcpy(n->addr, msf->slist, msf->numsrc * sizeof(be32));
	n->count = msf->numsrc;
	// The new filter is counted before the old one is removed. Going from include {A, B} to {B,
	// C}, B goes 1, 2, 1 and is never unlinked or reported; only C is allowed and A blocked.
	err = igmp_add_sources(st, imr.multiaddr, msf->fmode, n->count, n->addr, 0);
	if (err) {
		// The list was never published, so no reader can hold it and it is freed at once, without
		// a grace period.
		sock_kfree_s(sk, n, list_size(n->capacity));
		goto out;
	}
	if (ipv4_mc_source_list *old = m->sflist)
		(void)igmp_del_sources(st, imr.multiaddr, m->sfmode, old->count, old->addr, 0);
	else
		(void)igmp_del_sources(st, imr.multiaddr, m->sfmode, 0, nullptr, 0);
	list_release(sk, m->sflist);
	rcu_assign_pointer(m->sflist, n);
	m->sfmode = msf->fmode;
out:
	rtnl_unlock();
	return err;
}

int igmp_socket_get_filter(sock *sk, ipv4_msfilter *msf, char *user_buf, u32 room)
{
	if (!igmp_is_multicast(msf->multiaddr))
		return -EINVAL;
	rtnl_lock();
	int err = 0;
	ipv4_mreqn imr = {msf->multiaddr, msf->interface, 0};
	ipv4_dev_state *st = igmp_request_device(sock_net(sk), &imr);
	ipv4_mc_socklist *m = st ? membership_find(sk, imr.multiaddr, imr.ifindex) : nullptr;
	if (!st) {
		err = -ENODEV;
	} else if (!m) {
		err = -EADDRNOTAVAIL;
	} else {
		ipv4_mc_source_list *l = m->sflist;
		u32 count = l ? l->count : 0;
		u32 copy = count < room ? count : room;
		msf->fmode = m->sfmode;
		// numsrc tells the full count even when fewer fit: with 5 sources and room for 3, it says
		// 5 and three addresses are copied, so the caller can see that more room is needed.
		msf->numsrc = count;
		if (_copy_to_user(user_buf, msf, sizeof(*msf)) ||
		    (copy && _copy_to_user(user_buf + sizeof(*msf), l->addr, copy * sizeof(be32))))
			err = -EFAULT;
	}
	rtnl_unlock();
	return err;
}

int igmp_socket_get_group_filter(sock *sk, be32 group, int ifindex, u32 *fmode, u32 *count,
				 char *user_slist, u32 room)
{
	if (!igmp_is_multicast(group))
		return -EINVAL;
	rtnl_lock();
	int err = 0;
	// The index is used as given, with no device lookup, so it must be the one the membership was
	// joined on.
	ipv4_mc_socklist *m = membership_find(sk, group, ifindex);
	if (!m) {
		err = -EADDRNOTAVAIL;
	} else {
		ipv4_mc_source_list *l = m->sflist;
		u32 n = l ? l->count : 0;
		*fmode = m->sfmode;
		*count = n;
		for (u32 i = 0; i < n && i < room && !err; i++) {
			/* Each source as a 128-byte address of family 2. */
			u8 ss[128] = {};
			ss[0] = 0;
			ss[1] = 2;
			// The address sits at offset 4, after the 2-byte family and a 2-byte port left at
			// zero, as in an IPv4 socket address.
			memcpy(ss + 4, &l->addr[i], 4);
			u16 fam = 2;
			memcpy(ss, &fam, 2);
			if (_copy_to_user(user_slist + 128 * i, ss, sizeof(ss)))
				err = -EFAULT;
		}
	}
	rtnl_unlock();
	return err;
}

bool igmp_socket_source_allowed(const sock *sk, be32 loc_addr, be32 rmt_addr, int dif, int sdif)
{
	if (!igmp_is_multicast(loc_addr))
		return true;
	rcu_read_lock();
	// The answer when the socket has no membership for this group on the device: the flag alone
	// decides.
	bool allowed = inet_flag(sk, INET_FLAG_MC_ALL);
	for (auto *m = static_cast<ipv4_mc_socklist *>(rcu_dereference(inet_sk(sk)->mc_list)); m;
	     m = rcu_dereference(m->next)) {
		// A membership on either device index matches; sdif is considered only when it is not 0.
		if (m->multi.multiaddr != loc_addr ||
		    (m->multi.ifindex != dif && (!sdif || m->multi.ifindex != sdif)))
			continue;
		ipv4_mc_source_list *l = rcu_dereference(m->sflist);
		// Without a list, exclude mode lets every source in and include mode none. With one, being
		// listed must agree with include mode: a listed source passes for include, an unlisted one
		// for exclude.
		if (!l)
			allowed = m->sfmode == MCAST_EXCLUDE;
		else
			allowed = (source_index(l, rmt_addr) >= 0) == (m->sfmode == MCAST_INCLUDE);
		break;
	}
	rcu_read_unlock();
	return allowed;
}

} // extern "C"

int igmp_mcfilter_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
	rtnl_lock();
	net_device *dev;
	list_for_each_entry(dev, &net->dev_list, dev_list)
	{
		ipv4_dev_state *st = devinet_state_of(dev);
		if (!st)
			continue;
		// The routing-netlink lock holds the devices and their groups in place, and g->lock the
		// sources and their counts. A group without sources prints no line.
		for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
			spin_lock_bh(&g->lock);
			for (ipv4_mc_source *s = g->sources; s; s = s->next)
				seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex,
					   dev->name, be32_to_cpu(g->multiaddr),
					   be32_to_cpu(s->addr),
					   static_cast<unsigned long>(s->sfcount[MCAST_INCLUDE]),
					   static_cast<unsigned long>(s->sfcount[MCAST_EXCLUDE]));
			spin_unlock_bh(&g->lock);
		}
	}
	rtnl_unlock();
	return 0;
}
