/*
 * Netlink on the host: a dump resumed over three receive buffers (with a
 * second dump refused while it runs), broadcast to a group's members with
 * its failure reports, generic-netlink group numbers taken
 * in runs from the global bitmap, small operations, per-socket private data
 * and sends to every namespace, routing-netlink handlers run with the
 * lock held (deferred frees at unlock) or without it, handshake requests
 * (at most three pending, completed once; the accept linking the request's
 * key ring; one close-notify alert after an established session), and
 * policy descriptions.
 */
#include "../../fs/fake_fs.h"
#include "../core/net_test_fixture.h"
#include "genl_internal.h"
#include "socket_record.h"

#include <norva/errno.h>
#include <norva/err.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/genetlink.h>
#include <norva/handshake.h>
#include <norva/iov_iter.h>
#include <norva/key.h>
#include <norva/net_namespace.h>
#include <norva/task_create.h>
#include <norva/cred.h>
#include <norva/mount.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

// Runs the netlink code in a host process over its own sockets. Netlink::SetUpTestSuite starts the
// stack once and makes the kernel socket of TEST_UNIT; tests send with send_kernel, whose handlers
// have run by the time it returns, and collect what arrives with receive. Handlers such as
// dump_request, small_doit, locked_get and record_done leave their findings in globals or records
// that the tests read afterwards. Families stay registered across tests unless a test removes
// them, so test order affects group numbers. The policy description tests use plain buffers and no
// fixture.
constexpr int TEST_UNIT = 20;
constexpr u16 TEST_TYPE = 0x30;
// Each message takes 16 + 1000 = 1016 bytes, so the six take 6096. That is more than one 4096-byte
// receive, which forces the dump to resume.
constexpr u32 DUMP_MESSAGES = 6, DUMP_PAYLOAD = 1000;

// Starts at 1, which is no error code, so the test can tell a refused second dump from one that
// was never tried.
int dump_second_request = 1;

// Fills one buffer per call. args[0] lives as long as the dump and holds the number of messages
// sent, so each call goes on where the last one stopped.
int dump_fill(skbuff *skb, netlink_dump_state *st)
{
	long &sent = st->args[0];
	u32 portid = netlink_meta(st->skb)->portid;
	while (sent < long(DUMP_MESSAGES)) {
		netlink_msg_header *h = netlink_msg_header_put(skb, portid, st->nlh->seq, TEST_TYPE,
							       DUMP_PAYLOAD, NLM_F_MULTI);
		// The message did not fit. sent has not moved, so the next call builds the same message.
		if (!h)
			break;
		memset(nlmsg_data(h), int(sent), DUMP_PAYLOAD);
		sent++;
	}
	// Once all six are sent the loop adds nothing and the length is 0, which tells the dump code
	// to finish with NLMSG_DONE.
	return int(skb->len);
}

// -EINTR means the dump has started. A second one is then tried on the same socket while the first
// still has messages to send, and its result is kept for the test.
int dump_request(skbuff *skb, netlink_msg_header *h, netlink_extack_record *)
{
	netlink_dump_setup setup = {};
	setup.dump = dump_fill;
	int err = netlink_begin_dump(skb->sk, skb, h, &setup);
	if (err == -EINTR)
		dump_second_request = netlink_begin_dump(skb->sk, skb, h, &setup);
	return err;
}

void dump_input(skbuff *skb)
{
	(void)netlink_receive_each_message(skb, dump_request);
}

// Made once by the fixture and shared by the tests; no test releases it.
sock *test_unit_kernel_sock;

constexpr netlink_kernel_config dump_config = {0, 0, dump_input, nullptr, nullptr, nullptr};

struct Netlink : NetWorld {
	static void SetUpTestSuite()
	{
		NetWorld::SetUpTestSuite();
		static bool started;
		// The suite's set-up can run more than once in a process, while caches, families and the
		// kernel socket may be made only once. A failed ASSERT returns before started is set.
		if (!started) {
			fake_fs_caches_init();
			mount_cache_init();
			sock_boot_init();
			// The netlink family comes before genl_start, which makes a kernel socket of that
			// family.
			ASSERT_EQ(netlink_family_init(), 0);
			ASSERT_EQ(genl_start(), 0);
			test_unit_kernel_sock =
			    netlink_kernel_sock_create(&init_net, TEST_UNIT, nullptr, &dump_config);
			ASSERT_NE(test_unit_kernel_sock, nullptr);
		}
		started = true;
	}

	// Returns an unbound socket, or null after a recorded failure. The caller releases it, or
	// hands it to a file that does.
	static socket *user_socket(int unit)
	{
		socket *s = nullptr;
		EXPECT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_NETLINK, SOCK_TYPE_RAW, unit, &s),
			  0);
		return s;
	}
	// Port 0 addresses the kernel socket. The request is handled inside the send, so tests can
	// check a handler's effects right after this returns.
	static int send_kernel(socket *s, const void *msg, size_t len)
	{
		netlink_sockaddr to = {SOCK_FAMILY_NETLINK, 0, 0, 0};
		sock_message m = {};
		m.name = &to;
		m.name_len = sizeof(to);
		kvec v = {const_cast<void *>(msg), len};
		return kernel_sendmsg(s, &m, &v, 1, len);
	}
	// Reads at most 4096 bytes and cuts out to what arrived. On an error out is empty and the
	// negative code is returned. It does not wait, so loops that run while the result is above 0
	// end when the queue is empty.
	static int receive(socket *s, std::vector<u8> &out)
	{
		out.assign(8192, 0);
		sock_message m = {};
		kvec v = {out.data(), 4096};
		int n = kernel_recvmsg(s, &m, &v, 1, 4096, SOCK_MSG_DONTWAIT);
		out.resize(n > 0 ? size_t(n) : 0);
		return n;
	}
};

/* The messages of one received buffer: (type, flags, seq) each. */
struct seen_message {
	u16 type, flags;
	u32 seq;
	// Filled for NLMSG_DONE only; 0 for other types.
	int status;
};
std::vector<seen_message> messages_of(const std::vector<u8> &buf)
{
	std::vector<seen_message> out;
	for (size_t at = 0; at + NLMSG_HDRLEN <= buf.size();) {
		netlink_msg_header h;
		memcpy(&h, &buf[at], sizeof(h));
		// A length below the header size could keep the loop from advancing, and one past the end
		// would read outside the buffer; parsing stops at either.
		if (h.len < NLMSG_HDRLEN || at + h.len > buf.size())
			break;
		int status = 0;
		if (h.type == NLMSG_DONE)
			memcpy(&status, &buf[at + NLMSG_HDRLEN], 4);
		out.push_back({h.type, h.nlmsg_flags, h.seq, status});
		// Messages start on 4-byte boundaries: a length of 17 moves on by 20.
		at += netlink_align(h.len);
	}
	return out;
}

TEST_F(Netlink, DumpResumesOverThreeBuffersAndEndsWithDone)
{
	socket *s = user_socket(TEST_UNIT);
	ASSERT_NE(s, nullptr);
	std::vector<u8> buf;
	netlink_msg_header req = {NLMSG_HDRLEN, TEST_TYPE, NLM_F_REQUEST | NLM_F_DUMP, 77, 0};
	ASSERT_EQ(send_kernel(s, &req, sizeof(req)), int(sizeof(req)));
	// The refused second start must not disturb the first dump, whose messages are counted below.
	EXPECT_EQ(dump_second_request, -EBUSY);

	std::vector<size_t> per_buffer;
	std::vector<seen_message> all;
	while (receive(s, buf) > 0) {
		auto got = messages_of(buf);
		per_buffer.push_back(got.size());
		all.insert(all.end(), got.begin(), got.end());
	}
	/* Three data messages fit a buffer; the end comes alone in the third. */
	EXPECT_EQ(per_buffer, (std::vector<size_t>{3, 3, 1}));
	// Six data messages and the closing NLMSG_DONE.
	ASSERT_EQ(all.size(), DUMP_MESSAGES + 1);
	for (u32 i = 0; i < DUMP_MESSAGES; i++)
		EXPECT_TRUE(all[i].type == TEST_TYPE && (all[i].flags & NLM_F_MULTI) &&
			    all[i].seq == 77);
	EXPECT_EQ(all.back().type, NLMSG_DONE);
	EXPECT_TRUE(all.back().flags & NLM_F_MULTI);
	EXPECT_EQ(all.back().status, 0);
	EXPECT_EQ(all.back().seq, 77u);
	sock_release(s);
}

TEST_F(Netlink, BroadcastReachesMembersAndReportsFailuresToWhoAsked)
{
	socket *a = user_socket(TEST_UNIT), *b = user_socket(TEST_UNIT);
	ASSERT_TRUE(a && b);
	for (socket *s : {a, b}) {
		// The bind address holds a bit mask in which bit 0 stands for group 1; the broadcast calls
		// below take the group number itself.
		netlink_sockaddr addr = {SOCK_FAMILY_NETLINK, 0, 0, 0x1}; /* group 1 */
		ASSERT_EQ(kernel_bind(s, reinterpret_cast<sock_address *>(&addr), sizeof(addr)), 0);
	}
	int one = 1;
	// Only a asks to have its delivery failures reported to the sender. That is why the overrun
	// below turns into the broadcast's return value.
	ASSERT_EQ(a->ops->setsockopt(a, SOL_NETLINK, NETLINK_BROADCAST_ERROR, {&one, true}, 4), 0);
	// A broadcast uses up its buffer, so each call gets a new one.
	auto message = [] {
		skbuff *skb = __alloc_skb(64, GFP_KERNEL);
		(void)netlink_msg_header_put(skb, 0, 0, TEST_TYPE, 32, 0);
		netlink_meta(skb)->dst_group = 1;
		return skb;
	};
	sock *k = test_unit_kernel_sock;
	EXPECT_TRUE(netlink_has_listeners(k, 1));
	EXPECT_FALSE(netlink_has_listeners(k, 2));
	// Group 2 has no members, so there is nobody to deliver to.
	EXPECT_EQ(netlink_broadcast_group(k, message(), 0, 2, GFP_KERNEL), -ESRCH);
	EXPECT_EQ(netlink_broadcast_group(k, message(), 0, 1, GFP_KERNEL), 0);
	/* a holds a message and may hold no more; b still gets the next one. */
	a->sk->rcvbuf = 1;
	// The error comes from a alone; the same call still queues the message for b, as the counts at
	// the end show.
	EXPECT_EQ(netlink_broadcast_group(k, message(), 0, 1, GFP_KERNEL), -ENOBUFS);
	/* The overrun is a's error: its next receive reports it, then its one message comes. */
	EXPECT_EQ(a->sk->err, ENOBUFS);
	EXPECT_EQ(b->sk->err, 0);
	std::vector<u8> buf;
	// This receive takes the error and clears it. Without it, the counting loop for a would stop
	// at once and count 0.
	EXPECT_EQ(receive(a, buf), -ENOBUFS);
	int got_a = 0, got_b = 0;
	while (receive(a, buf) > 0)
		got_a++;
	while (receive(b, buf) > 0)
		got_b++;
	EXPECT_EQ(got_a, 1);
	EXPECT_EQ(got_b, 2);
	sock_release(a);
	sock_release(b);
	EXPECT_FALSE(netlink_has_listeners(k, 1));
}

/* A netlink socket bound to port and its file (requests need one). */
socket *bound_socket(int unit, u32 port, file **f)
{
	socket *s = Netlink::user_socket(unit);
	if (!s)
		return nullptr;
	netlink_sockaddr a = {SOCK_FAMILY_NETLINK, 0, port, 0};
	EXPECT_EQ(s->ops->bind(s, reinterpret_cast<sock_address *>(&a), sizeof(a)), 0);
	*f = socket_file_alloc(s, OPEN_RDWR, "netlink");
	EXPECT_FALSE(is_error_or_null(*f));
	return s;
}

/* Port 0 of each namespace is that namespace's kernel socket, however often it is asked for,
 * and nothing once it is released. */
TEST_F(Netlink, KernelPortOfEachNamespace)
{
	net_namespace *other = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(is_error_ptr(other));
	sock *there = netlink_kernel_sock_create(other, TEST_UNIT, nullptr, &dump_config);
	ASSERT_NE(there, nullptr);
	// A lookup returns its record with a reference held. It is dropped at once, since the pointer
	// is only compared and never followed.
	auto found_in = [](net_namespace *net) {
		netlink_socket_record *n = netlink_lookup_port(net, TEST_UNIT, 0);
		if (n)
			sock_put(&n->sk);
		return n;
	};
	// Switching between namespaces, and asking one twice in a row, would show an answer wrongly
	// carried over from the namespace asked before.
	for (int round = 0; round < 2; round++) {
		EXPECT_EQ(found_in(other), nlk_of(there));
		EXPECT_EQ(found_in(&init_net), nlk_of(test_unit_kernel_sock));
		EXPECT_EQ(found_in(&init_net), nlk_of(test_unit_kernel_sock));
		EXPECT_EQ(found_in(other), nlk_of(there));
	}
	// Releasing this namespace's kernel socket must leave the one in init_net in place, which the
	// next two lookups check.
	netlink_kernel_sock_release(there);
	EXPECT_EQ(found_in(other), nullptr);
	EXPECT_EQ(found_in(&init_net), nlk_of(test_unit_kernel_sock));
	/* A new kernel socket of that namespace takes port 0 again. */
	there = netlink_kernel_sock_create(other, TEST_UNIT, nullptr, &dump_config);
	ASSERT_NE(there, nullptr);
	EXPECT_EQ(found_in(&init_net), nlk_of(test_unit_kernel_sock));
	EXPECT_EQ(found_in(other), nlk_of(there));
	netlink_kernel_sock_release(there);
	EXPECT_EQ(found_in(other), nullptr);
	EXPECT_EQ(found_in(&init_net), nlk_of(test_unit_kernel_sock));
	net_namespace_put(other);
}

TEST_F(Netlink, PortsAreKeyedByNamespaceAndPort)
{
	net_namespace *other = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(is_error_ptr(other));
	socket *here = user_socket(TEST_UNIT), *again = user_socket(TEST_UNIT), *there = nullptr;
	ASSERT_EQ(sock_create_kern(other, SOCK_FAMILY_NETLINK, SOCK_TYPE_RAW, TEST_UNIT, &there),
		  0);
	ASSERT_TRUE(here && again && there);
	netlink_sockaddr a = {SOCK_FAMILY_NETLINK, 0, 7301, 0};
	auto *addr = reinterpret_cast<sock_address *>(&a);
	ASSERT_EQ(here->ops->bind(here, addr, sizeof(a)), 0);
	/* The same port in the same namespace is taken; in another it is free. */
	EXPECT_EQ(again->ops->bind(again, addr, sizeof(a)), -EADDRINUSE);
	ASSERT_EQ(there->ops->bind(there, addr, sizeof(a)), 0);
	netlink_socket_record *found = netlink_lookup_port(&init_net, TEST_UNIT, 7301);
	EXPECT_EQ(found, nlk_of(here->sk));
	// Each successful lookup holds a reference; without this put the socket would outlive its
	// release.
	if (found)
		sock_put(&found->sk);
	found = netlink_lookup_port(other, TEST_UNIT, 7301);
	EXPECT_EQ(found, nlk_of(there->sk));
	if (found)
		sock_put(&found->sk);
	EXPECT_EQ(netlink_lookup_port(&init_net, TEST_UNIT, 7302), nullptr);
	/* Many ports: the table grows and every one is still found, then freed on close. */
	std::vector<socket *> many;
	// Ports 8000 to 8199, clear of the 7301 bound above.
	for (u32 i = 0; i < 200; i++) {
		socket *s = user_socket(TEST_UNIT);
		ASSERT_NE(s, nullptr);
		netlink_sockaddr b = {SOCK_FAMILY_NETLINK, 0, 8000 + i, 0};
		ASSERT_EQ(s->ops->bind(s, reinterpret_cast<sock_address *>(&b), sizeof(b)), 0);
		many.push_back(s);
	}
	for (u32 i = 0; i < 200; i++) {
		found = netlink_lookup_port(&init_net, TEST_UNIT, 8000 + i);
		EXPECT_EQ(found, nlk_of(many[i]->sk)) << i;
		if (found)
			sock_put(&found->sk);
	}
	for (socket *s : many)
		sock_release(s);
	// 8100 was the port of many[100], which has just been closed.
	EXPECT_EQ(netlink_lookup_port(&init_net, TEST_UNIT, 8100), nullptr);
	sock_release(here);
	/* The closed socket's port can be taken again. */
	EXPECT_EQ(again->ops->bind(again, addr, sizeof(a)), 0);
	sock_release(again);
	sock_release(there);
	net_namespace_put(other);
}

TEST_F(Netlink, KernelBuffersAreTrimmedAndLargeSendsArriveWhole)
{
	file *f;
	socket *r = bound_socket(TEST_UNIT, 7201, &f);
	socket *w = user_socket(TEST_UNIT);
	ASSERT_TRUE(r && w);
	/* Mostly free tail room: the receiver is charged for the trimmed buffer only. */
	skbuff *skb = __alloc_skb(8192, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	(void)netlink_msg_header_put(skb, 0, 0, TEST_TYPE, 100, 0);
	// Read before the send, because netlink_unicast takes the buffer over and may replace its
	// memory.
	u32 before = skb->truesize;
	ASSERT_EQ(netlink_unicast(test_unit_kernel_sock, skb, 7201, 1), int(NLMSG_HDRLEN + 100));
	int charged = atomic_read(&r->sk->rmem_alloc);
	EXPECT_GT(charged, 0);
	// The message is 16 + 100 = 116 bytes in a buffer made for 8192, so after trimming the charge
	// has to be well under half.
	EXPECT_LT(u32(charged), before / 2);
	std::vector<u8> buf;
	EXPECT_EQ(receive(r, buf), int(NLMSG_HDRLEN + 100));
	// Reading the message gives its whole charge back to the socket.
	EXPECT_EQ(atomic_read(&r->sk->rmem_alloc), 0);
	/* A buffer mostly full keeps its head. */
	skb = __alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	(void)netlink_msg_header_put(skb, 0, 0, TEST_TYPE, 200, 0);
	// The message fills 216 of 256 bytes. Finding the same head pointer in the receive queue shows
	// that the data was not copied.
	u8 *head = skb->head;
	ASSERT_EQ(netlink_unicast(test_unit_kernel_sock, skb, 7201, 1), int(NLMSG_HDRLEN + 200));
	EXPECT_EQ(r->sk->receive_queue.next->head, head);
	EXPECT_EQ(receive(r, buf), int(NLMSG_HDRLEN + 200));

	/* A 64 KiB send to a port: one buffer, bytes intact (its head is virtual on the console).
	 */
	constexpr u32 big = 65536;
	// Both limits are raised to 128 KiB, as the 64 KiB payload is charged together with its
	// overhead.
	w->sk->sndbuf = int(2 * big);
	r->sk->rcvbuf = int(2 * big);
	std::vector<u8> out(big);
	for (u32 i = 0; i < big; i++)
		out[i] = u8(i * 7 + 3);
	netlink_sockaddr to = {SOCK_FAMILY_NETLINK, 0, 7201, 0};
	sock_message m = {};
	m.name = &to;
	m.name_len = sizeof(to);
	kvec v = {out.data(), big};
	ASSERT_EQ(kernel_sendmsg(w, &m, &v, 1, big), int(big));
	// One queued buffer means that the send was not split.
	ASSERT_EQ(r->sk->receive_queue.qlen, 1u);
	std::vector<u8> in(big);
	sock_message rm = {};
	kvec rv = {in.data(), big};
	ASSERT_EQ(kernel_recvmsg(r, &rm, &rv, 1, big, SOCK_MSG_DONTWAIT), int(big));
	EXPECT_EQ(in, out);
	EXPECT_EQ(atomic_read(&r->sk->rmem_alloc), 0);
	sock_release(w);
	// Releases r too, as its file owns it.
	fput(f);
}

int nop_doit(skbuff *, genl_request_info *)
{
	return 0;
}

constexpr genl_full_op nop_ops[] = {{.doit = nop_doit, .cmd = 1}};

// Expects that no other family holds groups beyond the start-up ones. The handshake family has
// groups and stays registered, so its tests have to come later in the file.
TEST_F(Netlink, GenericGroupsTakeTheLowestFreeRunAndGrowTheBitmap)
{
	static constexpr genl_mcast_group three[] = {{"a", 0}, {"b", 0}, {"c", 0}};
	// Static because the registered family points at the array; the loop names the groups "a" to
	// "o".
	static genl_mcast_group fifteen[15];
	for (int i = 0; i < 15; i++)
		fifteen[i] = {{char('a' + i), 0}, 0};
	static genl_family_desc small = {
	    .name = "test-three", .n_ops = 1, .n_mcgrps = 3, .ops = nop_ops, .mcgrps = three};
	static genl_family_desc large = {
	    .name = "test-fifteen", .n_ops = 1, .n_mcgrps = 15, .ops = nop_ops, .mcgrps = fifteen};
	ASSERT_EQ(genl_register_family(&small), 0);
	ASSERT_EQ(genl_register_family(&large), 0);
	/* 0, 1, 16, 17 and 18 are taken from the start: 2-4, then 19-33 past 16. */
	EXPECT_EQ(small.mcgrp_offset, 2u);
	// After small has taken 2-4, only the 11 numbers 5-15 are free below 16. Fifteen do not fit
	// there, so the run starts after 18 and ends at 19 + 14 = 33.
	EXPECT_EQ(large.mcgrp_offset, 19u);
	EXPECT_GE(small.id, 19u);
	EXPECT_EQ(large.id, small.id + 1);
	// Only the name clashes: this family has its own description and no groups.
	static genl_family_desc again = {.name = "test-three", .n_ops = 1, .ops = nop_ops};
	EXPECT_EQ(genl_register_family(&again), -EEXIST);
	/* Released numbers are taken again by the next family that fits. */
	EXPECT_EQ(genl_unregister_family(&small), 0);
	static genl_family_desc reuse = {
	    .name = "test-reuse", .n_ops = 1, .n_mcgrps = 3, .ops = nop_ops, .mcgrps = three};
	ASSERT_EQ(genl_register_family(&reuse), 0);
	// 2-4 is free again and is the lowest run of three, although large still holds 19-33.
	EXPECT_EQ(reuse.mcgrp_offset, 2u);
	EXPECT_EQ(genl_unregister_family(&reuse), 0);
	EXPECT_EQ(genl_unregister_family(&large), 0);
	EXPECT_EQ(genl_unregister_family(&large), -ENOENT);
}

// These are globals because the handlers and the capture-free lambdas below are plain function
// pointers with no argument for test state.
int small_calls;
u32 small_seen_value;
int privs_made, privs_ended;

int small_doit(skbuff *, genl_request_info *info)
{
	small_calls++;
	// The attribute table can be null, and an attribute that was not sent is a null entry.
	if (info->attrs && info->attrs[1])
		memcpy(&small_seen_value, nla_data(info->attrs[1]), 4);
	return 0;
}
int small_dumpit(skbuff *, netlink_dump_state *)
{
	return 0;
}

TEST_F(Netlink, GenericSmallOperationsPrivateDataAndSendsToEveryNamespace)
{
	static constexpr netlink_attr_policy policy[] = {{}, {.kind = NLA_U32}};
	// Command 1 has only a do form and command 2 only a dump form, so each lookup of the other
	// form below must fail.
	static constexpr genl_small_op small[] = {{.doit = small_doit, .cmd = 1},
						  {.dumpit = small_dumpit, .cmd = 2}};
	static constexpr genl_mcast_group all[] = {{"all", 0}};
	static genl_family_desc fam = {.name = "test-small",
				       .maxattr = 1,
				       .n_small_ops = 2,
				       .n_mcgrps = 1,
				       .resv_start_op = 2,
				       .policy = policy,
				       .small_ops = small,
				       .mcgrps = all,
				       .sock_priv_size = 16,
				       .sock_priv_init = [](void *) { privs_made++; },
				       .sock_priv_destroy = [](void *) { privs_ended++; }};
	ASSERT_EQ(genl_register_family(&fam), 0);

	/* A small operation takes the family's policy; it has only the forms it names. */
	genl_split_op op;
	ASSERT_EQ(genl_find_op(&fam, 1, GENL_CMD_CAP_DO, &op), 0);
	EXPECT_EQ(op.policy, policy);
	EXPECT_EQ(op.maxattr, 1u);
	EXPECT_EQ(op.flags, GENL_CMD_CAP_DO);
	EXPECT_EQ(genl_find_op(&fam, 1, GENL_CMD_CAP_DUMP, &op), -ENOENT);
	EXPECT_EQ(genl_find_op(&fam, 2, GENL_CMD_CAP_DUMP, &op), 0);
	EXPECT_EQ(genl_find_op(&fam, 2, GENL_CMD_CAP_DO, &op), -ENOENT);

	/* A request reaches the small do handler with its attribute parsed. */
	socket *s = user_socket(NETLINK_GENERIC);
	ASSERT_NE(s, nullptr);
	struct {
		netlink_msg_header h;
		genlmsg_header g;
		netlink_attr a;
		u32 v;
	} req = {{sizeof(req), u16(fam.id), NLM_F_REQUEST, 1, 0}, {1, 0, 0}, {8, 1}, 0x5eed};
	ASSERT_EQ(send_kernel(s, &req, sizeof(req)), int(sizeof(req)));
	EXPECT_EQ(small_calls, 1);
	EXPECT_EQ(small_seen_value, 0x5eedu);

	/* Private data: made once per socket, ended when the socket closes. */
	void *p1 = genl_sock_priv_get(&fam, s->sk);
	ASSERT_FALSE(is_error_or_null(p1));
	EXPECT_EQ(genl_sock_priv_get(&fam, s->sk), p1);
	EXPECT_EQ(privs_made, 1);
	sock_release(s);
	// The family is still registered here, so it is the closing socket that ends the data.
	EXPECT_EQ(privs_ended, 1);

	/* A send to every namespace reaches a listener in each. */
	net_namespace *other = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(is_error_ptr(other));
	socket *here = user_socket(NETLINK_GENERIC), *there = nullptr;
	ASSERT_EQ(
	    sock_create_kern(other, SOCK_FAMILY_NETLINK, SOCK_TYPE_RAW, NETLINK_GENERIC, &there),
	    0);
	auto message = []() {
		skbuff *m = __alloc_skb(256, GFP_KERNEL);
		void *hdr = m ? genlmsg_put(m, 0, 0, &fam, 0, 1) : nullptr;
		if (hdr)
			genlmsg_end(m, hdr);
		return m;
	};
	// Nobody has joined the group in either namespace yet.
	EXPECT_EQ(genlmsg_multicast_allns(&fam, message(), 0, 0), -ESRCH);
	// Membership takes the global group number, while the multicast calls take the index within
	// the family, here 0.
	int group = int(fam.mcgrp_offset);
	for (socket *each : {here, there})
		ASSERT_EQ(each->ops->setsockopt(each, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
						{&group, true}, sizeof(group)),
			  0);
	EXPECT_EQ(genlmsg_multicast_allns(&fam, message(), 0, 0), 0);
	std::vector<u8> buf;
	EXPECT_GT(receive(here, buf), 0);
	EXPECT_GT(receive(there, buf), 0);
	// The family has one group, so index 1 is out of range. The index is checked against the
	// family's own count.
	EXPECT_EQ(genlmsg_multicast_allns(&fam, message(), 0, 1), -EINVAL);
	sock_release(here);
	sock_release(there);
	net_namespace_put(other);
	EXPECT_EQ(genl_unregister_family(&fam), 0);

	/* Refused at registration: a command given twice across the forms, relaxed strict ones. */
	static constexpr genl_full_op full3[] = {{.doit = nop_doit, .cmd = 3}};
	static constexpr genl_small_op small3[] = {{.doit = small_doit, .cmd = 3}};
	// Command 3 appears once in each table; the clash shows only when the full and small
	// operations are checked together.
	static genl_family_desc twice = {
	    .name = "test-twice", .n_ops = 1, .n_small_ops = 1, .ops = full3, .small_ops = small3};
	EXPECT_EQ(genl_register_family(&twice), -EINVAL);
	static constexpr genl_small_op relaxed[] = {
	    {.doit = small_doit, .cmd = 4, .validate = GENL_DONT_VALIDATE_STRICT}};
	// Commands from resv_start_op on must be strict. Command 4 is refused with a limit of 4 and
	// accepted once the limit is 5. The same description is used again, so the refusal must not
	// have left it registered.
	static genl_family_desc strict = {
	    .name = "test-strict", .n_small_ops = 1, .resv_start_op = 4, .small_ops = relaxed};
	EXPECT_EQ(genl_register_family(&strict), -EINVAL);
	strict.resv_start_op = 5;
	ASSERT_EQ(genl_register_family(&strict), 0);
	EXPECT_EQ(genl_unregister_family(&strict), 0);
}

constexpr u16 RTM_GETROUTE = 26;
constexpr int TEST_FAMILY = 99;
bool held_in_handler, freed_in_handler, freed;

// Runs as the buffer's destructor, so freed turns true at the moment the buffer is really freed.
void note_free(skbuff *)
{
	freed = true;
}

// Records whether the lock is held, then defers the free of a buffer. freed is copied after the
// deferral, so it shows whether the free ran at once or was put off.
int locked_get(skbuff *, netlink_msg_header *, netlink_extack_record *)
{
	held_in_handler = rtnl_is_locked();
	skbuff *skb = __alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	skb->destructor = note_free;
	// First and last are the same buffer: a list of one.
	rtnl_defer_free_skbs(skb, skb);
	freed_in_handler = freed;
	return 0;
}

TEST_F(Netlink, RoutingHandlersRunUnderTheLockAndItsDeferredFreesRunAtUnlock)
{
	static const rtnl_msg_handler_entry entries[] = {
	    {nullptr, TEST_FAMILY, RTM_GETROUTE, locked_get, nullptr, 0},
	};
	ASSERT_EQ(rtnl_handlers_register(entries, 1), 0);
	socket *s = user_socket(NETLINK_ROUTE);
	ASSERT_NE(s, nullptr);
	// The byte after the header selects the address family. With the type, it leads to the
	// registered entry; the padding brings the body to 4 bytes.
	struct {
		netlink_msg_header h;
		u8 family, pad[3];
	} req = {{sizeof(req), RTM_GETROUTE, NLM_F_REQUEST, 5, 0}, u8(TEST_FAMILY), {}};
	// Cleared just before the send, so a true value afterwards comes from this request's buffer.
	freed = false;
	ASSERT_EQ(send_kernel(s, &req, sizeof(req)), int(sizeof(req)));
	EXPECT_TRUE(held_in_handler);
	EXPECT_FALSE(freed_in_handler);
	// The handler still saw false, so the free ran between its return and the end of the send,
	// when the lock was dropped.
	EXPECT_TRUE(freed);
	EXPECT_FALSE(rtnl_is_locked());

	/* With flag 0x1 the same handler runs without the lock. */
	rtnl_unregister_handler_array(entries, 1);
	static const rtnl_msg_handler_entry unlocked[] = {
	    {nullptr, TEST_FAMILY, RTM_GETROUTE, locked_get, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
	};
	ASSERT_EQ(rtnl_handlers_register(unlocked, 1), 0);
	ASSERT_EQ(send_kernel(s, &req, sizeof(req)), int(sizeof(req)));
	EXPECT_FALSE(held_in_handler);
	rtnl_unregister_handler_array(unlocked, 1);
	/* The buffer deferred without the lock waits for the next unlock. */
	rtnl_lock();
	rtnl_unlock();
	sock_release(s);
}

struct done_record {
	int calls;
	int status;
};

// Completion callback of the handshake requests; data is the done_record given with the request.
// Counting calls shows both a missing and a repeated completion.
void record_done(void *data, int status, u32)
{
	auto *r = static_cast<done_record *>(data);
	r->calls++;
	r->status = status;
}

TEST_F(Netlink, HandshakeKeepsThreePendingAndCompletesOnce)
{
	ASSERT_EQ(handshake_init(), 0);
	/* An agent listens on the family's group "tlshd". */
	const genl_family_desc *family = genl_family_find_name("handshake");
	ASSERT_NE(family, nullptr);
	socket *agent = user_socket(NETLINK_GENERIC);
	ASSERT_NE(agent, nullptr);
	// The listening group is the second of the family, hence the 1 added to its first number.
	int group = int(family->mcgrp_offset) + 1;
	ASSERT_EQ(agent->ops->setsockopt(agent, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, {&group, true},
					 sizeof(group)),
		  0);
	socket *s[4];
	file *f[4];
	// Each socket gets a file, since a request needs one and the done command finds its socket
	// through a descriptor.
	for (int i = 0; i < 4; i++) {
		s[i] = user_socket(NETLINK_USERSOCK);
		ASSERT_NE(s[i], nullptr);
		f[i] = socket_file_alloc(s[i], OPEN_RDWR, "netlink");
		ASSERT_FALSE(is_error_or_null(f[i]));
	}
	done_record rec[4] = {};
	for (int i = 0; i < 3; i++) {
		tls_hs_params p = {s[i], record_done, &rec[i], nullptr, 0, 0, 0, 0};
		EXPECT_EQ(tls_client_hello_anon(&p, GFP_KERNEL), 0);
	}
	/* This machine's memory allows three: the fourth never runs its callback. */
	tls_hs_params fourth = {s[3], record_done, &rec[3], nullptr, 0, 0, 0, 0};
	EXPECT_EQ(tls_client_hello_anon(&fourth, GFP_KERNEL), -EAGAIN);

	/* The agent's done with status 5 for socket 0, held as one of its descriptors. */
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	// The descriptor takes a reference of its own, which close_fd drops later, so f[0] stays valid
	// for the fput at the end.
	fd_install(u32(fd), get_file(f[0]));
	struct {
		netlink_msg_header h;
		genlmsg_header g;
		netlink_attr status_hdr;
		u32 status;
		netlink_attr fd_hdr;
		s32 fd;
	} done_msg = {{sizeof(done_msg), 0, NLM_F_REQUEST, 1, 0}, {3, 1, 0}, {8, 1}, 5, {8, 2}, fd};
	// Indexed by attribute type, 1 for the status and 2 for the descriptor. The entries point into
	// done_msg, so changing a field there changes the next call.
	const netlink_attr *attrs[4] = {nullptr, &done_msg.status_hdr, &done_msg.fd_hdr, nullptr};
	genl_request_info info = {};
	info.nlhdr = &done_msg.h;
	info.genlhdr = &done_msg.g;
	info.attrs = attrs;
	info.net = &init_net;
	// The handler is called directly and not through a socket, so the message type of 0 does not
	// matter.
	EXPECT_EQ(hs_cmd_done(nullptr, &info), 0);
	EXPECT_EQ(rec[0].calls, 1);
	// The agent sends a positive error number and the callback gets it negated: 5 becomes -5.
	EXPECT_EQ(rec[0].status, -5);
	/* Completed already: neither a second done nor a cancel runs the callback again. */
	EXPECT_EQ(hs_cmd_done(nullptr, &info), 0);
	EXPECT_FALSE(tls_handshake_cancel(s[0]->sk));
	EXPECT_EQ(rec[0].calls, 1);
	/* A second request for a socket that has one; the first stays and cancels. */
	tls_hs_params again = {s[1], record_done, &rec[1], nullptr, 0, 0, 0, 0};
	EXPECT_EQ(tls_client_hello_anon(&again, GFP_KERNEL), -EBUSY);
	/* A socket without a request is refused by done. */
	EXPECT_TRUE(tls_handshake_cancel(s[1]->sk));
	// A cancelled request ends without its callback, and the refused duplicate did not run it
	// either.
	EXPECT_EQ(rec[1].calls, 0);
	EXPECT_TRUE(tls_handshake_cancel(s[2]->sk));
	int fd3 = get_unused_fd_flags(0);
	ASSERT_GE(fd3, 0);
	fd_install(u32(fd3), get_file(f[3]));
	// Only the descriptor changes; it now names s[3], whose request was refused and so never
	// became pending.
	done_msg.fd = fd3;
	EXPECT_EQ(hs_cmd_done(nullptr, &info), -EBUSY);
	EXPECT_EQ(close_fd(u32(fd)), 0);
	EXPECT_EQ(close_fd(u32(fd3)), 0);
	/* Each pending request was announced to the agent. */
	std::vector<u8> buf;
	int announced = 0;
	while (receive(agent, buf) > 0)
		announced++;
	// Requests 0 to 2 were announced once each. The refused fourth and the duplicate for s[1] sent
	// nothing.
	EXPECT_EQ(announced, 3);
	for (file *each : f)
		fput(each);
	sock_release(agent);
}

TEST_F(Netlink, HandshakeLinksTheKeyRingAndClosesAnEstablishedSessionOnce)
{
	// Lets this test run alone or after the previous one, which has already registered the family.
	if (!genl_family_find_name("handshake"))
		ASSERT_EQ(handshake_init(), 0);
	const genl_family_desc *family = genl_family_find_name("handshake");
	ASSERT_NE(family, nullptr);
	key_caches_boot_init();
	kernel_key *ring =
	    keyring_alloc(".tls-peer", kuid_t{0}, kgid_t{0}, current_cred(),
			  KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	ASSERT_FALSE(is_error_or_null(ring));

	file *conn_file, *peer_file, *agent_file;
	socket *conn = bound_socket(NETLINK_USERSOCK, 7101, &conn_file);
	socket *peer = bound_socket(NETLINK_USERSOCK, 7102, &peer_file);
	socket *agent = bound_socket(NETLINK_GENERIC, 7103, &agent_file);
	ASSERT_TRUE(conn && peer && agent);
	netlink_sockaddr to_peer = {SOCK_FAMILY_NETLINK, 0, 7102, 0};
	// conn sends its alerts to port 7102 without an address, so peer can see what closing puts on
	// the wire.
	ASSERT_EQ(conn->ops->connect(conn, &to_peer, sizeof(to_peer), 0), 0);

	int group = int(family->mcgrp_offset) + 1;
	ASSERT_EQ(agent->ops->setsockopt(agent, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, {&group, true},
					 sizeof(group)),
		  0);
	done_record rec = {};
	tls_hs_params p = {conn, record_done, &rec, "peer.example", 0, u32(ring->serial), 0, 0};
	ASSERT_EQ(tls_client_hello_anon(&p, GFP_KERNEL), 0);
	std::vector<u8> announcement;
	// Takes the announcement off the queue, so the next message the agent reads is the reply to
	// its accept.
	ASSERT_GT(receive(agent, announcement), 0);

	/* The agent's accept: the reply names the key ring, which is now in its process ring. */
	struct {
		netlink_msg_header h;
		genlmsg_header g;
		netlink_attr class_hdr;
		u32 handler_class;
	} accept_msg = {
	    {sizeof(accept_msg), u16(family->id), NLM_F_REQUEST, 9, 7103}, {2, 1, 0}, {8, 2}, 1};
	// The handler class has attribute type 2, so it sits at index 2.
	const netlink_attr *accept_attrs[3] = {nullptr, nullptr, &accept_msg.class_hdr};
	genl_request_info info = {};
	info.snd_seq = 9;
	// The reply goes to this port, which is the one agent is bound to.
	info.snd_portid = 7103;
	info.family = family;
	info.nlhdr = &accept_msg.h;
	info.genlhdr = &accept_msg.g;
	info.attrs = accept_attrs;
	info.net = &init_net;
	ASSERT_EQ(hs_cmd_accept(nullptr, &info), 0);
	// Read after the accept, which is what puts the key ring within reach of the process ring.
	const cred *c = current_cred();
	ASSERT_NE(c->process_keyring, nullptr);
	EXPECT_TRUE(keyring_reaches(c->process_keyring, ring, c));
	std::vector<u8> reply;
	ASSERT_GT(receive(agent, reply), 0);
	bool keyring_attr = false;
	s32 fd = -1;
	// Attributes start after 16 + 4 = 20 bytes of headers. Each header is copied out, as the byte
	// vector promises no alignment.
	for (size_t at = NLMSG_HDRLEN + GENL_HDRLEN; at + 4 <= reply.size();) {
		netlink_attr a;
		memcpy(&a, &reply[at], sizeof(a));
		// A length below the attribute header would keep the loop in place.
		if (a.len < 4)
			break;
		u32 v = 0;
		if (a.len >= 8)
			memcpy(&v, &reply[at + 4], 4);
		// Attribute 9 must carry the serial of the ring named in the request; attribute 1 carries
		// the descriptor opened for conn.
		keyring_attr |= a.type == 9 && v == u32(ring->serial);
		if (a.type == 1)
			fd = s32(v);
		at += netlink_align(a.len);
	}
	EXPECT_TRUE(keyring_attr);
	ASSERT_GE(fd, 0);

	/* Before a session nothing is sent at close. */
	tls_handshake_close(conn);
	std::vector<u8> got;
	EXPECT_LT(receive(peer, got), 0);

	/* The agent's done with success establishes the session: one close-notify alert. */
	struct {
		netlink_msg_header h;
		genlmsg_header g;
		netlink_attr status_hdr;
		u32 status;
		netlink_attr fd_hdr;
		s32 fd;
	} done_msg = {{sizeof(done_msg), u16(family->id), NLM_F_REQUEST, 10, 7103},
		      {3, 1, 0},
		      {8, 1},
		      0,
		      {8, 2},
		      fd};
	const netlink_attr *done_attrs[4] = {nullptr, &done_msg.status_hdr, &done_msg.fd_hdr,
					     nullptr};
	// The request record from the accept is used again with a new message and attribute table.
	info.nlhdr = &done_msg.h;
	info.genlhdr = &done_msg.g;
	info.attrs = done_attrs;
	ASSERT_EQ(hs_cmd_done(nullptr, &info), 0);
	EXPECT_EQ(rec.calls, 1);
	EXPECT_EQ(rec.status, 0);
	tls_handshake_close(conn);
	// The close sends exactly two bytes: level 1, then description 0.
	ASSERT_EQ(receive(peer, got), 2);
	EXPECT_EQ(got, (std::vector<u8>{1, 0}));
	// The first close has used up the session, so this one sends nothing.
	tls_handshake_close(conn);
	EXPECT_LT(receive(peer, got), 0);
	// The accept opened this descriptor in the current process, so it has to be closed here.
	EXPECT_EQ(close_fd(u32(fd)), 0);

	/* The receive helpers: an alert's two bytes, the record type of a TLS control message. */
	u8 alert[2] = {2, 40}, level = 0, description = 0;
	sock_message m = {};
	kvec v = {alert, sizeof(alert)};
	iov_iter_kvec(&m.iter, 0, &v, 1, sizeof(alert));
	tls_alert_recv(conn->sk, &m, &level, &description);
	EXPECT_EQ(level, 2);
	EXPECT_EQ(description, 40);
	struct {
		cmsg_header h;
		u8 type, pad[3];
	} record = {{CMSG_LEN(1), 282, 2}, 23, {}};
	EXPECT_EQ(tls_get_record_type(conn->sk, &record.h), 23);
	// The level still matches but the type does not, so the result is 0. The next case restores
	// the type and changes only the level.
	record.h.type = 1;
	EXPECT_EQ(tls_get_record_type(conn->sk, &record.h), 0);
	record.h = {CMSG_LEN(1), SOL_SOCKET, 2};
	EXPECT_EQ(tls_get_record_type(conn->sk, &record.h), 0);

	for (file *each : {conn_file, peer_file, agent_file})
		fput(each);
	key_put(ring);
}

/* The (type, value) pairs of one description nest, values read as u32 or u64 by length. */
std::vector<std::pair<int, u64>> description(const netlink_attr *nest)
{
	std::vector<std::pair<int, u64>> out;
	int rem = nla_len(nest);
	for (auto *a = static_cast<const netlink_attr *>(nla_data(nest)); nla_ok(a, rem);
	     a = nla_next(a, &rem)) {
		u64 v = 0;
		if (nla_len(a) == 4) {
			u32 w;
			memcpy(&w, nla_data(a), 4);
			v = w;
		} else if (nla_len(a) == 8) {
			memcpy(&v, nla_data(a), 8);
		}
		out.push_back({nla_type(a), v});
	}
	return out;
}

TEST(PolicyDescriptions, EntriesAsTheyAreDescribed)
{
	using pairs = std::vector<std::pair<int, u64>>;
	// In each expected list, attribute 1, the kind, comes last. A range gives 4 and 5 as its
	// unsigned ends, so {1, 10} becomes {4, 1}, {5, 10}. A u16 without limits gets its full 0 to
	// 65535. Signed kinds use 2 and 3, with -128 sign-extended to 64 bits. A string shows its
	// length as 7 only when it has one.
	struct {
		netlink_attr_policy entry;
		pairs expected;
	} cases[] = {
	    {{.kind = NLA_U32, .validation = NLA_VALIDATE_RANGE, .bounds = {1, 10}},
	     {{4, 1}, {5, 10}, {1, 4}}},
	    {{.kind = NLA_STRING, .len = 15}, {{7, 15}, {1, 11}}},
	    {{.kind = NLA_STRING}, {{1, 11}}},
	    {{.kind = NLA_U16}, {{4, 0}, {5, 65535}, {1, 3}}},
	    {{.kind = NLA_S8}, {{2, u64(-128)}, {3, 127}, {1, 6}}},
	    {{.kind = NLA_BITFIELD32, .mask = 0x5}, {{10, 5}, {1, 15}}},
	    {{.kind = NLA_FLAG}, {{1, 1}}},
	};
	for (auto &c : cases) {
		skbuff *skb = __alloc_skb(256, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		ASSERT_EQ(nl_policy_desc_write_entry(skb, &c.entry, 4), 0);
		auto *nest = reinterpret_cast<const netlink_attr *>(skb->data);
		// The 4 passed in as the entry's number becomes the type of the nest.
		EXPECT_EQ(nest->type, 4 | NLA_F_NESTED);
		EXPECT_EQ(description(nest), c.expected) << "kind " << int(c.entry.kind);
		// The estimate is an upper bound, so a buffer sized by it can hold the entry.
		EXPECT_LE(skb->len, nl_policy_desc_size_estimate(&c.entry));
		skb_free_now(skb);
	}
	/* Kinds without a description put nothing. */
	for (u8 kind : {NLA_BE32, NLA_REJECT, NLA_UNSPEC}) {
		skbuff *skb = __alloc_skb(64, GFP_KERNEL);
		netlink_attr_policy e = {};
		e.kind = kind;
		EXPECT_EQ(nl_policy_desc_write_entry(skb, &e, 4), -ENODATA);
		// A refused kind must not leave an opened nest behind in the buffer.
		EXPECT_EQ(skb->len, 0u);
		skb_free_now(skb);
	}
}

// Not constant, because entry 1 is given the array's own address in the test.
netlink_attr_policy loop_policy[3];

TEST(PolicyDescriptions, ADumpListsEachPolicyOnceAndSkipsUndescribedEntries)
{
	/* Entry 1 nests the policy itself, entry 2 is a be32: one policy, one description. */
	loop_policy[1] = {.kind = NLA_NESTED, .len = 2};
	loop_policy[1].nested_policy = loop_policy;
	loop_policy[2] = {.kind = NLA_BE32};
	nl_policy_desc_state *st = nullptr;
	// Adding follows nested policies, so a policy that contains itself ends only if one already
	// listed is not added again. The second add checks the same for a repeated call.
	ASSERT_EQ(nl_policy_desc_add(&st, loop_policy, 2), 0);
	ASSERT_EQ(nl_policy_desc_add(&st, loop_policy, 2), 0);
	EXPECT_EQ(nl_policy_desc_index(st, loop_policy, 2), 0u);
	skbuff *skb = __alloc_skb(512, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	int written = 0;
	// Stops when nothing is pending or a write fails; written counts the entries that were
	// described.
	while (nl_policy_desc_pending(st) && nl_policy_desc_write_next(skb, st) == 0)
		written++;
	EXPECT_EQ(written, 1);
	// The undescribed entry 2 has to be passed over too, or the dump would never come to an end.
	EXPECT_FALSE(nl_policy_desc_pending(st));
	auto *outer = reinterpret_cast<const netlink_attr *>(skb->data);
	EXPECT_EQ(nla_type(outer), 0); /* policy 0 */
	auto *inner = static_cast<const netlink_attr *>(nla_data(outer));
	EXPECT_EQ(nla_type(inner), 1); /* its entry 1 */
	// The nested entry refers to its policy by index 0 with highest attribute 2, so the loop is
	// shown as a reference and not expanded.
	EXPECT_EQ(description(inner), (std::vector<std::pair<int, u64>>{{8, 0}, {9, 2}, {1, 13}}));
	skb_free_now(skb);
	nl_policy_desc_free(st);
}

} // namespace
