/* Sequence buffers: appends up to the size, the overflow mark, hex chunks, formatting, copying out.
 */
#include "test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/seq_buf.h>
#include <norva/seq_file.h>

#include "printk_capture.h"

namespace
{

// Runs the append calls on stack buffers, where seq_buf_init gives an empty buffer of a chosen
// size, often smaller than the array behind it. A refused append returns -1 and leaves the
// overflow mark, after which even an empty append fails. Strings and formatted text need a byte
// for the NUL that len leaves out, while single characters and raw memory may fill the last byte.
// Path escaping is tried on bare arrays, and copying out is tried last, with its byte counts and
// error codes.
TEST(SeqBuf, PutCharUpToTheSizeThenOverflow)
{
	char buf[4];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	for (char c : {'a', 'b', 'c', 'd'})
		EXPECT_EQ(seq_buf_put_char(&s, c), 0);
	EXPECT_EQ(s.len, 4u);
	EXPECT_FALSE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(seq_buf_put_char(&s, 'e'), -1);
	// The mark is kept in len itself, as one past the size: 5 for a size of 4. seq_buf_used must
	// therefore cut it back to 4.
	EXPECT_EQ(s.len, 5u);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(seq_buf_used(&s), 4u);
	EXPECT_EQ(seq_buf_put_mem(&s, "", 0), -1) << "appends after an overflow fail";
}

TEST(SeqBuf, PutStringNeedsRoomForTheNul)
{
	char buf[8];
	seq_buf s;
	seq_buf_init(&s, buf, 3);
	EXPECT_EQ(seq_buf_put_string(&s, "abc"), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));

	seq_buf_init(&s, buf, 4);
	EXPECT_EQ(seq_buf_put_string(&s, "abc"), 0);
	EXPECT_EQ(s.len, 3u);
	EXPECT_EQ(buf[3], '\0');
}

TEST(SeqBuf, PutMemAndHex)
{
	char buf[64];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
	EXPECT_EQ(seq_buf_put_hex(&s, bytes, sizeof(bytes)), 0);
	EXPECT_EQ(std::string(buf, s.len), "0001020304050607 0809 ");

	// The first chunk takes 16 digits and a space, 17 bytes, which leaves 3; the second needs 4
	// digits and a space.
	seq_buf_init(&s, buf, 20); /* the second chunk does not fit */
	EXPECT_EQ(seq_buf_put_hex(&s, bytes, sizeof(bytes)), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));

	seq_buf_init(&s, buf, 5);
	EXPECT_EQ(seq_buf_put_mem(&s, "hello", 5), 0);
	// A buffer filled exactly (len 5, size 5) is not overflowed, so an append of nothing still
	// succeeds.
	EXPECT_EQ(seq_buf_put_mem(&s, "", 0), 0);
	EXPECT_EQ(seq_buf_put_mem(&s, "!", 1), -1);
}

TEST(SeqBuf, FormatNeedsRoomForTheNul)
{
	char buf[8];
	seq_buf s;
	seq_buf_init(&s, buf, 5);
	EXPECT_EQ(seq_buf_format(&s, "%d", 12), 0);
	EXPECT_EQ(seq_buf_format(&s, "%s", "abc"), -1); /* 3 characters into 3 free bytes */
	EXPECT_TRUE(seq_buf_has_overflowed(&s));

	seq_buf_init(&s, buf, 5);
	EXPECT_EQ(seq_buf_format(&s, "%d", 12), 0);
	EXPECT_EQ(seq_buf_format(&s, "%s", "ab"), 0);
	EXPECT_STREQ(seq_buf_str(&s), "12ab");
}

TEST(SeqBuf, ZeroSizeWarnsAndIsFull)
{
	printk_capture cap;
	seq_buf s;
	seq_buf_init(&s, nullptr, 0);
	EXPECT_EQ(seq_buf_put_char(&s, 'a'), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_TRUE(cap.contains("WARNING: ")) << cap.text();
}

TEST(SeqBuf, PathEscaping)
{
	/* The escaping of a path name: octal escapes in place, in front of the name. */
	char text[32] = "xxxxxxxxxxxxa b";
	char *end = path_escape_octal(text, text + 12, " ");
	ASSERT_NE(end, nullptr);
	EXPECT_EQ(std::string(text, size_t(end - text)), "a\\040b");
	// One spare byte in front is too little: the space grows to four characters and would
	// overwrite text not yet read.
	char tight[8] = "xa b";
	EXPECT_EQ(path_escape_octal(tight, tight + 1, " "), nullptr);
}

TEST(SeqBuf, CopyToUser)
{
	char buf[16];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(seq_buf_put_string(&s, "hello"), 0);

	char out[16] = {};
	EXPECT_EQ(seq_buf_copy_to_user(&s, out, 0, 0), 0);
	EXPECT_EQ(seq_buf_copy_to_user(&s, out, 1, 3), 3);
	EXPECT_EQ(std::string(out, 3), "ell");
	// Only 5 - 3 = 2 bytes are left past the start, so the count of 10 is cut to 2.
	EXPECT_EQ(seq_buf_copy_to_user(&s, out, 3, 10), 2);
	EXPECT_EQ(std::string(out, 2), "lo");
	EXPECT_EQ(seq_buf_copy_to_user(&s, out, 5, 1), -EBUSY);
	EXPECT_EQ(seq_buf_copy_to_user(&s, reinterpret_cast<char *>(16), 0, 4), -EFAULT);
}

} // namespace
