/*
 * Task statistics on the host: the get command's replies and refusals,
 * listener registration by CPU list, and the exit messages with their
 * per-process part, received through a port of the netlink registry.
 */
#include "task_test_fixture.h"

#include <norva/genetlink.h>
#include <norva/mm_area.h>
#include <norva/taskstats.h>

#include <cstring>
#include <vector>

namespace
{

/* The messages a port received, copied out of their buffers. */
struct port_inbox {
	// Each element is one whole message with its headers, in order of arrival, so the tests can
	// check both the count and the bytes.
	std::vector<std::vector<u8>> messages;
	bool refuse = false;
};

// The port's receive callback. An accepted message is copied first and then released here, so the
// inbox never points into a freed buffer; a refusal returns before either step and leaves the
// inbox as it was.
int deliver(void *ctx, skbuff *skb)
{
	auto *box = static_cast<port_inbox *>(ctx);
	if (box->refuse)
		return -ECONNREFUSED;
	box->messages.emplace_back(skb->data, skb->data + skb->len);
	sk_skb_reason_drop(nullptr, skb, DROP_CONSUMED);
	return 0;
}

/* One request attribute with its payload. */
struct request_attr {
	netlink_attr head;
	// Follows the header directly, as a netlink attribute's payload must. request() copies into it
	// without a bound, so a payload may not exceed 160 bytes; the longest one used is the
	// 107-character CPU list.
	u8 payload[160];
};

/* The attributes found at one level of a message: type -> offset of the header. */
std::vector<std::pair<u16, u32>> attrs_at(const std::vector<u8> &m, u32 from, u32 to)
{
	std::vector<std::pair<u16, u32>> out;
	while (from + sizeof(netlink_attr) <= to) {
		netlink_attr a;
		memcpy(&a, &m[from], sizeof(a));
		out.emplace_back(a.type, from);
		// The length counts the header but not the padding, so it is rounded up to reach the next
		// header: with 4-byte alignment a length of 6 advances by 8.
		from += netlink_align(a.len);
	}
	return out;
}

struct Taskstats : TaskWorld {
	static constexpr u32 PORT = 4242;
	port_inbox inbox;

	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		// Initialization must succeed once per process, even if the suite is set up again. A
		// failed assertion returns from here, leaving the flag false.
		static bool ready;
		if (!ready)
			ASSERT_EQ(taskstats_init(), 0);
		ready = true;
	}
	void SetUp() override
	{
		TaskWorld::SetUp();
		ASSERT_EQ(netlink_port_register(PORT, deliver, &inbox), 0);
	}
	void TearDown() override
	{
		(void)cpus(TASKSTATS_ATTR_DEREGISTER_CPUS, "0");
		// The registry holds a pointer to this fixture's inbox, so the port has to go before the
		// fixture is destroyed.
		netlink_port_unregister(PORT);
		TaskWorld::TearDown();
	}

	// Calls the command handler directly with a single attribute, filed under its type. The return
	// value is the handler's verdict; a reply arrives separately, in the inbox of the given port.
	static int request(u16 type, const void *payload, u32 len, bool admin = true,
			   u32 port = PORT)
	{
		request_attr a{};
		a.head = {u16(sizeof(netlink_attr) + len), type};
		memcpy(a.payload, payload, len);
		genl_info info{};
		info.snd_port = port;
		info.admin = admin;
		info.attrs[type] = &a.head;
		return taskstats_request(TASKSTATS_CMD_GET, &info);
	}
	static int cpus(u16 type, const char *list, u32 port = PORT)
	{
		// The list travels without its terminating NUL, so "" becomes an attribute with an empty
		// payload.
		return request(type, list, u32(strlen(list)), true, port);
	}
	static int get(u16 type, u32 id) { return request(type, &id, sizeof(id)); }

	/* The record of the nested attribute of type nest in message m (its type-1/2 id too). */
	static bool record_in(const std::vector<u8> &m, u16 nest, taskstats *rec, u32 *id)
	{
		u32 start = sizeof(netlink_msg_header) + sizeof(genlmsg_header);
		for (auto [type, at] : attrs_at(m, start, u32(m.size()))) {
			if (type != nest)
				continue;
			netlink_attr n;
			memcpy(&n, &m[at], sizeof(n));
			// The nested attributes start after the outer 4-byte header and end at its unpadded
			// length.
			for (auto [inner, off] : attrs_at(m, at + 4, at + n.len)) {
				if (inner == TASKSTATS_ATTR_STATS) {
					// Example: in a nest at offset 20, an id attribute at 24 ends at 32. A record
					// header there would put the record at 36; a bare 4-byte pad attribute moves
					// it to 40.
					EXPECT_EQ((off + 4) % 8, 0u)
					    << "the record is 64-bit aligned";
					memcpy(rec, &m[off + 4], sizeof(*rec));
				} else if (inner != TASKSTATS_ATTR_PAD) {
					memcpy(id, &m[off + 4], sizeof(*id));
				}
			}
			return true;
		}
		// Without the nest, rec and id keep their former contents.
		return false;
	}
};

TEST_F(Taskstats, GetRefusals)
{
	EXPECT_EQ(get(TASKSTATS_ATTR_PID, 30000), -ESRCH);
	EXPECT_EQ(get(TASKSTATS_ATTR_TGID, 30000), -ESRCH);
	// Privileged but without any attribute, so the refusal is about the missing id and not about
	// permission.
	genl_info none{};
	none.admin = true;
	EXPECT_EQ(taskstats_request(TASKSTATS_CMD_GET, &none), -EINVAL);
	u32 id = 1;
	EXPECT_EQ(request(TASKSTATS_ATTR_PID, &id, 4, false), -EPERM);
	EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(Taskstats, CpuListsNameOnlyCpuZero)
{
	const struct {
		const char *list;
		int result;
	} cases[] = {
	    {"1", -EINVAL}, {"0-1", -EINVAL}, {"", -EINVAL}, {"x", -EINVAL},
	    {"0,", 0},      {"0", 0},         {"0-0", 0},    {"1-0", -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(cpus(TASKSTATS_ATTR_REGISTER_CPUS, c.list), c.result)
		    << '"' << c.list << '"';
	std::string too_long(107, '0');
	EXPECT_EQ(cpus(TASKSTATS_ATTR_REGISTER_CPUS, too_long.c_str()), -E2BIG);
}

TEST_F(Taskstats, ThreadRecordGoesBackToTheRequester)
{
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	child->read_bytes = 5000;
	child->nvcsw = 3;
	ASSERT_EQ(get(TASKSTATS_ATTR_PID, u32(child->pid)), 0);
	ASSERT_EQ(inbox.messages.size(), 1u);
	const std::vector<u8> &m = inbox.messages[0];
	netlink_msg_header h;
	memcpy(&h, m.data(), sizeof(h));
	EXPECT_EQ(h.len, m.size());
	EXPECT_EQ(m[sizeof(h)], TASKSTATS_CMD_NEW);
	taskstats rec;
	u32 id = 0;
	ASSERT_TRUE(record_in(m, TASKSTATS_ATTR_AGGR_PID, &rec, &id));
	EXPECT_EQ(id, u32(child->pid));
	EXPECT_EQ(be16_to_cpu(rec.version), TASKSTATS_VERSION);
	EXPECT_EQ(be32_to_cpu(rec.pid), u32(child->pid));
	EXPECT_EQ(be32_to_cpu(rec.tgid), u32(child->pid));
	// 5000 bytes hold four whole kilobytes, and 4 * 1024 = 4096.
	EXPECT_EQ(be64_to_cpu(rec.read_bytes), 4096u) << "I/O counters in whole KB";
	EXPECT_EQ(be64_to_cpu(rec.voluntary_switches), 3u);
	EXPECT_EQ(strncmp(rec.comm, child->comm, sizeof(child->comm)), 0);
	EXPECT_EQ(rec.flags & TASKSTATS_FLAG_FORKED, TASKSTATS_FLAG_FORKED);

	/* The process record sums its live threads. */
	task_struct *thread = make_thread_of(child);
	ASSERT_NE(thread, nullptr);
	thread->nvcsw = 4;
	ASSERT_EQ(get(TASKSTATS_ATTR_TGID, u32(child->pid)), 0);
	ASSERT_EQ(inbox.messages.size(), 2u);
	ASSERT_TRUE(record_in(inbox.messages[1], TASKSTATS_ATTR_AGGR_TGID, &rec, &id));
	EXPECT_EQ(id, u32(child->pid));
	// 3 switches of the leader plus 4 of the second thread.
	EXPECT_EQ(be64_to_cpu(rec.voluntary_switches), 7u);
}

TEST_F(Taskstats, ListenersGetExitMessages)
{
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	/* The same port twice: one listener. */
	ASSERT_EQ(cpus(TASKSTATS_ATTR_REGISTER_CPUS, "0"), 0);
	ASSERT_EQ(cpus(TASKSTATS_ATTR_REGISTER_CPUS, "0"), 0);
	taskstats_on_exit(child, true);
	// A duplicate registration would have delivered this exit twice.
	ASSERT_EQ(inbox.messages.size(), 1u);
	taskstats rec;
	u32 id;
	ASSERT_TRUE(record_in(inbox.messages[0], TASKSTATS_ATTR_AGGR_PID, &rec, &id));
	EXPECT_EQ(rec.flags & TASKSTATS_FLAG_GROUP, TASKSTATS_FLAG_GROUP);
	EXPECT_FALSE(record_in(inbox.messages[0], TASKSTATS_ATTR_AGGR_TGID, &rec, &id))
	    << "a single-threaded process has no per-process part";

	/* A thread's exit fills the process record; the last one sends it along. */
	task_struct *thread = make_thread_of(child);
	ASSERT_NE(thread, nullptr);
	thread->nvcsw = 5;
	taskstats_on_exit(thread, false);
	ASSERT_EQ(inbox.messages.size(), 2u);
	EXPECT_FALSE(record_in(inbox.messages[1], TASKSTATS_ATTR_AGGR_TGID, &rec, &id));
	ASSERT_NE(child->signal->stats, nullptr);
	taskstats_on_exit(child, true);
	ASSERT_EQ(inbox.messages.size(), 3u);
	ASSERT_TRUE(record_in(inbox.messages[2], TASKSTATS_ATTR_AGGR_TGID, &rec, &id));
	// The 5 switches belong to the thread that exited earlier, so its count was kept in the
	// process record.
	EXPECT_EQ(be64_to_cpu(rec.voluntary_switches), 5u);

	/* A port that refuses is dropped after the next exit and never tried again. */
	inbox.refuse = true;
	taskstats_on_exit(child, false);
	inbox.refuse = false;
	// The port would accept again by now, so an unchanged count of 3 shows that the listener is
	// gone.
	taskstats_on_exit(child, false);
	EXPECT_EQ(inbox.messages.size(), 3u);

	/* Deregistration removes the listener. */
	ASSERT_EQ(cpus(TASKSTATS_ATTR_REGISTER_CPUS, "0"), 0);
	taskstats_on_exit(child, false);
	ASSERT_EQ(cpus(TASKSTATS_ATTR_DEREGISTER_CPUS, "0"), 0);
	taskstats_on_exit(child, false);
	EXPECT_EQ(inbox.messages.size(), 4u);
}

TEST_F(Taskstats, IntegralsAdvancePerTickOfCpuTime)
{
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	mm_struct fake_mm{};
	fake_mm.rss[MM_ANONPAGES] = 10;
	fake_mm.total_vm = 40;
	mm_struct *saved = child->mm;
	child->mm = &fake_mm;
	tsacct_clear_integrals(child);
	// The times are running totals: the expected values below count all 2048000 ns, so this call
	// must not use up its 500000.
	tsacct_accumulate_mm_integrals(child, 500000, 0);
	EXPECT_EQ(child->acct_rss_integral, 0u) << "less than a tick: nothing";
	tsacct_accumulate_mm_integrals(child, 1024000, 1024000);
	// Both times add up to 2048000 ns; 2048000 * 10 / 1024 = 20000, and with 40 pages of address
	// space 80000.
	EXPECT_EQ(child->acct_rss_integral, 2048000u * 10 >> 10);
	EXPECT_EQ(child->acct_vm_integral, 2048000u * 40 >> 10);
	// fake_mm lives on this stack frame, so the task must get its own mm back before the test
	// returns.
	child->mm = saved;
}

} // namespace
