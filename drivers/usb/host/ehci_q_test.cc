// How buffers are cut into qTDs: the page geometry of one descriptor.
#include "../../../lib/test_errno.h"

#include <gtest/gtest.h>

#include "ehci.h"

namespace
{

TEST(EhciQtd, FillGeometry)
{
	struct Row {
		u32 addr, length, max_packet, taken, pages;
	};
	const Row rows[] = {
	    {0x10000000, 20480, 512, 20480, 5}, // page-aligned: exactly one qTD
	    {0x10000fff, 65536, 512, 16384, 5}, // 1 + 4 pages, down to whole packets
	    {0x10000fff, 65536, 64, 16384, 5},  // 16385 bytes, a multiple of 64 below
	    {0x10000100, 100, 512, 100, 1},     // fits in the first page
	    {0x10000f00, 256, 512, 256, 1},     // ends at the page's end
	    {0x10000f00, 300, 512, 300, 2},     // crosses into a second page
	    {0x10000000, 0, 512, 0, 1},         // zero-length packet
	    {0x10000000, 20481, 512, 20480, 5}, // one byte too many
	};
	for (const Row &r : rows) {
		ehci_qtd q{};
		u32 tok = QTD_STS_ACTIVE | QTD_CERR_3 | QTD_PID_IN;
		EXPECT_EQ(ehci_qtd_fill(&q, r.addr, r.length, tok, r.max_packet), r.taken)
		    << std::hex << r.addr << " " << std::dec << r.length;
		EXPECT_EQ(q.length, r.taken);
		EXPECT_EQ(le32_to_cpu(q.token), r.taken << 16 | tok);
		EXPECT_EQ(le32_to_cpu(q.buffer[0]), r.addr);
		unsigned pages = 1;
		for (unsigned i = 1; i < 5; i++)
			if (le32_to_cpu(q.buffer[i])) {
				EXPECT_EQ(le32_to_cpu(q.buffer[i]),
					  (r.addr & ~0xfffu) + 0x1000 * i);
				pages++;
			}
		EXPECT_EQ(pages, r.pages) << std::hex << r.addr << " " << std::dec << r.length;
	}
}

} // namespace
