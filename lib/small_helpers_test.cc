/*
 * The small library services: error sequences, random UUIDs and the UUID
 * text form, formatted allocation, the per-state generator's seeding, BCD
 * and the bit weight of memory.
 */
#include "test_errno.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <asm/host_random.h>
#include <asm/irqflags.h>
#include <norva/bcd.h>
#include <norva/errseq.h>
#include <norva/mm_helpers.h>
#include <norva/interrupt.h>
#include <norva/once.h>
#include <norva/radix-tree.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <norva/preempt.h>
#include <norva/prandom.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uuid.h>

#include "printk_capture.h"
#include "uuid_reference.h"

namespace
{

// Checks several unrelated services against literal values, a reference table or a plain
// recomputation. Where a result depends on random bytes, the test first queues the bytes to be
// drawn with host_random_queue_bytes, which makes the outcome predictable. Logged text is read
// back through printk_capture. The once gates at the end need parts of the system started first,
// which their fixture does.
TEST(Errseq, ReportsEachErrorOnceToEverySampler)
{
	errseq_t word = 0;
	EXPECT_EQ(errseq_sample(&word), 0u);
	errseq_t since = errseq_sample(&word);

	errseq_set(&word, -EIO);
	// The word holds the error as a positive number in its low 12 bits; EIO is 5. The bit above
	// them, 0x1000, marks it as seen, and a counter fills the rest.
	EXPECT_EQ(word, 5u);
	EXPECT_EQ(errseq_check(&word, since), -EIO);
	// The plain check left since alone, so the same error is still reported here; this call then
	// moves since forward and sets the seen mark.
	EXPECT_EQ(errseq_check_and_mark_seen(&word, &since), -EIO);
	EXPECT_EQ(word, 0x1005u);
	EXPECT_EQ(since, 0x1005u);
	EXPECT_EQ(errseq_check_and_mark_seen(&word, &since), 0) << "seen once only";
	EXPECT_EQ(errseq_sample(&word), 0x1005u);

	/* The same error again, after it was seen: a new sequence value. */
	errseq_set(&word, -EIO);
	// The counter went up by one step, 0x2000, and the seen mark was cleared.
	EXPECT_EQ(word, 0x2005u);
	EXPECT_EQ(errseq_check(&word, since), -EIO);
	// An unseen error samples as 0, so that a sampler starting now will still have it reported.
	EXPECT_EQ(errseq_sample(&word), 0u) << "the new error is unseen";
}

TEST(Errseq, AnUnseenErrorRepeatedLeavesTheWord)
{
	errseq_t word = 0;
	EXPECT_EQ(errseq_set(&word, -EIO), 0u);
	// The call returns the word as it stood before: 0 the first time, 5 now.
	EXPECT_EQ(errseq_set(&word, -EIO), 5u);
	EXPECT_EQ(word, 5u);
	/* A different unseen error replaces the value without advancing the counter. */
	errseq_set(&word, -ENOSPC);
	EXPECT_EQ(word, errseq_t(ENOSPC));
}

TEST(Errseq, RefusesValuesThatAreNotErrors)
{
	// Zero, a positive number, and -4096, one beyond the largest error number of 4095.
	for (int bad : {0, 5, -4096}) {
		printk_capture cap;
		errseq_t word = 0x1005;
		EXPECT_EQ(errseq_set(&word, bad), 0x1005u);
		EXPECT_EQ(word, 0x1005u) << bad;
		EXPECT_TRUE(cap.contains("err = " + std::to_string(bad) + "\n")) << cap.text();
		EXPECT_FALSE(cap.contains("cut here")) << cap.text();
	}
}

TEST(Uuid, VersionAndVariantBitsAsPythonsUuid)
{
	for (const uuid_reference &ref : uuid_references) {
		u8 got[16];
		host_random_queue_bytes(ref.raw, 16);
		generate_random_uuid(got);
		EXPECT_EQ(memcmp(got, ref.uuid, 16), 0);
		uuid u;
		// The call before used up the queued bytes, so the same 16 are queued again for each
		// generator.
		host_random_queue_bytes(ref.raw, 16);
		uuid_gen(&u);
		EXPECT_EQ(memcmp(u.b, ref.uuid, 16), 0);

		// A GUID stores its first three fields little-endian, so the version lands in byte 7, not
		// byte 6 as in a UUID, and the same raw bytes need their own expected value.
		host_random_queue_bytes(ref.raw, 16);
		generate_random_guid(got);
		EXPECT_EQ(memcmp(got, ref.guid, 16), 0);
		guid g;
		host_random_queue_bytes(ref.raw, 16);
		guid_gen(&g);
		EXPECT_EQ(memcmp(g.b, ref.guid, 16), 0);
	}
}

TEST(Uuid, TextForm)
{
	const std::string good = "01234567-89ab-cdef-0123-456789abcdef";
	EXPECT_TRUE(uuid_text_valid(good.c_str()));
	EXPECT_TRUE(uuid_text_valid("01234567-89AB-CDEF-0123-456789ABCDEFxyz"))
	    << "upper case, and nothing after 36 characters is read";
	// Each entry spoils one position of the good text: a non-hex digit, a dash replaced at 8, 13
	// or 23, an end one character early, and a dash where a digit belongs.
	struct {
		size_t pos;
		char c;
	} bad[] = {{3, 'g'}, {8, ':'}, {13, '0'}, {23, 'a'}, {35, '\0'}, {0, '-'}};
	for (auto b : bad) {
		std::string t = good;
		t[b.pos] = b.c;
		EXPECT_FALSE(uuid_text_valid(t.c_str())) << t;
	}
}

// Collects its arguments into the va_list that kvasprintf_const takes; the attribute has the
// compiler check them against the format.
__printf(2, 3) const char *const_format(gfp_mask gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *s = kvasprintf_const(gfp, fmt, ap);
	va_end(ap);
	return s;
}

TEST(Kasprintf, FormatsIntoAnExactAllocation)
{
	char *s = kasprintf(GFP_KERNEL, "%s-%d-%05x", "name", -7, 0xbeef);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "name--7-0beef");
	kfree(s);

	/* A lone "%s" duplicates its argument without formatting it. */
	char *arg = kstrdup("100%d %s", GFP_KERNEL);
	const char *dup = const_format(GFP_KERNEL, "%s", arg);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "100%d %s");
	// The argument lives on the heap and is freed separately, so the result must be a copy of it.
	EXPECT_NE(dup, arg);
	kfree_const(dup);
	kfree(arg);

	const char *plain = const_format(GFP_KERNEL, "no conversions");
	EXPECT_STREQ(plain, "no conversions");
	// The result for a constant format need not be an allocation, so it is released with
	// kfree_const and not kfree.
	kfree_const(plain);
	const char *formatted = const_format(GFP_KERNEL, "%s/%u", "a", 3u);
	EXPECT_STREQ(formatted, "a/3");
	kfree_const(formatted);
}

TEST(Prandom, SeedingRaisesWordsToTheirMinimums)
{
	const u32 zero[4] = {0, 0, 0, 0};
	host_random_queue_bytes(zero, sizeof(zero));
	prandom_state seeded;
	prandom_state_seed_random(&seeded);

	// All-zero input leaves each word at its minimum. Seeding then discards ten outputs, which the
	// loop repeats on the expected state.
	prandom_state want = {2, 8, 16, 128};
	for (int i = 0; i < 10; i++)
		prandom_state_next(&want);
	EXPECT_EQ(seeded.s1, want.s1);
	EXPECT_EQ(seeded.s2, want.s2);
	EXPECT_EQ(seeded.s3, want.s3);
	EXPECT_EQ(seeded.s4, want.s4);

	/* Words at their minimums are kept; one below gets the minimum added. */
	const u32 edge[4] = {2, 7, 16, 127};
	host_random_queue_bytes(edge, sizeof(edge));
	prandom_state_seed_random(&seeded);
	// 7 is below 8 and becomes 15, 127 is below 128 and becomes 255; 2 and 16 already meet their
	// minimums.
	want = {2, 15, 16, 255};
	for (int i = 0; i < 10; i++)
		prandom_state_next(&want);
	EXPECT_EQ(seeded.s2, want.s2);
	EXPECT_EQ(seeded.s4, want.s4);

	/* The generator never sticks at zero. */
	u32 acc = 0;
	for (int i = 0; i < 100; i++)
		acc |= prandom_state_next(&seeded);
	EXPECT_NE(acc, 0u);
}

TEST(SmallHelpers, BcdAndMemoryBitWeight)
{
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	EXPECT_EQ(_bcd2bin(0x00), 0u);
	EXPECT_EQ(_bin2bcd(59), 0x59);

	alignas(8) u8 buf[64];
	memset(buf, 0, sizeof(buf));
	// Bytes 3 to 9 cross the 8-byte boundary of the aligned buffer; 7 bytes of 8 set bits give 56.
	memset(buf + 3, 0xff, 7);
	EXPECT_EQ(memweight(buf + 3, 7), 56u);
	/* Heads, whole words and tails at every offset and length. */
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = u8(i * 37 + 11);
	// buf is aligned to 8, so offsets 0 to 7 cover every alignment of the start within a word.
	for (unsigned off = 0; off < 8; off++) {
		for (unsigned len = 0; off + len <= sizeof(buf); len++) {
			size_t want = 0;
			for (unsigned i = off; i < off + len; i++)
				want += size_t(__builtin_popcount(buf[i]));
			ASSERT_EQ(memweight(buf + off, len), want) << off << "+" << len;
		}
	}
}

} // namespace

namespace
{

// The start-up calls run once for the whole suite, not before each test.
struct Once : ::testing::Test {
	/* The system work queue takes the key's switch-off (no worker runs it on the host). */
	static void SetUpTestSuite()
	{
		kmem_cache_init();
		radix_tree_boot_init();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
	}
};

TEST_F(Once, TheGateOpensOnceAndRestoresTheContext)
{
	bool done = false;
	static_key key = {.enabled = {1}, .type = 0};
	int runs = 0;
	// The flags and the preemption depth from before the gate are the baseline for each pass of
	// the loop.
	unsigned long saved = arch_local_save_flags();
	int depth = preempt_count();
	for (int i = 0; i < 3; i++) {
		unsigned long flags;
		// A true result means the caller is inside the gate, with interrupts off and preemption
		// one level deeper, and must call once_finish with the same flags to leave it. On false
		// there is nothing to finish.
		if (once_begin(&done, &flags)) {
			EXPECT_TRUE(arch_irqs_disabled_flags(arch_local_save_flags()));
			EXPECT_EQ(preempt_count(), depth + 1);
			runs++;
			once_finish(&done, &key, &flags, nullptr);
		}
		// Checked on both paths: once_finish restores the context after the first pass, and a
		// refused once_begin leaves it as it was.
		EXPECT_EQ(arch_local_save_flags(), saved);
		EXPECT_EQ(preempt_count(), depth);
	}
	EXPECT_EQ(runs, 1);
	EXPECT_TRUE(done);

	// The sleepable gate has its own flag, so the earlier run does not close it, and it takes no
	// saved interrupt flags.
	bool sleepable_done = false;
	runs = 0;
	for (int i = 0; i < 3; i++) {
		if (once_sleepable_begin(&sleepable_done)) {
			runs++;
			once_sleepable_finish(&sleepable_done, &key, nullptr);
		}
	}
	EXPECT_EQ(runs, 1);
}

} // namespace
