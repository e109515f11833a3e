/*
 * The option "cma": size, an optional base after an at-sign and an
 * optional limit after a minus sign, the limit defaulting to base + size.
 */
#include "../../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/dma-contiguous.h>

#include "../../lib/printk_capture.h"

namespace
{

TEST(DmaContiguous, CmaOption)
{
	struct option_case {
		const char *text;
		int ret;
		u64 size, base, limit;
	};
	const option_case cases[] = {
	    {"16M@0x10000000", 0, 16u << 20, 0x10000000, 0x11000000},
	    {"8M@0x10000000-0x14000000", 0, 8u << 20, 0x10000000, 0x14000000},
	    {"4M", 0, 4u << 20, 0, 0},
	    {"", -EINVAL, ~u64(0), 0, 0},
	};
	for (const option_case &c : cases) {
		SCOPED_TRACE(c.text);
		dma_cma_settings = {~u64(0), 0, 0};
		std::string text = c.text;
		printk_capture cap;
		EXPECT_EQ(dma_contiguous_cma_option(text.data()), c.ret);
		EXPECT_EQ(dma_cma_settings.size, c.size);
		EXPECT_EQ(dma_cma_settings.base, c.base);
		EXPECT_EQ(dma_cma_settings.limit, c.limit);
		if (c.ret)
			EXPECT_NE(cap.text().find("cma: Config string not provided"),
				  std::string::npos);
	}
	dma_cma_settings = {~u64(0), 0, 0};
}

} // namespace
