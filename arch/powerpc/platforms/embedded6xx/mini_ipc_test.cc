/*
 * The MINI message protocol against a fake firmware behind fake IPC
 * registers and lent MEM2: argument limits, a stuck in-ring, stale replies,
 * receive time-outs, the header checks and the ring-position masking.
 */
#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_memremap.h>
#include <asm/host_mmio.h>
#include <norva/maple_tree.h>

#include "../../../../lib/printk_capture.h"
#include "mini_ipc.h"

namespace
{
constexpr uintptr_t IPC_BASE = 0x0d000000;
// All addresses fall inside the 64 KiB that fake_mini::mem backs: a ring takes 16 * 32 = 512
// bytes, so the two, 0x1000 apart, can't overlap, and INFO_PTR is the last word, at offset 0xfffc.
constexpr phys_addr_t AREA = 0x13ff0000, IN_RING = AREA, OUT_RING = AREA + 0x1000,
		      HEADER = AREA + 0xff00, INFO_PTR = 0x13fffffc;
constexpr u32 RING = 16;

// no_reply consumes requests without answering, wrong_tag answers with the tag plus 7, and stuck
// leaves the requests queued.
enum class mode { reply, no_reply, wrong_tag, stuck };

// Plays the firmware's side of both rings. A doorbell write runs serve() before the write returns,
// so replies are already in the out-ring when the client first polls. No thread is involved, and
// the tests may change the words and the ring memory directly between calls.
struct fake_mini {
	u32 ppc_word = 0, arm_word = 0;
	unsigned doorbells = 0;
	mode m = mode::reply;
	std::vector<u8> mem = std::vector<u8>(0x10000);

	mini_ipc_msg *ring(phys_addr_t pa)
	{
		return reinterpret_cast<mini_ipc_msg *>(&mem[pa - AREA]);
	}
	/* Serves every queued request. */
	void serve()
	{
		// Leaves arm_word alone, so posted requests pile up and a test can move the positions by
		// hand.
		if (m == mode::stuck)
			return;
		// Positions are reduced to the ring size as they are read: a stale 0x23 (35) means slot 3.
		u32 in_head = (arm_word >> 16) % RING, out_tail = (arm_word & 0xffff) % RING;
		// Equal positions mean an empty ring, so at most 15 of the 16 slots can hold requests.
		while (in_head != (ppc_word & 0xffff) % RING) {
			mini_ipc_msg req = ring(IN_RING)[in_head];
			in_head = (in_head + 1) % RING;
			if (m == mode::no_reply)
				continue;
			mini_ipc_msg &rep = ring(OUT_RING)[out_tail];
			rep = {};
			rep.code = req.code;
			rep.tag =
			    cpu_to_be32(be32_to_cpu(req.tag) + (m == mode::wrong_tag ? 7 : 0));
			if (be32_to_cpu(req.code) == MINI_CODE_GETVERS)
				rep.args[0] = cpu_to_be32(0x00010002);
			out_tail = (out_tail + 1) % RING;
		}
		arm_word = in_head << 16 | out_tail;
	}
	static u32 read(void *ctx, u32 off, unsigned)
	{
		auto *f = static_cast<fake_mini *>(ctx);
		return off == HLWD_IPC_PPC_WORD   ? f->ppc_word
		       : off == HLWD_IPC_ARM_WORD ? f->arm_word
						  : 0;
	}
	static void write(void *ctx, u32 off, unsigned, u32 val)
	{
		auto *f = static_cast<fake_mini *>(ctx);
		// Writes to the firmware's own word are dropped, as is a doorbell value other than 1.
		if (off == HLWD_IPC_PPC_WORD)
			f->ppc_word = val;
		else if (off == HLWD_IPC_DOORBELL && val == 1) {
			f->doorbells++;
			f->serve();
		}
	}
};
constexpr host_mmio_ops mini_ops = {fake_mini::read, fake_mini::write};

// The poll-wait hook takes no context argument, so hooks reach the current fixture's fake through
// this pointer.
fake_mini *fw;
unsigned waits;
void count_wait()
{
	waits++;
}

struct Mini : ::testing::Test {
	fake_mini fake;
	hlwd_ipc dev = {reinterpret_cast<volatile u32 *>(IPC_BASE), 0, nullptr};
	printk_capture cap;

	void header(const char *magic, u8 version, u32 in_pa, u32 in_size, u32 out_pa, u32 out_size)
	{
		// Fields are stored big-endian, as the client reads them. The word at INFO_PTR receives
		// the header's physical address, which is how the client finds it.
		auto *h = reinterpret_cast<mini_info_header *>(&fake.mem[HEADER - AREA]);
		memcpy(h->magic, magic, 3);
		h->version = version;
		h->in_ring = cpu_to_be32(in_pa);
		h->in_size = cpu_to_be32(in_size);
		h->out_ring = cpu_to_be32(out_pa);
		h->out_size = cpu_to_be32(out_size);
		*reinterpret_cast<be32 *>(&fake.mem[INFO_PTR - AREA]) = cpu_to_be32(HEADER);
	}
	void SetUp() override
	{
		fw = &fake;
		waits = 0;
		ASSERT_EQ(host_mmio_register(IPC_BASE, 16, &mini_ops, &fake), 0);
		host_memremap_lend(AREA, fake.mem.size(), fake.mem.data());
		mini_ipc_set_poll_wait(count_wait);
		header("IPC", 1, IN_RING, RING, OUT_RING, RING);
		hlwd_ipc_publish(&dev);
	}
	void TearDown() override
	{
		// The client goes first, while its registers and ring memory are still backed by the fake.
		mini_ipc_remove(&dev);
		hlwd_ipc_publish(nullptr);
		host_memremap_clear();
		host_mmio_unregister(IPC_BASE);
	}
	// Succeeds even when the trivial tests get no valid answer; their results show up in the log
	// alone.
	void init() { ASSERT_EQ(mini_ipc_client_init(&dev, INFO_PTR), 0); }
};

TEST_F(Mini, ProbeRunsTheTrivialTests)
{
	init();
	EXPECT_TRUE(cap.contains("viva-rav-erar: running trivial tests:"));
	EXPECT_TRUE(cap.contains("viva-rav-erar:  * fast ping: 0\n"));
	EXPECT_TRUE(cap.contains("viva-rav-erar:  * slow ping: 0\n"));
	EXPECT_TRUE(cap.contains("viva-rav-erar:  * getvers: 0 (version: 0x00010002)"));
	// Tags start at 1 and each of the three successful calls uses one up.
	EXPECT_EQ(mini_ipc_tag_peek(), 4u);
}

TEST_F(Mini, NoReplyTimesOut)
{
	fake.m = mode::no_reply;
	init();
	EXPECT_TRUE(cap.contains(" * fast ping: -110\n"));
	EXPECT_EQ(mini_ipc_tag_peek(), 1u); /* failed calls reuse the tag */

	/* A receive with the limit 3 gives up after 4 waits, reply zeroed. */
	waits = 0;
	mini_ipc_msg reply;
	// The filler shows that the receive itself zeroes the reply.
	memset(&reply, 0xab, sizeof(reply));
	EXPECT_EQ(mini_ipc_recv(&reply, 3), -ETIMEDOUT);
	EXPECT_EQ(waits, 4u);
	mini_ipc_msg zero = {};
	EXPECT_EQ(memcmp(&reply, &zero, sizeof(reply)), 0);
}

TEST_F(Mini, StaleTagIsSkipped)
{
	fake.m = mode::wrong_tag;
	init();
	EXPECT_TRUE(cap.contains("Got response with wrong info!"));
	/* A stale reply ahead of the right one: the right one is taken. */
	fake.m = mode::stuck;
	u32 tag = mini_ipc_tag_peek();
	// From here the test writes the out-ring itself: a stale message at the tail, the right one in
	// the next slot, wrapping at the ring's end.
	mini_ipc_msg *out = fake.ring(OUT_RING);
	u32 tail = fake.arm_word & 0xffff;
	out[tail] = {cpu_to_be32(MINI_CODE_GETVERS), cpu_to_be32(tag - 1), {}};
	out[(tail + 1) % RING] = {cpu_to_be32(MINI_CODE_GETVERS), cpu_to_be32(tag), {}};
	// Keeps the in-ring head in the upper half and moves the out-ring tail by two, which makes
	// both messages visible at once.
	fake.arm_word = (fake.arm_word & 0xffff0000u) | ((tail + 2) % RING);
	mini_ipc_msg reply;
	cap.clear();
	// Two attempts, one for each queued message.
	EXPECT_EQ(mini_ipc_recv_match(&reply, MINI_CODE_GETVERS, tag, 3, 2), 0);
	EXPECT_EQ(be32_to_cpu(reply.tag), tag);
	EXPECT_TRUE(cap.contains("wrong info"));
}

TEST_F(Mini, ArgumentsAndStaleWords)
{
	init();
	fake.m = mode::stuck;
	u32 before = fake.ppc_word;
	u32 args[7] = {1, 2, 3, 4, 5, 6, 7};
	// Seven arguments exceed MINI_IPC_MAX_ARGS; the unchanged register shows that nothing was
	// queued.
	EXPECT_EQ(mini_ipc_send(0x5, 9, 7, args, true), -EINVAL);
	EXPECT_EQ(fake.ppc_word, before);
	/* A message with one argument in a slot that held an older one: the rest are zero. */
	memset(fake.ring(IN_RING), 0xee, RING * sizeof(mini_ipc_msg));
	// Taken before the post, which advances the tail past the slot to be examined.
	u32 tail = fake.ppc_word & 0xffff;
	ASSERT_EQ(mini_ipc_post_quiet(0x6, 9, 1, 42u), 0);
	mini_ipc_msg *m = &fake.ring(IN_RING)[tail];
	EXPECT_EQ(be32_to_cpu(m->args[0]), 42u);
	for (int i = 1; i < 6; i++)
		EXPECT_EQ(be32_to_cpu(m->args[i]), 0u) << i;
	EXPECT_EQ(fake.doorbells, 3u); /* only the three trivial tests rang */
}

TEST_F(Mini, FullInRingReportsStuckOnce)
{
	init();
	fake.m = mode::stuck;
	// After the trivial tests head and tail are both 3. Fifteen posts bring the tail to (3 + 15) %
	// 16 = 2, just behind the head, and the ring is full.
	for (u32 i = 0; i < RING - 1; i++)
		ASSERT_EQ(mini_ipc_post_quiet(0x7, 0, 0), 0);
	/* The firmware frees a slot after 401 waits. */
	mini_ipc_set_poll_wait([] {
		// Adding to the upper half moves the in-ring head from 3 to 4, which frees one slot.
		if (++waits == 401)
			fw->arm_word += 1u << 16;
	});
	cap.clear();
	ASSERT_EQ(mini_ipc_post_quiet(0x7, 0, 0), 0);
	// An exact count: the post stops waiting as soon as the head has moved.
	EXPECT_EQ(waits, 401u);
	EXPECT_TRUE(cap.contains("in queue full, this might be bad..."));
	// Counted rather than searched for, since a repeated message over the 401 waits would be a
	// failure too.
	size_t stuck = 0;
	for (auto &msg : cap.all())
		stuck += msg.text.find("Starlet is probably stuck!") != std::string::npos;
	EXPECT_EQ(stuck, 1u);
}

TEST_F(Mini, BadHeadersAreRefused)
{
	// Each row spoils one field of an otherwise good header, so the message can be put down to
	// that field. The last out-ring address leaves 16 bytes below 0x14000000, half a message.
	struct {
		const char *magic;
		u8 version;
		u32 in_pa, in_size, out_pa, out_size;
		const char *message;
	} cases[] = {
	    {"IPX", 1, IN_RING, RING, OUT_RING, RING, "invalid MINI IPC magic"},
	    {"IPC", 2, IN_RING, RING, OUT_RING, RING, "unknown IPC version 2"},
	    {"IPC", 1, IN_RING, 3, OUT_RING, RING, "bad rings"},
	    {"IPC", 1, IN_RING, RING, OUT_RING, 0, "bad rings"},
	    {"IPC", 1, 0x00001000, RING, OUT_RING, RING, "bad rings"}, /* in MEM1 */
	    {"IPC", 1, IN_RING, RING, 0x13fffff0, RING, "bad rings"},  /* runs past MEM2 */
	};
	for (auto &c : cases) {
		header(c.magic, c.version, c.in_pa, c.in_size, c.out_pa, c.out_size);
		cap.clear();
		EXPECT_EQ(mini_ipc_client_init(&dev, INFO_PTR), -EINVAL) << c.message;
		EXPECT_TRUE(cap.contains(c.message)) << cap.text();
		// A refused header leaves no client state attached to the device.
		EXPECT_EQ(dev.state, nullptr);
	}
}

TEST_F(Mini, StalePositionsAreMasked)
{
	/* A previous user left positions beyond the rings in the register. */
	fake.ppc_word = 0x00230011;
	// With 16 slots, 0x11 (17) masks to 1 and 0x23 (35) to 3. Both registers then agree on in-ring
	// position 1 and out-ring position 3, so both rings start empty.
	fake.arm_word = 0x00110023;
	init();
	EXPECT_TRUE(cap.contains("initial in tail: 1, out head: 3"));
	EXPECT_TRUE(cap.contains(" * fast ping: 0\n"));
}
} // namespace
