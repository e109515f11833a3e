/* The small helpers: MAC address text, user strings, stack-trace stores, CPU groups. */
#include "test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_sched.h>
#include <asm/host_slab.h>
#include <norva/cpu_groups.h>
#include <norva/net_utils.h>
#include <norva/slab.h>
#include <norva/user_string.h>

namespace
{

TEST(MacPton, ParsesOnlyTheColonForm)
{
	// The nines differ from every expected byte, so a byte left unwritten would show.
	u8 mac[6] = {9, 9, 9, 9, 9, 9};
	ASSERT_TRUE(mac_pton("00:11:22:33:44:55", mac));
	EXPECT_EQ(std::vector<u8>(mac, mac + 6),
		  (std::vector<u8>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
	// Both letter cases are accepted, and text after the sixth byte is ignored.
	ASSERT_TRUE(mac_pton("aB:cD:eF:01:23:45 and more", mac));
	EXPECT_EQ(mac[0], 0xab);
	EXPECT_EQ(mac[2], 0xef);
	// Shared by all the bad inputs. Several go wrong only near the end, so a parser that stored
	// bytes as it went would already have replaced the 1 with 0.
	u8 untouched[6] = {1, 2, 3, 4, 5, 6};
	for (const char *bad :
	     {"00-11-22-33-44-55", "00:11:22:33:44", "00:11:22:33:44:5", "0g:11:22:33:44:55",
	      "00:11:22:33:44:5x", "001:1:22:33:44:55", ""}) {
		EXPECT_FALSE(mac_pton(bad, untouched)) << bad;
		EXPECT_EQ(untouched[0], 1) << "nothing stored for " << bad;
	}
}

/* User strings at every alignment, from a buffer padded to whole words. */
struct user_buf {
	// The array starts on a word boundary, so the offset given to put is the string's
	// misalignment.
	alignas(4) char bytes[64];
	const char *put(const std::string &s, unsigned offset)
	{
		// The filler is not NUL, so the only terminator is the one copied with the string, and
		// bytes around it in the same word must not be mistaken for one.
		memset(bytes, 'x', sizeof(bytes));
		memcpy(bytes + offset, s.c_str(), s.size() + 1);
		return bytes + offset;
	}
};

TEST(UserString, StrnlenCountsTheNul)
{
	user_buf buf;
	for (unsigned offset = 0; offset < 4; offset++) {
		for (unsigned len = 0; len < 12; len++) {
			const char *s = buf.put(std::string(len, 'a'), offset);
			for (long count = 0; count < 16; count++) {
				// The NUL is counted when it lies within the bound; otherwise the result is count
				// + 1, which tells the caller the string is too long.
				long want = count <= 0          ? 0
					    : long(len) < count ? long(len) + 1
								: count + 1;
				ASSERT_EQ(user_strnlen(s, count), want)
				    << "len " << len << " offset " << offset << " count " << count;
			}
		}
	}
	// Both calls give 4 for different reasons: with a bound of 10 it is three characters and the
	// NUL, with a bound of 3 it is the bound plus one.
	EXPECT_EQ(user_strnlen(buf.put("abc", 1), 10), 4);
	EXPECT_EQ(user_strnlen(buf.put("abc", 1), 3), 4);
	/* The largest bound, at an unaligned start: no overflow of the bound. */
	EXPECT_EQ(user_strnlen(buf.put("abc", 3), 0x7fffffff), 4);
	EXPECT_EQ(user_strnlen(reinterpret_cast<const char *>(16), 10), 0) << "a fault";
}

TEST(UserString, StrncpyCopiesUpToTheNul)
{
	user_buf buf;
	for (unsigned offset = 0; offset < 4; offset++) {
		for (unsigned len = 0; len < 12; len++) {
			const char *s = buf.put(std::string(len, 'b'), offset);
			for (long count = -1; count < 16; count++) {
				alignas(4) char dst[32];
				memset(dst, '#', sizeof(dst));
				long got = user_strncpy(dst, s, count);
				if (count <= 0) {
					ASSERT_EQ(got, 0);
					ASSERT_EQ(dst[0], '#');
					continue;
				}
				// The result leaves out the NUL, unlike user_strnlen. When len equals count there
				// is no room for it: 3 characters with a count of 3 return 3 and leave dst[3] as
				// '#'.
				if (long(len) < count) {
					ASSERT_EQ(got, long(len));
					ASSERT_EQ(std::string(dst), std::string(len, 'b'));
				} else {
					ASSERT_EQ(got, count) << "no NUL within count";
					ASSERT_EQ(std::string(dst, size_t(count)),
						  std::string(size_t(count), 'b'));
					ASSERT_EQ(dst[count], '#')
					    << "not terminated, nothing past count";
				}
			}
		}
	}
	/* Bytes after the NUL in the last word copied are zero. */
	alignas(4) char dst[16];
	memset(dst, '#', sizeof(dst));
	// The text and its NUL fill six bytes. Bytes 6 and 7 of the source hold 'x', yet they must
	// arrive as zero, while byte 8 starts a new word and stays untouched.
	ASSERT_EQ(user_strncpy(dst, buf.put("hello", 0), 16), 5);
	EXPECT_EQ(std::string(dst, 8), std::string("hello\0\0\0", 8));
	EXPECT_EQ(dst[8], '#');
	EXPECT_EQ(user_strncpy(dst, reinterpret_cast<const char *>(16), 8), -EFAULT);
}

TEST(CpuGroups, EverythingInTheFirstGroup)
{
	// An arbitrary value that shows whether a failing call writes the count.
	unsigned count = 99;
	EXPECT_EQ(cpu_groups_single(0, &count), nullptr);
	EXPECT_EQ(cpu_groups_single(0x80000000u, &count), nullptr) << "the size overflows";
	EXPECT_EQ(count, 99u);
	cpumask *masks = cpu_groups_single(4, &count);
	ASSERT_NE(masks, nullptr);
	EXPECT_EQ(count, 1u);
	// Only bit 0 is set, in the first mask; the other masks are empty.
	EXPECT_EQ(masks[0].bits[0], 1u);
	for (int i = 1; i < 4; i++)
		EXPECT_EQ(masks[i].bits[0], 0u);
	// The caller owns the returned array and frees it.
	kfree(masks);
	host_slab_fail_after(0, 1);
	EXPECT_EQ(cpu_groups_single(2, &count), nullptr);
	host_slab_fail_after(0, 0);
}

} // namespace
