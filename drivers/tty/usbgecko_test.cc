/*
 * The USB Gecko terminal driver over a fake EXI register block: the line
 * and console it registers, raw output, polled input, and the console's
 * carriage returns.
 */
#include "../../kernel/task_test_fixture.h"

#include <deque>
#include <string>

#include <asm/host_mmio.h>
#include <norva/cdev.h>
#include <norva/console.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/interrupt.h>
#include <norva/tty.h>
#include <norva/usbgecko.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../../arch/powerpc/platforms/embedded6xx/usbgecko_udbg.h"

namespace
{

/* One EXI channel with an adapter: the five commands, answered at once. */
struct fake_adapter {
	// A write to offset 0x10 lands in data, and answer is what the next read of 0x10 returns. The
	// two are kept apart, so a command is not read back as its own answer.
	u32 data = 0, answer = 0;
	std::string sent;
	std::deque<u8> incoming;
	bool valid = true; /* receive answers carry the valid bit */

	static u32 read(void *ctx, u32 off, unsigned)
	{
		auto *a = static_cast<fake_adapter *>(ctx);
		return off == 0x10 ? a->answer : 0;
	}
	static void write(void *ctx, u32 off, unsigned, u32 val)
	{
		auto *a = static_cast<fake_adapter *>(ctx);
		if (off == 0x10)
			a->data = val;
		else if (off == 0x0c)
			a->answer = a->transfer(a->data);
	}
	u32 transfer(u32 cmd)
	{
		switch (cmd >> 28) {
		case 0x9:
			return 0x04700000;
		case 0xc:
			return 0x04000000;
		case 0xb:
			// The byte sits in bits 20 to 27: a command of 0xb6100000 appends 0x61, "a".
			sent += char((cmd >> 20) & 0xff);
			return 0;
		case 0xd:
			return incoming.empty() ? 0 : 0x04000000;
		case 0xa: {
			// The queue must not be empty here. The driver's poll asks for the receive status
			// first and sends this command only when that answer is nonzero.
			u8 b = incoming.front();
			incoming.pop_front();
			return (valid ? 0x08000000 : 0) | u32(b) << 16;
		}
		}
		return 0;
	}
};

constexpr host_mmio_ops adapter_ops = {.read = fake_adapter::read, .write = fake_adapter::write};
constexpr uintptr_t EXI_BASE = 0xfffe6800;

void run_work(work_item *w)
{
	// The function runs in the caller, and only if cancel_work says the item was pending, so the
	// test picks the moment and needs no worker.
	if (cancel_work(w))
		w->func(w);
}

struct UsbGecko : TaskWorld {
	static fake_adapter adapter;
	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
		chrdev_boot_init();
		tty_ldisc_boot_init();
		// The length 0x14 just takes in the 32-bit register at 0x10. The adapter is static because
		// this registration serves the whole suite.
		ASSERT_EQ(host_mmio_register(EXI_BASE, 0x14, &adapter_ops, &adapter), 0);
	}
	void SetUp() override
	{
		TaskWorld::SetUp();
		adapter.sent.clear();
		adapter.incoming.clear();
		adapter.valid = true;
	}
};
fake_adapter UsbGecko::adapter;

TEST_F(UsbGecko, LineConsoleOutputAndPolledInput)
{
	// The failing case comes first, while no channel is known; the successful call below registers
	// the line and the console for the rest of the test.
	ug_find_channel(nullptr);
	EXPECT_EQ(usbgecko_tty_init(), -ENODEV) << "no adapter found by the board pass";
	ASSERT_NE(ug_find_channel(reinterpret_cast<volatile u32 *>(EXI_BASE)), nullptr);
	ASSERT_EQ(usbgecko_tty_init(), 0);

	int index = -1;
	auto *d = static_cast<tty_driver *>(usbgecko_console.device(&usbgecko_console, &index));
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(d->type, TTY_DRIVER_TYPE_USBGECKO);
	EXPECT_TRUE(usbgecko_console.flags & CON_ENABLED);

	// Drops whatever was printed during registration, so that the comparison sees this one
	// message.
	adapter.sent.clear();
	usbgecko_console.write(&usbgecko_console, "boot\n", 5);
	EXPECT_EQ(adapter.sent, "boot\r\n") << "kernel messages get their carriage return";

	/* /dev/console is the adapter's line. */
	alignas(inode) unsigned char node_space[sizeof(inode)] = {};
	auto &node = *reinterpret_cast<inode *>(node_space);
	node.rdev = tty_devnum(TTYAUX_MAJOR, 1);
	file f{};
	f.mode = FM_READ | FM_WRITE;
	f.flags = 0x100;
	ASSERT_EQ(tty_open(&node, &f), 0);
	tty *t = file_tty(&f);
	EXPECT_STREQ(t->name, "ttyGC0");

	adapter.sent.clear();
	// The result counts the caller's 3 bytes, though 4 reach the adapter.
	EXPECT_EQ(tty_write(&f, reinterpret_cast<const u8 *>("a\nb"), 3, nullptr), 3);
	EXPECT_EQ(adapter.sent, "a\r\nb") << "the discipline's newline mapping, nothing more";

	for (char c : std::string("hi\n"))
		adapter.incoming.push_back(u8(c));
	usbgecko_poll_now();
	// The poll only fills the port's flip buffer; this work hands the bytes on to the line, where
	// tty_read finds them.
	run_work(&t->port->buf.work);
	u8 buf[8];
	f.flags |= 0x800;
	EXPECT_EQ(tty_read(&f, buf, sizeof(buf), nullptr), 3);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "hi\n");

	// The poll takes "x" off the queue, sees no valid bit and stops with nothing to push. The "\n"
	// stays queued.
	adapter.valid = false;
	for (char c : std::string("x\n"))
		adapter.incoming.push_back(u8(c));
	usbgecko_poll_now();
	run_work(&t->port->buf.work);
	EXPECT_EQ(tty_read(&f, buf, sizeof(buf), nullptr), -EAGAIN)
	    << "answers without the valid bit are no input";

	EXPECT_EQ(tty_release(&node, &f), 0);
	run_work(&t->hangup_work);
	EXPECT_EQ(console_unregister(&usbgecko_console), 0);
}

} // namespace
