/* FIFO rings: set-up, element and record puts and takes, wrap, user copies. */
#include "test_errno.h"

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printk_capture.h"
#include <asm/host_slab.h>
#include <asm/host_user_memory.h>
#include <norva/kfifo.h>
#include <norva/slab.h>

namespace
{

TEST(Kfifo, SetUp)
{
	// Sizes round up to a power of two and the mask is that size less one: 5 elements get 8 slots
	// and mask 7. A size below 2 is refused.
	struct {
		u32 size, esize;
		int err;
		u32 mask;
	} cases[] = {
	    {5, 1, 0, 7},       {8, 4, 0, 7},
	    {2, 1, 0, 1},       {1, 1, -EINVAL, 0},
	    {0, 1, -EINVAL, 0}, {0x40000000, 16, -ENOMEM, 0}, /* the byte count overflows 32 bits */
	};
	// The frees run after failed set-ups too, so a refused ring must be left in a state that
	// __kfifo_free accepts, with its element size recorded and its mask 0.
	for (const auto &c : cases) {
		kfifo f;
		EXPECT_EQ(__kfifo_alloc_node(&f, c.size, c.esize, GFP_KERNEL, -1), c.err) << c.size;
		EXPECT_EQ(f.mask, c.mask) << c.size;
		EXPECT_EQ(f.esize, c.esize);
		EXPECT_EQ(f.in | f.out, 0u);
		__kfifo_free(&f);
		EXPECT_EQ(f.data, nullptr);
	}
	kfifo f;
	host_slab_fail_after(0, 1);
	EXPECT_EQ(__kfifo_alloc_node(&f, 16, 1, GFP_KERNEL, -1), -ENOMEM);
	EXPECT_EQ(f.mask, 0u);

	char buf[100];
	// A caller's buffer is rounded down instead: 100 / 12 gives 8 whole elements, already a power
	// of two, while 11 bytes hold no element.
	EXPECT_EQ(__kfifo_init(&f, buf, 100, 12), 0);
	EXPECT_EQ(f.mask, 7u) << "8 slots of 12 bytes";
	EXPECT_EQ(__kfifo_init(&f, buf, 11, 12), -EINVAL);
	EXPECT_EQ(f.mask, 0u);
}

TEST(Kfifo, CountersWrapAt32Bits)
{
	u32 slots[8];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, slots, sizeof(slots), 4), 0);
	// The counters run freely and are masked only to find a slot, so the length is in - out modulo
	// 2^32. Here that is 2, and the next put goes to slot 0xfffffffe & 7 = 6.
	f.in = 0xfffffffe;
	f.out = 0xfffffffc;
	EXPECT_EQ(kfifo_len(&f), 2u);
	EXPECT_EQ(kfifo_unused(&f), 6u);

	u32 in[6] = {1, 2, 3, 4, 5, 6}, out[8] = {};
	EXPECT_EQ(__kfifo_in(&f, in, 6), 6u);
	EXPECT_TRUE(kfifo_is_full(&f));
	EXPECT_EQ(__kfifo_in(&f, in, 1), 0u);
	EXPECT_EQ(f.in, 4u) << "wrapped";
	EXPECT_EQ(__kfifo_out(&f, out, 8), 8u);
	// The two elements already counted in the ring come out first, which puts the first new one at
	// out[2].
	EXPECT_EQ(out[2], 1u);
	EXPECT_EQ(out[7], 6u);
	EXPECT_EQ(slots[7], 2u) << "6 slots from slot 6: two at the end, four at the start";
	EXPECT_EQ(__kfifo_out(&f, out, 1), 0u);
}

TEST(Kfifo, Records)
{
	char buf[16];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 1), 0);
	char data[300];
	for (int k = 0; k < 300; k++)
		data[k] = char(k);

	// Six filler bytes move the write position to 12, so the record that follows crosses the end
	// of the 16-byte buffer.
	f.in = f.out = 6; /* 10 bytes free */
	f.in += 6;
	EXPECT_EQ(kfifo_unused(&f), 10u);
	EXPECT_EQ(__kfifo_in_r(&f, data, 10, 1), 0u) << "11 bytes needed";
	EXPECT_EQ(__kfifo_in_r(&f, data, 9, 1), 9u);
	f.out += 6;
	EXPECT_EQ(__kfifo_len_r(&f, 1), 9u);
	char small[4];
	// Only 4 of the 9 bytes fit the caller's buffer, yet the take moves past the header and the
	// full record; the other 5 bytes are lost.
	EXPECT_EQ(__kfifo_out_r(&f, small, 4, 1), 4u);
	EXPECT_TRUE(kfifo_is_empty(&f)) << "the whole record is consumed";
	EXPECT_EQ(std::string(small, 4), std::string(data, 4));

	/* Two-byte headers, low byte first, across the wrap. */
	f.in = f.out = 15;
	// The header takes buf[15] and buf[0], the data buf[1] to buf[3]. The second record then has
	// its header at 4 and 5 and its data at 6 and 7.
	EXPECT_EQ(__kfifo_in_r(&f, data, 3, 2), 3u);
	EXPECT_EQ(buf[15], 3);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(__kfifo_in_r(&f, data + 3, 2, 2), 2u);
	__kfifo_skip_r(&f, 2);
	char two[2];
	// The record's own length bounds the copy, so asking for 8 bytes writes just 2 into this
	// two-byte array.
	EXPECT_EQ(__kfifo_out_r(&f, two, 8, 2), 2u);
	EXPECT_EQ(two[0], 3);
	EXPECT_EQ(__kfifo_out_r(&f, two, 8, 2), 0u);

	/* A record longer than a one-byte header can say is cut to 255 bytes. */
	kfifo big;
	ASSERT_EQ(__kfifo_alloc_node(&big, 1024, 1, GFP_KERNEL, -1), 0);
	EXPECT_EQ(__kfifo_in_r(&big, data, 300, 1), 255u);
	EXPECT_EQ(__kfifo_in_r(&big, data, 5, 1), 5u);
	std::vector<char> got(300);
	EXPECT_EQ(__kfifo_out_r(&big, got.data(), 300, 1), 255u);
	EXPECT_EQ(0, memcmp(got.data(), data, 255));
	EXPECT_EQ(__kfifo_out_r(&big, got.data(), 300, 1), 5u) << "the next record reads right";
	EXPECT_EQ(0, memcmp(got.data(), data, 5));
	__kfifo_free(&big);
}

/* Random element puts and takes against a deque. */
TEST(Kfifo, RandomAgainstDeque)
{
	std::mt19937 rng(7);
	kfifo f;
	ASSERT_EQ(__kfifo_alloc_node(&f, 13, 2, GFP_KERNEL, -1), 0);
	// Thirteen elements round up to 16 slots, and the counters start 16 below the wrap, so they
	// pass zero early in the run.
	f.in = f.out = 0xfffffff0;
	std::deque<u16> model;
	u16 next = 0;
	for (int op = 0; op < 5000; op++) {
		u16 tmp[20];
		u32 n = rng() % 20;
		if (rng() % 2) {
			for (u32 k = 0; k < n; k++)
				tmp[k] = next++;
			u32 put = __kfifo_in(&f, tmp, n);
			ASSERT_EQ(put, std::min<u32>(n, 16 - u32(model.size())));
			model.insert(model.end(), tmp, tmp + put);
			// Hands back the numbers of refused elements, keeping the accepted stream gapless:
			// with n = 10 and put = 4, next goes back by 6.
			next = u16(next - (n - put));
		} else {
			u32 got = __kfifo_out(&f, tmp, n);
			ASSERT_EQ(got, std::min<u32>(n, u32(model.size())));
			for (u32 k = 0; k < got; k++) {
				ASSERT_EQ(tmp[k], model.front());
				model.pop_front();
			}
		}
		ASSERT_EQ(kfifo_len(&f), model.size());
	}
	__kfifo_free(&f);
}

TEST(Kfifo, UserCopies)
{
	u32 slots[8];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, slots, sizeof(slots), 4), 0);
	for (u32 k = 0; k < 8; k++)
		slots[k] = 100 + k;

	u32 user[8] = {};
	u32 copied = 0;
	// The offset is masked like a counter: 14 & 7 = 6, so slots 6, 7, 0 and 1 are copied. The
	// result counts elements left over, while `copied` counts bytes.
	EXPECT_EQ(kfifo_copy_to_user(&f, user, 4, 14, &copied), 0u);
	EXPECT_EQ(copied, 16u);
	EXPECT_EQ(user[0], 106u);
	EXPECT_EQ(user[2], 100u) << "wraps once";

	/* A fault inside the third element: two whole elements count as copied. */
	host_user_fault_add(reinterpret_cast<char *>(user) + 9, 1);
	EXPECT_EQ(kfifo_copy_to_user(&f, user, 4, 6, &copied), 2u);
	EXPECT_EQ(copied, 8u);
	u32 src[4] = {7, 8, 9, 10};
	EXPECT_EQ(kfifo_copy_from_user(&f, src, 4, 5, &copied), 0u);
	EXPECT_EQ(slots[5], 7u);
	EXPECT_EQ(slots[0], 10u);
	// Byte 9 of `user` still faults, now on the reading side: elements 0 and 1 arrive and the
	// third is reported as left.
	EXPECT_EQ(kfifo_copy_from_user(&f, user, 3, 0, &copied), 1u);
	EXPECT_EQ(copied, 8u);
	host_user_fault_clear();
}

} // namespace
