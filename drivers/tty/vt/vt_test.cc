/*
 * The virtual-terminal core, interpreter, maps and driver binding over a
 * recording console driver: runs of drawn cells, scrolling with and
 * without a driver that scrolls itself, kernel messages scrolled at once
 * against line by line, resizing, the cursor and attribute rules, the
 * decoder and parser tables, the Unicode map, the width table and the
 * binding errors and messages.
 */
#include "../../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <norva/console.h>
#include <norva/interrupt.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <norva/vt.h>

#include <gtest/gtest.h>

#include "vt_internal.h"

namespace
{

// One putcs call as the driver saw it. Only the first cell is kept, attribute in the high byte and
// glyph in the low one, which is enough to tell which run was drawn.
struct draw_call {
	unsigned row, col, count;
	u16 first;
};

// The vectors log what the core asked of the driver. The other fields are settings a test changes:
// rec_init reads cols, rows and color, so they must be set before a console is allocated, while
// rec_scroll reads scrolls_itself at each call.
struct recorder {
	std::vector<draw_call> draws;
	std::vector<unsigned> scrolls;
	bool scrolls_itself = false;
	unsigned cols = 80, rows = 25;
	bool color = true;
};

recorder rec;

const char *rec_startup(void)
{
	return "recorder";
}

void rec_init(vt_console *vc, bool initial)
{
	vc->can_do_color = rec.color;
	if (initial) {
		// The size is set only on the first initialisation, so a later init call leaves the
		// console's present size alone.
		vc->cols = rec.cols;
		vc->rows = rec.rows;
	}
}

void rec_putcs(vt_console *, const u16 *cells, unsigned count, unsigned row, unsigned col)
{
	// Reading cells[0] needs a run of at least one cell. kmsg_flush_run keeps to this by passing
	// on no empty run.
	rec.draws.push_back({row, col, count, cells[0]});
}

bool rec_scroll(vt_console *, unsigned top, unsigned bottom, int, unsigned n)
{
	rec.scrolls.push_back(n);
	(void)top;
	(void)bottom;
	// The result tells the core whether the driver has moved the screen. With true nothing is
	// really moved here, so a test can see that the core left the cells alone.
	return rec.scrolls_itself;
}

const console_switch_ops rec_driver = {
    .owner = nullptr,
    .startup = rec_startup,
    .init = rec_init,
    .deinit = nullptr,
    .clear = nullptr,
    .putc = nullptr,
    .putcs = rec_putcs,
    .cursor = nullptr,
    .scroll = rec_scroll,
    .switch_to = nullptr,
    .blank = nullptr,
    .font_set = nullptr,
    .font_get = nullptr,
    .font_default = nullptr,
    .resize = nullptr,
    .set_palette = nullptr,
    .scrolldelta = nullptr,
    .set_origin = nullptr,
    .save_screen = nullptr,
    .build_attr = nullptr,
    .invert_region = nullptr,
};

const char *other_startup(void)
{
	return "other device";
}

// Differs from rec_driver in its address, by which the tests tell bound drivers apart, and in the
// description that startup returns, which appears in the switch messages.
const console_switch_ops other_driver = [] {
	console_switch_ops o = rec_driver;
	o.startup = other_startup;
	return o;
}();

/* A console that keeps the kernel messages. */
std::string log_text;
console log_console = [] {
	console c = {};
	strcpy(c.name, "vtlog");
	c.index = -1;
	// The text comes with a length, so exactly len bytes are appended and no terminating zero is
	// relied on.
	c.write = [](console *, const char *text, unsigned len) { log_text.append(text, len); };
	return c;
}();

// Holds the console lock from SetUp to TearDown, so test bodies may call the core's locked
// functions directly. A test that drops the lock for a call that runs without it must take it
// again before it ends.
class Vt : public ::testing::Test
{
protected:
	void SetUp() override
	{
		rec = recorder();
		console_lock_acquire();
		vt_default_driver = &rec_driver;
		for (auto &m : vt_driver_map)
			m = &rec_driver;
	}
	void TearDown() override
	{
		// Frees whatever consoles the test left; numbers without a console give null and are
		// skipped. vt_display_fg is cleared before the lock is dropped, so the next holder finds
		// no pointer to a console given up here.
		for (unsigned n = 0; n < VT_CONSOLES; n++)
			if (vt_console *vc = vt_console_free(n))
				tty_port_put(&vc->port);
		vt_display_fg = nullptr;
		console_unlock_flush();
	}
	/* Console n, allocated and shown. */
	vt_console *open(unsigned n = 0, bool visible = true)
	{
		// EXPECT is used because gtest's ASSERT macros return without a value and do not compile
		// in a function that has a result.
		EXPECT_EQ(vt_console_alloc(n), 0);
		vt_console *vc = vt_consoles[n];
		if (visible) {
			// Both are needed to show a console: kernel messages pick their target by
			// vt_fg_console, while drawing goes by vt_display_fg.
			vt_display_fg = vc;
			vt_fg_console = int(n);
		}
		// Drops the drawing done by the allocation, so a test counts only its own. The scroll log
		// is not cleared here; tests that count scrolls over several consoles clear it themselves.
		rec.draws.clear();
		return vc;
	}
	static void write(vt_console *vc, const std::string &s)
	{
		(void)vt_write_locked(vc, nullptr, reinterpret_cast<const u8 *>(s.data()),
				      int(s.size()));
	}
	static u16 cell(vt_console *vc, unsigned x, unsigned y)
	{
		// Reads the screen memory as it stands, including the changed attribute of a drawn
		// software cursor. vt_cell_read gives the value beneath the cursor instead.
		return vc->origin[y * vc->cols + x];
	}
	static u8 glyph(vt_console *vc, unsigned x, unsigned y)
	{
		return u8(cell(vc, x, y) & 0xff);
	}
};

TEST_F(Vt, OnePutcsPerRunOfEqualAttributes)
{
	vt_console *vc = open();
	/* Printable text is drawn as one run, not cell by cell. */
	write(vc, "abcdef");
	ASSERT_EQ(rec.draws.size(), 1u);
	EXPECT_EQ(rec.draws[0].count, 6u);
	rec.draws.clear();
	// Attributes 07 07 04 04 07 07 make three runs of two cells. The last pair is not joined to
	// the first although the attributes match, because a run has to be contiguous; run 1 starts at
	// column 2 with 0x0463.
	const u16 cells[] = {0x0761, 0x0762, 0x0463, 0x0464, 0x0765, 0x0766};
	memcpy(vc->origin, cells, sizeof(cells));
	vt_draw_region(vc, vc->origin, 6);
	ASSERT_EQ(rec.draws.size(), 3u);
	for (unsigned i = 0; i < 3; i++) {
		EXPECT_EQ(rec.draws[i].count, 2u);
		EXPECT_EQ(rec.draws[i].col, 2 * i);
		EXPECT_EQ(rec.draws[i].first, cells[2 * i]);
	}
	/* A console that is not shown draws nothing. */
	vt_console *hidden = open(1, false);
	vt_display_fg = vc;
	write(hidden, "xyz");
	EXPECT_TRUE(rec.draws.empty());
	EXPECT_EQ(glyph(hidden, 2, 0), 'z');
}

/* A receiver of the notifications: counts writes, stops the pre-write of 'x'. */
struct listener {
	// Must stay the first member: event gets a pointer to this entry and casts it back to the
	// listener around it.
	notifier_entry nb = {};
	std::string written;
	unsigned updates = 0;
	static int event(notifier_entry *nb, unsigned long ev, void *arg)
	{
		auto *self = reinterpret_cast<listener *>(nb);
		auto *p = static_cast<vt_notify_param *>(arg);
		if (ev == VT_NOTIFY_PREWRITE && p->c == 'x')
			return NOTIFIER_STOP;
		if (ev == VT_NOTIFY_WRITE)
			self->written += char(p->c);
		if (ev == VT_NOTIFY_UPDATE)
			self->updates++;
		return NOTIFIER_OK;
	}
};

TEST_F(Vt, NotificationsPerCharacterAndPreWriteStop)
{
	vt_console *vc = open();
	listener l;
	l.nb.callback = listener::event;
	ASSERT_EQ(vt_notifier_register(&l.nb), 0);
	write(vc, "axb\r\n\tc");
	// The stopped 'x' is neither stored nor reported as written, so 'b' lands in column 1. The
	// control bytes are reported too: the line feed leads to row 1 and the tab to column 8, where
	// 'c' goes.
	EXPECT_EQ(l.written, "ab\r\n\tc");
	EXPECT_EQ(l.updates, 1u);
	EXPECT_EQ(glyph(vc, 1, 0), 'b');
	EXPECT_EQ(glyph(vc, 8, 1), 'c');
	// The entry lives on this test's stack, so it must leave the chain before the function
	// returns.
	ASSERT_EQ(vt_notifier_unregister(&l.nb), 0);
	/* Without a listener the same text draws the same cells. */
	write(vc, "\033[Haxb");
	EXPECT_EQ(glyph(vc, 1, 0), 'x');
}

TEST_F(Vt, AllocationLimits)
{
	EXPECT_EQ(vt_console_alloc(VT_CONSOLES), -ENXIO);
	struct {
		unsigned cols, rows;
	} bad[] = {{0, 25}, {40000, 1}, {2048, 2048}};
	// The three sizes fail for different reasons: no columns, too many columns although 40000x1
	// needs just 80000 bytes, and a buffer of 2048 * 2048 * 2 = 8388608 bytes. Half that size,
	// 4194304 bytes, is accepted below.
	for (auto b : bad) {
		rec.cols = b.cols;
		rec.rows = b.rows;
		EXPECT_EQ(vt_console_alloc(5), -EINVAL) << b.cols << "x" << b.rows;
		EXPECT_FALSE(vt_console_exists(5));
	}
	rec.cols = 2048;
	rec.rows = 1024;
	EXPECT_EQ(vt_console_alloc(5), 0);
	EXPECT_EQ(vt_consoles[5]->screenbuf_size, 4194304u);
}

TEST_F(Vt, DrawRegionSplitsAtRowEnds)
{
	vt_console *vc = open();
	// Offset 78 with 4 cells covers columns 78 and 79 of row 0 and columns 0 and 1 of row 1. The
	// attributes are equal, so it is the row end alone that splits the run.
	vt_draw_region(vc, vc->origin + 78, 4);
	ASSERT_EQ(rec.draws.size(), 2u);
	EXPECT_EQ(rec.draws[0].count, 2u);
	EXPECT_EQ(rec.draws[1].row, 1u);
	EXPECT_EQ(rec.draws[1].col, 0u);
}

TEST_F(Vt, ScrollingWithAndWithoutADriverThatScrolls)
{
	for (bool itself : {false, true}) {
		rec.scrolls_itself = itself;
		vt_console *vc = open();
		write(vc, "top\033[25;1Hbottom");
		rec.draws.clear();
		write(vc, "\n");
		ASSERT_EQ(rec.scrolls.size(), 1u);
		EXPECT_EQ(rec.scrolls[0], 1u);
		/* A driver that scrolled owns the screen memory: nothing moves then. */
		EXPECT_EQ(glyph(vc, 0, 23), itself ? ' ' : 'b');
		EXPECT_EQ(glyph(vc, 0, 24), itself ? 'b' : ' ');
		// No cells are drawn in either case: when the driver declines the scroll, the core moves
		// the screen memory without a putcs.
		EXPECT_TRUE(rec.draws.empty());
		rec.scrolls.clear();
		tty_port_put(&vt_console_free(0)->port);
	}
}

TEST_F(Vt, ScrollIsCutBelowTheRegionHeight)
{
	vt_console *vc = open();
	// Marks each row with its own letter in column 0, 'a' for row 0 to 'y' for row 24, so the
	// letter found after a scroll names the row it came from.
	for (unsigned y = 0; y < 25; y++)
		vc->origin[y * 80] = u16(0x0700 | ('a' + y));
	vt_scroll(vc, 2, 6, VT_SCROLL_UP, 9);
	/* A region of 4 rows moves by 3: row 5 comes to row 2. */
	EXPECT_EQ(glyph(vc, 0, 2), 'f');
	EXPECT_EQ(glyph(vc, 0, 3), ' ');
	EXPECT_EQ(glyph(vc, 0, 6), 'g');
	EXPECT_EQ(glyph(vc, 0, 1), 'b');
	/* Bad regions do nothing. */
	vt_scroll(vc, 5, 5, VT_SCROLL_UP, 1);
	// The bottom row is exclusive, so 25 is the largest valid value on this screen and 26 is
	// refused. The call before it has an empty region.
	vt_scroll(vc, 0, 26, VT_SCROLL_UP, 1);
	EXPECT_EQ(glyph(vc, 0, 2), 'f');
}

/* The screen's glyphs, one string per row. */
std::vector<std::string> screen_rows(vt_console *vc)
{
	std::vector<std::string> rows;
	for (unsigned y = 0; y < vc->rows; y++) {
		std::string row;
		// Only the glyph byte is kept, so comparing two screens this way says nothing about
		// attributes.
		for (unsigned x = 0; x < vc->cols; x++)
			row += char(vc->origin[y * vc->cols + x] & 0xff);
		rows.push_back(row);
	}
	return rows;
}

/*
 * A kernel message is drawn with the rows it scrolls moved at once; the
 * screen, the cursor and the pending wrap must end as when the message
 * arrives byte by byte (every line feed scrolling on its own), on a small
 * console with text above, from several cursor places and regions.
 */
TEST_F(Vt, KernelMessageScrollsAsLineByLine)
{
	struct kmsg_case {
		const char *setup; /* written first through the interpreter */
		const char *message;
		unsigned scrolls; /* scroll calls of the whole message */
	};
	// In the eight-line case the cursor is on row 5 of 6 with 8 feeds, and kmsg_scroll_rows cuts
	// the first move to the 5 rows above the cursor. Five feeds then walk back down to row 5 and
	// the other three scroll singly: 1 + 3 = 4 calls. With the region on rows 3 to 5 and the
	// cursor above it, the early move is zero; four feeds reach the region's last row and the
	// fifth scrolls.
	const kmsg_case cases[] = {
	    /* One row and a wrapped second: one move of two rows. */
	    {"\033[6;1H", "[ 1.0] 0123456789abc\n", 1},
	    {"\033[6;5Hxy", "abcdefghij\n", 1},
	    {"\033[6;1H", "ab\r\ncd\b\bef\rgh\n", 1},
	    /* Above the last row only the rows past it scroll. */
	    {"\033[4;1H", "a\nb\nc\nd\n", 1},
	    {"\033[2;1H", "a\nb\n", 0},
	    /* More rows than the screen: the rest scroll one by one. */
	    {"\033[6;1H", "1\n2\n3\n4\n5\n6\n7\n8\n", 4},
	    /* A pending wrap, then text of exactly one row. */
	    {"\033[6;1H0123456789", "abcdefghij", 1},
	    {"\033[6;1H0123456789", "\n", 1},
	    {"\033[6;1H0123456789", "\b\n", 1},
	    /* Inside a region, and below it (nothing scrolls there). */
	    {"\033[2;4r\033[4;1H", "a\nb\nc\n", 2},
	    {"\033[2;4r\033[6;1H", "a\nb\n", 0},
	    {"\033[3;5r\033[1;1H", "a\nb\nc\nd\ne\n", 1},
	    /* Other control bytes are glyphs. */
	    {"\033[6;1H", "a\tb\033c\n", 1},
	};
	rec.cols = 10;
	rec.rows = 6;
	for (const kmsg_case &c : cases) {
		// Skips the first byte of the setup, an escape in each case, so the trace text does not
		// begin with a raw control byte.
		SCOPED_TRACE(std::string("after ") + (c.setup + 1) + ": " + c.message);
		std::vector<std::string> expected;
		unsigned x = 0, y = 0;
		bool wrap = false;
		// The byte-by-byte pass must come first, since it fills in the expected screen, cursor and
		// wrap that the whole message is compared with.
		for (bool whole : {false, true}) {
			vt_console *vc = open();
			for (unsigned r = 0; r < 6; r++)
				write(vc,
				      "\033[" + std::to_string(r + 1) + ";1Hrow" + char('0' + r));
			write(vc, c.setup);
			// The setup text may scroll too; only the scrolls of the message itself are to be
			// counted.
			rec.scrolls.clear();
			const size_t len = strlen(c.message);
			if (whole)
				vt_kmsg_write(nullptr, c.message, unsigned(len));
			else
				for (size_t i = 0; i < len; i++)
					vt_kmsg_write(nullptr, c.message + i, 1);
			if (!whole) {
				expected = screen_rows(vc);
				x = vc->state.x;
				y = vc->state.y;
				wrap = vc->need_wrap;
			} else {
				EXPECT_EQ(screen_rows(vc), expected);
				EXPECT_EQ(vc->state.x, x);
				EXPECT_EQ(vc->state.y, y);
				EXPECT_EQ(vc->need_wrap, wrap);
				// vt_kmsg_write moves pos and the x and y coordinates in separate steps, so they
				// are checked against each other as well as against the first pass.
				EXPECT_EQ(vc->pos, vc->origin + y * vc->cols + x);
				EXPECT_EQ(rec.scrolls.size(), c.scrolls);
			}
			tty_port_put(&vt_console_free(0)->port);
		}
	}
}

TEST_F(Vt, ResizeKeepsTheRowsAroundTheCursor)
{
	struct {
		unsigned cursor_row, first_copied;
	} cases[] = {{30, 20}, {50, 40}, {15, 0}};
	// From 60 rows to 20: cursor row 30 ends up in the middle, so copying starts at 30 - 10 = 20;
	// row 50 is near the end, so the last 20 rows are kept, from 40; row 15 already fits and
	// copying starts at 0. The cursor stays on its text, at new rows 10, 10 and 15.
	rec.rows = 60;
	for (auto c : cases) {
		vt_console *vc = open();
		for (unsigned y = 0; y < 60; y++)
			vc->origin[y * 80] = u16(0x0700 | y);
		vt_goto_xy(vc, 3, int(c.cursor_row));
		ASSERT_EQ(vt_console_do_resize(nullptr, vc, 0, 20, false), 0);
		EXPECT_EQ(vc->rows, 20u);
		EXPECT_EQ(cell(vc, 0, 0) & 0xff, c.first_copied) << c.cursor_row;
		EXPECT_EQ(cell(vc, 0, 19) & 0xff, c.first_copied + 19) << c.cursor_row;
		EXPECT_EQ(vc->state.y, c.cursor_row - c.first_copied);
		tty_port_put(&vt_console_free(0)->port);
	}
	vt_console *vc = open();
	EXPECT_EQ(vt_console_do_resize(nullptr, vc, 40000, 0, false), -EINVAL);
	EXPECT_EQ(vt_console_do_resize(nullptr, vc, 32767, 32767, false), -EINVAL);
	// A refused size leaves the console as it was.
	EXPECT_EQ(vc->rows, 60u);
}

TEST_F(Vt, SoftwareCursorBits)
{
	vt_console *vc = open();
	/* Bit 6: foreground equal to background flips the foreground. */
	vc->origin[0] = 0x3341;
	vc->cursor_type = VT_CURSOR_SOFTWARE | VT_CURSOR_INVERT_SAME;
	vt_set_cursor(vc);
	// Attribute 0x33 has colour 3 on colour 3. Flipping the three foreground bits gives 3 ^ 7 = 4,
	// hence 0x34, and the glyph 0x41 is untouched.
	EXPECT_EQ(vc->origin[0], 0x3441);
	EXPECT_EQ(vt_cell_read(vc, vc->origin), 0x3341);
	vt_hide_cursor(vc);
	EXPECT_EQ(vc->origin[0], 0x3341);
	/* Bit 5: an unchanged background is flipped. */
	vc->cursor_type = VT_CURSOR_SOFTWARE | VT_CURSOR_CHANGE_BG | 0x0100u;
	vt_set_cursor(vc);
	// The type's 0x0100 alone would give 0x3241 with the background still 3, so the background
	// bits are flipped as well, giving 0x4241.
	EXPECT_EQ(vc->origin[0], 0x3341 ^ 0x0100 ^ 0x7000);
	/* Writing the cursor cell keeps the cursor drawn over the new value. */
	vt_cell_write(vc, 0x0742, vc->origin);
	EXPECT_EQ(vt_cell_read(vc, vc->origin), 0x0742);
	// The drawn cell is worked out anew from the written one: 0x0742 becomes 0x7642. Hiding the
	// cursor must then bring back 0x0742, not the cell that was there when the cursor was first
	// drawn.
	EXPECT_EQ(vc->origin[0], 0x0742 ^ 0x0100 ^ 0x7000);
	vt_hide_cursor(vc);
	EXPECT_EQ(vc->origin[0], 0x0742);
}

TEST_F(Vt, BuildAttrAndInvert)
{
	vt_console *vc = open();
	// Italic wins over underline when both are set (0x02, not 0x03). Reverse swaps only the three
	// colour bits of each half and leaves the bright bit: 0x1f becomes 0x79.
	struct {
		u8 color, intensity;
		bool blink, underline, reverse, italic;
		u8 want;
	} cases[] = {
	    {0x07, VT_NORMAL, false, false, false, false, 0x07},
	    {0x07, VT_BOLD, false, false, false, false, 0x0f},
	    {0x07, VT_HALF_BRIGHT, false, false, false, false, 0x08},
	    {0x07, VT_NORMAL, false, true, false, false, 0x03},
	    {0x07, VT_NORMAL, false, true, false, true, 0x02},
	    {0x1f, VT_NORMAL, false, false, true, false, 0x79},
	    {0x07, VT_NORMAL, true, false, false, false, 0x87},
	};
	for (auto &c : cases)
		EXPECT_EQ(vt_build_attr(vc, c.color, c.intensity, c.blink, c.underline, c.reverse,
					c.italic),
			  c.want);
	vc->hi_font_mask = 0x100;
	// With a high font mask the attribute moves up one bit, 0x0f to 0x1e, which frees cell bit 8
	// for the ninth bit of the glyph number.
	EXPECT_EQ(vt_build_attr(vc, 0x07, VT_BOLD, false, false, false, false), 0x1e);
	vc->hi_font_mask = 0;
	vc->can_do_color = false;
	EXPECT_EQ(vt_build_attr(vc, 0x07, VT_BOLD, true, true, true, true), 0x8e);
	vc->can_do_color = true;
	vc->origin[0] = 0x1741;
	vt_invert_region(vc, 0, 1, false);
	EXPECT_EQ(vc->origin[0], 0x7141);
	vc->hi_font_mask = 0x100;
	vc->origin[0] = u16(0x2e41 | 0x0100);
	vt_invert_region(vc, 0, 1, false);
	// The colours here sit in cell bits 9 to 11 and 13 to 15. Swapping them turns 0x2f into 0xe3,
	// and glyph bit 8 must survive the swap.
	EXPECT_EQ(vc->origin[0], 0xe341);
	vc->hi_font_mask = 0;
	vc->can_do_color = false;
	vc->origin[0] = 0x0141;
	vt_invert_region(vc, 0, 1, false);
	EXPECT_EQ(vc->origin[0], 0x0941);
}

TEST_F(Vt, Utf8Decoding)
{
	// A bad sequence gives one U+FFFD however many bytes it has, as the cursor check proves. In
	// the first case the byte that breaks the sequence is not lost but decoded afresh as '('.
	struct {
		const char *bytes;
		std::vector<u32> want;
	} cases[] = {
	    {"\xc3\x28", {0xfffd, '('}},    {"\xe0\x80\x80", {0xfffd}}, {"\xed\xa0\x80", {0xfffd}},
	    {"\xf4\x90\x80\x80", {0xfffd}}, {"\x80", {0xfffd}},         {"\xff", {0xfffd}},
	    {"\xc3\xa9", {0xe9}},           {"\xe2\x82\xac", {0x20ac}},
	};
	for (auto &c : cases) {
		vt_console *vc = open();
		// The characters are read back from uni_lines, so the Unicode screen has to exist before
		// the text is written.
		ASSERT_EQ(vt_unicode_screen_check(vc), 0);
		write(vc, c.bytes);
		for (size_t i = 0; i < c.want.size(); i++)
			EXPECT_EQ(vc->uni_lines[0][i], c.want[i]) << c.bytes << " " << i;
		EXPECT_EQ(vc->state.x, c.want.size()) << c.bytes;
		tty_port_put(&vt_console_free(0)->port);
	}
	/* A sequence split over two writes completes. */
	vt_console *vc = open();
	write(vc, "\xc3");
	write(vc, "\xa9");
	EXPECT_EQ(glyph(vc, 0, 0), 0x82);
}

TEST_F(Vt, ParserTable)
{
	// Colours are stored with red as 4 and blue as 1, so bold red reads 0x0c. Sixteen parameters
	// are accepted; with a seventeenth the whole sequence is dropped, or 1 to 16 would have left
	// attributes behind. In origin mode rows count from the region's top: region row 5 and "3d"
	// give y = 4 + 2 = 6.
	struct {
		const char *in;
		unsigned x, y;
		u8 attr;
	} cases[] = {
	    {"abc", 3, 0, 0x07},
	    {"\033[5;10H", 9, 4, 0x07},
	    {"\033[5;10H\033[2A", 9, 2, 0x07},
	    {"\033[10;10H\033[3D\033[B", 6, 10, 0x07},
	    {"\033[1;31m", 0, 0, 0x0c},
	    {"\033[38;5;196m", 0, 0, 0x0c},
	    {"\033[48;2;0;0;200m", 0, 0, 0x17},
	    {"\033[38;5m", 0, 0, 0x07},
	    {"\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;31m", 0, 0, 0x07},
	    {"\033[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;31m", 0, 0, 0x04},
	    {"\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;31m", 0, 0, 0x07},
	    {"\033[7m", 0, 0, 0x70},
	    {"\033[44;97m", 0, 0, 0x1f},
	    {"\033[12G", 11, 0, 0x07},
	    {"\033[200C", 79, 0, 0x07},
	    {"\033[?6h\033[5;10r\033[3d", 0, 6, 0x07},
	    {"ab\033[1:2m", 2, 0, 0x07},
	    {"\tx\t", 16, 0, 0x07},
	    {"\033[3g\t", 79, 0, 0x07},
	};
	for (auto &c : cases) {
		vt_console *vc = open();
		write(vc, c.in);
		EXPECT_EQ(vc->state.x, c.x) << c.in;
		EXPECT_EQ(vc->state.y, c.y) << c.in;
		EXPECT_EQ(vc->attr, c.attr) << c.in;
		// Refused sequences must also end in the ground state, or the text after them would be
		// swallowed.
		EXPECT_EQ(vc->parser_state, 0) << c.in;
		tty_port_put(&vt_console_free(0)->port);
	}
}

TEST_F(Vt, WrapAndWideCharacters)
{
	vt_console *vc = open();
	write(vc, std::string(80, 'a'));
	// Filling the last column leaves the cursor there with a wrap pending; the line changes only
	// when the next character arrives.
	EXPECT_EQ(vc->state.x, 79u);
	EXPECT_TRUE(vc->need_wrap);
	write(vc, "b");
	EXPECT_EQ(glyph(vc, 0, 1), 'b');
	write(vc, "\033[H\033[?7l" + std::string(81, 'c') + "d");
	// With wrapping off, each further character overwrites the last column, so the final 'd' stays
	// and the row does not change.
	EXPECT_EQ(glyph(vc, 79, 0), 'd');
	EXPECT_EQ(vc->state.y, 0u);
	/* A wide character in the last column puts its second cell on the next row. */
	write(vc, "\033[?7h\033[3;80H\xe4\xb8\x80");
	ASSERT_NE(vc->uni_lines, nullptr);
	EXPECT_EQ(vc->uni_lines[2][79], 0x4e00u);
	EXPECT_EQ(vc->uni_lines[3][0], 0x200bu);
	/* A character the font lacks: its fallback, else an inverted '?'. */
	write(vc, "\033[5H\xef\xbc\xa1\xe2\x98\x83");
	EXPECT_EQ(glyph(vc, 0, 4), 'A');
	// The fullwidth letter before it takes two columns, so this one lands in column 2. The default
	// map supplies a replacement glyph, 0xfe; the inverted '?' comes only when the map has none,
	// as the next test shows.
	EXPECT_EQ(glyph(vc, 2, 4), 0xfe);
	/* A base letter and a combining mark recompose into one cell. */
	write(vc, "\033[6He\xcc\x81x");
	EXPECT_EQ(glyph(vc, 0, 5), 0x82);
	EXPECT_EQ(glyph(vc, 1, 5), 'x');
}

TEST_F(Vt, InvertedQuestionMarkWithoutAnyReplacement)
{
	vt_console *vc = open();
	// With 'a' as the only pair, neither the character nor any replacement is found. The '?' is
	// then used as a glyph number directly, and attribute 0x07 is inverted to 0x70.
	vt_unipair pairs[] = {{'a', 'a'}};
	ASSERT_EQ(vt_unimap_clear(vc), 0);
	ASSERT_EQ(vt_unimap_set(vc, 1, pairs), 0);
	write(vc, "\xe2\x98\x83");
	EXPECT_EQ(cell(vc, 0, 0), 0x7000 | '?');
}

TEST_F(Vt, RegionAlternateScreenAndTabs)
{
	vt_console *vc = open();
	write(vc, "r0\033[4Hr3\033[2;3r\033[3H1\r\n2\r\n3\r\n4\r\n5");
	EXPECT_EQ(glyph(vc, 0, 0), 'r');
	EXPECT_EQ(glyph(vc, 0, 3), 'r');
	// Five lines pass through a region of two rows, so only '4' and '5' remain in it, while rows 0
	// and 3 outside it are untouched.
	EXPECT_EQ(glyph(vc, 0, 1), '4');
	EXPECT_EQ(glyph(vc, 0, 2), '5');
	write(vc, "\033[r\033[1;6H\033H\033[1;1H\t");
	EXPECT_EQ(vc->state.x, 5u);
	write(vc, "\033[1;6H\033[0g\033[1;2H\t");
	// The stop set at column 5 is gone, so the tab from column 1 runs on to the regular stop at 8.
	EXPECT_EQ(vc->state.x, 8u);
	write(vc, "\033[?1049h\033[2J\033[Halt");
	EXPECT_EQ(glyph(vc, 0, 0), 'a');
	write(vc, "\033[?1049l");
	EXPECT_EQ(glyph(vc, 0, 0), 'r');
	EXPECT_EQ(glyph(vc, 0, 3), 'r');
	EXPECT_EQ(vc->alt_cells, nullptr);
}

TEST_F(Vt, TabsOnAConsoleWiderThanTheTabMap)
{
	rec.cols = 300;
	vt_console *vc = open();
	write(vc, "\033[3g\033[250G\t");
	// With no stop left ahead of the cursor, a tab goes to the last column, also from a place far
	// along a wide row.
	EXPECT_EQ(vc->state.x, 299u);
	write(vc, "\033[1G\033[255G\033H\033[1G\t");
	EXPECT_EQ(vc->state.x, 254u);
	write(vc, "\t");
	EXPECT_EQ(vc->state.x, 299u);
}

TEST_F(Vt, ExtendedColourTable)
{
	// A bright foreground is kept as a base colour plus bold intensity, so index 9 becomes 0x04
	// with VT_BOLD. A background has no such bit: index 12 gives plain blue, 0x17. After the
	// unknown selector in "38;9;1" the 1 is still read, as bold.
	struct {
		const char *in;
		u8 color, intensity;
	} cases[] = {
	    {"\033[38;5;1m", 0x04, VT_NORMAL},  {"\033[38;5;9m", 0x04, VT_BOLD},
	    {"\033[38;5;16m", 0x00, VT_NORMAL}, {"\033[38;5;231m", 0x07, VT_BOLD},
	    {"\033[38;5;232m", 0x00, VT_BOLD},  {"\033[38;2;255;255;0m", 0x06, VT_BOLD},
	    {"\033[48;5;12m", 0x17, VT_NORMAL}, {"\033[48;2;128;0;0m", 0x47, VT_NORMAL},
	    {"\033[38;9;1m", 0x07, VT_BOLD},
	};
	for (auto &c : cases) {
		vt_console *vc = open();
		write(vc, c.in);
		EXPECT_EQ(vc->state.color, c.color) << c.in;
		EXPECT_EQ(vc->state.intensity, c.intensity) << c.in;
		tty_port_put(&vt_console_free(0)->port);
	}
}

TEST_F(Vt, MapLookups)
{
	vt_console *vc = open();
	EXPECT_EQ(vt_unimap_lookup(vc, 0xf041), 0x41);
	EXPECT_EQ(vt_unimap_lookup(vc, 0xe9), 0x82);
	EXPECT_EQ(vt_unimap_lookup(vc, 0x2500), 0xc4);
	EXPECT_EQ(vt_unimap_lookup(vc, 0x1f), -1);
	EXPECT_EQ(vt_unimap_lookup(vc, 0x10000), -4);
	vt_unimap_free(vc);
	// Codes such as 0xf041 name a glyph directly and are answered without a map. An ordinary
	// character fails with -3 once the map is freed, which differs from the -4 for one that a
	// loaded map lacks.
	EXPECT_EQ(vt_unimap_lookup(vc, 0xf041), 0x41);
	EXPECT_EQ(vt_unimap_lookup(vc, 'A'), -3);
	struct {
		u32 c, want;
	} fallbacks[] = {{0xff21, 'A'}, {0xc3, 'A'}, {0xa0, ' '}, {0xa9, 'C'}, {0xab, '<'},
			 {0xb0, 'o'},   {0xd7, 'x'}, {0xdf, 's'}, {0xf7, '/'}, {0x10000, 0}};
	for (auto f : fallbacks)
		EXPECT_EQ(vt_char_fallback(f.c), f.want) << f.c;
	EXPECT_EQ(vt_char_recompose('A', 0x300), 0xc0u);
	EXPECT_EQ(vt_char_recompose(0x418, 0x306), 0x419u);
	EXPECT_EQ(vt_char_recompose('Q', 0x300), 0u);
}

TEST_F(Vt, MapQueryLoadShareAndUnify)
{
	vt_console *a = open(0);
	vt_console *b = open(1, false);
	EXPECT_EQ(a->unimap, b->unimap);
	std::vector<vt_unipair> pairs;
	for (u16 i = 0; i < 300; i++)
		pairs.push_back({u16(0x3000 + i), u16(i % 256)});
	// Setting pairs adds to the map a console already has, so the clear is what makes the new map
	// hold these 300 pairs alone.
	ASSERT_EQ(vt_unimap_clear(a), 0);
	ASSERT_EQ(vt_unimap_set(a, 300, pairs.data()), 0);
	/* The other console still has the default map. */
	EXPECT_EQ(vt_unimap_lookup(b, 0xe9), 0x82);
	EXPECT_EQ(vt_unimap_lookup(b, 0x3000), -4);
	vt_unipair out[10] = {};
	unsigned total = 0;
	// Too small a buffer is an error, yet the first ten pairs are filled in, in order of code, and
	// total gives the size needed for a second try.
	EXPECT_EQ(vt_unimap_get(a, 10, &total, out), -ENOMEM);
	EXPECT_EQ(total, 300u);
	EXPECT_EQ(out[9].unicode, 0x3009);
	/* Loading the same pairs into the second console shares the first's map. */
	ASSERT_EQ(vt_unimap_clear(b), 0);
	ASSERT_EQ(vt_unimap_set(b, 300, pairs.data()), 0);
	EXPECT_EQ(a->unimap, b->unimap);
	/* Adding pairs to a console sharing the default keeps the default for the others. */
	vt_console *c = open(2, false);
	vt_console *d = open(3, false);
	vt_unipair one[] = {{0x3100, 0x41}};
	ASSERT_EQ(vt_unimap_set(c, 1, one), 0);
	EXPECT_EQ(vt_unimap_lookup(c, 0x3100), 0x41);
	EXPECT_EQ(vt_unimap_lookup(d, 0x3100), -4);
	EXPECT_EQ(vt_unimap_lookup(c, 0xe9), 0x82);
}

TEST_F(Vt, WidthRows)
{
	struct {
		u32 c;
		// The values sit on both sides of range ends: 0xff60 is the last wide form and 0xff61 is
		// single again, and 0xfffb has no width while 0xfffc has one column.
		int w;
	} cases[] = {{'a', 1},     {0xad, 0},    {0x300, 0},   {0x36f, 0},   {0xfeff, 0},
		     {0xff01, 2},  {0xff60, 2},  {0xff61, 1},  {0xffe0, 2},  {0xffe6, 2},
		     {0xfff9, 0},  {0xfffb, 0},  {0xfffc, 1},  {0x4e00, 2},  {0xe0020, 0},
		     {0xe007f, 0}, {0xe0100, 0}, {0xe01ef, 0}, {0x101fd, 0}, {0x10ffff, 1}};
	for (auto c : cases)
		EXPECT_EQ(vt_char_width(c.c), c.w) << std::hex << c.c;
}

// Adds the driver registry and a log console to the fixture. Registering, unregistering and taking
// over run with the console lock dropped, binding and unbinding with it held, which is why the
// tests keep switching between the two.
class VtBinding : public Vt
{
protected:
	static void SetUpTestSuite()
	{
		// gtest calls this again on each --gtest_repeat pass, and the start-up steps must run once
		// per process.
		static bool started;
		if (started)
			return;
		started = true;
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
	}
	void SetUp() override
	{
		Vt::SetUp();
		log_console.flags = CON_ENABLED;
		console_unlock_flush();
		ASSERT_EQ(console_register(&log_console), 0);
		console_lock_acquire();
		int err = vt_driver_register_startup(&rec_driver, "recorder");
		// TearDown leaves rec_driver registered, so from the second test on -EBUSY is the expected
		// answer.
		ASSERT_TRUE(err == 0 || err == -EBUSY);
	}
	void TearDown() override
	{
		console_unlock_flush();
		(void)vt_unregister_driver(&other_driver);
		// Runs the cleanup work directly instead of waiting for a worker to reach it.
		vt_driver_cleanup_work(nullptr);
		(void)console_unregister(&log_console);
		console_lock_acquire();
		Vt::TearDown();
	}
	std::string messages()
	{
		// Dropping the lock passes the pending messages to log_console. It must be held on entry
		// and is held again on return; the text is cleared, so each call gives only what is new.
		console_unlock_flush();
		console_lock_acquire();
		std::string s = log_text;
		log_text.clear();
		return s;
	}
};

TEST_F(VtBinding, RegisterBindUnbindUnregister)
{
	vt_console *vc = open(0);
	open(1, false);
	vt_display_fg = vc;
	console_unlock_flush();
	EXPECT_EQ(vt_register_driver(&other_driver, 0, VT_CONSOLES - 1), 0);
	EXPECT_EQ(vt_register_driver(&other_driver, 0, VT_CONSOLES - 1), -EBUSY);
	EXPECT_EQ(vt_unregister_driver(&rec_driver), -EBUSY);
	console_lock_acquire();
	(void)messages();
	ASSERT_EQ(vt_bind_driver(&other_driver, 1, 1, false), 0);
	// Messages count consoles from 1, so console 1 alone appears as 2-2.
	EXPECT_NE(messages().find("Console: switching consoles 2-2 to colour other device 80x25"),
		  std::string::npos);
	EXPECT_EQ(vt_consoles[1]->sw, &other_driver);
	EXPECT_EQ(vt_consoles[0]->sw, &rec_driver);
	EXPECT_EQ(vt_unimap_lookup(vt_consoles[1], 0xe9), 0x82);
	console_unlock_flush();
	EXPECT_EQ(vt_take_over(&other_driver, 0, VT_CONSOLES - 1, true), 0);
	// Taking over again when the driver already has the consoles is a success, not -EBUSY.
	EXPECT_EQ(vt_take_over(&other_driver, 0, VT_CONSOLES - 1, true), 0);
	console_lock_acquire();
	std::string m = messages();
	EXPECT_NE(m.find("Console: switching to colour other device 80x25"), std::string::npos)
	    << m;
	EXPECT_EQ(vt_default_driver, &other_driver);
	EXPECT_FALSE(vt_driver_is_bound(&rec_driver));
	console_unlock_flush();
	// Still bound to consoles, so it cannot go until the unbind below has given them back to
	// rec_driver.
	EXPECT_EQ(vt_unregister_driver(&other_driver), -EBUSY);
	console_lock_acquire();
	/* The start-up driver cannot be unbound; the module driver falls back to it. */
	EXPECT_EQ(vt_unbind_driver(&rec_driver, 0, VT_CONSOLES - 1, true), -ENODEV);
	EXPECT_EQ(vt_unbind_driver(&other_driver, 0, VT_CONSOLES - 1, true), 0);
	EXPECT_EQ(vt_consoles[0]->sw, &rec_driver);
	EXPECT_FALSE(vt_driver_is_bound(&other_driver));
	console_unlock_flush();
	EXPECT_EQ(vt_unregister_driver(&rec_driver), -EBUSY);
	EXPECT_EQ(vt_unregister_driver(&other_driver), 0);
	EXPECT_EQ(vt_unregister_driver(&other_driver), -ENODEV);
	console_lock_acquire();
}

TEST_F(VtBinding, BindFileOfTheStartupDriverChangesNothing)
{
	open(0);
	console_unlock_flush();
	char buf[64] = {};
	ASSERT_GT(vt_driver_name_show(0, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "(S) recorder\n");
	// The store reports its one byte as consumed although the request changes nothing, so the
	// writer sees no error and the file still reads 1.
	EXPECT_EQ(vt_driver_bind_store(0, "0", 1), 1);
	ASSERT_GT(vt_driver_bind_show(0, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "1\n");
	EXPECT_EQ(vt_consoles[0]->sw, &rec_driver);
	/* A module driver's file binds and unbinds it. */
	ASSERT_EQ(vt_register_driver(&other_driver, 0, VT_CONSOLES - 1), 0);
	// rec_driver holds slot 0, so the driver just registered is slot 1. The trailing newline is
	// accepted and counted in the result.
	EXPECT_EQ(vt_driver_bind_store(1, "1\n", 2), 2);
	EXPECT_EQ(vt_consoles[0]->sw, &other_driver);
	EXPECT_EQ(vt_driver_bind_store(1, "0", 1), 1);
	EXPECT_EQ(vt_consoles[0]->sw, &rec_driver);
	// TearDown begins by dropping the lock, so it has to be held when the test ends.
	console_lock_acquire();
}

} // namespace
