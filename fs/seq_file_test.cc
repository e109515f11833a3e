/*
 * Sequential text files: records never split between fills, buffers that
 * double for a record that does not fit, the tail kept for the next read,
 * restarts at position 0, seeking, the number writers and single_open.
 */
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/iov_iter.h>
#include <norva/seq_file.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/printk_capture.h"

namespace
{

/* An iterator over a list of records; shows are counted, a record may be dropped. */
struct records {
	std::vector<std::string> lines;
	int shows = 0;
	// What rec_show returns for each record: 0 keeps the text just written, SEQ_DROP_RECORD
	// discards it.
	int drop_all = 0;
	bool buggy_next = false;
};

records *of(seq_file *m)
{
	return static_cast<records *>(m->private_data);
}

// Returns a pointer into the vector, so lines must not change while a read runs. An index at or
// past the end gives nullptr, which ends the walk.
void *rec_at(seq_file *m, loff_t pos)
{
	return size_t(pos) < of(m)->lines.size() ? &of(m)->lines[size_t(pos)] : nullptr;
}

void *rec_start(seq_file *m, loff_t *pos)
{
	return rec_at(m, *pos);
}

/* A buggy next finds the following record but leaves the index where it was. */
void *rec_next(seq_file *m, void *, loff_t *pos)
{
	if (of(m)->buggy_next)
		return rec_at(m, *pos + 1);
	// The index moves before the lookup, so *pos names the returned record, or lines.size() once
	// the walk is over.
	return rec_at(m, ++*pos);
}

void rec_stop(seq_file *, void *) {}

int rec_show(seq_file *m, void *v)
{
	// Counts calls, not records: a record shown again after the buffer was doubled counts twice.
	of(m)->shows++;
	auto *line = static_cast<std::string *>(v);
	(void)seq_write(m, line->data(), line->size());
	return of(m)->drop_all;
}

constexpr seq_iterator_ops rec_ops = {rec_start, rec_stop, rec_next, rec_show};

/* The record cache, made once for the program. */
void seq_caches()
{
	static bool made;
	if (!made)
		seq_file_cache_init();
	made = true;
}

struct SeqFile : ::testing::Test {
	records r;
	file f{};
	void SetUp() override
	{
		seq_caches();
		ASSERT_EQ(seq_open(&f, &rec_ops), 0);
		// Must follow seq_open, because m() reads the seq_file that the open stored in
		// f.private_data.
		m()->private_data = &r;
	}
	void TearDown() override { seq_release(nullptr, &f); }
	seq_file *m() { return static_cast<seq_file *>(f.private_data); }
	/* One read of up to n bytes at the file position. */
	std::string read(size_t n, ssize_t *ret = nullptr)
	{
		std::string out(n, '\0');
		kvec v = {out.data(), n};
		iov_iter to;
		iov_iter_kvec(&to, iter_dest, &v, 1, n);
		ssize_t got = seq_read_at(m(), &to, &f.pos);
		if (ret)
			*ret = got;
		// End of file and an error both come back as an empty string; a caller that must tell them
		// apart passes ret.
		out.resize(got > 0 ? size_t(got) : 0);
		return out;
	}
	std::string read_all(size_t chunk)
	{
		std::string all, part;
		while (!(part = read(chunk)).empty())
			all += part;
		return all;
	}
};

TEST_F(SeqFile, WholeRecordsInEveryBufferSize)
{
	r.lines = {"one\n", "two\n", "three\n"};
	EXPECT_EQ(read_all(4096), "one\ntwo\nthree\n");
	// Sizes 1 and 3 cut the 4-byte "one\n" apart, while 5 is longer than that record but shorter
	// than the 6-byte "three\n".
	for (size_t chunk : {1, 3, 5}) {
		// The pass before left the position at 14, the end of the text; without the rewind
		// read_all would return nothing.
		f.pos = 0;
		EXPECT_EQ(read_all(chunk), "one\ntwo\nthree\n") << chunk;
	}
}

TEST_F(SeqFile, OneByteReadsKeepTheTailWithoutShowingAgain)
{
	r.lines = {"abc\n", "def\n"};
	EXPECT_EQ(read(1), "a");
	// Taken as a snapshot rather than a fixed number, since the first read may show more than one
	// record while it fills the buffer.
	int shows = r.shows;
	EXPECT_EQ(read(1), "b");
	EXPECT_EQ(r.shows, shows) << "the rest of the record waits in the buffer";
	EXPECT_EQ(read(2), "c\n");
	f.pos = 0;
	EXPECT_EQ(read(2), "ab") << "position 0 starts over";
}

TEST_F(SeqFile, ARecordAsLongAsTheBufferIsRetriedDoubled)
{
	// The first buffer has 4096 bytes, so this record would bring count up to size. That counts as
	// not fitting, and the record is shown again into 8192 bytes. With "end\n" the text is 4096 +
	// 4 = 4100 bytes.
	r.lines = {std::string(4096, 'x'), "end\n"};
	std::string all = read_all(100000);
	EXPECT_EQ(all.size(), 4100u);
	EXPECT_EQ(m()->size, 8192u) << "count must stay below size";
}

TEST_F(SeqFile, DroppedRecordsMakeAnEmptyFile)
{
	r.lines = {"a\n", "b\n"};
	r.drop_all = SEQ_DROP_RECORD;
	// Starts at a value the read must overwrite, so the 0 below proves a plain end of file and not
	// an error.
	ssize_t ret = -1;
	EXPECT_EQ(read(100, &ret), "");
	EXPECT_EQ(ret, 0);
}

TEST_F(SeqFile, SeekingWalksToTheOffset)
{
	// The records start at offsets 0, 5 and 10, and the text ends at 13. Offset 7 is therefore the
	// '6' inside the second record.
	r.lines = {"0123\n", "4567\n", "89\n"};
	EXPECT_EQ(seq_lseek(&f, 7, SEEK_SET), 7);
	EXPECT_EQ(read(100), "67\n89\n");
	EXPECT_EQ(seq_lseek(&f, 2, SEEK_SET), 2);
	EXPECT_EQ(seq_lseek(&f, 1, SEEK_CUR), 3);
	// From offset 3 the two bytes finish the first record and leave the position at 5, the value
	// the refused seeks must preserve.
	EXPECT_EQ(read(2), "3\n");
	EXPECT_EQ(seq_lseek(&f, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(seq_lseek(&f, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(f.pos, 5) << "a refused seek leaves the position";
	// A seek beyond the 13 bytes of text succeeds and reports the offset asked for; only the read
	// finds nothing there.
	EXPECT_EQ(seq_lseek(&f, 100, SEEK_SET), 100);
	EXPECT_EQ(read(10), "") << "past the end";
}

TEST_F(SeqFile, ABuggyNextIsForcedOnWithAMessage)
{
	r.lines = {"a\n", "b\n"};
	r.buggy_next = true;
	printk_capture cap;
	// After record 0, rec_next returns record 1 but leaves the index at 0. The reader has to step
	// it to 1 itself, or "b\n" would not be followed by the end.
	std::string text = read(100);
	EXPECT_EQ(text, "a\nb\n");
	EXPECT_NE(cap.text().find("did not update position index"), std::string::npos);
}

/* Writers into a small buffer: what each leaves, and when it marks the overflow. */
TEST(SeqWriters, NumbersPadsAndOverflow)
{
	char text[32];
	seq_file m{};
	// The size given may be smaller than text, which lets the overflow cases below run in a few
	// bytes. pad_until is cleared because the padding case sets it.
	auto reset = [&](u32 size) {
		m.buf = text;
		m.size = size;
		m.count = 0;
		m.pad_until = 0;
	};
	// Built from count, as the writers need not leave a NUL behind the text.
	auto shown = [&] { return std::string(text, m.count); };
	struct {
		const char *what;
		void (*write)(seq_file *);
		const char *expect;
	} cases[] = {
	    {"hex 0", [](seq_file *s) { seq_put_hex_number(s, nullptr, 0, 0); }, "0"},
	    {"hex 0x1f width 4", [](seq_file *s) { seq_put_hex_number(s, nullptr, 0x1f, 4); },
	     "001f"},
	    {"signed -5", [](seq_file *s) { seq_put_signed_decimal(s, nullptr, -5); }, "-5"},
	    {"signed 12 after a blank", [](seq_file *s) { seq_put_signed_decimal(s, " ", 12); },
	     " 12"},
	    {"unsigned width 5", [](seq_file *s) { seq_put_unsigned_decimal_width(s, ":", 42, 5); },
	     ":   42"},
	    {"pad to 4 then |",
	     [](seq_file *s) {
		     seq_putc(s, 'a');
		     // One column is used by 'a', so three blanks bring the text to column 4 and the
		     // separator follows there.
		     s->pad_until = 4;
		     seq_pad_to_column(s, '|');
	     },
	     "a   |"},
	};
	for (auto &c : cases) {
		reset(sizeof(text));
		c.write(&m);
		EXPECT_EQ(shown(), c.expect) << c.what;
		EXPECT_FALSE(seq_has_overflowed(&m)) << c.what;
	}
	reset(4);
	EXPECT_EQ(seq_write(&m, "abcd", 4), -1) << "a record must stay below size";
	EXPECT_TRUE(seq_has_overflowed(&m));
	// Seven digits leave count at 7, just below the size of 8; the "x" after them has no room and
	// marks the overflow.
	reset(8);
	seq_printf(&m, "%d", 1234567);
	EXPECT_EQ(shown(), "1234567");
	seq_printf(&m, "x");
	EXPECT_TRUE(seq_has_overflowed(&m));
	reset(8);
	char *at;
	EXPECT_EQ(seq_get_buffer_space(&m, &at), 8u);
	// A negative length is how a caller reports that its text did not fit. It marks the overflow,
	// so no space and no pointer are offered afterwards.
	seq_commit_length(&m, -1);
	EXPECT_EQ(seq_get_buffer_space(&m, &at), 0u);
	EXPECT_EQ(at, nullptr);
}

int big_show(seq_file *m, void *)
{
	for (int i = 0; i < 1000; i++)
		seq_printf(m, "line %04d\n", i);
	return 0;
}

TEST(SingleOpen, TenThousandBytesGrowTheBufferTwice)
{
	seq_caches();
	file f{};
	ASSERT_EQ(single_open(&f, big_show, nullptr), 0);
	auto *m = static_cast<seq_file *>(f.private_data);
	std::string all(20000, '\0');
	kvec v = {all.data(), all.size()};
	iov_iter to;
	iov_iter_kvec(&to, iter_dest, &v, 1, all.size());
	EXPECT_EQ(seq_read_at(m, &to, &f.pos), 10000);
	EXPECT_EQ(m->size, 16384u) << "4096, 8192, then 16384";
	EXPECT_EQ(all.substr(9990, 10), "line 0999\n");
	EXPECT_EQ(single_release(nullptr, &f), 0);

	f.pos = 0;
	ASSERT_EQ(single_open_size(&f, big_show, nullptr, 12000), 0);
	m = static_cast<seq_file *>(f.private_data);
	// The first read used up the iterator, so it is set up again over the same memory.
	iov_iter_kvec(&to, iter_dest, &v, 1, all.size());
	EXPECT_EQ(seq_read_at(m, &to, &f.pos), 10000);
	EXPECT_EQ(m->size, 12000u) << "a buffer given up front is big enough";
	EXPECT_EQ(single_release(nullptr, &f), 0);
}

TEST(SeqFileReadAll, ReportsTextLongerThanTheBuffer)
{
	char buf[10000];
	seq_caches();
	file f{};
	ASSERT_EQ(single_open(&f, big_show, nullptr), 0);
	const seq_iterator_ops *op = static_cast<seq_file *>(f.private_data)->op;
	// The text fills all 10000 bytes, with no byte kept back for a NUL. One byte less gives an
	// error instead of a shortened text.
	EXPECT_EQ(seq_file_read_all(op, nullptr, buf, sizeof(buf)), 10000);
	EXPECT_EQ(seq_file_read_all(op, nullptr, buf, 9999), -EOVERFLOW);
	EXPECT_EQ(single_release(nullptr, &f), 0);
}

} // namespace
