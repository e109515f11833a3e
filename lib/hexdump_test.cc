/* Hex conversion and hex dumps: digits, line layout with groups and ASCII, and the log form. */
#include "test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/hexdump.h>
#include <norva/printk.h>

#include "printk_capture.h"

namespace
{

TEST(Hexdump, Digits)
{
	for (int c = 0; c < 256; c++) {
		int want = -1;
		if (c >= '0' && c <= '9')
			want = c - '0';
		else if (c >= 'a' && c <= 'f')
			want = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			want = c - 'A' + 10;
		EXPECT_EQ(hex_to_bin((unsigned char)c), want) << c;
	}
	const unsigned char bytes[] = {0x00, 0x9a, 0xff};
	char out[8] = {};
	EXPECT_EQ(bin2hex(out, bytes, 3), out + 6);
	EXPECT_STREQ(out, "009aff");
	u8 back[3];
	EXPECT_EQ(hex2bin(back, "009AfF", 3), 0);
	EXPECT_EQ(memcmp(back, bytes, 3), 0);
	EXPECT_EQ(hex2bin(back, "0g", 1), -EINVAL);
}

TEST(Hexdump, Lines)
{
	unsigned char b[32];
	for (int i = 0; i < 32; i++)
		b[i] = (unsigned char)(0x40 + i);
	char line[160];

	EXPECT_EQ(hex_dump_line(b, 4, 16, 1, line, sizeof(line), false), 11);
	EXPECT_STREQ(line, "40 41 42 43");
	EXPECT_EQ(hex_dump_line(b, 8, 16, 4, line, sizeof(line), false), 17);
	EXPECT_STREQ(line, "40414243 44454647");
	EXPECT_EQ(hex_dump_line(b, 8, 16, 8, line, sizeof(line), false), 16);
	EXPECT_STREQ(line, "4041424344454647");
	EXPECT_EQ(hex_dump_line(b, 4, 16, 2, line, sizeof(line), false), 9);
	EXPECT_STREQ(line, "4041 4243");
	/* A group size that does not divide the length falls back to bytes. */
	hex_dump_line(b, 6, 16, 4, line, sizeof(line), false);
	EXPECT_STREQ(line, "40 41 42 43 44 45");
	hex_dump_line(b, 4, 16, 3, line, sizeof(line), false);
	EXPECT_STREQ(line, "40 41 42 43");

	/* ASCII after the hex of a full row, at column rowsize * 2 + rowsize / groupsize + 1. */
	unsigned char mix[4] = {'A', 0x00, 'z', 0x80};
	int n = hex_dump_line(mix, 4, 16, 1, line, sizeof(line), true);
	EXPECT_EQ(std::string(line), "41 00 7a 80" + std::string(49 - 11, ' ') + "A.z.");
	EXPECT_EQ(n, 49 + 4);
	/* Rows are 16 or 32 bytes; a longer buffer is cut to the row. */
	n = hex_dump_line(b, 32, 20, 1, line, sizeof(line), false);
	EXPECT_EQ(n, 16 * 3 - 1);

	/* A short line buffer: cut and terminated, the result is the full length. */
	char tiny[6];
	EXPECT_EQ(hex_dump_line(b, 4, 16, 1, tiny, sizeof(tiny), false), 11);
	EXPECT_STREQ(tiny, "40 41");
}

TEST(Hexdump, PrintHexDump)
{
	printk_capture cap;
	unsigned char b[20];
	for (int i = 0; i < 20; i++)
		b[i] = (unsigned char)i;
	print_hex_dump(KERN_INFO, "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, b, sizeof(b), false);
	ASSERT_EQ(cap.all().size(), 2u);
	EXPECT_EQ(cap.all()[0].level, 6);
	EXPECT_EQ(cap.all()[0].text,
		  "pfx: 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n");
	EXPECT_EQ(cap.all()[1].text, "pfx: 00000010: 10 11 12 13\n");
	cap.clear();
	print_hex_dump(KERN_ERR, "", DUMP_PREFIX_NONE, 32, 4, b, 8, false);
	EXPECT_EQ(cap.text(), "00010203 04050607\n");
	cap.clear();
	print_hex_dump(KERN_ERR, "", DUMP_PREFIX_ADDRESS, 16, 1, b, 2, false);
	EXPECT_EQ(cap.text(), "(ptrval): 00 01\n");
}

} // namespace
