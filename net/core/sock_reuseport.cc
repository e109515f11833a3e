/*
 * Port-sharing groups (SO_REUSEPORT) of UDP sockets and TCP listeners.
 * One lock guards every group's membership (groups change only on bind,
 * listen, close and connect); lookups read a group's live members under
 * read-side protection and never take it.
 */
#include <norva/errno.h>
#include <norva/ip.h>
#include <norva/net.h>
#include <norva/slab.h>
#include <norva/sock_reuseport.h>
#include <norva/spinlock.h>
#include <norva/string.h>

namespace
{

constinit DEFINE_SPINLOCK(reuseport_lock);

void group_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, reuseport_group, rcu));
}

reuseport_group *group_alloc(u16 capacity)
{
	auto *g = static_cast<reuseport_group *>(
	    kzalloc(sizeof(reuseport_group) + capacity * sizeof(sock *), GFP_ATOMIC));
	if (g)
		g->capacity = capacity;
	return g;
}

reuseport_group *group_of(const sock *sk)
{
	return rcu_dereference_protected(sk->reuse_group, true);
}

/* The index of sk among g's members, or -1. */
int member_index(const reuseport_group *g, const sock *sk)
{
	for (int i = 0; i < g->live + g->closed; i++)
		if (g->members[i] == sk)
			return i;
	return -1;
}

/* A copy of g with twice the room, its members pointed at it (g freed after readers). */
reuseport_group *group_grow(reuseport_group *g)
{
	if (g->capacity >= 0x8000)
		return nullptr;
	reuseport_group *n = group_alloc(u16(g->capacity * 2));
	if (!n)
		return nullptr;
	n->live = g->live;
	n->closed = g->closed;
	n->has_connected = g->has_connected;
	n->bind_any = g->bind_any;
	memcpy(n->members, g->members, (g->live + g->closed) * sizeof(sock *));
	for (int i = 0; i < n->live + n->closed; i++)
		rcu_assign_pointer(n->members[i]->reuse_group, n);
	call_rcu(&g->rcu, group_free_rcu);
	return n;
}

/* Moves the member at index i to the end of the live section (i in the closed section). */
void revive(reuseport_group *g, int i)
{
	sock *sk = g->members[i];
	g->members[i] = g->members[g->live];
	g->members[g->live] = sk;
	g->live++;
	g->closed--;
}

/* Removes the member at index i, keeping the live members a prefix. */
void remove_at(reuseport_group *g, int i)
{
	int last = g->live + g->closed - 1;
	if (i < g->live) {
		g->live--;
		g->members[i] = g->members[g->live];
		if (g->closed)
			g->members[g->live] = g->members[last];
	} else {
		g->closed--;
		g->members[i] = g->members[last];
	}
	g->members[last] = nullptr;
}

void leave_locked(sock *sk)
{
	reuseport_group *g = group_of(sk);
	if (!g)
		return;
	rcu_assign_pointer(sk->reuse_group, nullptr);
	int i = member_index(g, sk);
	if (i < 0)
		return;
	remove_at(g, i);
	if (!g->live && !g->closed)
		call_rcu(&g->rcu, group_free_rcu);
}

int create_locked(sock *sk, bool bind_any)
{
	if (reuseport_group *g = group_of(sk)) {
		/* A listener listening again after it closed. */
		int i = member_index(g, sk);
		if (i >= g->live)
			revive(g, i);
		return 0;
	}
	reuseport_group *g = group_alloc(4);
	if (!g)
		return -ENOMEM;
	g->bind_any = bind_any;
	g->members[g->live++] = sk;
	rcu_assign_pointer(sk->reuse_group, g);
	return 0;
}

} // namespace

extern "C" {

int reuseport_create(sock *sk, bool bind_any)
{
	spin_lock_bh(&reuseport_lock);
	int err = create_locked(sk, bind_any);
	spin_unlock_bh(&reuseport_lock);
	return err;
}

int reuseport_join(sock *sk, sock *member, bool bind_any)
{
	spin_lock_bh(&reuseport_lock);
	int err = 0;
	reuseport_group *g = group_of(member);
	if (!g) {
		err = create_locked(member, bind_any);
		g = group_of(member);
	}
	reuseport_group *own = group_of(sk);
	if (!err && own == g) {
		/* Already a member: a closed listener comes back to life. */
		int i = member_index(g, sk);
		if (i >= g->live)
			revive(g, i);
	} else if (!err) {
		if (own && own->live + own->closed > 1)
			err = -EBUSY;
		else if (g->live + g->closed == g->capacity && !(g = group_grow(g)))
			err = -ENOMEM;
		if (!err) {
			leave_locked(sk);
			/* The live section grows over the first closed slot. */
			int end = g->live + g->closed;
			g->members[end] = g->closed ? g->members[g->live] : sk;
			g->members[g->live] = sk;
			g->live++;
			rcu_assign_pointer(sk->reuse_group, g);
		}
	}
	spin_unlock_bh(&reuseport_lock);
	return err;
}

void reuseport_leave(sock *sk)
{
	if (!sk->reuse_group)
		return;
	spin_lock_bh(&reuseport_lock);
	leave_locked(sk);
	spin_unlock_bh(&reuseport_lock);
}

void reuseport_mark_connected(sock *sk)
{
	spin_lock_bh(&reuseport_lock);
	if (reuseport_group *g = group_of(sk))
		g->has_connected = 1;
	spin_unlock_bh(&reuseport_lock);
}

void reuseport_listen_closed(sock *sk)
{
	if (!sk->reuse_group)
		return;
	bool keep = sk->protocol == IPPROTO_TCP && tcp_migrates_requests(sock_net(sk));
	spin_lock_bh(&reuseport_lock);
	reuseport_group *g = group_of(sk);
	int i = g ? member_index(g, sk) : -1;
	if (!keep || i < 0) {
		leave_locked(sk);
	} else if (i < g->live) {
		/* To the front of the closed section. */
		g->live--;
		g->members[i] = g->members[g->live];
		g->members[g->live] = sk;
		g->closed++;
	}
	spin_unlock_bh(&reuseport_lock);
}

sock *reuseport_pick_socket(sock *sk, u32 hash, skbuff *, int)
{
	reuseport_group *g = rcu_dereference(sk->reuse_group);
	if (!g)
		return nullptr;
	u16 n = load_once(g->live);
	if (!n)
		return nullptr;
	return load_once(g->members[u32((u64(hash) * n) >> 32)]);
}

sock *reuseport_move_request(sock *sk, sock *request, skbuff *skb)
{
	if (!tcp_migrates_requests(sock_net(sk)))
		return nullptr;
	reuseport_group *g = rcu_dereference(sk->reuse_group);
	if (!g)
		return nullptr;
	u16 n = load_once(g->live);
	if (!n)
		return nullptr;
	u32 hash = request ? request->hash : skb ? skb->hash : 0;
	sock *to = load_once(g->members[u32((u64(hash) * n) >> 32)]);
	return to != sk ? to : nullptr;
}

bool reuseport_has_closed(const sock *sk)
{
	reuseport_group *g = rcu_dereference(sk->reuse_group);
	return g && load_once(g->closed) > 0;
}

} // extern "C"
