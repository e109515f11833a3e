/*
 * The bit-banging algorithm and the transfer core over a pair of fake
 * lines with a target on them: the target follows START, STOP and the
 * clock, logs every byte it sees with its acknowledge, answers reads from
 * a queue and can hold the clock low. Cases: address retries, ignored
 * NAKs, block counts out of range, a stretched clock, SMBus word writes
 * and byte reads with packet error codes, the adapter's limits.
 */
#include "../../lib/test_errno.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/i2c.h>
#include <norva/i2c_bitbang.h>
#include <norva/jiffies.h>

#include "../../kernel/sched/sched_fixture.h"
#include "../../lib/printk_capture.h"

namespace
{

/* Retries yield the processor: the boot task is the one running. */
using I2cBitbang = SchedFixture;
using I2cSmbus = SchedFixture;
using I2cTransfers = SchedFixture;

struct wire {
	/* What the target does. */
	u8 address = 0x50;
	std::deque<u8> replies;
	bool hold_scl = false;
	bool sda_sticks_low = false; /* once pulled low, SDA never returns */
	bool stuck = false;
	/* What it saw: "S", "P", then bytes as "a0+" (acked) or "a0-". */
	std::vector<std::string> log;
	int starts = 0;

	bool msda = true, mscl = true, pulled = false;
	enum { idle, addr, addr_ack, write, write_ack, read, read_ack, ignore } state = idle;
	int bits = 0;
	u8 shift = 0;
	bool reading = false, master_ack = false;

	bool sda() const { return msda && !pulled && !stuck; }
	bool scl() const { return mscl && !hold_scl; }

	void note(u8 b, bool ack)
	{
		char t[8];
		snprintf(t, sizeof(t), "%02x%c", b, ack ? '+' : '-');
		log.push_back(t);
	}
	void next_read()
	{
		shift = replies.empty() ? 0xff : replies.front();
		if (!replies.empty())
			replies.pop_front();
		bits = 0;
		pulled = !(shift & 0x80);
	}
	void set(bool new_sda, bool new_scl)
	{
		if (sda_sticks_low && !new_sda)
			stuck = true;
		bool old_sda = msda, old_scl = mscl;
		msda = new_sda;
		mscl = new_scl;
		if (old_scl && new_scl && old_sda != new_sda) {
			pulled = false;
			if (!new_sda) {
				log.push_back("S");
				starts++;
				state = addr;
				bits = 0;
				shift = 0;
			} else {
				log.push_back("P");
				state = idle;
			}
			return;
		}
		if (!old_scl && new_scl) {
			if (state == addr || state == write) {
				shift = u8(shift << 1 | (new_sda ? 1 : 0));
				bits++;
			} else if (state == read)
				bits++;
			else if (state == read_ack)
				master_ack = !new_sda;
			return;
		}
		if (!(old_scl && !new_scl))
			return;
		switch (state) {
		case addr:
			if (bits < 8)
				return;
			reading = shift & 1;
			note(shift, (shift >> 1) == address);
			if ((shift >> 1) != address) {
				state = ignore;
				return;
			}
			pulled = true;
			state = addr_ack;
			return;
		case addr_ack:
			pulled = false;
			if (reading) {
				state = read;
				next_read();
			} else {
				state = write;
				bits = 0;
				shift = 0;
			}
			return;
		case write:
			if (bits < 8)
				return;
			note(shift, true);
			pulled = true;
			state = write_ack;
			return;
		case write_ack:
			pulled = false;
			state = write;
			bits = 0;
			shift = 0;
			return;
		case read:
			if (bits < 8) {
				pulled = !((shift << bits) & 0x80);
				return;
			}
			pulled = false;
			state = read_ack;
			return;
		case read_ack:
			if (master_ack) {
				state = read;
				next_read();
			} else
				state = ignore;
			return;
		default:
			return;
		}
	}
};

void set_sda(void *d, int v)
{
	wire *w = static_cast<wire *>(d);
	w->set(v != 0, w->mscl);
}
void set_scl(void *d, int v)
{
	wire *w = static_cast<wire *>(d);
	w->set(w->msda, v != 0);
}
int get_sda(void *d)
{
	return static_cast<wire *>(d)->sda();
}
int get_scl(void *d)
{
	wire *w = static_cast<wire *>(d);
	if (w->hold_scl)
		jiffies = jiffies + 1; /* time passes while the target holds the clock */
	return w->scl();
}

struct bitbang_bus {
	wire w;
	i2c_bitbang_lines lines = {};
	i2c_adapter adap = {};

	bitbang_bus()
	{
		lines.data = &w;
		lines.set_sda_line = set_sda;
		lines.set_scl_line = set_scl;
		lines.get_sda_line = get_sda;
		lines.get_scl_line = get_scl;
		lines.timeout = 10;
		adap.algo = &i2c_bitbang_algorithm;
		adap.algo_data = &lines;
		adap.retries = 3;
		adap.timeout = HZ;
		adap.dev.init_name = "i2c-test";
		adap.lock_ops = nullptr;
	}
	std::string seen() const
	{
		std::string s;
		for (const auto &e : w.log)
			s += (s.empty() ? "" : " ") + e;
		return s;
	}
};

TEST_F(I2cBitbang, AnAddressNobodyAnswersIsTriedFourTimes)
{
	bitbang_bus b;
	u8 byte = 0x12;
	i2c_message m = {0x51, 0, 1, &byte};
	EXPECT_EQ(i2c_bitbang_transfer(&b.adap, &m, 1), -ENXIO);
	EXPECT_EQ(b.seen(), "S a2- P S a2- P S a2- P S a2- P");

	/* Ignoring NAKs: one try, and the data goes out all the same. */
	bitbang_bus c;
	m.flags = I2C_M_IGNORE_NAK;
	EXPECT_EQ(i2c_bitbang_transfer(&c.adap, &m, 1), 1);
	EXPECT_EQ(c.seen(), "S a2- P");
}

TEST_F(I2cBitbang, WriteThenReadWithARepeatedStart)
{
	bitbang_bus b;
	b.w.replies = {0xa5, 0x3c};
	u8 index = 0x07, in[2] = {};
	i2c_message m[2] = {{0x50, 0, 1, &index}, {0x50, I2C_M_RD, 2, in}};
	EXPECT_EQ(i2c_bitbang_transfer(&b.adap, m, 2), 2);
	EXPECT_EQ(in[0], 0xa5);
	EXPECT_EQ(in[1], 0x3c);
	EXPECT_EQ(b.seen(), "S a0+ 07+ S a1+ P");
}

TEST_F(I2cBitbang, BlockCountsOutOfRangeAreProtocolErrors)
{
	for (u8 count : {u8(0), u8(33)}) {
		SCOPED_TRACE(count);
		bitbang_bus b;
		b.w.replies = {count, 1, 2};
		u8 in[34] = {};
		i2c_message m = {0x50, I2C_M_RD | I2C_M_RECV_LEN, 1, in};
		EXPECT_EQ(i2c_bitbang_transfer(&b.adap, &m, 1), -EPROTO);
		EXPECT_EQ(b.w.log.back(), "P"); /* the bus is left stopped */
	}
	bitbang_bus b;
	b.w.replies = {2, 0x11, 0x22};
	u8 in[34] = {};
	i2c_message m = {0x50, I2C_M_RD | I2C_M_RECV_LEN, 1, in};
	EXPECT_EQ(i2c_bitbang_transfer(&b.adap, &m, 1), 1);
	EXPECT_EQ(m.len, 3);
	EXPECT_EQ(in[2], 0x22);
}

TEST_F(I2cBitbang, AClockHeldLowTimesOut)
{
	bitbang_bus b;
	u8 byte = 0;
	i2c_message m = {0x50, 0, 1, &byte};
	b.w.hold_scl = true;
	EXPECT_EQ(i2c_bitbang_transfer(&b.adap, &m, 1), -ETIMEDOUT);
}

TEST_F(I2cBitbang, TheBusTestRefusesABusyOrStuckBus)
{
	i2c_bitbang_bit_test = 2;
	struct {
		const char *why;
		bool held, sticky;
		const char *message;
	} cases[] = {
	    {"SDA held low", true, false, "i2c-test: bus seems to be busy (scl=1, sda=0)"},
	    {"SDA sticks low", false, true, "i2c-test: SDA stuck low!"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		printk_capture cap;
		bitbang_bus b;
		strcpy(b.adap.name, "i2c-test");
		b.w.pulled = c.held;
		b.w.sda_sticks_low = c.sticky;
		EXPECT_EQ(i2c_bitbang_add_bus(&b.adap), -ENODEV);
		EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
		EXPECT_EQ(b.adap.algo, &i2c_bitbang_algorithm) << "never registered";
	}
	/* A bus whose clock is given by a device-tree reference is not tested. */
	bitbang_bus b;
	strcpy(b.adap.name, "i2c-test");
	b.w.pulled = true;
	b.lines.skip_bus_test = true;
	EXPECT_EQ(i2c_bitbang_add_bus(&b.adap), -EAGAIN) << "tested, it would be -ENODEV";
	i2c_bitbang_bit_test = 0;
}

/* SMBus through the core's emulation, on an adapter with no bus lock of its own. */
struct core_bus : bitbang_bus {
	core_bus()
	{
		static const i2c_bus_lock_callbacks none = {
		    [](i2c_adapter *, unsigned) {}, [](i2c_adapter *, unsigned) { return 1; },
		    [](i2c_adapter *, unsigned) {}};
		adap.lock_ops = &none;
	}
};

TEST_F(I2cSmbus, AWordWriteSendsTheLowByteFirst)
{
	core_bus b;
	smbus_data d = {};
	d.word = 0x1234;
	EXPECT_EQ(i2c_smbus_xfer(&b.adap, 0x50, 0, I2C_SMBUS_WRITE, 0x9a, I2C_SMBUS_WORD_DATA, &d),
		  0);
	EXPECT_EQ(b.seen(), "S a0+ 9a+ 34+ 12+ P");
}

TEST_F(I2cSmbus, ByteReadsCheckThePacketErrorCode)
{
	/* The code covers address-write, command, address-read and the byte. */
	const u8 wire_bytes[] = {0xa0, 0x10, 0xa1, 0x5a};
	u8 pec = i2c_smbus_pec(0, wire_bytes, sizeof(wire_bytes));
	for (bool good : {true, false}) {
		SCOPED_TRACE(good);
		core_bus b;
		b.w.replies = {0x5a, u8(good ? pec : pec ^ 1)};
		smbus_data d = {};
		s32 r = i2c_smbus_xfer(&b.adap, 0x50, I2C_CLIENT_PEC, I2C_SMBUS_READ, 0x10,
				       I2C_SMBUS_BYTE_DATA, &d);
		if (good) {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(d.byte, 0x5a);
		} else
			EXPECT_EQ(r, -EBADMSG);
		EXPECT_EQ(b.seen(), "S a0+ 10+ S a1+ P");
	}
	/* CRC-8 of x^8 + x^2 + x + 1: the check value of "123456789". */
	EXPECT_EQ(i2c_smbus_pec(0, reinterpret_cast<const u8 *>("123456789"), 9), 0xf4);
}

TEST_F(I2cSmbus, BlockLengthsAreCheckedBothWays)
{
	core_bus b;
	smbus_data d = {};
	d.block[0] = 0;
	EXPECT_EQ(i2c_smbus_xfer(&b.adap, 0x50, 0, I2C_SMBUS_WRITE, 1, I2C_SMBUS_BLOCK_DATA, &d),
		  -EINVAL);
	d.block[0] = 33;
	EXPECT_EQ(i2c_smbus_xfer(&b.adap, 0x50, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_I2C_BLOCK_DATA, &d),
		  -EINVAL);
	EXPECT_TRUE(b.w.log.empty()); /* refused before the bus was touched */
	b.w.replies = {33};
	EXPECT_EQ(i2c_smbus_xfer(&b.adap, 0x50, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BLOCK_DATA, &d),
		  -EPROTO);
	EXPECT_EQ(i2c_smbus_xfer(&b.adap, 0x50, 0, I2C_SMBUS_WRITE, 1, 6, &d), -EOPNOTSUPP);
}

TEST_F(I2cTransfers, LimitsSuspensionAndEmptyLists)
{
	core_bus b;
	const i2c_adapter_limits two = {.flags = I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST};
	b.adap.quirks = &two;
	u8 buf[3] = {};
	i2c_message m[3] = {{0x50, 0, 1, buf}, {0x50, I2C_M_RD, 1, buf + 1}, {0x50, 0, 1, buf + 2}};
	EXPECT_EQ(i2c_transfer(&b.adap, m, 3), -EOPNOTSUPP); /* too many messages */
	i2c_message rw[2] = {{0x50, I2C_M_RD, 1, buf}, {0x50, 0, 1, buf + 1}};
	EXPECT_EQ(i2c_transfer(&b.adap, rw, 2), -EOPNOTSUPP); /* a read first */
	b.w.replies = {0x77};
	EXPECT_EQ(i2c_transfer(&b.adap, m, 2), 2);
	EXPECT_EQ(buf[1], 0x77);
	EXPECT_EQ(i2c_transfer(&b.adap, m, 0), -EINVAL);

	b.adap.locked_flags = 1ul << I2C_ALF_IS_SUSPENDED;
	EXPECT_EQ(i2c_transfer(&b.adap, m, 1), -ESHUTDOWN);
	EXPECT_EQ(i2c_transfer(&b.adap, m, 1), -ESHUTDOWN);
	EXPECT_TRUE(b.adap.locked_flags & (1ul << I2C_ALF_SUSPEND_REPORTED));
}

} // namespace
