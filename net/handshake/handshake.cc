/*
 * The handshake upcall: requests pending per network namespace (at most
 * a few on this machine), announced on the family group of their handler
 * class, taken by the agent's accept (the socket becomes a descriptor in
 * the agent, the parameters come in the reply) and completed once, by the
 * agent's done, a failed accept, or the consumer's cancel. A request lives
 * until its socket is destroyed. TLS is the one flavour.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/genetlink.h>
#include <norva/handshake.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/key.h>
#include <norva/list.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/rhashtable.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/vmstat.h>

namespace
{

// The class number also serves as the multicast group index, so handshake_groups must keep "tlshd"
// in slot 1.
constexpr u32 HANDSHAKE_CLASS_TLSHD = 1;
constexpr u8 HS_CMD_READY = 1, HS_CMD_ACCEPT = 2, HS_CMD_DONE = 3;
constexpr int HS_A_ACCEPT_SOCKFD = 1, HS_A_ACCEPT_HANDLER_CLASS = 2, HS_A_ACCEPT_MESSAGE_TYPE = 3,
	      HS_A_ACCEPT_TIMEOUT = 4, HS_A_ACCEPT_AUTH_MODE = 5, HS_A_ACCEPT_CERTIFICATE = 7,
	      HS_A_ACCEPT_PEERNAME = 8, HS_A_ACCEPT_KEYRING = 9;
constexpr int HS_A_X509_CERT = 1, HS_A_X509_PRIVKEY = 2;
constexpr int HS_A_DONE_STATUS = 1, HS_A_DONE_SOCKFD = 2, HS_A_DONE_REMOTE_AUTH = 3;
constexpr u32 TLS_MSG_CLIENT_HELLO = 1, TLS_MSG_SERVER_HELLO = 2;
constexpr u32 TLS_AUTH_UNAUTH = 1, TLS_AUTH_X509 = 3;
// HS_COMPLETED is set once and never cleared. HS_SESSION is set by a done with status 0 and
// cleared by tls_handshake_close, so one successful handshake yields at most one closing alert.
constexpr u32 HS_COMPLETED = 0x1, HS_SESSION = 0x2;
constexpr unsigned MAX_PEER_KEYS = 5;
/* TLS records: the control-message level and types, the alert record type. */
constexpr int SOL_TLS = 282, TLS_SET_RECORD_TYPE = 1, TLS_GET_RECORD_TYPE = 2;
constexpr u8 TLS_RECORD_TYPE_ALERT = 21;
constexpr u8 TLS_ALERT_LEVEL_WARNING = 1, TLS_ALERT_CLOSE_NOTIFY = 0;

struct hs_request;

struct hs_flavour_ops {
	u32 handler_class;
	u32 privsize;
	u32 flags; /* bit 0: announce new requests */
	int (*accept)(hs_request *req, genl_request_info *info, int fd);
	void (*done)(hs_request *req, int status, genl_request_info *info);
};

struct hs_request {
	// Linked into the namespace's list while the request waits. Removals use list_del_init, so
	// list_empty on this node tells whether the request is still waiting.
	list_head pending;
	rhash_head link; /* in the request table, keyed by sk */
	rcu_callback rcu;
	// The table key. It must be set before insertion and is null when the request is not in the
	// table, which hs_request_destroy relies on.
	sock *sk;
	u32 flags;
	const hs_flavour_ops *flavour;
	// Holds a reference from submit until completion; whoever sets HS_COMPLETED first drops it.
	file *f;
	socket *conn;
	// The socket's own destructor, put back if a submit is taken back and otherwise called from
	// hs_sock_destroy_hook.
	void (*saved_destruct)(sock *sk);
	// Flavour data in the same allocation, privsize bytes long.
	alignas(8) u8 priv[];
};

struct tls_hs_state {
	void (*done)(void *data, int status, u32 peer_key);
	void *data;
	u32 type;
	u32 timeout_ms;
	u32 auth_mode;
	// Only the pointer is kept, so the consumer's string must stay valid until the agent's accept
	// has copied it into the reply.
	const char *peer_name;
	u32 keyring;
	u32 certificate;
	u32 private_key;
	u32 num_peer_keys;
	u32 peer_keys[MAX_PEER_KEYS];
};

struct hs_net_state {
	int pending;
	// Limits waiting requests only: an accepted request has left the list and no longer counts.
	int pending_max;
	list_head requests;
	// Once set, submit refuses new requests with -EOPNOTSUPP. It is set and tested under all_lock,
	// so nothing can join the list behind the drain loop in hs_net_exit.
	u32 flags; /* bit 0: draining */
	spinlock lock;
};

unsigned hs_net_id;
/* Guards the pending lists and counts; the table has its own bucket locks. */
DEFINE_SPINLOCK(all_lock);

constexpr rhashtable_params hs_table_params = {
    .nelem_hint = 0,
    .key_len = sizeof(sock *),
    .key_offset = __builtin_offsetof(hs_request, sk),
    .head_offset = __builtin_offsetof(hs_request, link),
    .max_size = 0,
    .min_size = 0,
    .unbounded_chains = 0,
    .automatic_shrinking = 1,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};
/* Every request until its socket is destroyed: looked up without locks. */
rhashtable hs_requests;

int tls_hs_accept(hs_request *req, genl_request_info *info, int fd);
void tls_hs_done(hs_request *req, int status, genl_request_info *info);

constexpr hs_flavour_ops tls_flavour = {HANDSHAKE_CLASS_TLSHD, sizeof(tls_hs_state), 1,
					tls_hs_accept, tls_hs_done};

// Valid only for requests made with tls_flavour, whose privsize reserves room for this state.
tls_hs_state *tls_of(hs_request *req)
{
	return reinterpret_cast<tls_hs_state *>(req->priv);
}

hs_net_state *state_of(net_namespace *net)
{
	return static_cast<hs_net_state *>(net_generic(net, hs_net_id));
}

extern genl_family_desc handshake_family;

/*
 * The request of a socket, or none. It stays valid while the caller holds
 * the socket: requests go only when their socket is destroyed.
 */
hs_request *hs_request_find(const sock *sk)
{
	// The key is the pointer value itself, hence the address of sk is passed rather than sk.
	return static_cast<hs_request *>(rhashtable_lookup_fast(&hs_requests, &sk));
}

void free_request(rcu_callback *head)
{
	kfree(record_of(head, hs_request, rcu));
}

/* Out of the table; freed after the readers that may still see it. */
void hs_request_destroy(hs_request *req)
{
	// A request that never got into the table has a null sk and must not be removed from it.
	if (req->sk)
		(void)rhashtable_remove_fast(&hs_requests, &req->link);
	call_rcu(&req->rcu, free_request);
}

/* Runs at the socket's destruction: the request goes, then the saved hook runs. */
void hs_sock_destroy_hook(sock *sk)
{
	hs_request *req = hs_request_find(sk);
	// Read the saved hook before destroying the request, because the request's memory may be gone
	// after that.
	void (*saved)(sock *) = req ? req->saved_destruct : nullptr;
	if (req)
		hs_request_destroy(req);
	if (saved)
		saved(sk);
}

/* Completes a request once: the flavour's done hook, then the file reference goes. */
bool hs_request_complete(hs_request *req, int status, genl_request_info *info)
{
	// The atomic fetch-or picks one winner among done, a failed accept, cancel and the namespace
	// drain. The losers see the bit already set and must touch neither the done hook nor the file
	// reference.
	if (__atomic_fetch_or(&req->flags, HS_COMPLETED, __ATOMIC_ACQ_REL) & HS_COMPLETED)
		return false;
	req->flavour->done(req, status, info);
	fput(req->f);
	return true;
}

// Checks that the flavour is usable and returns a zeroed request, so flags start clear and unset
// private fields read as 0. A bad flavour and a failed allocation both give null, which tls_submit
// reports as -ENOMEM.
hs_request *hs_request_new(const hs_flavour_ops *flavour, gfp_mask gfp)
{
	if (!flavour || flavour->handler_class != HANDSHAKE_CLASS_TLSHD || !flavour->accept ||
	    !flavour->done)
		return nullptr;
	auto *req = static_cast<hs_request *>(kzalloc(sizeof(hs_request) + flavour->privsize, gfp));
	if (!req)
		return nullptr;
	INIT_LIST_HEAD(&req->pending);
	req->flavour = flavour;
	return req;
}

/* Announces a pending request to the agents of its class: 0 or an error. */
int hs_notify_agents(net_namespace *net, const hs_flavour_ops *flavour, gfp_mask gfp)
{
	if (!(flavour->flags & 1))
		return 0;
	// With no agent listening nobody would take the request, so submit fails at once with -ESRCH
	// instead of leaving the consumer waiting.
	if (!genl_group_has_listeners(&handshake_family, net, flavour->handler_class))
		return -ESRCH;
	skbuff *msg = __alloc_skb(3840, gfp);
	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put(msg, 0, 0, &handshake_family, 0, HS_CMD_READY);
	if (!hdr || nla_put_u32(msg, HS_A_ACCEPT_HANDLER_CLASS, flavour->handler_class)) {
		skb_free_now(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return genl_multicast_ns(&handshake_family, net, msg, 0, flavour->handler_class, gfp);
}

// Takes ownership of req whatever the result. On 0 the outcome comes later through the flavour's
// done hook, unless the consumer cancels; on an error done is not called and the request is
// released here. A request is first made findable and queued, then announced, so an agent that
// reacts at once to the message already finds it.
int hs_request_submit(socket *s, hs_request *req, gfp_mask gfp)
{
	if (!s || !req || !s->f || !s->sk) {
		// Nothing else has seen the request yet, so a plain kfree is enough here, without the RCU
		// delay.
		kfree(req);
		return -EINVAL;
	}
	req->conn = s;
	req->f = get_file(s->f);
	net_namespace *net = sock_net(s->sk);
	hs_net_state *hn = state_of(net);
	int err = 0;
	if (!hn) {
		err = -EOPNOTSUPP;
	} else if (hn->pending >= hn->pending_max) {
		err = -EAGAIN;
	} else {
		unsigned long irq = spin_lock_irqsave_flags(&all_lock);
		if (hn->flags & 1)
			err = -EOPNOTSUPP;
		else {
			req->sk = s->sk;
			err = rhashtable_insert_fast(&hs_requests, &req->link);
			if (err) {
				req->sk = nullptr;
				// The table holds one request per socket, and a completed one stays there until
				// the socket is destroyed. A second submit on the same socket therefore gets
				// -EBUSY even after the first handshake has ended.
				if (err == -EEXIST)
					err = -EBUSY;
			}
		}
		if (!err) {
			// The destructor is swapped only after a successful insert, since the hook finds the
			// saved pointer by looking the request up in the table.
			req->saved_destruct = s->sk->destruct;
			s->sk->destruct = hs_sock_destroy_hook;
			list_add_tail(&req->pending, &hn->requests);
			hn->pending++;
		}
		spin_unlock_irqrestore(&all_lock, irq);
	}
	if (!err) {
		err = hs_notify_agents(net, req->flavour, gfp);
		if (!err)
			return 0;
		unsigned long irq = spin_lock_irqsave_flags(&all_lock);
		// The announcement ran without the lock, so an agent may have taken the request meanwhile
		// even though the announcement failed. In that case the request is in progress and submit
		// reports success; otherwise it is unlinked and the socket gets its own destructor back.
		bool still_pending = !list_empty(&req->pending);
		if (still_pending) {
			list_del_init(&req->pending);
			hn->pending--;
			s->sk->destruct = req->saved_destruct;
		}
		spin_unlock_irqrestore(&all_lock, irq);
		if (!still_pending)
			return 0;
	}
	/* Never pending (or taken back): the request goes without a completion. */
	req->flags |= HS_COMPLETED;
	fput(req->f);
	hs_request_destroy(req);
	return err;
}

/* The first pending request of a class, off the list with a file reference, or none. */
hs_request *hs_request_take_next(hs_net_state *hn, u32 handler_class)
{
	hs_request *found = nullptr;
	unsigned long irq = spin_lock_irqsave_flags(&all_lock);
	for (list_head *p = hn->requests.next; p != &hn->requests; p = p->next) {
		hs_request *r = list_entry(p, hs_request, pending);
		if (r->flavour->handler_class == handler_class) {
			list_del_init(&r->pending);
			hn->pending--;
			(void)get_file(r->f);
			found = r;
			break;
		}
	}
	spin_unlock_irqrestore(&all_lock, irq);
	return found;
}

int tls_submit(const tls_hs_params *p, u32 type, u32 mode, bool x509, gfp_mask gfp)
{
	hs_request *req = hs_request_new(&tls_flavour, gfp);
	if (!req)
		return -ENOMEM;
	tls_hs_state *t = tls_of(req);
	t->done = p->done;
	t->data = p->data;
	t->peer_name = p->peer_name;
	t->timeout_ms = p->timeout_ms;
	t->keyring = p->keyring;
	t->type = type;
	t->auth_mode = mode;
	// For anonymous hellos both serials stay 0 from the zeroed allocation, even if the consumer
	// filled them in.
	if (x509) {
		t->certificate = p->certificate;
		t->private_key = p->private_key;
	}
	return hs_request_submit(p->sock, req, gfp);
}

/* Links the key ring into the caller's process key ring (made if need be). */
int link_keyring_to_process(u32 serial)
{
	key_ref_t ring =
	    lookup_user_key(KEY_SPEC_PROCESS_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (key_ref_is_error(ring))
		return int(key_ref_error(ring));
	key_ref_t key = lookup_user_key(s32(serial), 0, KEY_NEED_LINK);
	int err;
	if (key_ref_is_error(key)) {
		err = int(key_ref_error(key));
	} else {
		err = keyring_link_key(key_ref_to_ptr(ring), key_ref_to_ptr(key));
		key_put(key_ref_to_ptr(key));
	}
	key_put(key_ref_to_ptr(ring));
	return err;
}

// Builds the reply that hands the parameters to the agent. Peer name, timeout and key ring are
// left out when null or 0, so the agent sees a missing attribute rather than a zero. Any error
// returned here makes hs_cmd_accept give back the descriptor and complete the request with -EIO.
int tls_hs_accept(hs_request *req, genl_request_info *info, int fd)
{
	tls_hs_state *t = tls_of(req);
	if (t->keyring) {
		int err = link_keyring_to_process(t->keyring);
		if (err)
			return err;
	}
	skbuff *msg = __alloc_skb(3840, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &handshake_family, 0,
				info->genlhdr->cmd);
	bool ok = hdr && !nla_put_s32(msg, HS_A_ACCEPT_SOCKFD, fd) &&
		  !nla_put_u32(msg, HS_A_ACCEPT_MESSAGE_TYPE, t->type) &&
		  (!t->peer_name || !nla_put_string(msg, HS_A_ACCEPT_PEERNAME, t->peer_name)) &&
		  (!t->timeout_ms || !nla_put_u32(msg, HS_A_ACCEPT_TIMEOUT, t->timeout_ms)) &&
		  (!t->keyring || !nla_put_u32(msg, HS_A_ACCEPT_KEYRING, t->keyring)) &&
		  !nla_put_u32(msg, HS_A_ACCEPT_AUTH_MODE, t->auth_mode);
	// The nested certificate attribute is added if either serial is set; the other is then sent as
	// 0.
	if (ok && t->auth_mode == TLS_AUTH_X509 && (t->certificate || t->private_key)) {
		netlink_attr *nest = nla_nest_start(msg, HS_A_ACCEPT_CERTIFICATE);
		ok = nest && !nla_put_u32(msg, HS_A_X509_CERT, t->certificate) &&
		     !nla_put_u32(msg, HS_A_X509_PRIVKEY, t->private_key);
		if (ok)
			nla_nest_end(msg, nest);
	}
	if (!ok) {
		skb_free_now(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return genl_reply(msg, info);
}

// Runs once per request, through hs_request_complete. info is null when the kernel side ends the
// request (failed accept or namespace exit), and then no peer keys are reported.
void tls_hs_done(hs_request *req, int status, genl_request_info *info)
{
	tls_hs_state *t = tls_of(req);
	t->num_peer_keys = 0;
	if (info) {
		const netlink_msg_header *h = info->nlhdr;
		u32 at = NLMSG_HDRLEN + GENL_HDRLEN;
		auto *a =
		    reinterpret_cast<const netlink_attr *>(reinterpret_cast<const u8 *>(h) + at);
		int rem = int(h->len - at);
		// The message is walked by hand because the remote-auth attribute may repeat, while
		// info->attrs has one slot per type. Keys beyond MAX_PEER_KEYS are ignored.
		for (; nla_ok(a, rem); a = nla_next(a, &rem))
			if (nla_type(a) == HS_A_DONE_REMOTE_AUTH && nla_len(a) >= 4 &&
			    t->num_peer_keys < MAX_PEER_KEYS)
				memcpy(&t->peer_keys[t->num_peer_keys++], nla_data(a), 4);
	}
	if (!status)
		req->flags |= HS_SESSION;
	// The consumer receives the first peer key, or 0 if the agent sent none.
	t->done(t->data, status, t->num_peer_keys ? t->peer_keys[0] : 0);
}

constexpr netlink_attr_policy accept_policy[HS_A_ACCEPT_HANDLER_CLASS + 1] = {
    {},
    {},
    {.kind = NLA_U32, .validation = NLA_VALIDATE_MAX, .bounds = {0, 2}},
};

// Indexed by attribute number. The limit of 4095 on the status keeps its negation within the
// kernel's errno range.
constexpr netlink_attr_policy done_policy[HS_A_DONE_REMOTE_AUTH + 1] = {
    {},
    {.kind = NLA_U32, .validation = NLA_VALIDATE_MAX, .bounds = {0, 4095}},
    {.kind = NLA_S32},
    {.kind = NLA_U32},
};

constexpr genl_split_op handshake_ops[] = {
    {.doit = hs_cmd_accept,
     .policy = accept_policy,
     .maxattr = HS_A_ACCEPT_HANDLER_CLASS,
     .cmd = HS_CMD_ACCEPT,
     .flags = GENL_ADMIN_PERM | GENL_CMD_CAP_DO},
    {.doit = hs_cmd_done,
     .policy = done_policy,
     .maxattr = HS_A_DONE_REMOTE_AUTH,
     .cmd = HS_CMD_DONE,
     .flags = GENL_ADMIN_PERM | GENL_CMD_CAP_DO},
};

constexpr genl_mcast_group handshake_groups[] = {{"none", 0}, {"tlshd", 0}};

constinit genl_family_desc handshake_family = {
    .name = "handshake",
    .version = 1,
    .flags = GENL_FAMILY_NETNS_OK | GENL_FAMILY_PARALLEL,
    .n_split_ops = ARRAY_SIZE(handshake_ops),
    .n_mcgrps = ARRAY_SIZE(handshake_groups),
    .split_ops = handshake_ops,
    .mcgrps = handshake_groups,
};

// Scales the limit with memory and clamps it to 3..50: a quotient of 2 gives 3, 20 stays 20, and
// 1000 gives 50. A mem_unit of 0 counts as 1 to avoid dividing by zero.
int hs_net_init(net_namespace *net)
{
	hs_net_state *hn = state_of(net);
	sysinfo_memory mem = {};
	mm_fill_sysinfo(&mem);
	unsigned long unit = mem.mem_unit ? mem.mem_unit : 1;
	unsigned long max = mem.totalram / (25 * unit);
	hn->pending_max = int(max < 3 ? 3 : max > 50 ? 50 : max);
	hn->pending = 0;
	INIT_LIST_HEAD(&hn->requests);
	hn->flags = 0;
	spin_lock_init(&hn->lock);
	return 0;
}

// Stops new submits, then completes the waiting requests one by one with -ETIMEDOUT. The lock is
// released around each completion, since the done hook is consumer code and fput may destroy the
// socket.
void hs_net_exit(net_namespace *net)
{
	hs_net_state *hn = state_of(net);
	for (;;) {
		unsigned long irq = spin_lock_irqsave_flags(&all_lock);
		hn->flags |= 1;
		hs_request *req = nullptr;
		if (!list_empty(&hn->requests)) {
			req = list_entry(hn->requests.next, hs_request, pending);
			list_del_init(&req->pending);
			hn->pending--;
			(void)get_file(req->f);
		}
		spin_unlock_irqrestore(&all_lock, irq);
		if (!req)
			return;
		// The file pointer is kept locally because the request may be freed along with its socket
		// once the references go.
		file *f = req->f;
		(void)hs_request_complete(req, -ETIMEDOUT, nullptr);
		fput(f);
	}
}

pernet_ops hs_pernet_ops = {
    .list = LIST_HEAD_INIT(hs_pernet_ops.list),
    .init = hs_net_init,
    .pre_exit = nullptr,
    .exit = hs_net_exit,
    .id = &hs_net_id,
    .size = sizeof(hs_net_state),
};

int handshake_start(void)
{
	return handshake_init();
}
device_initcall(handshake_start);

} // namespace

extern "C" {

int tls_client_hello_anon(const tls_hs_params *params, gfp_mask gfp)
{
	return tls_submit(params, TLS_MSG_CLIENT_HELLO, TLS_AUTH_UNAUTH, false, gfp);
}

int tls_client_hello_x509(const tls_hs_params *params, gfp_mask gfp)
{
	return tls_submit(params, TLS_MSG_CLIENT_HELLO, TLS_AUTH_X509, true, gfp);
}

int tls_server_hello_x509(const tls_hs_params *params, gfp_mask gfp)
{
	return tls_submit(params, TLS_MSG_SERVER_HELLO, TLS_AUTH_X509, true, gfp);
}

// True means the cancel won and the done callback will not run. False means there was no request
// or it was already completed, so the callback may have run or still be running. An accepted
// request can be cancelled too; a later done from the agent then has no effect.
bool tls_handshake_cancel(sock *sk)
{
	hs_request *req = hs_request_find(sk);
	unsigned long irq = spin_lock_irqsave_flags(&all_lock);
	if (req && !list_empty(&req->pending)) {
		hs_net_state *hn = state_of(sock_net(sk));
		if (!(hn->flags & 1)) {
			list_del_init(&req->pending);
			hn->pending--;
		}
	}
	spin_unlock_irqrestore(&all_lock, irq);
	if (!req || (__atomic_fetch_or(&req->flags, HS_COMPLETED, __ATOMIC_ACQ_REL) & HS_COMPLETED))
		return false;
	fput(req->f);
	return true;
}

int hs_cmd_accept(skbuff *, genl_request_info *info)
{
	hs_net_state *hn = state_of(info->net);
	if (!hn)
		return -EOPNOTSUPP;
	if (!info->attrs || !info->attrs[HS_A_ACCEPT_HANDLER_CLASS]) {
		if (info->extack)
			info->extack->miss_type = HS_A_ACCEPT_HANDLER_CLASS;
		return -EINVAL;
	}
	u32 handler_class = *static_cast<u32 *>(nla_data(info->attrs[HS_A_ACCEPT_HANDLER_CLASS]));
	hs_request *req = hs_request_take_next(hn, handler_class);
	if (!req)
		return -EAGAIN;
	// The descriptor is only reserved here, as its number must go into the reply. It starts to
	// refer to the socket at fd_install, which takes over the reference from hs_request_take_next,
	// so that step has to come after the last one that can fail.
	int fd = get_unused_fd_flags(OPEN_CLOEXEC);
	int err = fd;
	if (fd >= 0) {
		err = req->flavour->accept(req, info, fd);
		if (!err) {
			fd_install(u32(fd), req->f);
			return 0;
		}
		put_unused_fd(u32(fd));
	}
	// Drops the reference meant for the descriptor; the completion below drops the request's own.
	fput(req->f);
	(void)hs_request_complete(req, -EIO, nullptr);
	return err;
}

int hs_cmd_done(skbuff *, genl_request_info *info)
{
	if (!info->attrs || !info->attrs[HS_A_DONE_SOCKFD]) {
		if (info->extack)
			info->extack->miss_type = HS_A_DONE_SOCKFD;
		return -EINVAL;
	}
	int fd = *static_cast<s32 *>(nla_data(info->attrs[HS_A_DONE_SOCKFD]));
	int err = 0;
	socket *s = sockfd_lookup(fd, &err);
	if (!s)
		return err;
	hs_request *req = s->sk ? hs_request_find(s->sk) : nullptr;
	if (!req) {
		sockfd_put(s);
		return -EBUSY;
	}
	// An agent that omits the status is treated as having failed. Otherwise the positive errno is
	// negated: 13 becomes -13, and 0 stays 0 for success.
	int status = -EIO;
	if (const netlink_attr *a = info->attrs[HS_A_DONE_STATUS])
		status = -int(*static_cast<u32 *>(nla_data(a)));
	(void)hs_request_complete(req, status, info);
	sockfd_put(s);
	return 0;
}

// The record type travels in a control message, as the two payload bytes carry only level and
// description. The send does not block; the result is 0 or a negative error.
int tls_hs_send_alert(socket *s, u8 level, u8 description)
{
	u8 alert[2] = {level, description};
	union {
		cmsg_header h;
		u8 bytes[CMSG_SPACE(1)];
	} control = {};
	control.h = {CMSG_LEN(1), SOL_TLS, TLS_SET_RECORD_TYPE};
	control.bytes[CMSG_ALIGN(sizeof(cmsg_header))] = TLS_RECORD_TYPE_ALERT;
	sock_message m = {};
	m.control = &control;
	m.control_len = sizeof(control);
	m.flags = SOCK_MSG_DONTWAIT;
	kvec vec = {alert, sizeof(alert)};
	int r = kernel_sendmsg(s, &m, &vec, 1, sizeof(alert));
	return r < 0 ? r : 0;
}

// Clearing HS_SESSION atomically lets just one of several closers send the close notification.
// Sockets without a successful handshake send nothing.
void tls_handshake_close(socket *s)
{
	hs_request *req = s && s->sk ? hs_request_find(s->sk) : nullptr;
	if (!req || !(__atomic_fetch_and(&req->flags, ~HS_SESSION, __ATOMIC_ACQ_REL) & HS_SESSION))
		return;
	(void)tls_hs_send_alert(s, TLS_ALERT_LEVEL_WARNING, TLS_ALERT_CLOSE_NOTIFY);
}

// The message must have a kvec iterator whose current segment holds at least the two alert bytes.
void tls_alert_recv(const sock *, const sock_message *m, u8 *level, u8 *description)
{
	const u8 *data = static_cast<const u8 *>(m->iter.kv->base);
	*level = data[0];
	*description = data[1];
}

// Returns 0 if the control message does not carry a TLS record type.
u8 tls_get_record_type(const sock *, const cmsg_header *c)
{
	if (c->level != SOL_TLS || c->type != TLS_GET_RECORD_TYPE)
		return 0;
	return reinterpret_cast<const u8 *>(c)[CMSG_ALIGN(sizeof(cmsg_header))];
}

// The table comes first because the netlink commands look requests up in it. Each failure undoes
// the earlier steps in reverse order.
int handshake_init(void)
{
	int err = rhashtable_init(&hs_requests, &hs_table_params);
	if (err) {
		pr_warn("handshake: hash initialization failed (%d)\n", err);
		return err;
	}
	err = genl_register_family(&handshake_family);
	if (err) {
		pr_warn("handshake: netlink registration failed (%d)\n", err);
		rhashtable_destroy(&hs_requests);
		return err;
	}
	err = register_pernet_subsys(&hs_pernet_ops);
	if (err) {
		pr_warn("handshake: pernet registration failed (%d)\n", err);
		(void)genl_unregister_family(&handshake_family);
		rhashtable_destroy(&hs_requests);
	}
	return err;
}

} // extern "C"
