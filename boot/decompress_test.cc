/* gzip inflation through the window, and the ELF probe. */
#include "decompress.h"

#include <gtest/gtest.h>

#include "elf.h"
#include "host_test_support.h"
#include "simple_alloc.h"
#include "test_fixtures.h"

namespace
{

constexpr unsigned long TABLE = 768;
constexpr unsigned long WINDOW = 32768, STREAM = 64, WORK = 32768 + 8192;

class Inflate : public ::testing::Test
{
protected:
	alignas(64) static inline u8 heap[256 * 1024];
	bytes data = pattern(150000);

	void SetUp() override
	{
		boot_test_reset();
		simple_alloc_init(heap, sizeof(heap), 32, 64);
	}
	long partial(const bytes &gz, bytes &out, unsigned long skip)
	{
		return partial_decompress(gz.data(), gz.size(), out.data(), out.size(), skip);
	}
	bool same(const bytes &out, unsigned long skip)
	{
		return std::equal(out.begin(), out.end(), data.begin() + (long)skip);
	}
};

TEST_F(Inflate, StoresOnlyTheWantedWindow)
{
	bytes gz = gzip(data);
	for (unsigned long skip : {0ul, 1ul, 32767ul, 32768ul, 70000ul}) {
		SCOPED_TRACE(skip);
		bytes out(20000, 0xee);
		EXPECT_EQ(partial(gz, out, skip), 20000);
		EXPECT_TRUE(same(out, skip));
	}
	EXPECT_EQ(boot_test_console, "");
}

TEST_F(Inflate, TheHeaderProbeStopsEarlyAndSilently)
{
	bytes gz = gzip(data);
	gz.resize(gz.size() / 2); /* the rest of the stream is never looked at */
	bytes head(256);
	EXPECT_EQ(partial(gz, head, 0), 256);
	EXPECT_TRUE(same(head, 0));
	EXPECT_EQ(boot_test_console, "");
}

TEST_F(Inflate, AStreamThatEndsBeforeTheWindowIsFullGivesZero)
{
	bytes gz = gzip(data);
	bytes out(100);
	EXPECT_EQ(partial(gz, out, data.size() - 50), 0);
	EXPECT_TRUE(std::equal(out.begin(), out.begin() + 50, data.end() - 50));
	EXPECT_EQ(boot_test_console, "");
}

TEST_F(Inflate, OptionalHeaderFieldsAreSkipped)
{
	gzip_options name;
	name.flags = 0x08;
	name.name = "kimage.strip";
	gzip_options all;
	all.flags = 0x02 | 0x04 | 0x08 | 0x10;
	all.name = "n";
	all.comment = "a comment";
	all.extra = bytes(300, 7);
	for (const gzip_options &o : {name, all}) {
		bytes out(1000);
		EXPECT_EQ(partial(gzip(data, o), out, 5), 1000);
		EXPECT_TRUE(same(out, 5));
	}
}

TEST_F(Inflate, BadStreamsAreReported)
{
	bytes gz = gzip(data);
	bytes unterminated = gzip(data);
	unterminated[3] = 0x08; /* a name that runs to the end of the input */
	unterminated.resize(10);
	unterminated.insert(unterminated.end(), 5, 'n');
	bytes reserved = gz;
	reserved[3] = 0x20;
	bytes cut(gz.begin(), gz.begin() + (long)gz.size() / 2);
	bytes mangled = gz;
	for (size_t i = 20; i < 60; i++)
		mangled[i] = 0xff;
	struct {
		const char *why;
		bytes in;
		const char *message;
	} cases[] = {
	    {"not gzip", bytes(data.begin(), data.begin() + 100), "Not a gzip file"},
	    {"too short", bytes(gz.begin(), gz.begin() + 9), "Not a gzip file"},
	    {"deflate method",
	     [&] {
		     bytes b = gz;
		     b[2] = 7;
		     return b;
	     }(),
	     "Not a gzip file"},
	    {"unterminated name", unterminated, "header error"},
	    {"reserved flag", reserved, "header error"},
	    {"truncated", cut, "read error"},
	    {"corrupt", mangled, "uncompression error"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		boot_test_console.clear();
		bytes out(data.size());
		EXPECT_EQ(partial(c.in, out, 0), -1);
		EXPECT_EQ(boot_test_console,
			  std::string("Decompression error: '") + c.message + "'\n\r");
	}
}

TEST_F(Inflate, TheTrailerIsNeverRead)
{
	gzip_options bad_crc, bad_len, none;
	bad_crc.crc_xor = 1;
	bad_len.length_add = 1;
	none.trailer = false;
	for (const gzip_options &o : {bad_crc, bad_len, none}) {
		bytes gz = gzip(data, o);
		for (unsigned long skip : {0ul, 100000ul}) {
			/* the window reaching the stream's last byte, or not */
			SCOPED_TRACE(skip);
			bytes out(data.size() - skip, 0xee);
			boot_test_console.clear();
			EXPECT_EQ(partial(gz, out, skip), (long)out.size());
			EXPECT_TRUE(same(out, skip));
			EXPECT_EQ(boot_test_console, "");
		}
	}
}

TEST_F(Inflate, HeapExhaustionIsReportedPerAllocation)
{
	struct {
		unsigned long room;
		const char *message;
	} cases[] = {
	    {WINDOW - 32, "Out of memory while allocating output buffer"},
	    {WINDOW + STREAM - 32, "Out of memory while allocating z_stream"},
	    {WINDOW + STREAM + WORK - 32, "Out of memory while allocating workspace"},
	};
	bytes gz = gzip(data);
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		boot_test_reset();
		simple_alloc_init(heap, TABLE + c.room, 32, 64);
		bytes out(64);
		EXPECT_EQ(partial(gz, out, 0), -1);
		EXPECT_EQ(boot_test_console,
			  std::string("Decompression error: '") + c.message + "'\n\r");
	}
	/* exactly enough works */
	boot_test_reset();
	simple_alloc_init(heap, TABLE + WINDOW + STREAM + WORK, 32, 64);
	bytes out(64);
	EXPECT_EQ(partial(gz, out, 0), 64);
}

TEST_F(Inflate, EveryBlockIsGivenBack)
{
	bytes gz = gzip(data);
	bytes out(64);
	ASSERT_EQ(partial(gz, out, 0), 64);
	uptr reach = simple_alloc_reach(0);
	ASSERT_EQ(partial(gz, out, 0), 64);
	EXPECT_EQ(simple_alloc_reach(0), reach); /* the same blocks were reused */
}

/* The ELF probe. */

bytes elf64(u32 filesz, u32 memsz, u32 offset)
{
	bytes e(256);
	u8 *h = e.data();
	const u8 ident[] = {0x7f, 'E', 'L', 'F', 2, 2, 1};
	memcpy(h, ident, sizeof(ident));
	h[17] = 2;
	h[19] = 21;
	put_be32(h + 36, 64); /* e_phoff */
	h[57] = 1;            /* e_phnum */
	u8 *ph = h + 64;
	put_be32(ph, 1);
	put_be32(ph + 12, offset);
	put_be32(ph + 36, filesz);
	put_be32(ph + 44, memsz);
	return e;
}

TEST(ElfProbe, FindsTheFirstLoadableSegment)
{
	bytes e = ppc_elf(bytes(0x40), 0x9000, 0x100, true);
	elf_info info{};
	EXPECT_EQ(parse_elf64(e.data(), &info), 0);
	ASSERT_EQ(parse_elf32(e.data(), &info), 1);
	EXPECT_EQ(info.loadsize, 0x40u);
	EXPECT_EQ(info.memsize, 0x9000u);
	EXPECT_EQ(info.elfoffset, 0x100u);

	bytes e64 = elf64(0x1234, 0x5678, 0x10000);
	EXPECT_EQ(parse_elf32(e64.data(), &info), 0);
	ASSERT_EQ(parse_elf64(e64.data(), &info), 1);
	EXPECT_EQ(info.loadsize, 0x1234u);
	EXPECT_EQ(info.memsize, 0x5678u);
	EXPECT_EQ(info.elfoffset, 0x10000u);
}

TEST(ElfProbe, RefusesUnsuitableHeaders)
{
	struct {
		const char *why;
		size_t at;
		u8 val;
	} cases[] = {
	    {"magic", 1, 'e'},
	    {"little-endian", 5, 1},
	    {"64-bit class", 4, 2},
	    {"relocatable", 17, 1},
	    {"machine", 19, 3},
	    {"no program headers", 45, 0},
	    {"no loadable segment", 55, 6},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		bytes e = ppc_elf(bytes(0x40), 0x40);
		e[c.at] = c.val;
		elf_info info{};
		EXPECT_EQ(parse_elf32(e.data(), &info), 0);
	}
	bytes dyn = ppc_elf(bytes(0x40), 0x40);
	dyn[17] = 3; /* a shared object is fine */
	elf_info info{};
	EXPECT_EQ(parse_elf32(dyn.data(), &info), 1);
}

TEST(ElfProbe, ProgramHeadersBeyondTheBufferAreRefusedUnread)
{
	boot_test_reset();
	bytes e = ppc_elf(bytes(0x200), 0x40, 0x300);
	put_be32(&e[28], 240); /* the table's first entry would end at 272 */
	elf_info info{};
	/* only the 256-byte buffer is handed over: ASan catches any read past it */
	u8 *buf = new u8[256];
	memcpy(buf, e.data(), 256);
	EXPECT_EQ(parse_elf32(buf, &info), 0);
	EXPECT_EQ(boot_test_console,
		  "Error: ELF program headers lie beyond the first 256 bytes\n\r");

	bytes e64 = elf64(1, 1, 0);
	put_be32(&e64[32], 1); /* a table offset above 4 GB */
	memcpy(buf, e64.data(), 256);
	EXPECT_EQ(parse_elf64(buf, &info), 0);
	delete[] buf;
}

} // namespace
