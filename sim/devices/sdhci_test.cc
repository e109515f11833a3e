// The SD host controller's ADMA2 engine as a driver reaches it: descriptor
// tables in guest memory with no-operation, transfer and link entries, a
// length of 0 for 65536 bytes, and the ADMA errors with their state
// (invalid descriptor, data below MEM2, a table shorter or longer than the
// data) and the adma-fault= option; the eMMC's RPMB frames; an SD card in
// an EXI memory-card slot, in SPI mode through the channel's 32-bit words.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "devices/exi_sd.h"
#include "devices/sdhci.h"

namespace sim
{
namespace
{

constexpr uint32_t MEM1 = 0, MEM2 = 0x10000000;
constexpr uint32_t TABLE = MEM2 + 0x1000, TABLE2 = MEM2 + 0x2000, DATA = MEM2 + 0x10000;
constexpr uint32_t IMAGE_BYTES = 1u << 20;
// INT_STATUS bits.
constexpr uint32_t CMD_DONE = 0x1, XFER_DONE = 0x2, ERROR = 0x8000, ADMA_ERROR = 0x2000000;
// Descriptor attributes.
constexpr uint16_t NOP = 0x01, TRAN = 0x21, TRAN_END = 0x23, LINK = 0x31, NOP_END = 0x03;

struct Controller : ::testing::Test {
	Bus bus;
	Reporter rep;
	std::vector<std::string> lines;
	std::string path;
	std::unique_ptr<Sdhci> m;

	void SetUp() override
	{
		bus.add_ram(MEM1, 0x100000);
		bus.add_ram(MEM2, 0x200000);
		rep.set_sink([this](const std::string &l) { lines.push_back(l); });
		char name[] = "/tmp/sdhci-XXXXXX";
		int fd = mkstemp(name);
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> img(IMAGE_BYTES);
		for (uint32_t i = 0; i < IMAGE_BYTES; i++)
			img[i] = uint8_t(i * 7 + i / 512);
		ASSERT_EQ(write(fd, img.data(), img.size()), ssize_t(img.size()));
		close(fd);
		path = name;
	}
	void TearDown() override
	{
		m.reset();
		unlink(path.c_str());
	}

	void attach(const std::string &options = "")
	{
		SdOptions o;
		ASSERT_EQ(parse_sd(path + options, o), "");
		m = std::make_unique<Sdhci>(bus, rep, IrqLine{}, o);
		ASSERT_EQ(m->open(), "");
		m->power_on_reset();
		// The card to its transfer state directly, then the controller up.
		sd_card *c = m->card();
		(void)c->command(0, 0);
		(void)c->command(8, 0x1aa);
		for (int i = 0; i < 10 && !(c->ocr & 0x80000000u); i++) {
			(void)c->command(55, 0);
			(void)c->command(41, 0x40ff8000);
		}
		(void)c->command(2, 0);
		(void)c->command(3, 0);
		(void)c->command(7, uint32_t(c->rca) << 16);
		wr(0x28, 0x0f00 | 0x10); // power on at 3.3 V, 32-bit ADMA2
		wr(0x34, 0xffffffff);
	}
	uint32_t rd(uint32_t off)
	{
		uint32_t v = 0;
		EXPECT_TRUE(m->read(off, 4, v));
		return v;
	}
	void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(m->write(off, 4, v)); }
	void desc(uint32_t at, uint16_t attr, uint32_t len, uint32_t addr)
	{
		uint8_t d[8] = {uint8_t(attr),       uint8_t(attr >> 8), uint8_t(len),
				uint8_t(len >> 8),   uint8_t(addr),      uint8_t(addr >> 8),
				uint8_t(addr >> 16), uint8_t(addr >> 24)};
		memcpy(bus.ram(at, 8), d, 8);
	}
	// A DMA transfer of `blocks` blocks at block `lba` with the table at TABLE:
	// the interrupt status afterwards (acknowledged).
	uint32_t transfer(bool read, uint32_t lba, uint32_t blocks)
	{
		wr(0x58, TABLE);
		wr(0x04, blocks << 16 | 512);
		wr(0x08, lba);
		uint16_t mode = 0x01 | 0x02 | (blocks > 1 ? 0x20 : 0) | (read ? 0x10 : 0);
		uint16_t opcode = read ? (blocks > 1 ? 18 : 17) : (blocks > 1 ? 25 : 24);
		wr(0x0c, uint32_t(opcode << 8 | 0x20 | 0x02) << 16 | mode);
		uint32_t st = rd(0x30);
		wr(0x30, st);
		if (blocks > 1)
			(void)m->card()->command(12, 0);
		return st;
	}
	const uint8_t *image(uint32_t lba) { return m->card()->image.data() + lba * 512; }
};

TEST_F(Controller, AdmaReadsThroughNopTransferAndLinkDescriptors)
{
	attach();
	desc(TABLE, NOP, 0, 0);
	desc(TABLE + 8, TRAN, 1000, DATA);
	desc(TABLE + 16, LINK, 0, TABLE2);
	desc(TABLE2, TRAN_END, 24, DATA + 0x8000);
	EXPECT_EQ(transfer(true, 3, 2), CMD_DONE | XFER_DONE);
	EXPECT_EQ(memcmp(bus.ram(DATA, 1000), image(3), 1000), 0);
	EXPECT_EQ(memcmp(bus.ram(DATA + 0x8000, 24), image(3) + 1000, 24), 0);
	EXPECT_EQ(rd(0x54), 0u);
	EXPECT_EQ(rd(0x58), TABLE2 + 8) << "the next descriptor to fetch";
}

TEST_F(Controller, AdmaLengthZeroIsSixtyFourKibAndWritesReachTheImage)
{
	attach();
	desc(TABLE, TRAN, 0, DATA);
	desc(TABLE + 8, NOP_END, 0, 0);
	EXPECT_EQ(transfer(true, 0, 128), CMD_DONE | XFER_DONE);
	EXPECT_EQ(memcmp(bus.ram(DATA, 65536), image(0), 65536), 0);

	uint8_t *src = bus.ram(DATA, 1024);
	for (int i = 0; i < 1024; i++)
		src[i] = uint8_t(0xa5 ^ i);
	desc(TABLE, TRAN, 512, DATA + 512);
	desc(TABLE + 8, TRAN_END, 512, DATA);
	EXPECT_EQ(transfer(false, 9, 2), CMD_DONE | XFER_DONE);
	EXPECT_EQ(memcmp(image(9), src + 512, 512), 0);
	EXPECT_EQ(memcmp(image(10), src, 512), 0);
}

struct error_row {
	const char *what;
	bool read;
	uint32_t blocks;
	std::vector<std::array<uint32_t, 3>> table; // attribute, length, address
	uint32_t adma_error;                        // ADMA_ERROR afterwards
	uint32_t adma_address;                      // ADMA_ADDRESS afterwards
};

TEST_F(Controller, AdmaErrorsCarryTheirState)
{
	const error_row rows[] = {
	    {"valid bit clear", true, 1, {{0x20, 512, DATA}}, 1, TABLE},
	    {"second descriptor invalid",
	     true,
	     2,
	     {{TRAN, 512, DATA}, {0x22, 512, DATA}},
	     1,
	     TABLE + 8},
	    {"data in MEM1", true, 1, {{TRAN_END, 512, 0x8000}}, 3, TABLE + 8},
	    {"data in MEM1 on a write", false, 1, {{TRAN_END, 512, 0x8000}}, 3, TABLE + 8},
	    {"table ends before the data", true, 2, {{TRAN_END, 512, DATA}}, 0 | 4, TABLE + 8},
	    {"table longer than the data",
	     true,
	     1,
	     {{TRAN, 512, DATA}, {TRAN_END, 512, DATA}},
	     3 | 4,
	     TABLE + 8},
	    {"descriptor longer than the data",
	     true,
	     1,
	     {{TRAN_END, 1024, DATA}},
	     3 | 4,
	     TABLE + 8},
	    {"table in MEM1", true, 1, {}, 1, 0x4000},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		lines.clear();
		attach();
		for (size_t i = 0; i < r.table.size(); i++)
			desc(TABLE + uint32_t(8 * i), uint16_t(r.table[i][0]), r.table[i][1],
			     r.table[i][2]);
		uint32_t st;
		if (r.table.empty()) {
			// The table itself below MEM2.
			wr(0x58, 0x4000);
			wr(0x04, 1u << 16 | 512);
			wr(0x08, 0);
			wr(0x0c, uint32_t(17 << 8 | 0x22) << 16 | 0x13);
			st = rd(0x30);
		} else {
			st = transfer(r.read, 0, r.blocks);
		}
		EXPECT_EQ(st, CMD_DONE | ERROR | ADMA_ERROR);
		EXPECT_EQ(rd(0x54), r.adma_error);
		EXPECT_EQ(rd(0x58), r.adma_address);
		EXPECT_EQ(rd(0x24) & 0x2, 0u) << "the data lines are free again";
	}
}

// The version-4.10 option: its version and 64-bit capability bits, and
// descriptors whose high address word is not 0 (past every memory here)
// refused with a fetch error; without it a 2.00 controller.
TEST_F(Controller, VersionFourOption)
{
	attach();
	EXPECT_EQ(rd(0xfc) >> 16, 1u);
	EXPECT_EQ(rd(0x40) & (3u << 27), 0u);
	attach(",v4");
	EXPECT_EQ(rd(0xfc) >> 16, 4u);
	EXPECT_EQ(rd(0x40) & (3u << 27), 3u << 27);
	wr(0x3c, 0x3000u << 16); // version-4 mode, 64-bit addressing: 16-byte descriptors
	uint8_t d[16] = {
	    uint8_t(TRAN_END),  0, 0, 2, uint8_t(DATA), uint8_t(DATA >> 8), uint8_t(DATA >> 16),
	    uint8_t(DATA >> 24)};
	memcpy(bus.ram(TABLE, 16), d, 16);
	EXPECT_EQ(transfer(true, 3, 1), CMD_DONE | XFER_DONE);
	EXPECT_EQ(memcmp(bus.ram(DATA, 512), image(3), 512), 0);
	d[8] = 1; // address bit 32
	memcpy(bus.ram(TABLE, 16), d, 16);
	EXPECT_EQ(transfer(true, 4, 1), CMD_DONE | ERROR | ADMA_ERROR);
	EXPECT_EQ(rd(0x54), 1u) << "in the fetch state";
}

TEST_F(Controller, AdmaFaultOptionFailsTheNthTransfer)
{
	SdOptions o;
	EXPECT_NE(parse_sd(path + ",adma-fault=0", o), "");
	EXPECT_NE(parse_sd(path + ",adma-fault=x", o), "");
	attach(",adma-fault=2");
	desc(TABLE, TRAN_END, 512, DATA);
	EXPECT_EQ(transfer(true, 0, 1), CMD_DONE | XFER_DONE);
	EXPECT_EQ(transfer(true, 0, 1), CMD_DONE | ERROR | ADMA_ERROR);
	EXPECT_EQ(rd(0x54), 1u);
	EXPECT_EQ(transfer(true, 0, 1), CMD_DONE | XFER_DONE);
	EXPECT_EQ(transfer(true, 0, 1), CMD_DONE | XFER_DONE) << "once";
}

/* The eMMC's RPMB partition through its frames, the card driven directly. */
struct Rpmb : ::testing::Test {
	sd_card card{1u << 20, sd_card::variant::emmc};
	uint8_t key[32];

	void SetUp() override
	{
		card.add_hardware_partitions(1, 1);
		for (int i = 0; i < 32; i++)
			key[i] = uint8_t(0x40 + i);
		(void)card.command(0, 0);
		for (int i = 0; i < 10 && !(card.ocr & 0x80000000u); i++)
			(void)card.command(1, 0x40ff8080);
		(void)card.command(2, 0);
		(void)card.command(3, 1u << 16);
		(void)card.command(7, 1u << 16);
		(void)card.command(6, 3u << 24 | 179u << 16 | 3u << 8); /* partition access: RPMB */
		(void)card.command(13, 1u << 16);
	}
	void frame_out(const std::vector<uint8_t> &f)
	{
		(void)card.command(23, 1);
		(void)card.command(25, 0);
		ASSERT_EQ(card.write_block(f.data(), 512), sd_card::result::ok);
		(void)card.command(13, 1u << 16);
	}
	std::vector<uint8_t> frame_in()
	{
		std::vector<uint8_t> f(512);
		(void)card.command(23, 1);
		(void)card.command(18, 0);
		EXPECT_EQ(card.read_block(f.data(), 512), sd_card::result::ok);
		return f;
	}
	static std::vector<uint8_t> request(uint16_t type)
	{
		std::vector<uint8_t> f(512, 0);
		f[510] = uint8_t(type >> 8);
		f[511] = uint8_t(type);
		return f;
	}
	static unsigned field(const std::vector<uint8_t> &f, size_t at)
	{
		return unsigned(f[at] << 8 | f[at + 1]);
	}
	void sign(std::vector<uint8_t> &f) { rpmb_mac(key, &f[228], 284, &f[196]); }
	bool mac_ok(const std::vector<uint8_t> &f)
	{
		uint8_t mac[32];
		rpmb_mac(key, &f[228], 284, mac);
		return memcmp(mac, &f[196], 32) == 0;
	}
};

TEST_F(Rpmb, MacIsHmacSha256)
{
	/* The 20-byte key of the first published HMAC-SHA256 case, padded with zeros. */
	uint8_t k[32] = {};
	memset(k, 0x0b, 20);
	const char msg[] = "Hi There";
	uint8_t out[32];
	rpmb_mac(k, reinterpret_cast<const uint8_t *>(msg), 8, out);
	const uint8_t want[32] = {0xb0, 0x34, 0x4c, 0x61, 0xd8, 0xdb, 0x38, 0x53, 0x5c, 0xa8, 0xaf,
				  0xce, 0xaf, 0x0b, 0xf1, 0x2b, 0x88, 0x1d, 0xc2, 0x00, 0xc9, 0x83,
				  0x3d, 0xa7, 0x26, 0xe9, 0x37, 0x6c, 0x2e, 0x32, 0xcf, 0xf7};
	EXPECT_EQ(memcmp(out, want, 32), 0);
}

TEST_F(Rpmb, KeyCounterAuthenticatedWriteAndRead)
{
	/* Before the key: a counter read answers "key not programmed". */
	frame_out(request(2));
	EXPECT_EQ(field(frame_in(), 508), 7u);
	auto kp = request(1);
	memcpy(&kp[196], key, 32);
	frame_out(kp);
	frame_out(request(5));
	auto r = frame_in();
	EXPECT_EQ(field(r, 508), 0u);
	EXPECT_EQ(field(r, 510), 0x0100u);

	/* A signed write with the counter, then a read of it, both MACs good. */
	auto w = request(3);
	for (int i = 0; i < 256; i++)
		w[228 + i] = uint8_t(i ^ 0x3c);
	w[504] = 0;
	w[505] = 2; /* half-sector 2 */
	w[506] = 0;
	w[507] = 1;
	sign(w);
	frame_out(w);
	frame_out(request(5));
	r = frame_in();
	EXPECT_EQ(field(r, 508), 0u);
	EXPECT_EQ(field(r, 510), 0x0300u);
	EXPECT_EQ(r[503], 1u) << "the counter moved";
	EXPECT_TRUE(mac_ok(r));

	auto rd = request(4);
	rd[505] = 2;
	rd[484] = 0x77; /* nonce */
	frame_out(rd);
	r = frame_in();
	EXPECT_EQ(field(r, 508), 0u);
	EXPECT_EQ(r[484], 0x77u);
	EXPECT_EQ(memcmp(&r[228], &w[228], 256), 0);
	EXPECT_TRUE(mac_ok(r));

	/* Replayed (old counter), badly signed: refused, nothing written. */
	frame_out(w);
	frame_out(request(5));
	EXPECT_EQ(field(frame_in(), 508), 3u);
	auto bad = w;
	bad[500 + 3] = 1;
	bad[228] ^= 1;
	frame_out(bad);
	frame_out(request(5));
	EXPECT_EQ(field(frame_in(), 508), 2u);
	frame_out(rd);
	EXPECT_EQ(memcmp(&frame_in()[228], &w[228], 256), 0);
	/* The user area is untouched by all of it. */
	EXPECT_EQ(card.image[2 * 256], 0u);
}

/* The EXI slot: CMD0 and CMD8 answered in SPI mode, a block read and written back to the file. */
TEST_F(Controller, ExiSlotCardInSpiMode)
{
	ExiSdOptions o;
	EXPECT_NE(parse_exi_sd(path + ",c", o), "");
	ASSERT_EQ(parse_exi_sd(path, o), "");
	EXPECT_EQ(o.channel, 1u) << "slot B by default";
	EXPECT_NE(parse_exi_sd(path + ",noise=0", o), "");
	EXPECT_NE(parse_exi_sd(path + ",noise=4x", o), "");
	ASSERT_EQ(parse_exi_sd(path + ",noise=7,b", o), "");
	EXPECT_EQ(o.noise_every, 7u);
	o.noise_every = 0;
	ASSERT_EQ(parse_exi_sd(path + ",a", o), "");
	EXPECT_EQ(o.channel, 0u);
	ExiSdCard slot(rep, o);
	ASSERT_EQ(slot.open(), "");
	EXPECT_EQ(slot.transfer(0xffffffff), 0xffffffffu) << "not selected: the line floats high";
	slot.select(true);
	/* Bytes of a frame and its answer, four at a time. */
	auto frame = [](uint8_t op, uint32_t arg) {
		uint8_t f[6] = {uint8_t(0x40 | op), uint8_t(arg >> 24), uint8_t(arg >> 16),
				uint8_t(arg >> 8), uint8_t(arg)};
		f[5] = sd_crc7_byte(f, 5);
		return std::vector<uint8_t>(f, f + 6);
	};
	auto exchange = [&](std::vector<uint8_t> out, size_t n) {
		out.resize(n, 0xff);
		std::vector<uint8_t> in;
		for (size_t i = 0; i < n; i += 4) {
			uint32_t w = uint32_t(out[i]) << 24 | uint32_t(out[i + 1]) << 16 |
				     uint32_t(out[i + 2]) << 8 | out[i + 3];
			uint32_t r = slot.transfer(w);
			for (int b = 3; b >= 0; b--)
				in.push_back(uint8_t(r >> (8 * b)));
		}
		return in;
	};
	auto r1_after = [](const std::vector<uint8_t> &in) {
		for (size_t i = 6; i < in.size(); i++)
			if (in[i] != 0xff)
				return int(in[i]);
		return -1;
	};
	EXPECT_EQ(r1_after(exchange(frame(0, 0), 12)), 0x01);
	std::vector<uint8_t> r7 = exchange(frame(8, 0x1aa), 16);
	EXPECT_EQ(r1_after(r7), 0x01);
	EXPECT_TRUE(slot.port()->spi_mode);
	for (int i = 0; i < 10 && r1_after(exchange(frame(41, 0x40000000), 12)) != 0; i++)
		(void)exchange(frame(55, 0), 12);
	/* Shorter transfers clock only their bytes: a frame sent a byte at a time is answered. */
	std::vector<uint8_t> status = frame(13, 0);
	status.resize(14, 0xff);
	int r1 = -1;
	for (size_t i = 0; i < status.size(); i++) {
		uint32_t r = slot.transfer_bytes(uint32_t(status[i]) << 24, 1);
		EXPECT_EQ(r & 0x00ffffff, 0u);
		if (i >= 6 && r1 < 0 && (r >> 24) != 0xff)
			r1 = int(r >> 24);
	}
	EXPECT_EQ(r1, 0x00);
	/* A block written through the slot reaches the file. */
	std::vector<uint8_t> w = frame(24, 3);
	EXPECT_EQ(r1_after(exchange(w, 12)), 0x00);
	std::vector<uint8_t> data(516, 0);
	data[0] = 0xfe;
	for (int i = 0; i < 512; i++)
		data[1 + i] = uint8_t(i ^ 0x99);
	std::vector<uint8_t> in = exchange(data, 532);
	EXPECT_EQ(in[515] & 0x1f, 0x05) << "data accepted";
	slot.select(false);
	FILE *f = fopen(path.c_str(), "rb");
	ASSERT_NE(f, nullptr);
	uint8_t back[512];
	ASSERT_EQ(fseek(f, 3 * 512, SEEK_SET), 0);
	ASSERT_EQ(fread(back, 1, 512, f), 512u);
	fclose(f);
	EXPECT_EQ(memcmp(back, &data[1], 512), 0);
}

} // namespace
} // namespace sim
