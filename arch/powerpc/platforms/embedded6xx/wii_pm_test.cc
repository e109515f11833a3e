/*
 * Suspend to RAM against a fake power-management firmware behind fake IPC
 * registers: what set-up makes of the firmware's answers, the request a
 * suspend queues, the wake reasons and the answers after a resume, and a
 * power-down that never happens. The processor's part is played by this
 * file's cpuoff_save_power, which sends, lets the firmware act and reports
 * a resume or a time-out.
 */
#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <asm/cpuoff.h>
#include <asm/host_memremap.h>
#include <asm/host_mmio.h>
#include <asm/irqflags.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>

#include "../../../../lib/printk_capture.h"
#include "mini_ipc.h"
#include "wii_pm.h"

namespace
{
// Drives the suspend code against a firmware model made of two register words and a byte buffer
// holding the message rings. Register accesses land in fake_pm::read and fake_pm::write, and a
// doorbell write of 1 runs serve, which takes requests from the in-ring and puts replies on the
// out-ring. During a suspend, cpuoff_save_power calls the send callback, lets the model serve and
// returns what the test chose; it reaches the fixture's model through the file-wide pointer fw.
// Tests that suspend probe the firmware first, because the flags and wake mask come from that
// probe.
constexpr uintptr_t IPC_BASE = 0x0d000000, EXI_CONTROL = 0x0d800070;
constexpr phys_addr_t AREA = 0x13ff0000, IN_RING = AREA, OUT_RING = AREA + 0x1000,
		      HEADER = AREA + 0xff00, INFO_PTR = 0x13fffffc;
constexpr u32 RING = 16, PM_MAGIC = 0x574e7276;

// Each word packs two ring indices. In arm_word the high half is the in-ring head and the low half
// the out-ring tail; in ppc_word the high half is the out-ring head and the low half the in-ring
// tail.
struct fake_pm {
	u32 ppc_word = 0, arm_word = 0;
	unsigned doorbells = 0;
	bool answer_suspend = true;
	u32 magic = PM_MAGIC, version = 0x00010005, mem1 = 1;
	u32 wake[4] = {1, 0, 0, 0};
	mini_ipc_msg suspend = {};
	// Stands for the 64 KiB from AREA up to 0x13ffffff, so the rings, the header and the pointer
	// at INFO_PTR (offset 0xfffc) all lie inside it.
	std::vector<u8> mem = std::vector<u8>(0x10000);

	mini_ipc_msg *ring(phys_addr_t pa)
	{
		// Physical address to buffer offset: OUT_RING lands at 0x1000.
		return reinterpret_cast<mini_ipc_msg *>(&mem[pa - AREA]);
	}
	void serve()
	{
		u32 in_head = (arm_word >> 16) % RING, out_tail = (arm_word & 0xffff) % RING;
		// Equal indices mean an empty ring, so the loop ends once the head has caught up with the
		// processor's tail.
		while (in_head != (ppc_word & 0xffff) % RING) {
			mini_ipc_msg req = ring(IN_RING)[in_head];
			// Wraps from slot 15 to slot 0.
			in_head = (in_head + 1) % RING;
			u32 code = be32_to_cpu(req.code);
			mini_ipc_msg rep = {};
			rep.code = req.code;
			rep.tag = req.tag;
			if (code == MINI_CODE_PM_INFO) {
				rep.args[0] = cpu_to_be32(magic);
				rep.args[1] = cpu_to_be32(version);
			} else if (code == MINI_CODE_MEM1_MAP) {
				rep.args[0] = cpu_to_be32(mem1);
			} else if (code == MINI_CODE_SUSPEND) {
				suspend = req;
				// The head has already moved on, so the request is consumed and recorded, but no
				// reply is queued and the out-ring tail stays put.
				if (!answer_suspend)
					continue;
				for (unsigned i = 0; i < 4; i++)
					rep.args[i] = cpu_to_be32(wake[i]);
			}
			ring(OUT_RING)[out_tail] = rep;
			out_tail = (out_tail + 1) % RING;
		}
		// Both indices are published after the replies are in place: head 2 and tail 2 give
		// 0x00020002.
		arm_word = in_head << 16 | out_tail;
	}
	static u32 read(void *ctx, u32 off, unsigned)
	{
		auto *f = static_cast<fake_pm *>(ctx);
		return off == HLWD_IPC_PPC_WORD   ? f->ppc_word
		       : off == HLWD_IPC_ARM_WORD ? f->arm_word
						  : 0;
	}
	static void write(void *ctx, u32 off, unsigned, u32 val)
	{
		auto *f = static_cast<fake_pm *>(ctx);
		// Storing the processor's indices does not run the model, so a quietly posted request
		// stays in the ring until a doorbell.
		if (off == HLWD_IPC_PPC_WORD)
			f->ppc_word = val;
		else if (off == HLWD_IPC_DOORBELL && val == 1) {
			f->doorbells++;
			f->serve();
		}
	}
};
constexpr host_mmio_ops pm_ops = {fake_pm::read, fake_pm::write};

/* What the processor does: resume after the firmware acted, or time out. */
enum class power { resumes, times_out };
fake_pm *fw;
power outcome;
unsigned bells_at_send;
bool sent;

// Takes the place of the IPC client's wait between polls, so that a missing answer times out
// without real delay.
void no_wait() {}

} // namespace

// The power-down callback is left unnamed and is not called, so its five-second wait is not
// exercised here.
extern "C" int cpuoff_save_power(cpuoff_fn send, cpuoff_fn, void *data, u32)
{
	int ret = send(data);
	// A failed send returns before sent is set and before the firmware can act.
	if (ret)
		return ret;
	sent = true;
	// Taken before the doorbell is counted below, so a test can tell whether the send itself rang
	// one.
	bells_at_send = fw->doorbells;
	/* The power-down callback rings the doorbell; here the firmware acts on it. */
	fw->doorbells++;
	// The firmware serves even when the outcome is a time-out, which leaves a late answer in the
	// ring unless answer_suspend is off.
	fw->serve();
	return outcome == power::resumes ? 0 : -ETIMEDOUT;
}

namespace
{

struct WiiPm : ::testing::Test {
	fake_pm fake;
	hlwd_ipc dev = {reinterpret_cast<volatile u32 *>(IPC_BASE), 0, nullptr};
	printk_capture cap;

	void SetUp() override
	{
		fw = &fake;
		outcome = power::resumes;
		sent = false;
		wii_pm_fan_on_suspend = false;
		/* The register blocks by their physical addresses, as a block mapping gives them.
		 */
		setbat(3, 0x0d000000, 0x0d000000, 0x01000000, PAGE_KERNEL_NCG);
		ASSERT_EQ(host_mmio_register(IPC_BASE, 16, &pm_ops, &fake), 0);
		ASSERT_EQ(host_mmio_register(EXI_CONTROL, 4, nullptr, nullptr), 0);
		host_memremap_lend(AREA, fake.mem.size(), fake.mem.data());
		mini_ipc_set_poll_wait(no_wait);
		// The header and the pointer to it must be in memory before mini_ipc_client_init, which is
		// given only the pointer's address.
		auto *h = reinterpret_cast<mini_info_header *>(&fake.mem[HEADER - AREA]);
		memcpy(h->magic, "IPC", 3);
		h->version = 1;
		h->in_ring = cpu_to_be32(IN_RING);
		h->in_size = cpu_to_be32(RING);
		h->out_ring = cpu_to_be32(OUT_RING);
		h->out_size = cpu_to_be32(RING);
		*reinterpret_cast<be32 *>(&fake.mem[INFO_PTR - AREA]) = cpu_to_be32(HEADER);
		hlwd_ipc_publish(&dev);
		ASSERT_EQ(mini_ipc_client_init(&dev, INFO_PTR), 0);
		// Drops what the set-up printed, so the tests match their own output only.
		cap.clear();
	}
	void TearDown() override
	{
		// The client goes first, while the lent memory and the fake registers it uses are still
		// there.
		mini_ipc_remove(&dev);
		hlwd_ipc_publish(nullptr);
		host_memremap_clear();
		host_mmio_unregister(EXI_CONTROL);
		host_mmio_unregister(IPC_BASE);
	}
	int enter()
	{
		// Interrupts are off around the suspend because cpuoff refuses to run with them on.
		arch_local_irq_disable();
		int ret = wii_pm_enter(3);
		arch_local_irq_enable();
		return ret;
	}
	u32 suspend_arg(unsigned i) const { return be32_to_cpu(fake.suspend.args[i]); }
	/* Nothing left in the out-ring for the processor. */
	bool out_ring_empty() const { return (fake.ppc_word >> 16) % RING == fake.arm_word % RING; }
};

TEST_F(WiiPm, FirmwareAnswersAtSetUp)
{
	struct row {
		u32 magic, version, mem1;
		int ret;
		const char *line; /* printed at set-up ("" for none) */
		u32 mask, flags;
	};
	// Mask 0x5 is the power button (0x1) plus USB (0x4), and 1.4 leaves only 0x1. Flags 0x30 are
	// the constant 0x20 plus downclocking (0x10), which goes away when mem1 is 0.
	const row rows[] = {
	    {PM_MAGIC, 0x00010005, 1, 0, "", 0x5, 0x30},
	    {PM_MAGIC, 0x00010004, 1, 0, "wii-pm: this MINI version has no USB wakeup support\n",
	     0x1, 0x30},
	    {PM_MAGIC, 0x00010006, 1, 0,
	     "wii-pm: unsupported power management firmware version 1.6 (expected <= 1.5), some "
	     "features of this firmware may not be usable by this kernel version, continuing\n",
	     0x5, 0x30},
	    {PM_MAGIC, 0x00020000, 1, -ENODEV,
	     "wii-pm: unsupported power management firmware version 2.0 (expected <= 1.5), "
	     "disabling\n",
	     0, 0},
	    {0x4d494e49, 0x00010005, 1, -ENODEV,
	     "wii-pm: unexpected power management firmware magic 4d494e49, possibly an unofficial "
	     "MINI build with something else in that device slot, disabling\n",
	     0, 0},
	    {PM_MAGIC, 0x00010005, 0, 0,
	     "wii-pm: no MEM1 map has been loaded, downclocking while suspended is not available\n",
	     0x5, 0x20},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.line);
		fake.magic = r.magic;
		fake.version = r.version;
		fake.mem1 = r.mem1;
		cap.clear();
		EXPECT_EQ(wii_pm_probe_firmware(), r.ret);
		if (*r.line)
			EXPECT_TRUE(cap.contains(r.line)) << cap.text();
		else
			EXPECT_FALSE(cap.contains("wii-pm:")) << cap.text();
		// For a refused firmware the mask and flags columns are placeholders and are not compared.
		if (r.ret)
			continue;
		EXPECT_EQ(wii_pm_wake_mask(), r.mask);
		EXPECT_EQ(wii_pm_flags(), r.flags);
	}
	/* The 1.6 warning is a warning. */
	fake.version = 0x00010006;
	cap.clear();
	ASSERT_EQ(wii_pm_probe_firmware(), 0);
	bool warned = false;
	// Level 4 is the kernel's warning level; warned also stays false if the message is missing
	// altogether.
	for (const auto &m : cap.all())
		if (m.text.find("some features") != std::string::npos)
			warned = m.level == 4;
	EXPECT_TRUE(warned);
}

TEST_F(WiiPm, RequestIsQueuedQuietlyWithFanAndDownclocking)
{
	ASSERT_EQ(wii_pm_probe_firmware(), 0);
	wii_pm_fan_on_suspend = true;
	// Read before the suspend, this is the tag wii_pm_enter will peek as well.
	u32 tag = mini_ipc_tag_peek();
	unsigned bells = fake.doorbells;
	EXPECT_EQ(enter(), 0);
	ASSERT_TRUE(sent);
	EXPECT_EQ(bells_at_send, bells) << "the send rings no doorbell";
	EXPECT_EQ(be32_to_cpu(fake.suspend.code), MINI_CODE_SUSPEND);
	EXPECT_EQ(be32_to_cpu(fake.suspend.tag), tag);
	EXPECT_EQ(suspend_arg(0), 0x5u);
	EXPECT_EQ(suspend_arg(1), 3u);
	// All three flags are set: 0x34 shifted up gives 0x00340000.
	EXPECT_EQ(suspend_arg(2), (0x20u | 0x04u | 0x10u) << 16);
	EXPECT_EQ(suspend_arg(3), u32(reinterpret_cast<uintptr_t>(cpuoff_resume) - PAGE_OFFSET));
	EXPECT_EQ(mini_ipc_tag_peek(), tag + 1);
	EXPECT_TRUE(out_ring_empty());
	/* The EXI bus is given back to the processor. */
	EXPECT_EQ(host_mmio_peek(EXI_CONTROL, 4) & 1, 1u);
}

TEST_F(WiiPm, WakeReasons)
{
	struct row {
		u32 wake[4];
		int ret;
		const char *line;
	};
	// The four words are the reason, the fixed count, the uncorrectable count and the USB
	// controller bits. The repair line also needs the MEM1 map, which the probe below finds
	// because mem1 defaults to 1.
	const row rows[] = {
	    {{1, 0, 0, 0}, 0, "wii-pm: woken by the power button\n"},
	    {{2, 0, 0, 0}, 0, "wii-pm: woken by the timer\n"},
	    {{4, 0, 0, 3}, 0, "wii-pm: woken by USB remote wakeup (EHCI OHCI0)\n"},
	    {{4, 0, 0, 2}, 0, "wii-pm: woken by USB remote wakeup (OHCI0)\n"},
	    {{9, 0, 0, 0}, 0, "wii-pm: unknown wake reason: 00000009\n"},
	    {{1, 2, 1, 0},
	     0,
	     "wii-pm: MEM1 repaired after downclocked suspend: 2 fixed, 1 uncorrectable\n"},
	    {{0, 2, 1, 0}, -EINVAL, "wii-pm: MINI refused to suspend (00000000)\n"},
	    {{0x80000001, 0, 0, 0}, -EINVAL, "wii-pm: MINI refused to suspend (80000001)\n"},
	};
	ASSERT_EQ(wii_pm_probe_firmware(), 0);
	for (const row &r : rows) {
		SCOPED_TRACE(r.line);
		memcpy(fake.wake, r.wake, sizeof(fake.wake));
		u32 tag = mini_ipc_tag_peek();
		cap.clear();
		EXPECT_EQ(enter(), r.ret);
		EXPECT_TRUE(cap.contains(r.line)) << cap.text();
		// The tag moves on for refusals too, since their answer was taken off the ring.
		EXPECT_EQ(mini_ipc_tag_peek(), tag + 1);
		if (r.ret)
			EXPECT_FALSE(cap.contains("MEM1 repaired"))
			    << "a refusal reports nothing more";
	}
}

TEST_F(WiiPm, PowerDownThatNeverHappensCollectsTheLateAnswer)
{
	ASSERT_EQ(wii_pm_probe_firmware(), 0);
	outcome = power::times_out;
	u32 tag = mini_ipc_tag_peek();
	EXPECT_EQ(enter(), -ETIMEDOUT);
	EXPECT_TRUE(cap.contains("wii-pm: suspend failed: -110\n")) << cap.text();
	EXPECT_TRUE(out_ring_empty()) << "the late answer is taken off the ring";
	// The late answer was matched, so its tag is used up even though the suspend failed.
	EXPECT_EQ(mini_ipc_tag_peek(), tag + 1);
	/* The next suspend's answer is then the one matched. */
	outcome = power::resumes;
	cap.clear();
	EXPECT_EQ(enter(), 0);
	EXPECT_FALSE(cap.contains("wrong info")) << cap.text();

	/* Without even a late answer the tag stays. */
	outcome = power::times_out;
	// The request is still consumed, but with no reply to match wii_pm_enter keeps the tag.
	fake.answer_suspend = false;
	tag = mini_ipc_tag_peek();
	EXPECT_EQ(enter(), -ETIMEDOUT);
	EXPECT_EQ(mini_ipc_tag_peek(), tag);
}

TEST_F(WiiPm, NoAnswerAfterResume)
{
	ASSERT_EQ(wii_pm_probe_firmware(), 0);
	fake.answer_suspend = false;
	u32 tag = mini_ipc_tag_peek();
	// Here the processor does resume and cpuoff returns 0; the time-out comes from waiting for the
	// reply, as the message checked next shows.
	EXPECT_EQ(enter(), -ETIMEDOUT);
	EXPECT_TRUE(cap.contains("wii-pm: no answer from Starlet after resume: -110\n"))
	    << cap.text();
	EXPECT_EQ(mini_ipc_tag_peek(), tag);
}

TEST_F(WiiPm, BadCallsOfCpuoff)
{
	EXPECT_EQ(cpuoff(nullptr, nullptr, nullptr), -EINVAL);
	EXPECT_TRUE(cap.contains("WARNING: "));
	cap.clear();
	/* Interrupts on: refused before anything is sent. */
	EXPECT_EQ(cpuoff(
		      nullptr, [](void *) { return 0; }, nullptr),
		  -EINVAL);
	EXPECT_TRUE(cap.contains("WARNING: "));
	// The variable is set only in cpuoff_save_power, after a send that returned 0, so neither
	// refused call got that far.
	EXPECT_FALSE(sent);
}

} // namespace
