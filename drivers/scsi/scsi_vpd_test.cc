/*
 * Identifiers from VPD page 0x83: designator priorities and formats, and
 * walks that stay inside the page when a designator claims more bytes than
 * the page holds (the pages are exact-size heap copies, so ASan sees any
 * read past them).
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <norva/scsi.h>

namespace
{

/* A page 0x83 of designators {type, body}, association 0. */
std::vector<u8> page_of(const std::vector<std::pair<u8, std::vector<u8>>> &ds)
{
	std::vector<u8> p = {0, 0x83, 0, 0};
	for (const auto &d : ds) {
		p.push_back(0x01);
		p.push_back(d.first);
		p.push_back(0);
		p.push_back(u8(d.second.size()));
		p.insert(p.end(), d.second.begin(), d.second.end());
	}
	p[3] = u8(p.size() - 4);
	return p;
}

int lun_id(const std::vector<u8> &p, char *buf, size_t len)
{
	u8 *heap = new u8[p.size()];
	memcpy(heap, p.data(), p.size());
	int r = scsi_vpd_lun_id(heap, unsigned(p.size()), buf, len);
	delete[] heap;
	return r;
}

TEST(ScsiVpd, IdentifierPriorities)
{
	char buf[64];
	std::vector<u8> naa6 = {0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	std::vector<u8> eui8 = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11};
	std::vector<u8> t10 = {'N', 'O', 'R', 'V', 'A', ' ', ' ', ' ', 'X'};

	EXPECT_EQ(lun_id(page_of({{1, t10}, {2, eui8}}), buf, sizeof(buf)), 20);
	EXPECT_STREQ(buf, "eui.aabbccddeeff0011");
	EXPECT_EQ(lun_id(page_of({{3, naa6}, {2, eui8}}), buf, sizeof(buf)), 36)
	    << "NAA 6 outranks EUI-64 of 8 bytes";
	EXPECT_STREQ(buf, "naa.600102030405060708090a0b0c0d0e0f");
	EXPECT_EQ(lun_id(page_of({{1, t10}}), buf, sizeof(buf)), 13);
	EXPECT_STREQ(buf, "t10.NORVA   X");
	std::vector<u8> name = {'i', 'q', 'n', '.', 'x'};
	EXPECT_EQ(lun_id(page_of({{8, name}, {3, naa6}}), buf, sizeof(buf)), 5)
	    << "the name string outranks NAA";
	EXPECT_STREQ(buf, "iqn.x");
	EXPECT_EQ(lun_id(page_of({{3, naa6}, {8, name}}), buf, sizeof(buf)), 36)
	    << "a name string shorter than the current identifier is skipped";
	EXPECT_EQ(lun_id(page_of({{5, {1, 2, 3, 4}}}), buf, sizeof(buf)), -EINVAL);
	EXPECT_EQ(lun_id(page_of({{1, t10}}), buf, 20), -EINVAL) << "a 20-byte buffer";
	EXPECT_EQ(scsi_vpd_lun_id(nullptr, 0, buf, sizeof(buf)), -ENXIO);
}

TEST(ScsiVpd, WalksStopAtTheEndOfThePage)
{
	char buf[64];
	/* A name string that claims 200 bytes in a page of 12. */
	std::vector<u8> bad = {0, 0x83, 0, 8, 0x01, 0x08, 0, 200, 'a', 'b', 'c', 'd'};
	EXPECT_EQ(lun_id(bad, buf, sizeof(buf)), -EINVAL);
	/* A good designator, then one that runs past the page. */
	std::vector<u8> eui8 = {1, 2, 3, 4, 5, 6, 7, 8};
	std::vector<u8> p = page_of({{2, eui8}});
	p.insert(p.end(), {0x01, 0x03, 0, 16, 0x60, 0});
	p[3] = u8(p.size() - 4);
	EXPECT_EQ(lun_id(p, buf, sizeof(buf)), 20);
	EXPECT_STREQ(buf, "eui.0102030405060708");

	/* The name string's result is the bytes written, cut to the buffer. */
	std::vector<u8> longname(40, 'n');
	char small[24];
	EXPECT_EQ(lun_id(page_of({{8, longname}}), small, sizeof(small)), 23);
	EXPECT_EQ(std::string(small), std::string(23, 'n'));

	u8 id[16];
	u8 *heap = new u8[p.size()];
	memcpy(heap, p.data(), p.size());
	EXPECT_EQ(scsi_vpd_unique_id(heap, unsigned(p.size()), id, 2), 8);
	EXPECT_EQ(memcmp(id, eui8.data(), 8), 0);
	EXPECT_EQ(scsi_vpd_unique_id(heap, unsigned(p.size()), id, 3), -EINVAL)
	    << "the cut NAA designator is never read";
	delete[] heap;
	heap = new u8[bad.size()];
	memcpy(heap, bad.data(), bad.size());
	EXPECT_EQ(scsi_vpd_unique_id(heap, unsigned(bad.size()), id, 8), -EINVAL);
	delete[] heap;
}

} // namespace
