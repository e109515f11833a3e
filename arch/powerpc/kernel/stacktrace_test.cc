/* Stack validation, the call trace over a fake stack, and the FPSCR codes. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../lib/printk_capture.h"

#include <asm/call_trace.h>
#include <norva/sched.h>
#include <norva/user_copy.h>

#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/stacktrace.h>
#include <asm/thread_info.h>

#include "fake_task_test.h"
#include <asm/traps.h>

namespace
{

// Builds stacks by hand inside a fake task and checks which stack pointers are accepted, what the
// trace prints and which address a waiting task reports. chain links small frames whose return
// addresses are 0xc0001000 plus the frame number, so an address in the output tells which frame it
// came from. Trace output is caught by a printk_capture, which must exist before ppc_show_stack
// runs. A table test of the FPSCR codes needs no stack at all.
TEST(ppc_validate_sp_size, ends_of_the_stack)
{
	fake_task t;
	EXPECT_FALSE(ppc_validate_sp_size(0x1000, t.task(), 16)) << "never a stack";
	EXPECT_TRUE(ppc_validate_sp_size(t.at(0), t.task(), 16));
	EXPECT_TRUE(ppc_validate_sp_size(t.at(THREAD_SIZE - 16), t.task(), 16));
	EXPECT_FALSE(ppc_validate_sp_size(t.at(THREAD_SIZE - 15), t.task(), 16));
	EXPECT_TRUE(
	    ppc_validate_sp_size(t.at(THREAD_SIZE - INT_FRAME_SIZE), t.task(), INT_FRAME_SIZE));
	EXPECT_FALSE(ppc_validate_sp_size(t.at(0) - 16, t.task(), 16));

	alignas(THREAD_ALIGN) static unsigned char emergency[THREAD_SIZE];
	void *saved = ppc_emergency_stack;
	// The emergency stack pointer is global, so the old value is put back before the test ends.
	ppc_emergency_stack = emergency;
	EXPECT_TRUE(
	    ppc_validate_sp_size(reinterpret_cast<unsigned long>(emergency) + 64, t.task(), 16))
	    << "the emergency stack is always known";
	ppc_emergency_stack = saved;
}

/* Links frames at 0x100-byte steps from the bottom: frame i returns to 0xc0001000 + i. */
void chain(fake_task &t, unsigned frames)
{
	// Frame i sits at 0x100 + 0x60 * i, so frame 2 is at 0x1c0. The last one gets back chain 0,
	// which ends the walk. Even 80 frames end at 0x1f00, inside the 8 KB stack.
	for (unsigned i = 0; i < frames; i++) {
		unsigned long off = 0x100 + 0x60 * i;
		t.word(off) = i + 1 < frames ? t.at(off + 0x60) : 0;
		t.word(off + 4) = 0xc0001000 + i;
	}
}

// Counts matches by moving on one character at a time, so overlapping ones are included.
size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
		n++;
	return n;
}

TEST(ppc_show_stack, stops_after_65_frames)
{
	fake_task t;
	// More frames than the limit of 65, so the limit and not the end of the chain stops the trace.
	chain(t, 80);
	printk_capture cap;
	ppc_show_stack(t.task(), reinterpret_cast<unsigned long *>(t.at(0x100)), "");
	std::string out = cap.text();
	// This text joins the two bracketed columns of a frame line, so it occurs once per printed
	// frame. The last is frame 64, 0xc0001040.
	EXPECT_EQ(count(out, "] [c000"), 65u) << out;
	EXPECT_NE(out.find("[c0001000] 0xc0001000 (unreliable)"), std::string::npos);
	EXPECT_NE(out.find("[c0001040] 0xc0001040\n"), std::string::npos);
	EXPECT_EQ(out.find("0xc0001041"), std::string::npos);
}

TEST(ppc_show_stack, an_exception_frame_prints_its_interrupt_lines)
{
	fake_task t;
	chain(t, 3);
	/* The second frame is an exception frame: marker, trap, nip, link. */
	unsigned long off = 0x100 + 0x60;
	// The registers of an exception frame run over the place of the third chained frame at 0x1c0,
	// so the back chain is moved on to 0x400.
	t.word(off) = t.at(0x400);
	auto *f = reinterpret_cast<exception_frame *>(t.at(off));
	f->marker = FRAME_MARKER;
	f->regs.trap = 0x700;
	f->regs.nip = 0xc0002000;
	f->regs.link = 0xc0003000;
	t.word(0x400) = 0;
	t.word(0x404) = 0xc0003000; /* the frame's link: not printed again */
	printk_capture cap;
	ppc_show_stack(t.task(), reinterpret_cast<unsigned long *>(t.at(0x100)), "");
	std::string out = cap.text();
	EXPECT_NE(out.find("---- interrupt: 700 at 0xc0002000\n"), std::string::npos) << out;
	EXPECT_NE(out.find("NIP:  c0002000 LR: c0003000"), std::string::npos) << out;
	EXPECT_NE(out.find("---- interrupt: 700\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("] [c0003000]"), std::string::npos)
	    << "the link is not a new frame: " << out;
}

TEST(ppc_fpscr_code, enabled_exceptions)
{
	// Each row combines raised status bits in the high half with enable bits in the low byte. The
	// last two rows raise two enabled exceptions at once and fix the order: 7 goes before 4, and 3
	// before 6.
	struct row {
		u32 fpscr;
		int code;
	};
	const row rows[] = {
	    {0x20000080, 7},
	    {0x10000040, 4},
	    {0x08000020, 5},
	    {0x04000010, 3},
	    {0x02000008, 6},
	    {0x20000000, 14},       /* raised but not enabled */
	    {0x30000040 | 0x80, 7}, /* invalid wins */
	    {0x04000010 | 0x02000008, 3},
	};
	for (const row &r : rows)
		EXPECT_EQ(ppc_fpscr_code(r.fpscr), r.code) << std::hex << r.fpscr;
}

} // namespace

#include <asm/host_sched.h>

namespace
{

TEST(ppc_get_wchan, first_return_address_outside_the_scheduler)
{
	fake_task t;
	chain(t, 5); /* returns to 0xc0001000 + i */
	// The saved pointer is frame 0, which plays the switch frame, so the search begins with frame
	// 1.
	t.ts()->kernel_sp = u32(t.at(0x100));
	// The end of the range is exclusive, so frame 3's address 0xc0001003 is already outside and is
	// the answer.
	host_sched_set_text(0xc0001000, 0xc0001003); /* frames 0-2 are the scheduler's */
	EXPECT_EQ(ppc_get_wchan(t.task()), 0xc0001003u) << "the switch frame itself is skipped";
	host_sched_set_text(0xc0001000, 0xc0001010);
	EXPECT_EQ(ppc_get_wchan(t.task()), 0u) << "all in the scheduler";
	// With an empty range, the first frame after the switch frame is reported.
	host_sched_set_text(0, 0);
	EXPECT_EQ(ppc_get_wchan(t.task()), 0xc0001001u);
	// 0x1000 is below THREAD_SIZE and is rejected before any frame is read.
	t.ts()->kernel_sp = 0x1000;
	EXPECT_EQ(ppc_get_wchan(t.task()), 0u) << "no valid saved stack pointer";
}

} // namespace
