/*
 * The netlink socket record and the steps the socket family
 * (af_netlink.cc), delivery and the dump machinery (requests.cc) share.
 */
#pragma once

#include <norva/mutex.h>
#include <norva/net.h>
#include <norva/netlink_socket.h>
#include <norva/rhashtable.h>
#include <norva/wait.h>

/* The netlink extension of a socket. */
struct netlink_socket_record {
	sock sk; /* first: the record is found from its sock */
	u32 flags;
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 subscriptions;
	u32 ngroups;
	u32 *groups; /* ngroups bits in 32-bit words, none until first needed */
	bool congested;
	u32 max_recvmsg_len;
	waitqueue_head wait; /* senders waiting for receive room */
	bool bound;
	bool dump_running;
	int dump_status;
	netlink_dump_state dump;
	mutex dump_lock;
	void (*input)(skbuff *skb); /* kernel sockets */
	int (*bind_hook)(net_namespace *net, int group);
	void (*unbind_hook)(net_namespace *net, int group);
	void (*release_hook)(sock *sk, u32 *groups);
	u16 unit;
	list_head port_node;  /* on the unit's list of bound sockets (the listing walks it) */
	rhash_head port_link; /* in the unit's port table, by port_key */
	u32 port_key[3];      /* the namespace's cookie (high, low word), then the port id */
	list_head member_node;
};

static inline netlink_socket_record *nlk_of(sock *sk)
{
	return reinterpret_cast<netlink_socket_record *>(sk);
}

/* The final status of a dump while more data may come. */
constexpr int NETLINK_DUMP_MORE = 2147483647;

/* Registers the family and unit 2, then starts routing netlink (start-up). */
int netlink_family_init(void);

/* The bound socket of port in unit and namespace, with a reference, or none. */
netlink_socket_record *netlink_lookup_port(net_namespace *net, unsigned unit, u32 port);
/* Binds an automatic port (the thread-group id, then the rover): 0 or an error. */
int netlink_pick_port(netlink_socket_record *n);
/* Whether the socket may send to groups and other ports. */
bool netlink_may_send(const netlink_socket_record *n);
/* The unit table lock (interrupts off), over ports, members and group bitmaps. */
unsigned long netlink_table_lock_irqsave(void);
void netlink_table_unlock_irqrestore(unsigned long irq);
/* The unit's sockets that joined at least one group (linked through member_node). */
list_head *netlink_unit_members(unsigned unit);
bool netlink_in_group(const netlink_socket_record *n, u32 group);

/* The family's send and receive calls. */
int netlink_sock_sendmsg(socket *s, sock_message *m, size_t len);
int netlink_sock_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags);

/* Charges an unowned buffer to the receiver; the destructor gives the charge back. */
void netlink_charge_to_receiver(skbuff *skb, sock *sk);
void netlink_release_large_head(skbuff *skb);
/* Whether trimming would give back memory: a physical head at least half free tail room. */
static inline bool netlink_trim_worth(const skbuff *skb)
{
	return !skb->head_virtual && !skb_is_nonlinear(skb) &&
	       2 * (skb->end - skb->tail) >= skb->truesize;
}
/* skb, or the copy that replaced it, with its free tail dropped when that is most of it. */
skbuff *netlink_trim_skb(skbuff *skb, gfp_mask gfp);
/* A send's buffer: a head in virtual memory when it is larger than a page and unicast. */
skbuff *netlink_alloc_send_buffer(u32 len, bool to_group);
/* Queues skb (charged already) to the receiver and wakes its reader: the length. */
int netlink_queue_to_receiver(sock *sk, skbuff *skb);
/* Ends a socket's running dump early (the socket is closing). */
void netlink_dump_abandon(netlink_socket_record *n);
