/* The record store and the rendering of records, over a ring of the test's own. */
#include "printk_internal.h"

#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/printk.h>

#include <asm/host_capability.h>
#include <asm/host_sched.h>
#include <asm/linear_map.h>
#include <norva/memblock.h>

#include "../../lib/printk_capture.h"

#include <norva/err.h>
#include <norva/kmsg_dump.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A copy of one record that owns its text, so it stays valid when the ring later reuses the space.
struct stored {
	u64 seq;
	std::string text;
	unsigned level;
	unsigned flags;
	u32 caller;
};

/* Puts a fresh ring of 2^size_bits text bytes in place of the log's for one test. */
class PrintkStore : public ::testing::Test
{
protected:
	// The text is held as u32 words to give the ring aligned storage: 13 bits is 8192 bytes, or
	// 2048 words. The 4 is also a power of two and must match the 16 elements of descs and infos.
	// A second call in a test starts over with an empty ring.
	void use_ring(u32 size_bits)
	{
		text.assign((size_t(1) << size_bits) / 4, 0);
		prb_setup(&ring, reinterpret_cast<char *>(text.data()), size_bits, descs, 4, infos);
		prb = &ring;
	}
	void SetUp() override { use_ring(13); }
	// The ring lives inside the fixture, so prb must point back to the log's own ring before the
	// fixture is destroyed.
	void TearDown() override { prb = saved; }

	// Collects the readable records from the oldest on. A line still open for continuation is not
	// among them, which the tests use to tell open lines from finished ones.
	std::vector<stored> records()
	{
		std::vector<stored> all;
		for (u64 seq = 0;; seq++) {
			printk_info info;
			char buf[2048];
			prb_record r = {
			    .info = &info, .text_buf = buf, .text_buf_size = sizeof(buf)};
			if (!prb_read_record(prb, seq, &r))
				break;
			// The read may skip ahead to a later record when the one asked for is gone, so the
			// walk goes on from the number actually found.
			seq = info.seq;
			all.push_back({info.seq, std::string(buf, info.text_len),
				       printk_info_level(&info), printk_info_flags(&info),
				       info.caller_id});
		}
		return all;
	}

	// Taken when the fixture is constructed, before SetUp replaces prb.
	printk_ringbuffer *saved = prb;
	printk_ringbuffer ring;
	prb_desc descs[16];
	printk_info infos[16];
	std::vector<u32> text;
};

TEST_F(PrintkStore, LevelsFlagsAndPrefixes)
{
	struct {
		const char *msg;
		const char *text;
		unsigned level;
		unsigned flags;
	} cases[] = {
	    {KERN_ERR "abc\n", "abc", 3, LOG_NEWLINE},
	    {"plain\n", "plain", 4, LOG_NEWLINE},
	    {"\0019x\n", "\0019x", 4, LOG_NEWLINE},              /* not a prefix: kept */
	    {KERN_INFO KERN_ERR "two\n", "two", 6, LOG_NEWLINE}, /* the first level wins */
	    {KERN_NOTICE "\n", "", 5, LOG_NEWLINE},
	};
	// The message goes in as an argument, so its level prefix is found in the formatted text and
	// not in the format string. A message without a prefix gets level 4.
	for (const auto &c : cases)
		(void)_printk("%s", c.msg);
	auto all = records();
	ASSERT_EQ(all.size(), std::size(cases));
	for (size_t i = 0; i < all.size(); i++) {
		SCOPED_TRACE(cases[i].text);
		EXPECT_EQ(all[i].text, cases[i].text);
		EXPECT_EQ(all[i].level, cases[i].level);
		EXPECT_EQ(all[i].flags, cases[i].flags);
	}
}

/* Prefixes in the format itself, and text bytes that are NUL, formatted once and kept whole. */
TEST_F(PrintkStore, PrefixesInTheFormatAndNulBytes)
{
	// The result counts stored text only, without the prefix and the closing newline: "abc-42"
	// gives 6, and a NUL in the middle counts like any other byte.
	EXPECT_EQ(_printk(KERN_ERR "%s-%d\n", "abc", 42), 6);
	EXPECT_EQ(_printk(KERN_INFO "%s%c%s\n", KERN_ERR "x", 0, "y"), 3);
	/* Cut: the newline is lost and the line stays open until the next message. */
	EXPECT_EQ(_printk(KERN_NOTICE "%s\n", std::string(1100, 'p').c_str()), 1021);
	(void)_printk("next\n");
	auto all = records();
	ASSERT_EQ(all.size(), 4u);
	EXPECT_EQ(all[0].text, "abc-42");
	EXPECT_EQ(all[0].level, 3u);
	EXPECT_EQ(all[1].text, std::string("x\0y", 3)); /* the argument's prefix goes too */
	EXPECT_EQ(all[1].level, 6u);
	// A formatted message holds at most 1023 bytes, and the two bytes of the level prefix count
	// towards that, which leaves 1021 of the 1100.
	EXPECT_EQ(all[2].text, std::string(1021, 'p'));
	EXPECT_EQ(all[2].level, 5u);
}

TEST_F(PrintkStore, RecordsAreStampedWithTheLocalClock)
{
	u64 saved_clock = host_sched_clock_ns;
	// 1500250000 ns is 1.500250 s, the stamp expected in the rendered line below. The old clock
	// value is put back at once, because other tests expect stamps of zero.
	host_sched_clock_ns = 1500250000;
	(void)_printk(KERN_INFO "stamped\n");
	host_sched_clock_ns = saved_clock;
	printk_info info;
	char buf[64];
	prb_record r = {.info = &info, .text_buf = buf, .text_buf_size = sizeof(buf)};
	ASSERT_TRUE(prb_read_record(prb, 0, &r));
	EXPECT_EQ(info.ts_nsec, 1500250000u);
	size_t n = printk_record_print_text(&r, false, true);
	EXPECT_EQ(std::string(buf, n), "[    1.500250] stamped\n");
}

TEST_F(PrintkStore, ContinuationFromTheSameCaller)
{
	EXPECT_EQ(_printk(KERN_WARNING "abc"), 3);
	EXPECT_TRUE(records().empty()); /* the line is still open */
	// The piece is added to the open record, and the result counts only the 3 bytes added. The
	// record keeps the level of its first piece, and the newline closes it.
	EXPECT_EQ(_printk(KERN_CONT "def\n"), 3);
	auto all = records();
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(all[0].text, "abcdef");
	EXPECT_EQ(all[0].level, 4u);
	EXPECT_EQ(all[0].flags, unsigned(LOG_NEWLINE));
}

TEST_F(PrintkStore, ContinuationFromAnotherCallerIsARecordOfItsOwn)
{
	// The first piece is stored by hand, because _printk would stamp it with the test's own caller
	// id. It is committed without a newline flag and stays open, so only the differing caller id
	// keeps "def" from being joined to it.
	prb_writer_entry e;
	prb_record r = {.info = nullptr, .text_buf = nullptr, .text_buf_size = 3};
	ASSERT_TRUE(prb_reserve_record(&e, prb, &r));
	memcpy(r.text_buf, "abc", 3);
	r.info->text_len = 3;
	r.info->caller_id = 0x80000000;
	prb_commit_record(&e);
	(void)_printk(KERN_CONT "def\n");
	auto all = records();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[0].text, "abc");
	EXPECT_EQ(all[1].text, "def");
	EXPECT_NE(all[1].caller, 0x80000000u);
}

TEST_F(PrintkStore, LongMessagesAreCut)
{
	// With no prefix the full 1023 bytes go to the text. The newline falls in the part cut off, so
	// the record has no LOG_NEWLINE and becomes readable only once the next message closes it.
	std::string big(2000, 'm');
	EXPECT_EQ(_printk("%s\n", big.c_str()), 1023);
	EXPECT_TRUE(records().empty()); /* the newline was cut off: the line is open */
	(void)_printk("next\n");
	auto all = records();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[0].text, std::string(1023, 'm'));
	EXPECT_EQ(all[0].flags, 0u);
}

TEST_F(PrintkStore, TruncatedWhenTheRingIsTooSmall)
{
	use_ring(10); /* 1 KB: at most 508 bytes of text per record */
	std::string big(1000, 't');
	/* A quarter of the ring, 11 bytes of it for the mark; the text's NUL takes one more. */
	EXPECT_EQ(_printk("%s\n", big.c_str()), 255);
	(void)_printk("next\n");
	auto all = records();
	ASSERT_EQ(all.size(), 2u);
	// A quarter of 1024 is 256; less the NUL and the 11 bytes of the mark, 244 bytes of the
	// message remain. Text and mark together make the 255 returned above.
	EXPECT_EQ(all[0].text, std::string(244, 't') + "<truncated>");
}

TEST_F(PrintkStore, SuppressedAfterThePanic)
{
	printk_suppress_all = true;
	EXPECT_EQ(_printk("gone\n"), 0);
	// Reset before the last check, since the flag is global and would silence the messages of
	// later tests.
	printk_suppress_all = false;
	EXPECT_TRUE(records().empty());
}

TEST_F(PrintkStore, ForcedToTheConsoles)
{
	printk_force_console_enter();
	(void)_printk(KERN_DEBUG "loud\n");
	printk_force_console_exit();
	(void)_printk(KERN_DEBUG "quiet\n");
	auto all = records();
	ASSERT_EQ(all.size(), 2u);
	// The flag is fixed when a record is stored, so leaving the forced section does not change the
	// first record, and the second one goes without it.
	EXPECT_EQ(all[0].flags, unsigned(LOG_NEWLINE | LOG_FORCE_CON));
	EXPECT_EQ(all[1].flags, unsigned(LOG_NEWLINE));
}

/* A record in a buffer of `size` bytes, rendered. */
std::string render(const std::string &body, u64 ts_nsec, size_t size, bool syslog, bool time)
{
	printk_info info = {};
	info.text_len = u16(body.size());
	info.ts_nsec = ts_nsec;
	printk_info_set(&info, 6, LOG_NEWLINE);
	// One byte more than the record is told about, filled with a marker, so that a write past the
	// end shows up. Rendering happens in place: the same buffer holds the raw text and then the
	// result.
	std::vector<char> buf(size + 1, '#');
	memcpy(buf.data(), body.data(), std::min(body.size(), size));
	prb_record r = {.info = &info, .text_buf = buf.data(), .text_buf_size = u32(size)};
	size_t n = printk_record_print_text(&r, syslog, time);
	EXPECT_EQ(buf[n], '\0');
	EXPECT_EQ(buf[size], '#'); /* nothing beyond the buffer */
	return std::string(buf.data(), n);
}

TEST(PrintkRender, PrefixesAndLines)
{
	EXPECT_EQ(render("abc", 0, 64, false, true), "[    0.000000] abc\n");
	// The time is cut to microseconds, not rounded: 12345678901 ns would round to 12.345679.
	EXPECT_EQ(render("abc", 12345678901ull, 64, true, true), "<6>[   12.345678] abc\n");
	// The prefix is repeated on each line of the text. Without a time, a space still separates the
	// level from the text.
	EXPECT_EQ(render("a\nb", 0, 64, true, false), "<6> a\n<6> b\n");
	EXPECT_EQ(render("abc", 0, 64, false, false), "abc\n");
	/* Room for "<6> one\n" and the NUL, not for the second line. */
	EXPECT_EQ(render("one\ntwo", 0, 10, true, false), "<6> one\n");
	/* Not even the first line: nothing. */
	EXPECT_EQ(render("one\ntwo", 0, 8, true, false), "");
}

TEST(PrintkRender, SizeOfARenderedRecord)
{
	// No text buffer is set up, because the size comes from the text length, the line count and
	// the prefixes alone. For "one\ntwo" that is 7 bytes, a final newline and two prefixes of 18,
	// or 44, and it has to agree with what rendering really produces.
	printk_info info = {};
	info.text_len = 7;
	printk_info_set(&info, 6, 0);
	EXPECT_EQ(printk_record_print_size(&info, 2, true, true),
		  7 + 1 + 2 * strlen("<6>[    0.000000] "));
	EXPECT_EQ(printk_record_print_size(&info, 1, false, false), 8u);
	EXPECT_EQ(render("one\ntwo", 0, 64, true, true).size(),
		  printk_record_print_size(&info, 2, true, true));
}

} // namespace

namespace
{

using PrintkSyslog = PrintkStore;

TEST_F(PrintkSyslog, PermissionsByActionRestrictionAndCapability)
{
	struct {
		int action;
		int restrict;
		bool cap;
		int source;
		bool allowed;
	} cases[] = {
	    {SYSLOG_ACTION_READ_ALL, 0, false, SYSLOG_FROM_READER, true},
	    {SYSLOG_ACTION_SIZE_BUFFER, 0, false, SYSLOG_FROM_READER, true},
	    {SYSLOG_ACTION_READ_CLEAR, 0, false, SYSLOG_FROM_READER, false},
	    {SYSLOG_ACTION_CLEAR, 0, false, SYSLOG_FROM_READER, false},
	    {SYSLOG_ACTION_OPEN, 0, false, SYSLOG_FROM_READER, false},
	    {SYSLOG_ACTION_READ_ALL, 1, false, SYSLOG_FROM_READER, false},
	    {SYSLOG_ACTION_SIZE_BUFFER, 1, false, SYSLOG_FROM_READER, false},
	    {SYSLOG_ACTION_READ_CLEAR, 1, true, SYSLOG_FROM_READER, true},
	    {SYSLOG_ACTION_SIZE_BUFFER, 1, true, SYSLOG_FROM_READER, true},
	    /* /proc/kmsg checked its open: later calls are not checked again. */
	    {SYSLOG_ACTION_SIZE_UNREAD, 1, false, SYSLOG_FROM_PROC, true},
	    {SYSLOG_ACTION_OPEN, 1, false, SYSLOG_FROM_PROC, false},
	};
	char buf[64];
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << "action " << c.action << " restrict " << c.restrict << " cap "
			     << c.cap << " source " << c.source);
		dmesg_restrict = c.restrict;
		// All other capabilities stay set, so the refusals show that CAP_SYS_ADMIN does not stand
		// in for CAP_SYSLOG.
		host_capabilities = c.cap ? ~0ull : ~(1ull << CAP_SYSLOG);
		int r = printk_do_syslog(c.action, buf, sizeof(buf), c.source);
		if (c.allowed)
			EXPECT_GE(r, 0);
		else
			EXPECT_EQ(r, -EPERM);
	}
	dmesg_restrict = 0;
	host_capabilities = ~0ull;
}

TEST_F(PrintkSyslog, ArgumentsAndConsoleLevels)
{
	char buf[8];
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_READ_ALL, nullptr, 8, 0), -EINVAL);
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_READ_ALL, buf, -1, 0), -EINVAL);
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_READ, buf, 0, 0), 0);
	// Eight bytes from this address would run past the end of the address space, so the range is
	// refused.
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_READ_ALL,
				   reinterpret_cast<char *>(UINTPTR_MAX - 4), 8, 0),
		  -EFAULT);
	EXPECT_EQ(printk_do_syslog(11, buf, 8, 0), -EINVAL);
	// The size is that of the fixture's ring, 2^13 bytes, and this action takes a null buffer.
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, 0), 8192);

	int saved = console_levels[0];
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, 0), -EINVAL);
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, 0), -EINVAL);
	// Level 1 is accepted but raised to the minimum, unlike 0 and 9, which are refused.
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, 0), 0);
	EXPECT_EQ(console_levels[0], CONSOLE_LOGLEVEL_MIN);
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 5, 0), 0);
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, 0), 0);
	EXPECT_EQ(console_levels[0], CONSOLE_LOGLEVEL_MIN);
	// A second OFF must not overwrite the remembered level with the minimum; otherwise ON could
	// not bring back the 5.
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, 0), 0);
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, 0), 0);
	EXPECT_EQ(console_levels[0], 5);
	console_levels[0] = saved;
}

TEST_F(PrintkSyslog, ReadInTenBytePartsAndSizeUnread)
{
	(void)_printk(KERN_INFO "a longer line of text\n");
	(void)_printk(KERN_ERR "two\n");
	const std::string all = "<6>[    0.000000] a longer line of text\n<3>[    0.000000] two\n";
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
		  int(all.size()));
	// The /proc/kmsg source gets the number of unread records, here 2, where a reader gets the
	// number of rendered bytes.
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);

	std::string got;
	char buf[10];
	// Reads smaller than a record return it in parts, and the place reached within it is kept
	// between calls: the unread size must drop by exactly the bytes handed out. The loop ends once
	// all the text has arrived, so no read is made on a drained log.
	while (got.size() < all.size()) {
		int n = printk_do_syslog(SYSLOG_ACTION_READ, buf, sizeof(buf), SYSLOG_FROM_READER);
		ASSERT_GT(n, 0);
		ASSERT_LE(n, 10);
		got.append(buf, size_t(n));
		EXPECT_EQ(
		    printk_do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
		    int(all.size() - got.size()));
	}
	EXPECT_EQ(got, all);
}

TEST_F(PrintkSyslog, ReadAllTakesTheNewestThatFitAndClears)
{
	for (const char *m : {"first\n", "second\n", "third\n"})
		(void)_printk(KERN_INFO "%s", m);
	std::vector<char> buf(256);
	int n = printk_do_syslog(SYSLOG_ACTION_READ_ALL, buf.data(), int(buf.size()), 0);
	EXPECT_EQ(std::string(buf.data(), size_t(n)),
		  "<6>[    0.000000] first\n<6>[    0.000000] second\n<6>[    0.000000] third\n");
	/* Room for two records: the newest two. */
	n = printk_do_syslog(SYSLOG_ACTION_READ_ALL, buf.data(), 50, 0);
	// The rendered lines take 24, 25 and 24 bytes. The last two need 49 of the 50, so the oldest
	// is left out whole, and the rest still comes out oldest first.
	EXPECT_EQ(std::string(buf.data(), size_t(n)),
		  "<6>[    0.000000] second\n<6>[    0.000000] third\n");

	n = printk_do_syslog(SYSLOG_ACTION_READ_CLEAR, buf.data(), int(buf.size()), 0);
	EXPECT_GT(n, 0);
	// Everything up to the clear is now hidden from READ_ALL, which gives 0 and not an error. Only
	// records stored later, such as "fourth", show up again.
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_READ_ALL, buf.data(), int(buf.size()), 0), 0);
	(void)_printk(KERN_INFO "fourth\n");
	n = printk_do_syslog(SYSLOG_ACTION_READ_ALL, buf.data(), int(buf.size()), 0);
	EXPECT_EQ(std::string(buf.data(), size_t(n)), "<6>[    0.000000] fourth\n");
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, 0), 0);
	EXPECT_EQ(printk_do_syslog(SYSLOG_ACTION_READ_ALL, buf.data(), int(buf.size()), 0), 0);
	/* The clear position belongs to this ring only. */
	clear_seq = {};
}

} // namespace

namespace
{

using PrintkDevkmsg = PrintkStore;

// Turns plain arguments into the va_list that printk_store_record takes, so tests can choose the
// facility, level and device themselves.
int printk_store_record_args(int facility, int level, const dev_printk_info *dev, const char *fmt,
			     ...)
{
	va_list args;
	va_start(args, fmt);
	int n = printk_store_record(facility, level, dev, fmt, args);
	va_end(args);
	return n;
}

// Owns one open of the device for a scope. An open may give an error pointer, which must not be
// released, read or written, so tests check u first. Copies must not be made, since each would
// release the same u.
struct devkmsg_file {
	devkmsg_user *u;
	explicit devkmsg_file(bool write_only = false) : u(devkmsg_open(write_only)) {}
	~devkmsg_file()
	{
		if (!is_error_ptr(u))
			devkmsg_release(u);
	}
	ssize_t write(const std::string &s) { return devkmsg_write(u, s.data(), s.size()); }
	std::string read(size_t size = 2048)
	{
		std::vector<char> buf(size);
		// The last argument asks for no waiting: an empty log gives -EAGAIN, returned as text so
		// that one comparison covers both data and errors.
		ssize_t n = devkmsg_read(u, buf.data(), size, true);
		return n < 0 ? "error " + std::to_string(n) : std::string(buf.data(), size_t(n));
	}
};

// The first number read back is facility * 8 + level. Written records get at least the user
// facility, 1: "<14>" is 1 * 8 + 6, "<6>" also becomes 14, and text without a valid prefix gets
// the default level 4, hence 12.
TEST_F(PrintkDevkmsg, WritesBecomeUserRecords)
{
	devkmsg_file f;
	ASSERT_FALSE(is_error_ptr(f.u));
	struct {
		const char *written;
		const char *read;
	} cases[] = {
	    {"<14>hello", "14,0,0,-;hello\n"},
	    {"<6>x", "14,1,0,-;x\n"},                /* 6 / 8 is 0: the user facility stays */
	    {"<>x", "8,2,0,-;x\n"},                  /* no digits: level 0 */
	    {"<13", "12,3,0,-;<13\n"},               /* no closing bracket: all of it */
	    {"%s%n%x", "12,4,0,-;%s%n%x\n"},         /* text, never a format */
	    {"a\tb\\\n", "12,5,0,-;a\\x09b\\x5c\n"}, /* the newline closes the line */
	};
	for (const auto &c : cases)
		EXPECT_EQ(f.write(c.written), ssize_t(strlen(c.written)));
	for (const auto &c : cases)
		EXPECT_EQ(f.read(), c.read);
	EXPECT_EQ(f.read(), "error " + std::to_string(-EAGAIN));
	// An oversized write is refused outright, not cut as _printk does with a long message.
	EXPECT_EQ(f.write(std::string(1025, 'w')), -EINVAL);
}

TEST_F(PrintkDevkmsg, ShortReadsLostRecordsSeekAndPoll)
{
	devkmsg_file f;
	(void)_printk(KERN_INFO "a record longer than sixteen bytes\n");
	(void)_printk(KERN_INFO "next\n");
	// The failed read still uses up the record: the next read returns number 1, not number 0.
	EXPECT_EQ(f.read(16), "error " + std::to_string(-EINVAL));
	EXPECT_EQ(f.read(), "6,1,0,-;next\n");
	EXPECT_EQ(devkmsg_poll(f.u, nullptr, nullptr), 0u);

	/* More records than the ring's 16 descriptors: the reader lost some. */
	for (int i = 0; i < 40; i++)
		(void)_printk(KERN_INFO "m%d\n", i);
	EXPECT_EQ(devkmsg_poll(f.u, nullptr, nullptr),
		  DEVKMSG_POLL_IN | DEVKMSG_POLL_RDNORM | DEVKMSG_POLL_ERR | DEVKMSG_POLL_PRI);
	// The loss is reported once, and the reader moves to the oldest record left. Two records came
	// before the loop, so message m0 has number 2 and the text is always the number less 2.
	EXPECT_EQ(f.read(), "error " + std::to_string(-EPIPE));
	u64 first = prb_first_readable_seq(prb);
	EXPECT_EQ(f.read(),
		  "6," + std::to_string(first) + ",0,-;m" + std::to_string(first - 2) + "\n");

	// Only an offset of 0 is accepted. Whence 2 goes past the newest record, 0 goes back to the
	// oldest one still held, and 1 is not supported.
	EXPECT_EQ(devkmsg_llseek(f.u, 1, 0), -ESPIPE);
	EXPECT_EQ(devkmsg_llseek(f.u, 0, 1), -EINVAL);
	ASSERT_EQ(devkmsg_llseek(f.u, 0, 2), 0);
	EXPECT_EQ(f.read(), "error " + std::to_string(-EAGAIN));
	ASSERT_EQ(devkmsg_llseek(f.u, 0, 0), 0);
	EXPECT_EQ(f.read(),
		  "6," + std::to_string(first) + ",0,-;m" + std::to_string(first - 2) + "\n");
}

TEST_F(PrintkDevkmsg, DeviceLinesAndOpenRules)
{
	dev_printk_info dev = {};
	strcpy(dev.subsystem, "usb");
	strcpy(dev.device, "c189:1");
	(void)printk_store_record_args(0, 6, &dev, "plugged");
	devkmsg_file f;
	// The device lines follow the text, each starting with a space. The record is readable at once
	// although "plugged" has no newline, and a file opened after it was stored still starts with
	// it.
	EXPECT_EQ(f.read(), "6,0,0,-;plugged\n SUBSYSTEM=usb\n DEVICE=c189:1\n");

	dmesg_restrict = 1;
	host_capabilities = ~(1ull << CAP_SYSLOG);
	devkmsg_file refused;
	EXPECT_EQ(refused.u, error_ptr<devkmsg_user>(-EPERM));
	// An open for writing only is let through, as the restriction concerns reading the log.
	devkmsg_file writer(true);
	EXPECT_FALSE(is_error_ptr(writer.u));
	dmesg_restrict = 0;
	host_capabilities = ~0ull;
}

TEST(PrintkDevkmsgMode, OptionWords)
{
	printk_capture cap;
	// An unknown word also returns 0; the only signs of it are the message and the unchanged mode.
	EXPECT_EQ(printk_devkmsg_option("sometimes"), 0);
	EXPECT_TRUE(cap.contains("printk: printk.devkmsg: bad option string 'sometimes'\n"));
	EXPECT_EQ(printk_devkmsg_mode(), DEVKMSG_MODE_RATELIMIT);
	EXPECT_EQ(printk_devkmsg_option("off"), 0);
	EXPECT_EQ(printk_devkmsg_mode(), DEVKMSG_MODE_OFF);
	// With the mode off, opening fails even though no capability is missing. The mode is global,
	// so the default is set again below.
	EXPECT_EQ(devkmsg_open(false), error_ptr<devkmsg_user>(-EPERM));
	EXPECT_EQ(printk_devkmsg_option("ratelimit"), 0);
	EXPECT_EQ(printk_devkmsg_mode(), DEVKMSG_MODE_RATELIMIT);
}

} // namespace

namespace
{

TEST(PrintkLogBuf, OptionValues)
{
	EXPECT_EQ(printk_log_buf_len_option(nullptr), -EINVAL);
	EXPECT_EQ(printk_log_buf_len_option("0"), 0);
	// A size over the limit is turned down with a message, while the result stays 0. Only a
	// missing value gives an error.
	EXPECT_EQ(printk_log_buf_len_option("3G"), 0);
	printk_capture cap;
	EXPECT_EQ(printk_log_buf_len_option("3G"), 0);
	EXPECT_TRUE(cap.contains("printk: log_buf over 2G is not supported.\n"));
}

/* Runs last in this file: the log keeps the ring it gets. */
TEST(PrintkLogBuf, ReplacementCopiesTheRecordsFromZero)
{
	// Stands in for physical memory at 0x100000, with the linear offset making those addresses
	// land in this array. It is static because the log goes on using the ring placed here after
	// the test returns.
	alignas(4096) static u8 ram[1 << 20];
	host_linear_offset = reinterpret_cast<uintptr_t>(ram) - 0x100000;
	ASSERT_EQ(memblock_add(0x100000, sizeof(ram)), 0);

	printk_ringbuffer *old = prb;
	// The number of records now held. Copies are numbered from 0, so the next message stored must
	// end up with exactly this number in the new ring.
	u64 before = prb_next_unread_seq(old) - prb_first_readable_seq(old);
	(void)_printk(KERN_ERR "last before the switch\n");
	// Created after the message above, so it catches only what the switch itself prints.
	printk_capture cap;
	ASSERT_EQ(printk_log_buf_len_option("100k"), 0); /* 128 KB */
	printk_setup_log_buf();
	EXPECT_NE(prb, old);
	// 100k is 102400 bytes, rounded up to the next power of two, 131072.
	EXPECT_EQ(printk_log_buf_len(), 131072u);
	EXPECT_TRUE(
	    cap.contains("printk: log buffer data + meta data: 131072 + 409600 = 540672 bytes\n"));
	EXPECT_TRUE(cap.contains("printk: early log buf free: "));
	EXPECT_FALSE(cap.contains("dropped"));

	/* The old records, renumbered from 0, then the new ones; nothing printed twice. */
	EXPECT_EQ(prb_first_readable_seq(prb), 0u);
	printk_info info;
	char buf[256];
	prb_record r = {.info = &info, .text_buf = buf, .text_buf_size = sizeof(buf)};
	ASSERT_TRUE(prb_read_record(prb, before, &r));
	EXPECT_EQ(std::string(buf, info.text_len), "last before the switch");
	EXPECT_EQ(printk_info_level(&info), 3u);
	EXPECT_EQ(info.seq, before);
	// Just the two messages about the new buffer: copying the old records must not send them to
	// the output again.
	EXPECT_EQ(cap.all().size(), 2u);
}

} // namespace
