/*
 * Port-sharing groups (SO_REUSEPORT): the sockets of one user bound to one
 * address and port that take turns receiving. UDP sockets and TCP listeners
 * share this record. A group keeps its members in one array: the live ones
 * first, then the closed section (TCP listeners that stopped listening
 * while "tcp_migrate_req" is set, so their waiting connections can move to
 * a live member). Readers pick a member under read-side protection; the
 * array is replaced whole when it grows and freed after a grace period.
 */
#pragma once

#include <norva/rcupdate.h>
#include <norva/types.h>

struct sock;
struct skbuff;
struct net_namespace;

struct reuseport_group {
	rcu_callback rcu;
	u16 capacity;
	u16 live;         /* members[0 .. live) */
	u16 closed;       /* members[live .. live + closed) */
	u8 has_connected; /* a UDP member connected: lookups must score every member */
	u8 bind_any;      /* created by a socket bound to the wildcard address */
	sock *members[];
};

extern "C" {
/* A new group holding sk alone (bind_any: sk is bound to the wildcard address): 0 or -ENOMEM.
 * A listener found in its group's closed section moves back to the live members. */
[[nodiscard]] int reuseport_create(sock *sk, bool bind_any);
/* sk joins member's group (one is made for member if it has none), giving up a group of its
 * own with no other member: 0, -EBUSY (sk's group has other members) or -ENOMEM. */
[[nodiscard]] int reuseport_join(sock *sk, sock *member, bool bind_any);
/* sk leaves its group (live or closed); the last member frees it. */
void reuseport_leave(sock *sk);
/* A member of sk's group connected (UDP). */
void reuseport_mark_connected(sock *sk);
/* Listener sk stops listening: a TCP listener of a namespace with "tcp_migrate_req" set moves
 * to the closed section, any other leaves. */
void reuseport_listen_closed(sock *sk);
/* The live member of sk's group for a flow hash (no reference; read-side section), or none
 * without a group. The packet and header offset are for a group's own selection program,
 * which this system does not attach. */
sock *reuseport_pick_socket(sock *sk, u32 hash, skbuff *skb, int header_offset);
/* Another live member of closing listener sk's group that its waiting connections may move
 * to (none when requests do not migrate, or no other member listens): picked by the
 * request's hash, or the packet's when there is no request (no reference; read-side
 * section). */
sock *reuseport_move_request(sock *sk, sock *request, skbuff *skb);
/* Whether sk's group has closed members (whose port a new listener may share). */
bool reuseport_has_closed(const sock *sk);

/* TCP's side of migration: whether the namespace's "tcp_migrate_req" is set. */
bool tcp_migrates_requests(const net_namespace *net);
}
