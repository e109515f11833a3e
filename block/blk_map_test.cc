/*
 * Passthrough buffer mapping on the host, over a fake user address space:
 * a misaligned user buffer is copied, a kernel buffer on the caller's
 * stack always is, a direct user buffer over the largest transfer fails,
 * a copied read unmapped without a user address space copies nothing, and
 * a vector of 1025 entries cannot be copied.
 */
#include "../mm/area_test_fixture.h"
#include "block_test_fixture.h"

#include <norva/gup.h>
#include <norva/iov_iter.h>
#include <norva/lru.h>

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
/* Copies to and from user memory reach host memory directly: a buffer of the test's own. */
alignas(4096) u8 ubuf[8192];

struct Passthrough : CurrentSpace {
	fake_disk d;
	blk_request rq;
	void SetUp() override
	{
		CurrentSpace::SetUp();
		queue_limits lim = {};
		lim.dma_alignment = 3;
		d.set_up(1 << 20, lim);
		d.q->disk = &d.disk;
	}
	void TearDown() override
	{
		d.tear_down();
		CurrentSpace::TearDown();
	}
	void request(u32 op)
	{
		blk_request_init(d.q, &rq);
		rq.op_flags = op;
	}
	void user_pages(unsigned n)
	{
		vm_area_struct *a = add_area(BASE, n, ANON_RW);
		for (unsigned i = 0; i < n; i++)
			write_fault(a, BASE + i * PAGE_SIZE);
		write_unlock();
		lru_drain_local_batches();
	}
};

TEST_F(Passthrough, AMisalignedUserBufferIsCopied)
{
	user_pages(1);
	for (unsigned i = 0; i < 4096; i++)
		ubuf[1 + i] = u8(i * 7);
	request(IO_OP_DRV_OUT);
	ASSERT_EQ(blk_rq_map_user(d.q, &rq, nullptr, ubuf + 1, 4096, GFP_KERNEL), 0);
	bio *b = rq.first_bio;
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(rq.bytes, 4096u);
	EXPECT_FALSE(b->flags & BF_PINNED) << "not the user pages";
	auto *copy = static_cast<u8 *>(page_address(b->segments[0].page)) + b->segments[0].offset;
	EXPECT_EQ(copy[0], 0);
	EXPECT_EQ(copy[100], u8(700));
	EXPECT_EQ(blk_rq_unmap_user(b), 0);

	/* Aligned, the same buffer is mapped directly: its pages are pinned. */
	request(IO_OP_DRV_OUT);
	ASSERT_EQ(
	    blk_rq_map_user(d.q, &rq, nullptr, reinterpret_cast<void *>(BASE), 4096, GFP_KERNEL),
	    0);
	EXPECT_TRUE(rq.first_bio->flags & BF_PINNED);
	EXPECT_EQ(blk_rq_unmap_user(rq.first_bio), 0);
}

TEST_F(Passthrough, AKernelBufferOnTheStackIsAlwaysCopied)
{
	alignas(8192) static u8 stack[8192];
	void *saved = get_current()->stack;
	get_current()->stack = stack;
	request(IO_OP_DRV_IN);
	ASSERT_EQ(rq_map_kernel_buffer(&rq, stack + 1024, 512, GFP_KERNEL), 0);
	bio *b = rq.first_bio;
	EXPECT_NE(page_address(b->segments[0].page), static_cast<void *>(stack + 1024))
	    << "copied though aligned";
	memset(page_address(b->segments[0].page), 0x5a, 512);
	b->on_complete(b); /* the read's end copies back and frees */
	EXPECT_EQ(stack[1024], 0x5a);
	EXPECT_EQ(stack[1024 + 511], 0x5a);
	get_current()->stack = saved;

	alignas(512) static u8 heap[512];
	request(IO_OP_DRV_IN);
	ASSERT_EQ(rq_map_kernel_buffer(&rq, heap, 512, GFP_KERNEL), 0);
	b = rq.first_bio;
	EXPECT_EQ(static_cast<u8 *>(page_address(b->segments[0].page)) + b->segments[0].offset,
		  heap)
	    << "aligned and off the stack: direct";
	b->on_complete(b);
	request(IO_OP_DRV_IN);
	EXPECT_EQ(rq_map_kernel_buffer(&rq, heap, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(rq_map_kernel_buffer(&rq, nullptr, 512, GFP_KERNEL), -EINVAL);
}

TEST_F(Passthrough, ADirectBufferOverTheLargestTransferFails)
{
	unsigned pages = (d.q->limits.max_hw_sectors << 9) / PAGE_SIZE + 2;
	user_pages(pages);
	request(IO_OP_DRV_IN);
	EXPECT_EQ(blk_rq_map_user(d.q, &rq, nullptr, reinterpret_cast<void *>(BASE),
				  pages * PAGE_SIZE, GFP_KERNEL),
		  -EINVAL);
	EXPECT_EQ(rq.first_bio, nullptr) << "a failed mapping leaves no bios";
}

TEST_F(Passthrough, ACopiedReadUnmappedWithoutAUserSpaceCopiesNothing)
{
	ubuf[1] = 0x11;
	request(IO_OP_DRV_IN);
	ASSERT_EQ(blk_rq_map_user(d.q, &rq, nullptr, ubuf + 1, 1024, GFP_KERNEL), 0);
	bio *b = rq.first_bio;
	memset(page_address(b->segments[0].page), 0x77, 1024);
	mm_struct *mm = get_current()->mm;
	get_current()->mm = nullptr; /* a kernel thread unmaps */
	EXPECT_EQ(blk_rq_unmap_user(b), -EINTR);
	get_current()->mm = mm;
	EXPECT_EQ(ubuf[1], 0x11) << "nothing copied";

	/* With the address space, the read reaches the user buffer. */
	request(IO_OP_DRV_IN);
	ASSERT_EQ(blk_rq_map_user(d.q, &rq, nullptr, ubuf + 1, 1024, GFP_KERNEL), 0);
	memset(page_address(rq.first_bio->segments[0].page), 0x77, 1024);
	EXPECT_EQ(blk_rq_unmap_user(rq.first_bio), 0);
	EXPECT_EQ(ubuf[1], 0x77);
	EXPECT_EQ(ubuf[1025], 0) << "nothing past the bytes read";
}

TEST_F(Passthrough, AVectorOf1025EntriesCannotBeCopied)
{
	user_pages(1);
	static iovec iov[1025];
	for (auto &v : iov)
		v = {reinterpret_cast<void *>(BASE), 4};
	iov_iter it;
	iov_iter_init(&it, iter_dest, iov, 1025, 1025 * 4);
	request(IO_OP_DRV_IN);
	rq_copy_pages none_given = {};
	EXPECT_EQ(rq_map_user_iter(d.q, &rq, &none_given, &it, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(rq.first_bio, nullptr);
}

} // namespace
