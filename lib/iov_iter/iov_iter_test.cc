/*
 * The user copies and the I/O iterator: short copies at faults, the range
 * tests at the user limit, user-vector import, the cursor's movement and
 * queries, and random operation sequences compared with a flat model.
 */
#include "../test_errno.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../printk_capture.h"
#include <asm/current.h>
#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <asm/host_user_memory.h>
#include <asm/linear_map.h>
#include <norva/folio_queue.h>
#include <norva/iov_iter.h>
#include <norva/mm.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/user_copy.h>
#include <norva/xarray.h>

namespace
{

/* The fault map back to page 0 only, whatever the test did. */
struct fault_scope {
	// Runs also when a failed ASSERT returns early, so a fault range set by one test cannot reach
	// the next.
	~fault_scope() { host_user_fault_clear(); }
};

struct user_space_scope {
	// The member initialiser enters the host's user space at construction and the destructor
	// leaves it, so every exit from the scope undoes it.
	char *base = host_user_space_enter();
	~user_space_scope() { host_user_space_leave(); }
};

void *at(uintptr_t a)
{
	return reinterpret_cast<void *>(a);
}

TEST(UserCopy, CopyFromUserStopsAtFaultAndZeroFills)
{
	fault_scope fs;
	std::vector<char> user(100, 'u'), kern(100, 'k');
	// Bytes 90 to 99 fault, so a copy of all 100 moves 90 and returns the 10 left over; those 10
	// are then cleared in the kernel buffer.
	host_user_fault_add(user.data() + 90, 10);
	EXPECT_EQ(_copy_from_user(kern.data(), user.data(), 100), 10u);
	EXPECT_EQ(std::string(kern.data(), 90), std::string(90, 'u'));
	EXPECT_EQ(std::string(kern.data() + 90, 10), std::string(10, '\0'));

	// Starting at byte 80, ten bytes go in before the fault at 90, and 20 - 10 = 10 are left.
	EXPECT_EQ(_copy_to_user(user.data() + 80, kern.data(), 20), 10u);
	EXPECT_EQ(_copy_from_user(kern.data(), nullptr, 4), 4u) << "page 0 faults";
}

/* A range that starts below the limit and ends above it is refused whole. */
TEST(UserCopy, RangeAcrossTheLimitCopiesNothing)
{
	user_space_scope us;
	// The 16 bytes from 0xafbffff0 end exactly at 0xafc00000, the user limit, so a length of 16
	// passes the range test and 32 does not.
	char *below = static_cast<char *>(at(0xafbffff0));
	memset(below, 'u', 16);
	char kern[32];
	memset(kern, 'k', sizeof(kern));

	EXPECT_EQ(_copy_to_user(below, kern, 32), 32u);
	EXPECT_EQ(std::string(below, 16), std::string(16, 'u'));
	// The refused copy leaves all 32 bytes, so the zero fill starts at the first byte of kern, not
	// at byte 16.
	EXPECT_EQ(_copy_from_user(kern, below, 32), 32u);
	EXPECT_EQ(std::string(kern, 32), std::string(32, '\0'));
	EXPECT_EQ(_copy_from_user(kern, below, 16), 0u) << "the part below the limit is fine";

	iovec v = {below, 32};
	// Setting up the iterator over the bad range succeeds; the range is refused at the copy, which
	// moves nothing and leaves the count at 32.
	for (unsigned direction : {iter_dest, iter_source}) {
		iov_iter it;
		iov_iter_init(&it, direction, &v, 1, 32);
		memset(kern, 'k', sizeof(kern));
		size_t done = direction == iter_source ? _copy_from_iter(kern, 32, &it)
						       : _copy_to_iter(kern, 32, &it);
		EXPECT_EQ(done, 0u) << direction;
		EXPECT_EQ(it.count, 32u);
		// The iterator copy does not clear what it could not fill, unlike _copy_from_user above,
		// so kern keeps its 'k' in both directions.
		EXPECT_EQ(kern[0], direction == iter_source ? 'k' : 'k');
	}
	iov_iter it;
	iov_iter_init(&it, iter_dest, &v, 1, 32);
	EXPECT_EQ(iov_iter_zero(32, &it), 0u);
	EXPECT_EQ(std::string(below, 16), std::string(16, 'u'));

	// import_ubuf tests the range when the iterator is made, so here the error comes before any
	// copy.
	EXPECT_EQ(import_ubuf(iter_dest, below, 32, &it), -EFAULT);
	EXPECT_EQ(import_ubuf(iter_dest, below, 16, &it), 0);
}

TEST(UserCopy, RangeIsZeroed)
{
	fault_scope fs;
	alignas(4) unsigned char buf[16] = {};
	buf[0] = 0xff; /* before the range, in its first word */
	buf[4] = 0xff; /* after it, in the same word */
	// With align 1 the first mask is 0x00ffffff, which drops the 0xff in buf[0]; the size grows
	// from 3 to 4, so the loop ends with this word and never reads buf[4].
	EXPECT_EQ(user_range_is_zeroed(buf + 1, 3), 1);
	buf[2] = 1;
	EXPECT_EQ(user_range_is_zeroed(buf + 1, 3), 0);
	buf[2] = 0;
	// One byte more makes the size 5: the first word passes, 1 is left, and the end mask
	// 0xff000000 keeps just buf[4], which is set.
	EXPECT_EQ(user_range_is_zeroed(buf + 1, 4), 0) << "the next word's first byte";
	buf[4] = 0;
	buf[11] = 0xff;
	// Bytes 1 to 10 leave a size of 3 in the third word, whose end mask 0xffffff00 drops buf[11];
	// a length of 11 brings that byte in.
	EXPECT_EQ(user_range_is_zeroed(buf + 1, 10), 1);
	EXPECT_EQ(user_range_is_zeroed(buf + 1, 11), 0);
	EXPECT_EQ(user_range_is_zeroed(buf, 0), 1);
	EXPECT_EQ(user_range_is_zeroed(at(16), 4), -EFAULT);
	// Bytes 1 to 8 need only the first byte of the third word, but whole words are read, so a
	// fault on that word fails the call.
	host_user_fault_add(buf + 8, 4);
	EXPECT_EQ(user_range_is_zeroed(buf + 1, 8), -EFAULT);
	{
		user_space_scope us;
		// From 0xafbffffe two bytes end at the limit and pass; four would cross it and are refused
		// before any word is read.
		EXPECT_EQ(user_range_is_zeroed(at(0xafbffffe), 4), -EFAULT);
		EXPECT_EQ(user_range_is_zeroed(at(0xafbffffe), 2), 1);
	}
}

TEST(ImportIovec, TotalsLimitsAndErrors)
{
	iovec fast[8];
	iovec *iov = fast;
	iov_iter it;

	// Each segment alone is as long as the greatest total allowed. The first uses it up and the
	// second is cut to 0, yet it still counts in nr_segs.
	iovec two[2] = {{at(0x10000000), 0x7ffff000}, {at(0x10000000), 0x7ffff000}};
	EXPECT_EQ(import_iovec(iter_dest, two, 2, 8, &iov, &it), 0x7ffff000);
	// A null iov tells the caller that its own fast array was used and that there is nothing to
	// free.
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(it.count, 0x7ffff000u);
	EXPECT_EQ(fast[1].len, 0u) << "the second segment is cut to what is left";
	EXPECT_EQ(it.nr_segs, 2u);

	// Taken before the imports that allocate, so that the later comparison shows whether the
	// failing ones released their arrays.
	size_t before = host_kmalloc_in_use();
	std::vector<iovec> many(1025, iovec{at(0x10000000), 1});
	iov = fast;
	EXPECT_EQ(import_iovec(iter_dest, many.data(), 1025, 8, &iov, &it), -EINVAL);
	iov = fast;
	// 1024 segments are the most accepted, and they do not fit the 8 of fast, so iov comes back
	// pointing at an allocated array that the caller must free.
	ASSERT_EQ(import_iovec(iter_dest, many.data(), 1024, 8, &iov, &it), 1024);
	EXPECT_NE(iov, nullptr);
	EXPECT_EQ(it.iov, iov);
	kfree(iov);

	// Read as a signed length this is negative. Entry 500 lies within the 600 imported, so the
	// array is already allocated when the error is found, and iov must come back null.
	many[500].len = size_t(-5);
	iov = fast;
	EXPECT_EQ(import_iovec(iter_dest, many.data(), 600, 8, &iov, &it), -EINVAL);
	EXPECT_EQ(iov, nullptr);
	// 0xfffffff0 + 0x20 wraps round to 0x10 in 32 bits, so a test of the end address alone would
	// let it through.
	many[500] = {at(0xfffffff0), 0x20};
	iov = fast;
	EXPECT_EQ(import_iovec(iter_dest, many.data(), 600, 8, &iov, &it), -EFAULT)
	    << "an entry past the end of the address space";
	EXPECT_EQ(host_kmalloc_in_use(), before) << "nothing stays allocated";

	// 600 segments need an allocated array, and the armed failure hits that allocation. The bad
	// entry 500 is still there, but -ENOMEM comes first.
	host_slab_fail_after(0, 1);
	iov = fast;
	EXPECT_EQ(import_iovec(iter_dest, many.data(), 600, 8, &iov, &it), -ENOMEM);
	iov = fast;
	// Four segments fit in fast, so nothing is allocated; here it is the vector itself, in page 0,
	// that cannot be read.
	EXPECT_EQ(import_iovec(iter_dest, static_cast<iovec *>(at(16)), 4, 8, &iov, &it), -EFAULT);

	/* One segment goes through the user-buffer form. */
	char data[10];
	iovec one = {data, sizeof(data)};
	iov = fast;
	EXPECT_EQ(import_iovec(iter_source, &one, 1, 8, &iov, &it), 10);
	EXPECT_EQ(iov, nullptr);
	EXPECT_EQ(it.kind, iter_ubuf);
	EXPECT_TRUE(it.data_source);
	iov = fast;
	// No segments at all is not an error: the result is an empty iterator of the vector kind,
	// since the user-buffer form is for exactly one.
	EXPECT_EQ(import_iovec(iter_source, &one, 0, 8, &iov, &it), 0);
	EXPECT_EQ(it.kind, iter_iovec);
	EXPECT_EQ(it.count, 0u);
}

TEST(IovIter, AdvanceRevertRestore)
{
	char a[10], b[20], c[30], d[40];
	iovec v[4] = {{a, 10}, {b, 20}, {c, 30}, {d, 40}};
	iov_iter it;
	iov_iter_init(&it, iter_source, v, 4, 100);

	iov_iter_advance(&it, 10);
	EXPECT_EQ(it.iov, &v[1]);
	EXPECT_EQ(it.offset, 0u) << "exactly the first segment passes it";
	EXPECT_EQ(it.nr_segs, 3u);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 20u);

	iov_iter_state st;
	iov_iter_save_state(&it, &st);
	// From the start of b, 20 + 30 bytes pass b and c and 5 go into d, leaving 90 - 55 = 35.
	iov_iter_advance(&it, 55);
	EXPECT_EQ(it.iov, &v[3]);
	EXPECT_EQ(it.offset, 5u);
	EXPECT_EQ(it.count, 35u);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 35u) << "one segment left";

	// Going back takes 5 from d, 30 from c and 20 from b, which is 55; the last 3 come off the end
	// of a, so the offset is 10 - 3 = 7.
	iov_iter_revert(&it, 58); /* back across three segments, into a */
	EXPECT_EQ(it.iov, &v[0]);
	EXPECT_EQ(it.offset, 7u);
	EXPECT_EQ(it.nr_segs, 4u);
	EXPECT_EQ(it.count, 93u);

	// A restore can also move forward: the saved place is 3 bytes ahead of the current one, in the
	// next segment.
	iov_iter_restore_state(&it, &st);
	EXPECT_EQ(it.iov, &v[1]);
	EXPECT_EQ(it.offset, 0u);
	EXPECT_EQ(it.nr_segs, 3u);
	EXPECT_EQ(it.count, 90u);

	// An advance beyond the end stops at the end, so the 90 bytes left are used up and no segment
	// remains.
	iov_iter_advance(&it, 1000);
	EXPECT_EQ(it.count, 0u);
	EXPECT_EQ(it.nr_segs, 0u);

	printk_capture cap;
	iov_iter_revert(&it, max_rw_count + 1);
	EXPECT_EQ(it.count, 0u) << "too far back changes nothing";
	EXPECT_TRUE(cap.contains("WARNING"));
}

TEST(IovIterDeathTest, UserBufferRevertedPastItsStart)
{
	char buf[8];
	iov_iter it;
	iov_iter_ubuf(&it, iter_source, buf, 8);
	iov_iter_advance(&it, 4);
	// Back by exactly as much as was advanced is the furthest a user buffer allows, and it lands
	// on offset 0.
	iov_iter_revert(&it, 4);
	EXPECT_EQ(it.offset, 0u);
	iov_iter_advance(&it, 2);
	// The offset is 2, so 3 back would pass the start. The block runs in a child process, and the
	// console hook is set there so that the kernel's text reaches stderr, where the pattern is
	// matched.
	EXPECT_DEATH(
	    {
		    printk_early_console_set(
			[](int, const char *text, size_t len) { fwrite(text, 1, len, stderr); });
		    iov_iter_revert(&it, 3);
	    },
	    "kernel BUG at .*iov_iter.cc");
}

TEST(IovIter, Queries)
{
	iov_iter it;
	// Two bytes from 0x1fff are the last of one page and the first of the next, hence 2 pages,
	// unless the caller's maximum cuts the answer to 1.
	iov_iter_ubuf(&it, iter_dest, at(0x1fff), 2);
	EXPECT_EQ(iov_iter_npages(&it, 16), 2);
	EXPECT_EQ(iov_iter_npages(&it, 1), 1);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1fffu | 2);
	EXPECT_EQ(iov_iter_gap_mask(&it), 0u);

	// The empty second segment adds no page and no address bits; the other three touch one page
	// each.
	iovec v[4] = {
	    {at(0x10000), 0x1000}, {at(0x20000), 0}, {at(0x30200), 0x800}, {at(0x40000), 8}};
	iov_iter_init(&it, iter_dest, v, 4, 0x1000 + 0x800 + 8);
	EXPECT_EQ(iov_iter_npages(&it, 100), 3);
	EXPECT_EQ(iov_iter_alignment(&it), 0x10000u | 0x1000 | 0x30200 | 0x800 | 0x40000 | 8);
	// Only the inner edges count: the end of the first segment, 0x11000, the start and end of the
	// third, 0x30200 and 0x30a00, and the start of the last. The very first start and the very
	// last end are left out.
	EXPECT_EQ(iov_iter_gap_mask(&it), 0x11000u | 0x30200 | 0x30a00 | 0x40000);
	iov_iter_advance(&it, 0x10);
	// The first segment now starts at 0x10010 and has 0xff0 bytes left, so both its offset and its
	// shortened length show in the low bits.
	EXPECT_EQ(iov_iter_alignment(&it) & 0xfff, 0x10u | 0x200 | 0x800 | 8 | (0x1000 - 0x10));
	iov_iter_truncate(&it, 0x1000 - 0x10);
	EXPECT_EQ(iov_iter_npages(&it, 100), 1) << "the count ends with the first segment";

	// 0x2001 bytes from 0x5000 end one byte into the page at 0x7000, which makes three pages.
	kvec k = {at(0x5000), 0x2001};
	iov_iter_kvec(&it, iter_dest, &k, 1, 0x2001);
	EXPECT_EQ(iov_iter_npages(&it, 100), 3);
	printk_capture cap;
	// The gap question is answered for user memory only; a kernel vector gets a warning and all
	// bits set.
	EXPECT_EQ(iov_iter_gap_mask(&it), ~0UL);
	EXPECT_TRUE(cap.contains("WARNING"));
	iov_iter_discard(&it, iter_dest, 100);
	EXPECT_EQ(iov_iter_npages(&it, 100), 0);
	EXPECT_EQ(iov_iter_alignment(&it), 0u);
}

TEST(IovIter, WrongDirectionWarnsAndCopiesNothing)
{
	char buf[8] = {}, kern[8] = {};
	iov_iter it;
	iov_iter_ubuf(&it, iter_source, buf, 8);
	printk_capture cap;
	EXPECT_EQ(_copy_to_iter(kern, 8, &it), 0u);
	EXPECT_TRUE(cap.contains("WARNING"));
	iov_iter_ubuf(&it, iter_dest, buf, 8);
	EXPECT_EQ(_copy_from_iter(kern, 8, &it), 0u);
	EXPECT_EQ(it.count, 8u);

	// A discarding iterator takes bytes without storing them, but still no more than its count, so
	// 5 of the 8 are accepted.
	iov_iter_discard(&it, iter_dest, 5);
	EXPECT_EQ(_copy_to_iter(kern, 8, &it), 5u);
	EXPECT_EQ(it.count, 0u);
}

/*
 * Random copies, zeroes, advances, reverts and state restores over every
 * user and kernel kind, against a flat model of the same bytes; the user
 * kinds carry a fault, which every copy must stop at exactly.
 */
TEST(IovIter, RandomSequencesMatchFlatModel)
{
	fault_scope fs;
	// The fixed seed makes a failing round come out the same on every run.
	std::mt19937 rng(24);
	for (int round = 0; round < 300; round++) {
		host_user_fault_clear();
		iter_kind kind = std::array{iter_ubuf, iter_iovec, iter_kvec}[round % 3];
		unsigned nseg = kind == iter_ubuf ? 1 : 1 + rng() % 7;
		std::vector<size_t> lens;
		size_t total = 0;
		for (unsigned s = 0; s < nseg; s++) {
			// About a quarter of the segments are forced empty, so that the walks have to step
			// over them, also at the start and the end.
			size_t len = rng() % 4 ? rng() % 64 : 0;
			lens.push_back(len);
			total += len;
		}
		std::vector<std::vector<char>> bufs;
		std::vector<iovec> vec;
		std::vector<char *> flat_addr;
		for (size_t len : lens) {
			// The extra byte gives even an empty segment a real address. When bufs grows, the
			// inner vectors are moved and keep their storage, so the pointers held in vec and
			// flat_addr stay good.
			bufs.emplace_back(len + 1);
			vec.push_back({bufs.back().data(), len});
			for (size_t b = 0; b < len; b++)
				flat_addr.push_back(bufs.back().data() + b);
		}
		std::vector<char> model(total);
		for (size_t b = 0; b < total; b++)
			*flat_addr[b] = model[b] = char(rng());
		// A fault_at equal to total means no fault, as no byte has that position.
		size_t fault_at = total;
		if (kind != iter_kvec && total && rng() % 2) {
			fault_at = rng() % total;
			host_user_fault_add(flat_addr[fault_at], 1);
		}

		iov_iter it;
		if (kind == iter_ubuf)
			iov_iter_ubuf(&it, iter_dest, vec[0].base, total);
		else if (kind == iter_iovec)
			iov_iter_init(&it, iter_dest, vec.data(), nseg, total);
		else
			iov_iter_kvec(&it, iter_dest, reinterpret_cast<kvec *>(vec.data()), nseg,
				      total);
		size_t pos = 0;
		iov_iter_state saved;
		size_t saved_pos = 0;
		iov_iter_save_state(&it, &saved);

		for (int op = 0; op < 40; op++) {
			size_t n = rng() % 80;
			size_t room = total - pos;
			size_t can = min(n, room);
			// A fault behind the position no longer limits anything. With pos 10, fault_at 25, n
			// 40 and total 60, can is 40 but want is 15, and pos then stays at 25 until an
			// advance, a revert or a restore moves it.
			size_t until_fault = fault_at >= pos ? fault_at - pos : SIZE_MAX;
			size_t want = min(can, until_fault);
			std::vector<char> data(n);
			for (char &ch : data)
				ch = char(rng());
			switch (rng() % 6) {
			case 0:
				// The direction is switched by hand so that one iterator, with one position,
				// serves copies both ways.
				it.data_source = false;
				ASSERT_EQ(_copy_to_iter(data.data(), n, &it), want) << round;
				std::copy_n(data.begin(), want, model.begin() + long(pos));
				pos += want;
				break;
			case 1: {
				it.data_source = true;
				std::vector<char> got(n, 0);
				ASSERT_EQ(_copy_from_iter(got.data(), n, &it), want) << round;
				ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(want),
						       model.begin() + long(pos)));
				pos += want;
				break;
			}
			case 2:
				ASSERT_EQ(iov_iter_zero(n, &it), want) << round;
				std::fill_n(model.begin() + long(pos), want, 0);
				pos += want;
				break;
			case 3:
				// An advance touches no memory and so passes over the fault: the model moves by
				// can, not by want.
				iov_iter_advance(&it, n);
				pos += can;
				break;
			case 4:
				/* A user buffer cannot go back before its start; vectors can. */
				n = pos ? rng() % (pos + 1) : 0;
				// n is drawn from 0 to pos, so the revert reaches at most the very start.
				iov_iter_revert(&it, n);
				pos -= n;
				break;
			case 5:
				if (rng() % 2) {
					iov_iter_save_state(&it, &saved);
					saved_pos = pos;
				} else {
					// The saved place may lie before or behind the current one, so this tests
					// moves in both directions.
					iov_iter_restore_state(&it, &saved);
					pos = saved_pos;
				}
				break;
			}
			ASSERT_EQ(it.count, total - pos) << round << " op " << op;
			// The address can be compared only while the current segment has bytes left: at its
			// end, or on an empty one, the next byte belongs to a later segment. A user buffer has
			// no vector to look at.
			if (kind != iter_ubuf && it.count && it.offset < it.iov->len)
				ASSERT_EQ(static_cast<const char *>(it.iov->base) + it.offset,
					  flat_addr[pos])
				    << round;
		}
		host_user_fault_clear();
		for (size_t b = 0; b < total; b++)
			ASSERT_EQ(*flat_addr[b], model[b]) << round << " byte " << b;
	}
}

/*
 * Host memory as the linear map of `pages` page frames with their page
 * records; folios are made on them by hand.
 */
struct page_frames : ::testing::Test {
	// The greatest need is that of the folio queue, 40 folios of up to 2 frames, or 80 frames.
	static constexpr unsigned pages = 160;
	char *ram = nullptr;
	std::vector<page> records = std::vector<page>(pages);
	// This and saved_map are read when the fixture is built, before SetUp replaces the globals, so
	// TearDown can put the old values back.
	uintptr_t saved_offset = host_linear_offset;
	page *saved_map = mem_map;
	unsigned next_free = 0;

	void SetUp() override
	{
		// The node cache is global and outlives a test, so it is made just once per process.
		if (!radix_tree_node_cachep)
			radix_tree_boot_init();
		// Page alignment makes record k stand for the frame at ram + k * PAGE_SIZE, and folios
		// made one after another lie next to each other in memory.
		ram = static_cast<char *>(aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE));
		ASSERT_NE(ram, nullptr);
		host_linear_offset = reinterpret_cast<uintptr_t>(ram);
		mem_map = records.data();
	}
	void TearDown() override
	{
		mem_map = saved_map;
		host_linear_offset = saved_offset;
		free(ram);
	}
	/* The next 2^order frames as one folio. */
	folio *make_folio(unsigned order)
	{
		// Frames are handed out in order and not given back one by one; a test that needs them
		// again sets next_free to 0.
		page *head = &records[next_free];
		next_free += 1u << order;
		EXPECT_LE(next_free, pages);
		if (order) {
			// A folio of several pages is marked by hand: the head gets its flag, the second
			// record holds the order, and each later record holds the head's address plus 1. That
			// low bit is free because records are aligned, and it tells a tail from a head.
			head->flags |= PG_head_mask;
			head[1].flags = order;
			for (unsigned k = 1; k < 1u << order; k++)
				head[k].compound_info = reinterpret_cast<uintptr_t>(head) + 1;
		}
		return reinterpret_cast<folio *>(head);
	}
	char *address_of(const page *p, size_t offset)
	{
		return static_cast<char *>(page_address(p)) + offset;
	}
};

using PageKinds = page_frames;

/*
 * Random copies, zeroing and cursor moves over the three kinds of page
 * pieces, against a flat model of the bytes they cover.
 */
TEST_F(PageKinds, RandomSequencesMatchFlatModel)
{
	std::mt19937 rng(102);
	for (int round = 0; round < 90; round++) {
		next_free = 0;
		// Clears the head marks, orders and tail links of the last round, since the same records
		// are now cut into folios of other sizes.
		for (page &p : records)
			p = page{};
		iter_kind kind = std::array{iter_bvec, iter_folioq, iter_xarray}[round % 3];
		std::vector<char *> flat;
		std::vector<bio_segment> bvec;
		std::vector<folio_queue_segment> queue(3);
		xarray xa;
		xa_init(&xa);
		iov_iter it;

		if (kind == iter_bvec) {
			/* Pieces of runs of up to 3 frames, so that steps cross page ends. */
			unsigned n = 1 + rng() % 6;
			for (unsigned k = 0; k < n; k++) {
				folio *f = make_folio(0);
				next_free += 2;
				// Three adjoining frames hold 12288 bytes, and the furthest piece ends at 5999 +
				// 5999 = 11998, so no piece leaves its own run.
				u32 off = rng() % 6000, len = rng() % 4 ? rng() % 6000 : 0;
				bvec.push_back({&f->head, len, off});
				for (u32 b = 0; b < len; b++)
					flat.push_back(address_of(&f->head, off + b));
			}
			iov_iter_bvec(&it, iter_dest, bvec.data(), n, flat.size());
		} else if (kind == iter_folioq) {
			/* Up to 40 folios: the walk crosses from slot 30 to the next segment. */
			unsigned n = 25 + rng() % 16;
			for (unsigned k = 0; k < n; k++) {
				// Folio 30 takes the last slot of queue[0] and folio 31 the first of queue[1];
				// with 31 folios or fewer the second segment is linked but empty.
				folio_queue_segment &q = queue[k / folioq_slots];
				unsigned order = rng() % 4 ? 0 : 1;
				folio *f = make_folio(order);
				q.folios[k % folioq_slots] = f;
				q.orders[k % folioq_slots] = u8(order);
				for (size_t b = 0; b < (PAGE_SIZE << order); b++)
					flat.push_back(address_of(&f->head, b));
			}
			// Both links are needed: forward steps follow next, and reverts go back over prev.
			queue[0].next = &queue[1];
			queue[1].prev = &queue[0];
			unsigned first = rng() % 3 * 100;
			// The model drops the same 0, 100 or 200 bytes that the iterator skips, so position 0
			// is the same byte in both.
			flat.erase(flat.begin(), flat.begin() + first);
			iov_iter_folio_queue(&it, iter_dest, queue.data(), 0, first, flat.size());
		} else {
			/* Order-0 folios at indexes 3.. of the array, the range starting inside the
			 * first. */
			unsigned n = 1 + rng() % 8;
			for (unsigned k = 0; k < n; k++) {
				folio *f = make_folio(0);
				// The store returns the entry it replaced, so null shows that the index was free.
				ASSERT_EQ(xa_store(&xa, 3 + k, f, GFP_KERNEL), nullptr);
				for (size_t b = 0; b < PAGE_SIZE; b++)
					flat.push_back(address_of(&f->head, b));
			}
			unsigned first = rng() % PAGE_SIZE;
			flat.erase(flat.begin(), flat.begin() + first);
			iov_iter_xarray_range(&it, iter_dest, &xa, 3 * s64(PAGE_SIZE) + first,
					      flat.size());
		}

		size_t total = flat.size();
		std::vector<char> model(total);
		for (size_t b = 0; b < total; b++)
			*flat[b] = model[b] = char(rng());
		size_t pos = 0, saved_pos = 0;
		iov_iter_state saved;
		iov_iter_save_state(&it, &saved);
		for (int op = 0; op < 40; op++) {
			size_t n = rng() % 9000;
			// No faults are set in this test, so the bytes left are the only limit, and copies and
			// advances move alike.
			size_t want = min(n, total - pos);
			std::vector<char> data(n);
			for (char &ch : data)
				ch = char(rng());
			switch (rng() % 6) {
			case 0:
				it.data_source = false;
				ASSERT_EQ(_copy_to_iter(data.data(), n, &it), want) << round;
				std::copy_n(data.begin(), want, model.begin() + long(pos));
				pos += want;
				break;
			case 1: {
				it.data_source = true;
				std::vector<char> got(n, 0);
				ASSERT_EQ(_copy_from_iter(got.data(), n, &it), want) << round;
				ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(want),
						       model.begin() + long(pos)))
				    << round << " op " << op;
				pos += want;
				break;
			}
			case 2:
				ASSERT_EQ(iov_iter_zero(n, &it), want) << round;
				std::fill_n(model.begin() + long(pos), want, 0);
				pos += want;
				break;
			case 3:
				iov_iter_advance(&it, n);
				pos += want;
				break;
			case 4:
				n = pos ? rng() % (pos + 1) : 0;
				iov_iter_revert(&it, n);
				pos -= n;
				break;
			case 5:
				/* Only the vector kinds save and restore their place. */
				if (kind != iter_bvec)
					break;
				if (rng() % 2) {
					iov_iter_save_state(&it, &saved);
					saved_pos = pos;
				} else {
					iov_iter_restore_state(&it, &saved);
					pos = saved_pos;
				}
				break;
			}
			ASSERT_EQ(it.count, total - pos) << round << " op " << op;
		}
		for (size_t b = 0; b < total; b++)
			ASSERT_EQ(*flat[b], model[b]) << round << " byte " << b;
		xa_destroy(&xa);
		// The tree's nodes are freed through RCU, so each round passes a quiescent point before
		// the next one starts.
		host_rcu_quiescent();
	}
}

TEST_F(PageKinds, XarrayWalkSkipsZeroEntriesAndStopsAtValues)
{
	folio *a = make_folio(0), *b = make_folio(0);
	xarray xa;
	xa_init(&xa);
	ASSERT_EQ(xa_store(&xa, 0, a, GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 1, XA_ZERO_ENTRY, GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 2, b, GFP_KERNEL), nullptr);
	memset(address_of(&a->head, 0), 'a', PAGE_SIZE);
	memset(address_of(&b->head, 0), 'b', PAGE_SIZE);
	iov_iter it;
	iov_iter_xarray_range(&it, iter_source, &xa, 0, 3 * PAGE_SIZE);
	std::vector<char> got(3 * PAGE_SIZE, 0);
	/* The zero entry holds no folio: the next folio follows straight on. */
	EXPECT_EQ(_copy_from_iter(got.data(), 3 * PAGE_SIZE, &it), 2 * PAGE_SIZE);
	EXPECT_EQ(got[PAGE_SIZE - 1], 'a');
	// Index 1 takes no room in the output: the byte after the last 'a' is the first of the folio
	// at index 2.
	EXPECT_EQ(got[PAGE_SIZE], 'b');

	ASSERT_EQ(xa_store(&xa, 1, xa_mk_value(7), GFP_KERNEL), nullptr)
	    << "a zero entry reads as none";
	iov_iter_xarray_range(&it, iter_source, &xa, 0, 3 * PAGE_SIZE);
	{
		printk_capture cap;
		// A value is not a folio, so the walk ends there with a warning, and just the page before
		// it is copied.
		EXPECT_EQ(_copy_from_iter(got.data(), 3 * PAGE_SIZE, &it), PAGE_SIZE);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	xa_destroy(&xa);
	host_rcu_quiescent();
}

TEST_F(PageKinds, PageCopiesStayInsideTheFolio)
{
	folio *big = make_folio(1);
	folio *small = make_folio(0);
	std::vector<char> buf(300, 'x');
	kvec v = {buf.data(), buf.size()};
	iov_iter it;
	iov_iter_kvec(&it, iter_dest, &v, 1, buf.size());
	{
		printk_capture cap;
		// 4000 + 200 = 4200 runs past the 4096 bytes of a one-page folio, so the whole copy is
		// refused and the iterator does not move.
		EXPECT_EQ(copy_page_to_iter(&small->head, 4000, 200, &it), 0u);
		EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(it.count, 300u);
	/* In a two-page folio the same range runs on into the second page. */
	memset(address_of(&big->head, 0), 'p', 2 * PAGE_SIZE);
	address_of(&big->head, 0)[4096] = 'q';
	EXPECT_EQ(copy_page_to_iter(&big->head, 4000, 200, &it), 200u);
	// The first 96 bytes come from offsets 4000 to 4095, so buf[96] is byte 4096 of the folio, the
	// marked one.
	EXPECT_EQ(buf[95], 'p');
	EXPECT_EQ(buf[96], 'q');
	EXPECT_EQ(buf[200], 'x');

	iov_iter_kvec(&it, iter_source, &v, 1, buf.size());
	memset(buf.data(), 'k', buf.size());
	// Offsets count from the page given, here the second: 4096 + 4000 + 96 = 8192, so the copy
	// ends on the folio's last byte.
	EXPECT_EQ(copy_page_from_iter(&big->head + 1, 4000, 96, &it), 96u);
	EXPECT_EQ(address_of(&big->head, 0)[8191], 'k');
	EXPECT_TRUE(page_range_in_folio(&big->head + 1, 0, 4096));
	printk_capture cap;
	// From the second page just 4096 bytes remain in the folio, so starting at 1 is one byte too
	// many.
	EXPECT_FALSE(page_range_in_folio(&big->head + 1, 1, 4096));
}

TEST_F(PageKinds, QueriesOverPagePieces)
{
	folio *f = make_folio(0);
	make_folio(0);
	bio_segment bvec[2] = {{&f->head, 100, 4000}, {&f->head, 50, 8}};
	iov_iter it;
	iov_iter_bvec(&it, iter_dest, bvec, 2, 150);
	EXPECT_EQ(iov_iter_npages(&it, 16), 3) << "4000 + 100 crosses a page end";
	EXPECT_EQ(iov_iter_single_seg_count(&it), 100u);
	EXPECT_EQ(iov_iter_alignment(&it), 4000ul | 100 | 8 | 50);
	iov_iter_advance(&it, 100);
	EXPECT_EQ(it.bvec, &bvec[1]);
	EXPECT_EQ(it.offset, 0u);
	EXPECT_EQ(it.nr_segs, 1u);
	// The advance stopped at the start of the second piece, so 30 back enters the first at 100 -
	// 30 = 70.
	iov_iter_revert(&it, 30);
	EXPECT_EQ(it.bvec, &bvec[0]);
	EXPECT_EQ(it.offset, 70u);

	folio_queue_segment q[2] = {};
	q[0].next = &q[1];
	q[1].prev = &q[0];
	for (unsigned k = 0; k < folioq_slots; k++)
		q[0].folios[k] = f;
	q[1].folios[0] = f;
	// Starts 96 bytes into the last slot of the first segment, so 4000 bytes reach its end and the
	// next byte lies in the other segment.
	iov_iter_folio_queue(&it, iter_dest, q, 30, 96, 4000 + 8192);
	// This is the size of the folio, not the 4000 bytes left after the offset.
	EXPECT_EQ(iov_iter_single_seg_count(&it), 4096u);
	EXPECT_EQ(iov_iter_alignment(&it), 96ul | (4000 + 8192));
	iov_iter_advance(&it, 4000);
	EXPECT_EQ(it.folioq, &q[1]);
	EXPECT_EQ(it.folioq_slot, 0);
	EXPECT_EQ(it.offset, 0u);
	// Slot 0 has nothing before it, so the revert follows prev to slot 30 and lands at 4096 - 10 =
	// 4086.
	iov_iter_revert(&it, 10);
	EXPECT_EQ(it.folioq, &q[0]);
	EXPECT_EQ(it.folioq_slot, 30);
	EXPECT_EQ(it.offset, 4086u);
}

TEST_F(PageKinds, PageGettersAndExtraction)
{
	folio *a = make_folio(0), *b = make_folio(0), *c = make_folio(0);
	page *pages[8] = {};
	size_t start = 0;
	iov_iter it;

	/* The getter takes the current piece only, with a reference per page. */
	bio_segment bvec[2] = {{&a->head, 4096 + 200, 100}, {&c->head, 50, 0}};
	iov_iter_bvec(&it, iter_source, bvec, 2, 4346);
	// The piece runs from 100 to 4396 and so covers two frames. The call returns its 4296 bytes
	// though 10000 were allowed, and leaves the iterator on the next piece.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10000, 8, &start), 4296);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ(pages[0], &a->head);
	EXPECT_EQ(pages[1], &b->head) << "the piece runs on into the next frame";
	EXPECT_EQ(a->head._refcount, 1);
	EXPECT_EQ(b->head._refcount, 1);
	EXPECT_EQ(it.bvec, &bvec[1]);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10000, 0, &start), 0) << "no pages asked";
	// The references are dropped by hand so that the later counts start from zero.
	a->head._refcount = b->head._refcount = 0;

	/* Extraction joins pieces that meet at page ends, and takes no references. */
	bio_segment joined[3] = {{&a->head, 96, 4000}, {&b->head, 4096, 0}, {&c->head, 10, 8}};
	iov_iter_bvec(&it, iter_source, joined, 3, 4202);
	page **out = pages;
	// 4000 + 96 ends on a page end and the next piece is a whole page, so both join for 4192
	// bytes. The third starts at offset 8, which would leave a hole, and is left for another call.
	EXPECT_EQ(iov_iter_extract_pages(&it, &out, 10000, 8, 0, &start), 4192);
	EXPECT_EQ(start, 4000u);
	EXPECT_EQ(pages[0], &a->head);
	EXPECT_EQ(pages[1], &b->head);
	EXPECT_EQ(a->head._refcount, 0);
	EXPECT_EQ(it.count, 10u) << "the third piece starts inside its page";

	/* A kernel vector yields the pages behind its addresses. */
	kvec kv = {address_of(&b->head, 4000), 200};
	iov_iter_kvec(&it, iter_source, &kv, 1, 200);
	// A null array pointer asks the call to allocate one, which the caller then has to free.
	out = nullptr;
	EXPECT_EQ(iov_iter_extract_pages(&it, &out, 1000, 8, 0, &start), 200);
	ASSERT_NE(out, nullptr) << "an array made for the caller";
	EXPECT_EQ(out[0], &b->head);
	EXPECT_EQ(out[1], &c->head);
	EXPECT_EQ(start, 4000u);
	kvfree(out);
	iov_iter_kvec(&it, iter_source, &kv, 1, 200);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 1000, 8, &start), -EFAULT)
	    << "the getter has no kernel vectors";

	/* A folio queue: pages of consecutive folios, each with a reference. */
	folio *big = make_folio(1);
	folio_queue_segment q = {};
	q.folios[0] = big;
	q.orders[0] = 1;
	q.folios[1] = a;
	// The range ends at 4000 + 5000 = 9000. The first folio holds 8192 of that, so the third page
	// comes from the second folio, where the iterator stops at offset 808.
	iov_iter_folio_queue(&it, iter_source, &q, 0, 4000, 5000);
	page **got = nullptr;
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &got, 10000, &start), 5000);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(start, 4000u);
	EXPECT_EQ(got[0], &big->head);
	EXPECT_EQ(got[1], &big->head + 1);
	EXPECT_EQ(got[2], &a->head);
	EXPECT_EQ(big->head._refcount, 2) << "both pages of the folio count on its head";
	EXPECT_EQ(a->head._refcount, 1);
	EXPECT_EQ(it.folioq_slot, 1);
	EXPECT_EQ(it.offset, 808u);
	kvfree(got);

	/* An xarray range: the page of each position, with a reference. */
	xarray xa;
	xa_init(&xa);
	ASSERT_EQ(xa_store(&xa, 7, b, GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 8, c, GFP_KERNEL), nullptr);
	iov_iter_xarray_range(&it, iter_dest, &xa, 7 * s64(PAGE_SIZE) + 10, 5000);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10000, 8, &start), 5000);
	EXPECT_EQ(start, 10u);
	EXPECT_EQ(pages[0], &b->head);
	EXPECT_EQ(pages[1], &c->head);
	// For an xarray range the offset counts from the start of the range and grows across folios,
	// so it is 5000 and not a place within a page.
	EXPECT_EQ(it.offset, 5000u);
	xa_destroy(&xa);
	host_rcu_quiescent();

	iov_iter_discard(&it, iter_dest, 10);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10, 8, &start), -EFAULT);
}

TEST_F(PageKinds, NoFaultAndAtomicPageCopies)
{
	fault_scope fs;
	folio *f = make_folio(0);
	char *frame = address_of(&f->head, 0);
	memset(frame, 'p', PAGE_SIZE);
	std::vector<char> user(300, 'u');
	iov_iter it;

	/* A user step that would fault copies nothing and ends the copy. */
	host_user_fault_add(user.data() + 150, 1);
	iov_iter_ubuf(&it, iter_dest, user.data(), user.size());
	EXPECT_EQ(iov_iter_copy_page_nofault(&f->head, 0, 300, &it), 0u);
	EXPECT_EQ(it.count, 300u) << "a failed step counts as nothing copied";
	host_user_fault_clear();
	// The failed try left the iterator where it was, so the same call can simply be repeated once
	// the fault is gone.
	EXPECT_EQ(iov_iter_copy_page_nofault(&f->head, 0, 300, &it), 300u);
	EXPECT_EQ(user[299], 'p');

	/* The atomic copy stops where the user buffer faults, page faults off meanwhile. */
	int faults_before = get_current()->pagefault_disabled;
	memset(user.data(), 'v', user.size());
	host_user_fault_add(user.data() + 200, 1);
	iov_iter_ubuf(&it, iter_source, user.data(), user.size());
	// The range ends at 3300, inside the folio; the user fault at byte 200 stops the copy after
	// frame byte 3199.
	EXPECT_EQ(copy_folio_from_iter_atomic(&f->head, 3000, 300, &it), 200u);
	EXPECT_EQ(frame[3000 + 199], 'v');
	EXPECT_EQ(frame[3000 + 200], 'p') << "nothing past the fault";
	EXPECT_EQ(get_current()->pagefault_disabled, faults_before);
	{
		printk_capture cap;
		EXPECT_EQ(copy_folio_from_iter_atomic(&f->head, 4000, 200, &it), 0u)
		    << "past the end of a small folio";
	}

	kvec kv = {user.data(), 10};
	iov_iter_kvec(&it, iter_source, &kv, 1, 10);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 10), 0u) << "kernel memory needs no faulting in";
}

TEST_F(PageKinds, ExtractionIntoPagePieces)
{
	folio *big = make_folio(2), *small = make_folio(0);
	folio_queue_segment q = {};
	q.folios[0] = big;
	q.orders[0] = 2;
	q.folios[1] = small;
	bio_segment bv[6] = {};
	unsigned nr = 1; /* one entry already there */
	iov_iter it;
	// The start is 512 bytes into the second of four pages, so the big folio gives 16384 - 4608 =
	// 11776 bytes and the small one the last 100.
	iov_iter_folio_queue(&it, iter_source, &q, 0, 4096 + 512, 3 * 4096 - 512 + 100);
	EXPECT_EQ(iov_iter_extract_to_bvecs(&it, bv, 1 << 20, &nr, 6, 3, 0), 3 * 4096 - 512 + 100);
	// New entries go in after the one already counted, so nr rises from 1 to 3 and bv[0] is left
	// alone.
	ASSERT_EQ(nr, 3u);
	EXPECT_EQ(bv[1].page, &big->head + 1);
	EXPECT_EQ(bv[1].offset, 512u);
	EXPECT_EQ(bv[1].len, 3u * 4096 - 512) << "the folio's three pages as one piece";
	EXPECT_EQ(bv[2].page, &small->head);
	EXPECT_EQ(bv[2].offset, 0u);
	EXPECT_EQ(bv[2].len, 100u);

	std::vector<char> buf(64);
	// One byte past the buffer's aligned start is an odd address, which fails the mask of 3 before
	// any entry is added.
	kvec kv = {buf.data() + 1, 32};
	iov_iter_kvec(&it, iter_source, &kv, 1, 32);
	nr = 0;
	EXPECT_EQ(iov_iter_extract_to_bvecs(&it, bv, 100, &nr, 6, 3, 0), -EINVAL) << "misaligned";
	EXPECT_EQ(nr, 0u);
	// An iterator with no bytes gives an error here rather than a count of 0.
	iov_iter_kvec(&it, iter_source, &kv, 1, 0);
	EXPECT_EQ(iov_iter_extract_to_bvecs(&it, bv, 100, &nr, 6, 0, 0), -EFAULT) << "no bytes";
}

} // namespace
