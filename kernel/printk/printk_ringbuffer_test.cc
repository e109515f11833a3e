/* The message ring over small rings: placement, recycling, extension, readers. */
#include "printk_ringbuffer.h"

#include <norva/vmcore_info.h>

#include <asm/irqflags.h>

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace
{

// A ring over memory of its own, with helpers that play the writer and the reader. rb points into
// the three vectors, so they must not be resized while the ring is in use.
struct test_ring {
	std::vector<prb_desc> descs;
	std::vector<printk_info> infos;
	// Held as u32 words because each text block starts with a 4-byte descriptor ID, which needs an
	// aligned buffer.
	std::vector<u32> text;
	printk_ringbuffer rb;

	test_ring(u32 size_bits, u32 count_bits)
	    : descs(size_t(1) << count_bits), infos(size_t(1) << count_bits),
	      text((size_t(1) << size_bits) / 4)
	{
		prb_setup(&rb, reinterpret_cast<char *>(text.data()), size_bits, descs.data(),
			  count_bits, infos.data());
	}

	char *bytes() { return reinterpret_cast<char *>(text.data()); }

	/* Reserves a record for `s` and fills it; the caller commits. */
	bool reserve(prb_writer_entry *e, const std::string &s, u32 caller = 1)
	{
		// For a writer text_buf_size is the room asked for; a successful reservation fills in info
		// and text_buf.
		prb_record r = {
		    .info = nullptr, .text_buf = nullptr, .text_buf_size = u32(s.size())};
		if (!prb_reserve_record(e, &rb, &r))
			return false;
		// An empty line gets no text block, so there is nothing to copy into. It still takes a
		// descriptor and a sequence number.
		if (!s.empty())
			memcpy(r.text_buf, s.data(), s.size());
		r.info->text_len = u16(s.size());
		r.info->caller_id = caller;
		return true;
	}

	// With final false the record is only committed: extend can reopen it, and readers do not see
	// it until it is finalized or a newer record is reserved.
	bool write(const std::string &s, u32 caller = 1, bool final = true)
	{
		prb_writer_entry e;
		if (!reserve(&e, s, caller))
			return false;
		if (final)
			prb_finalize_record(&e);
		else
			prb_commit_record(&e);
		return true;
	}

	bool extend(const std::string &s, u32 caller, bool final = false, u32 max = PRB_RECORD_MAX)
	{
		prb_writer_entry e;
		prb_record r = {
		    .info = nullptr, .text_buf = nullptr, .text_buf_size = u32(s.size())};
		if (!prb_extend_last_record(&e, &rb, &r, caller, max))
			return false;
		// text_buf is the start of the whole record, so the new bytes go behind the text_len bytes
		// already there. text_len may grow only after the copy, since it gives the place to copy
		// to.
		memcpy(r.text_buf + r.info->text_len, s.data(), s.size());
		r.info->text_len = u16(r.info->text_len + s.size());
		if (final)
			prb_finalize_record(&e);
		else
			prb_commit_record(&e);
		return true;
	}

	struct got {
		u64 seq;
		std::string text;
	};

	// Returns the record found at or after seq, which may be a later one when seq was overwritten
	// or lost its text; callers compare got::seq to tell. The string is built from text_len, so
	// texts read here must fit the 2048-byte buffer.
	std::optional<got> read(u64 seq)
	{
		printk_info info;
		std::vector<char> buf(2048);
		prb_record r = {
		    .info = &info, .text_buf = buf.data(), .text_buf_size = u32(buf.size())};
		if (!prb_read_record(&rb, seq, &r))
			return std::nullopt;
		return got{info.seq, std::string(buf.data(), info.text_len)};
	}

	// Does not check the sequence number: if seq was skipped, this is the text of the record after
	// it.
	std::string text_of(u64 seq)
	{
		auto r = read(seq);
		return r ? r->text : "<none>";
	}

	// The slot is the low bits of the sequence number: in a ring of 4, record 5 uses slot 1. This
	// holds because a record whose text failed uses up a number as well as a descriptor.
	prb_desc *desc_of_seq(u64 seq) { return &descs[seq & (descs.size() - 1)]; }
};

TEST(PrbTest, EmptyRingAndFirstRecords)
{
	test_ring t(8, 4);
	EXPECT_FALSE(t.read(0));
	EXPECT_EQ(prb_first_readable_seq(&t.rb), 0u);
	EXPECT_EQ(prb_next_unread_seq(&t.rb), 0u);
	EXPECT_EQ(prb_seq_after_head(&t.rb), 0u);

	ASSERT_TRUE(t.write("first"));
	ASSERT_TRUE(t.write(""));
	auto a = t.read(0);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->seq, 0u);
	EXPECT_EQ(a->text, "first");
	auto b = t.read(1);
	ASSERT_TRUE(b);
	EXPECT_EQ(b->text, "");
	EXPECT_EQ(t.desc_of_seq(1)->text_blk_lpos.begin, PRB_EMPTY_LINE_LPOS);
	EXPECT_EQ(t.desc_of_seq(1)->text_blk_lpos.next, PRB_EMPTY_LINE_LPOS);
	EXPECT_EQ(prb_next_unread_seq(&t.rb), 2u);
	EXPECT_EQ(prb_seq_after_head(&t.rb), 2u);
}

// Needs a built-in ring that nothing in this process has logged to yet, since whole arrays are
// compared byte by byte.
TEST(PrbTest, BuiltInRingStartsAsSetUp)
{
	test_ring t(16, 11);
	EXPECT_EQ(printk_rb_static.desc_ring.count_bits, 11u);
	EXPECT_EQ(printk_rb_static.text_data_ring.size_bits, 16u);
	EXPECT_EQ(atomic_read(&printk_rb_static.desc_ring.head_id),
		  atomic_read(&t.rb.desc_ring.head_id));
	// ~(1 << 11) cut to 30 bits. Its low 11 bits are all ones, so it names the last slot, and the
	// next ID falls on slot 0.
	EXPECT_EQ(u32(atomic_read(&printk_rb_static.desc_ring.head_id)), 0x3ffff7ffu);
	// 0 - 65536 in 32 bits: the positions start one lap before zero, at byte 0 of the text.
	EXPECT_EQ(u32(atomic_read(&printk_rb_static.text_data_ring.head_lpos)), 0xffff0000u);
	EXPECT_EQ(u32(atomic_read(&printk_rb_static.text_data_ring.tail_lpos)), 0xffff0000u);
	EXPECT_EQ(memcmp(printk_rb_static.desc_ring.descs, t.descs.data(),
			 t.descs.size() * sizeof(prb_desc)),
		  0);
	EXPECT_EQ(memcmp(printk_rb_static.desc_ring.infos, t.infos.data(),
			 t.infos.size() * sizeof(printk_info)),
		  0);
	EXPECT_EQ(prb, &printk_rb_static);
}

TEST(PrbTest, ZeroedStorageSetUpEqualsTheReadyOne)
{
	// Each storage takes 24576 + 180224 + 65536 = 270336 bytes, too much to put two of them on a
	// stack.
	static prb_storage<11, 16> ready;
	static prb_storage<11, 16> zeroed{prb_zeroed};
	EXPECT_NE(memcmp(&ready, &zeroed, sizeof(ready)), 0);
	// Writes only the non-zero words, so it gives the initial state only on storage that is still
	// all zero.
	zeroed.set_initial_state();
	EXPECT_EQ(memcmp(&ready, &zeroed, sizeof(ready)), 0);
}

TEST(PrbTest, BlockCrossingTheEndStartsAtByteZero)
{
	// Each block below is a 4-byte ID plus 100 bytes of text, 104 in all. The third would span
	// [208, 312), past byte 256, so its text goes to byte 0 and takes the space of the first.
	test_ring t(8, 4); /* 256 text bytes */
	std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
	ASSERT_TRUE(t.write(a)); /* [0, 104) */
	ASSERT_TRUE(t.write(b)); /* [104, 208) */
	prb_writer_entry e;
	ASSERT_TRUE(t.reserve(&e, c));
	/* 48 bytes at the end are wasted: the text space counts them. */
	EXPECT_EQ(prb_entry_text_space(&e), 48u + 104u);
	prb_finalize_record(&e);

	prb_data_blk_lpos lpos = t.desc_of_seq(2)->text_blk_lpos;
	EXPECT_EQ(lpos.begin & 0xff, 208u);
	EXPECT_EQ(lpos.next - lpos.begin, 152u);
	// The state bits are masked off because the blocks hold the bare ID. It is written both where
	// the block begins and at byte 0, where the text follows it.
	u32 id = u32(atomic_read(&t.desc_of_seq(2)->state_var)) & DESC_ID_MASK;
	u32 at_begin, at_zero;
	memcpy(&at_begin, t.bytes() + 208, 4);
	memcpy(&at_zero, t.bytes(), 4);
	EXPECT_EQ(at_begin, id);
	EXPECT_EQ(at_zero, id);
	EXPECT_EQ(std::string(t.bytes() + 4, 100), c);

	/* The first block was recycled: a reader at 0 lands on 1. */
	auto r = t.read(0);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->seq, 1u);
	EXPECT_EQ(r->text, b);
	EXPECT_EQ(t.text_of(2), c);
	EXPECT_EQ(prb_first_readable_seq(&t.rb), 1u);
}

TEST(PrbTest, OverrunReaderContinuesAtTheTail)
{
	// Twenty blocks of 8 bytes fill only 160 of the 1024 text bytes, so it is the descriptors that
	// run out and force recycling; the last four records, 16 to 19, remain.
	test_ring t(10, 2); /* 4 descriptors */
	for (int i = 0; i < 20; i++)
		ASSERT_TRUE(t.write("m" + std::to_string(i)));
	u64 first = prb_first_readable_seq(&t.rb);
	EXPECT_EQ(first, 16u);
	auto r = t.read(3);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->seq, first);
	EXPECT_EQ(r->text, "m16");
	for (u64 s = 16; s < 20; s++)
		EXPECT_EQ(t.text_of(s), "m" + std::to_string(s));
	EXPECT_FALSE(t.read(20));
	EXPECT_EQ(prb_next_unread_seq(&t.rb), 20u);
	EXPECT_EQ(prb_seq_after_head(&t.rb), 20u);
}

TEST(PrbTest, SizeLimitIsHalfTheRing)
{
	test_ring t(16, 4);
	// A block may take half of the 65536 bytes: 4 + 32764 = 32768 just fits, while one more byte
	// rounds up to 32772. The refusal comes before a descriptor is taken, so the next record still
	// gets number 0.
	std::string fits(32764, 'x'), too_big(32765, 'y');
	EXPECT_FALSE(t.write(too_big));
	EXPECT_EQ(atomic_read(&t.rb.fail), 0);
	EXPECT_FALSE(t.read(0));
	ASSERT_TRUE(t.write(fits));
	printk_info info;
	unsigned lines = 0;
	ASSERT_TRUE(prb_read_record_info(&t.rb, 0, &info, &lines));
	EXPECT_EQ(info.text_len, 32764u);
	EXPECT_EQ(lines, 1u);
}

TEST(PrbTest, LineCount)
{
	test_ring t(8, 4);
	ASSERT_TRUE(t.write("a\nb\nc"));
	printk_info info;
	unsigned lines = 0;
	ASSERT_TRUE(prb_read_record_info(&t.rb, 0, &info, &lines));
	EXPECT_EQ(lines, 3u);
}

TEST(PrbTest, ExtensionOnlyBySameCallerWithinLimit)
{
	// Half of this ring is 2048 bytes, so the refusals below come from the caller check and the
	// 1024-byte limit, not from the ring's size.
	test_ring t(12, 4);
	ASSERT_TRUE(t.write("abc", 7, false));
	EXPECT_FALSE(t.extend("zz", 8)); /* another caller */
	// A refused extension leaves the record open and unchanged, so the right caller can still add
	// to it.
	ASSERT_TRUE(t.extend("def", 7));
	EXPECT_FALSE(t.extend(std::string(1024 - 6 + 1, 'q'), 7)); /* 1025 in all */
	ASSERT_TRUE(t.extend(std::string(1024 - 6, 'q'), 7));
	EXPECT_FALSE(t.extend("r", 7));
	/* Committed, still open: not readable yet. */
	EXPECT_FALSE(t.read(0));
	EXPECT_EQ(prb_next_unread_seq(&t.rb), 0u);

	/* A newer record closes the older one for good; extension reaches only the newest. */
	ASSERT_TRUE(t.write("x", 7, false));
	EXPECT_EQ(t.text_of(0), "abcdef" + std::string(1018, 'q'));
	ASSERT_TRUE(t.extend("!", 7));
	ASSERT_TRUE(t.write("y", 7, false));
	ASSERT_TRUE(t.extend("?", 7, true));
	EXPECT_FALSE(t.extend("-", 7)); /* finalized */
	EXPECT_EQ(t.text_of(1), "x!");
	EXPECT_EQ(t.text_of(2), "y?");
	EXPECT_EQ(prb_next_unread_seq(&t.rb), 3u);
}

TEST(PrbTest, ExtensionAcrossTheEndMovesTheText)
{
	test_ring t(8, 4);
	ASSERT_TRUE(t.write(std::string(100, 'a')));  /* [0, 104) */
	ASSERT_TRUE(t.write(std::string(100, 'b')));  /* [104, 208) */
	ASSERT_TRUE(t.write("0123456789", 3, false)); /* [208, 224) */
	// The block grows to 4 + 70 bytes, rounded to 76, and 208 + 76 passes 256. It moves to byte 0,
	// and the ring itself carries the first ten bytes over, as extend copies only the new ones.
	ASSERT_TRUE(t.extend(std::string(60, 'z'), 3, true));
	auto r = t.read(2);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->text, "0123456789" + std::string(60, 'z'));
	EXPECT_EQ(std::string(t.bytes() + 4, 10), "0123456789");
}

TEST(PrbTest, DataLessRecordIsSkipped)
{
	test_ring t(8, 4);
	ASSERT_TRUE(t.write("one")); /* [0, 8) */
	prb_writer_entry held;       /* a writer still inside its record ... */
	ASSERT_TRUE(t.reserve(&held, std::string(100, 'p'))); /* [8, 112) */
	ASSERT_TRUE(t.write(std::string(120, 'q')));          /* [112, 236) */
	/* ... so a block that needs its space fails; the descriptor stays, without text. */
	EXPECT_FALSE(t.write(std::string(120, 'r')));
	EXPECT_EQ(t.desc_of_seq(3)->text_blk_lpos.begin, PRB_FAILED_LPOS);
	// Needs only 8 bytes, which fit behind the q block without touching the held one.
	ASSERT_TRUE(t.write("two"));
	auto r = t.read(3);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->seq, 4u);
	EXPECT_EQ(r->text, "two");
	// Losing only the text is not counted here; fail goes up when no descriptor can be had.
	EXPECT_EQ(atomic_read(&t.rb.fail), 0);
	prb_finalize_record(&held);
	EXPECT_EQ(t.text_of(1), std::string(100, 'p'));
}

TEST(PrbTest, UnfinishedRecordStopsAllButThePanicReader)
{
	test_ring t(10, 4);
	ASSERT_TRUE(t.write("before"));
	prb_writer_entry e;
	ASSERT_TRUE(t.reserve(&e, "interrupted"));
	// Reserving turned interrupts off and saved the earlier state here. Commit would restore it,
	// but this record never gets that far, so the test does it by hand.
	unsigned long flags = e.irqflags;
	/* The panic path writes on; the reserved record is never committed. */
	arch_local_irq_restore(flags);
	ASSERT_TRUE(t.write("after"));

	// An ordinary reader stops at the reserved record even though record 2 is complete, so no
	// message is passed over while its writer may still finish.
	EXPECT_FALSE(t.read(1));
	u64 seq = 1;
	printk_info info;
	char buf[32];
	prb_record r = {.info = &info, .text_buf = buf, .text_buf_size = sizeof(buf)};
	ASSERT_TRUE(prb_read_skipping(&t.rb, &seq, &r, nullptr, true));
	EXPECT_EQ(seq, 2u);
	EXPECT_EQ(std::string(buf, info.text_len), "after");
	/* Nothing beyond the head is skipped to. */
	seq = 3;
	EXPECT_FALSE(prb_read_skipping(&t.rb, &seq, &r, nullptr, true));
	EXPECT_EQ(prb_seq_after_head(&t.rb), 3u);
}

TEST(PrbTest, FullDescriptorRingWithWriterInsideFails)
{
	test_ring t(10, 2);
	prb_writer_entry held;
	ASSERT_TRUE(t.reserve(&held, "held"));
	// With the held record these take slots 0 to 2. The next needs slot 3, where the tail starts,
	// so the tail would have to move on to slot 0, which is still reserved.
	for (int i = 0; i < 2; i++)
		ASSERT_TRUE(t.write("w"));
	/* The oldest descriptor is still reserved: it cannot be recycled. */
	EXPECT_FALSE(t.write("x"));
	EXPECT_EQ(atomic_read(&t.rb.fail), 1);
	prb_commit_record(&held);
	// The failed attempt used up no sequence number, so this record is number 3.
	ASSERT_TRUE(t.write("x"));
	EXPECT_EQ(t.text_of(3), "x");
}

TEST(PrbTest, IdsWrap)
{
	test_ring t(10, 2);
	/* Move the ring to a few laps before the end of the 30-bit ID space. */
	u32 start = DESC_ID_MASK - 4 * 4;
	ASSERT_EQ(start & 3, 3u);
	// The slot's own ID, the head and the tail must agree, as in a fresh ring. The infos stay as
	// they are, so sequence numbers still start at 0.
	atomic_set(&t.descs[3].state_var, int(prb_desc_sv(start, desc_state::reusable)));
	atomic_set(&t.rb.desc_ring.head_id, int(start));
	atomic_set(&t.rb.desc_ring.tail_id, int(start));
	for (u64 i = 0; i < 40; i++) {
		ASSERT_TRUE(t.write("n" + std::to_string(i)));
		auto r = t.read(i);
		ASSERT_TRUE(r) << i;
		EXPECT_EQ(r->seq, i);
		EXPECT_EQ(r->text, "n" + std::to_string(i));
	}
	EXPECT_LT(u32(atomic_read(&t.rb.desc_ring.head_id)), start);
	EXPECT_EQ(prb_first_readable_seq(&t.rb), 36u);
	EXPECT_EQ(prb_next_unread_seq(&t.rb), 40u);
}

TEST(PrbTest, WriterInterruptedByWriter)
{
	test_ring t(10, 4);
	arch_local_irq_enable();
	prb_writer_entry outer;
	ASSERT_TRUE(t.reserve(&outer, "outer"));
	EXPECT_TRUE(arch_irqs_disabled_flags(arch_local_save_flags()));
	/* An interrupt handler that logs, before the outer writer commits. */
	ASSERT_TRUE(t.write("inner"));
	// The inner writer restores the state it found, which was already off; only the outer commit
	// turns interrupts on again.
	EXPECT_TRUE(arch_irqs_disabled_flags(arch_local_save_flags()));
	EXPECT_FALSE(t.read(0));
	EXPECT_EQ(t.text_of(1), "inner");
	prb_commit_record(&outer);
	EXPECT_FALSE(arch_irqs_disabled_flags(arch_local_save_flags()));
	/* The outer record is finalized at once: a newer one exists. */
	EXPECT_EQ(t.text_of(0), "outer");
	EXPECT_EQ(t.text_of(1), "inner");
	EXPECT_EQ(prb_next_unread_seq(&t.rb), 2u);
}

TEST(PrbTest, LayoutLinesInTheCrashDumpNote)
{
	if (!vmcoreinfo_data)
		ASSERT_EQ(vmcoreinfo_buffers_alloc(), 0);
	// The note may already hold other text, so only what is appended from here on is checked.
	size_t before = vmcoreinfo_length();
	u64 clear_seq = 0;
	prb_vmcoreinfo_append(&clear_seq);
	std::string note(vmcoreinfo_text() + before);
	char first[64];
	snprintf(first, sizeof(first), "SYMBOL(prb)=%lx\n", (unsigned long)&prb);
	EXPECT_EQ(note.rfind(first, 0), 0u);
	// Strings of several lines also pin the order of those lines, as they must be found in one
	// piece.
	for (const char *line :
	     {"SIZE(printk_ringbuffer)=44\nOFFSET(printk_ringbuffer.desc_ring)=0\n",
	      "OFFSET(prb_desc_ring.tail_id)=16\n", "SIZE(printk_info)=88\n",
	      "OFFSET(printk_info.caller_id)=20\n",
	      "OFFSET(dev_printk_info.device)=16\nLENGTH(printk_info_device)=48\n",
	      "OFFSET(prb_data_ring.tail_lpos)=12\nSIZE(atomic_long_t)=4\nOFFSET(atomic_long_t."
	      "counter)=0\n"})
		EXPECT_NE(note.find(line), std::string::npos) << line;
	EXPECT_TRUE(note.ends_with("SIZE(latched_seq)=24\nOFFSET(latched_seq.val)=8\n"));
}

} // namespace
