/*
 * The terminal layer over a fake driver: canonical and raw reads with line
 * editing and echo, settings and job control, disciplines, flip buffers,
 * driver set-up and the file operations.
 */
#include "../../kernel/task_test_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <asm/host_capability.h>
#include <norva/cdev.h>
#include <norva/console.h>
#include <norva/device.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/interrupt.h>
#include <norva/slab.h>
#include <norva/task_exit.h>
#include <norva/tty.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "../../lib/sysfs_ready.h"
#include "tty_internal.h"

namespace
{

constexpr u32 FAKE_MAJOR = 240;

// What the fake driver records and how it behaves. SetUp() assigns a fresh value, so each test
// starts with empty logs, no break hook and a megabyte of room. room both caps a single
// fake_write() and is the answer of fake_write_room().
struct fake_line_state {
	std::string out;
	std::vector<size_t> writes;
	std::vector<int> write_lines;
	std::vector<int> breaks;
	int break_result = 0;
	/* What the break of state -1 does to the line meanwhile. */
	void (*during_break)(tty *t) = nullptr;
	unsigned room = 1u << 20;
	unsigned modem_set = 0, modem_clear = 0;
} fake;

int fake_break_ctl(tty *t, int state)
{
	fake.breaks.push_back(state);
	// The hook runs while the break is on, which lets a test raise a signal or hang the line up in
	// the middle of tty_break_for().
	if (state == -1 && fake.during_break)
		fake.during_break(t);
	return fake.break_result;
}

int fake_tiocmset(tty *, unsigned set, unsigned clear)
{
	fake.modem_set = set;
	fake.modem_clear = clear;
	return 0;
}

ssize_t fake_write(tty *t, const u8 *buf, size_t n)
{
	n = std::min<size_t>(n, fake.room);
	// One entry is added per call in write_lines and in writes, so tests can check which line was
	// written and how the data was split.
	fake.write_lines.push_back(t->index);
	fake.out.append(reinterpret_cast<const char *>(buf), n);
	fake.writes.push_back(n);
	return ssize_t(n);
}

unsigned fake_write_room(tty *)
{
	return fake.room;
}

int fake_open(tty *, file *)
{
	return 0;
}

const tty_driver_ops fake_ops = {
    .open = fake_open,
    .write = fake_write,
    .write_room = fake_write_room,
    .break_ctl = fake_break_ctl,
    .tiocmset = fake_tiocmset,
};

typedef ssize_t (*read_fn)(file *, u8 *, size_t, s64 *);
typedef ssize_t (*write_fn)(file *, const u8 *, size_t, s64 *);

/* Runs a queued work item here: the host has no worker threads. */
void run_work(work_item *w)
{
	// A true result means the item was still pending and is now off the queue, so its function
	// runs exactly once here. An item that was not queued is left alone, which makes the call
	// harmless after operations that may not have queued anything.
	if (cancel_work(w))
		w->func(w);
}

// Fixture with one registered two-line driver that lives for the whole program, while files,
// capabilities and the fake's state are renewed per test. A test moves input with feed(), which
// runs the flip worker itself, and then reads through the file's operations.
struct Tty : TaskWorld {
	static tty_driver *driver;
	static tty_port ports[2];
	static bool default_tiocsti;
	static int default_autoload;

	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		// FlipPort derives from this fixture, so the set-up is called again for its suite; the
		// boot steps and the registration must happen only once.
		if (driver)
			return;
		// Saved before any test can change them: one test checks these values and TearDown() puts
		// them back.
		default_tiocsti = tty_legacy_tiocsti;
		default_autoload = tty_ldisc_autoload;
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
		chrdev_boot_init();
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(tty_class_init(), 0);
		tty_ldisc_boot_init();
		ASSERT_EQ(tty_n_null_init(), 0);
		driver = __tty_alloc_driver(2, nullptr, 0);
		ASSERT_FALSE(is_error_ptr(driver));
		driver->driver_name = "fake";
		driver->name = "ttyF";
		driver->major = FAKE_MAJOR;
		driver->type = TTY_DRIVER_TYPE_SERIAL;
		driver->init_termios = tty_std_termios;
		driver->ops = &fake_ops;
		for (unsigned i = 0; i < 2; i++) {
			tty_port_init(&ports[i]);
			// The ports are attached before the driver is registered, so that registration can
			// hand them the driver's flip queue.
			tty_port_attach_line(&ports[i], driver, i);
		}
		ASSERT_EQ(tty_register_driver(driver), 0);
	}

	void SetUp() override
	{
		TaskWorld::SetUp();
		fake = {};
		host_capabilities = ~0ull;
		/* Every test starts from the driver's settings, not the last test's. */
		for (unsigned i = 0; i < 2; i++) {
			// The driver keeps a line's settings here across closes. Without freeing them, a test
			// that turned ECHO off would pass that on to the next test opening the same line.
			kfree(driver->termios[i]);
			driver->termios[i] = nullptr;
		}
		memset(&node, 0, sizeof(node));
	}
	void TearDown() override
	{
		for (file *f : opened)
			close(f);
		opened.clear();
		tty_legacy_tiocsti = default_tiocsti;
		tty_ldisc_autoload = default_autoload;
		TaskWorld::TearDown();
	}

	// Raw storage, so no inode constructor runs; SetUp() zeroes it. All files of a test share this
	// one node, and open() overwrites its device number each time.
	alignas(inode) unsigned char node_space[sizeof(inode)];
	inode &node = *reinterpret_cast<inode *>(node_space);
	std::vector<file *> opened;

	// Non-blocking by default, so a read without data returns -EAGAIN instead of putting the only
	// task to sleep, and the terminal does not become the controlling one. The file stays in
	// opened until TearDown(); a test that closes it earlier must clear that list.
	file *open(u32 dev = tty_devnum(FAKE_MAJOR, 0), u32 flags = TTY_O_NOCTTY | TTY_O_NONBLOCK)
	{
		node.rdev = dev;
		auto *f = new file{};
		f->mode = FM_READ | FM_WRITE;
		f->flags = flags;
		f->ops = &tty_file_ops;
		int err = tty_open(&node, f);
		EXPECT_EQ(err, 0);
		if (err) {
			delete f;
			return nullptr;
		}
		opened.push_back(f);
		return f;
	}
	void close(file *f)
	{
		// Fetched before the release, after which the file can no longer be relied on to lead to
		// the tty.
		tty *t = file_tty(f);
		EXPECT_EQ(tty_release(&node, f), 0);
		if (t)
			run_work(&t->hangup_work); /* the deferred free */
		delete f;
	}
	static tty_port *port_of(file *f) { return file_tty(f)->port; }
	// Plays the part of receiving hardware: inserts the bytes, pushes the buffer and runs the
	// queued work, so the discipline has processed everything when this returns.
	void feed(file *f, const std::string &s)
	{
		tty_port *p = port_of(f);
		EXPECT_EQ(
		    tty_insert_flip_string(p, reinterpret_cast<const u8 *>(s.data()), s.size()),
		    s.size());
		tty_flip_buffer_push(p);
		run_work(&p->buf.work);
	}
	static ssize_t read(file *f, std::string *got, size_t n)
	{
		std::string buf(n, '\0');
		// Goes through f->ops and not straight to the tty's read, because a hangup or a test may
		// have changed the file's operations.
		auto fn = reinterpret_cast<read_fn>(static_cast<const file_ops *>(f->ops)->read);
		ssize_t r = fn(f, reinterpret_cast<u8 *>(buf.data()), n, nullptr);
		// On end of file or an error the string is emptied, so a test never compares against what
		// an earlier read left in it.
		if (got)
			*got = r > 0 ? buf.substr(0, size_t(r)) : "";
		return r;
	}
	static ssize_t write(file *f, const std::string &s)
	{
		auto fn = reinterpret_cast<write_fn>(static_cast<const file_ops *>(f->ops)->write);
		return fn(f, reinterpret_cast<const u8 *>(s.data()), s.size(), nullptr);
	}
	static tty_termios settings(file *f)
	{
		tty_termios s;
		EXPECT_EQ(tty_ioctl(f, 0x402C7413, reinterpret_cast<unsigned long>(&s)), 0);
		return s;
	}
	static void set(file *f, const tty_termios &s)
	{
		EXPECT_EQ(tty_ioctl(f, 0x802C7414, reinterpret_cast<unsigned long>(&s)), 0);
	}
	// Turns off only line mode and echo. Signal characters and input mappings keep their settings,
	// so data fed afterwards should still avoid control characters.
	static void raw(file *f, u8 vmin, u8 vtime)
	{
		tty_termios s = settings(f);
		s.c_lflag &= ~(ICANON | ECHO);
		s.c_cc[VMIN] = vmin;
		s.c_cc[VTIME] = vtime;
		set(f, s);
	}
};
tty_driver *Tty::driver;
tty_port Tty::ports[2];
bool Tty::default_tiocsti;
int Tty::default_autoload;

TEST_F(Tty, SettingsDefaultToTheSafeForms)
{
	EXPECT_FALSE(default_tiocsti) << "input injection needs the capability";
	EXPECT_EQ(default_autoload, 0) << "no discipline module loads for the unprivileged";
}

TEST_F(Tty, StandardSettingsAtFirstOpen)
{
	file *f = open();
	tty_termios s = settings(f);
	EXPECT_EQ(s.c_iflag, 0x300u);
	EXPECT_EQ(s.c_oflag, 0x3u);
	EXPECT_EQ(s.c_cflag, 0x4b0fu);
	EXPECT_EQ(s.c_lflag, 0x5cfu);
	EXPECT_EQ(s.c_ispeed, 38400u);
	EXPECT_STREQ(file_tty(f)->name, "ttyF0");
}

TEST_F(Tty, CanonicalLineIsReadInPieces)
{
	// Ten bytes with the newline: two reads of 4 leave "i\n", and the third read returns 2 because
	// the line ends there, not because its buffer is full.
	file *f = open();
	feed(f, "abcdefghi\n");
	std::string got;
	EXPECT_EQ(read(f, &got, 4), 4);
	EXPECT_EQ(got, "abcd");
	EXPECT_EQ(read(f, &got, 4), 4);
	EXPECT_EQ(got, "efgh");
	EXPECT_EQ(read(f, &got, 4), 2);
	EXPECT_EQ(got, "i\n");
	EXPECT_EQ(read(f, &got, 4), -EAGAIN) << "no further line";
	EXPECT_EQ(fake.out, "abcdefghi\r\n") << "the echo, with the newline mapped";
}

/*
 * Reads longer than one 64-byte piece: a canonical line and raw data each
 * come whole and in order, over calls that continue a read, over short
 * reads that stop inside a line, and across the end of the read buffer.
 */
TEST_F(Tty, LongReadsSpanManyPieces)
{
	file *f = open();
	std::string got, line(200, 'x');
	// A repeating alphabet rather than one letter, so that a piece that is lost, repeated or out
	// of order changes the text. With its newline the line is 201 bytes: three pieces of 64 and
	// one of 9.
	for (size_t k = 0; k < line.size(); k++)
		line[k] = char('a' + k % 26);
	feed(f, line + "\n");
	EXPECT_EQ(read(f, &got, 256), 201);
	EXPECT_EQ(got, line + "\n");
	// 151 bytes with the newline: the first read stops at 100, inside the line, and the second has
	// to go on from there and return the other 51.
	feed(f, line.substr(0, 150) + "\n");
	EXPECT_EQ(read(f, &got, 100), 100) << "a short read inside the line";
	EXPECT_EQ(got, line.substr(0, 100));
	EXPECT_EQ(read(f, &got, 100), 51);
	EXPECT_EQ(got, line.substr(100, 50) + "\n");

	raw(f, 1, 0);
	/* 15 blocks of 300 bytes pass the 4096-byte buffer's end once. */
	for (int round = 0; round < 15; round++) {
		SCOPED_TRACE(round);
		std::string block(300, '\0');
		// The values run from '!' (33) to 'z' (33 + 89 = 122). The start moves by 7 each round, so
		// data left from the round before would not match.
		for (size_t k = 0; k < block.size(); k++)
			block[k] =
			    char('!' + (round * 7 + k) % 90); /* printable: no signal or edit */
		feed(f, block);
		std::string a, b;
		// 256 + 44 = 300, so the block is used up within its round and the next one starts with an
		// empty buffer.
		EXPECT_EQ(read(f, &a, 256), 256);
		EXPECT_EQ(read(f, &b, 256), 44);
		EXPECT_EQ(a + b, block);
	}
	EXPECT_EQ(read(f, &got, 256), -EAGAIN);
}

TEST_F(Tty, EndOfFileCharacter)
{
	file *f = open();
	std::string got;
	feed(f, "\x04");
	EXPECT_EQ(read(f, &got, 10), 0) << "VEOF on an empty line";
	feed(f, "abc\x04");
	EXPECT_EQ(read(f, &got, 10), 3);
	EXPECT_EQ(got, "abc") << "no terminator";
	feed(f, "xyz\x04");
	// The buffer is full after "xyz" with only the end-of-file marker left. If that stayed behind,
	// the next read would return 0, a false end of file, instead of -EAGAIN.
	EXPECT_EQ(read(f, &got, 3), 3) << "the marker right after a full buffer is consumed";
	EXPECT_EQ(read(f, &got, 3), -EAGAIN);
}

TEST_F(Tty, LineEditing)
{
	// Word erase drops the trailing blanks and then "bar" but keeps the blank before it, and an
	// underscore counts as part of a word. Two erases turn "abc" into "a"; \x15 kills the line;
	// \x16 makes the following \x7f plain data. The split literal keeps the 'd' out of the hex
	// escape.
	struct {
		const char *typed;
		const char *line;
	} cases[] = {
	    {"foo bar  \x17\n", "foo \n"},
	    {"foo_bar\x17\n", "\n"},
	    {"abc\x7f\x7f"
	     "d\n",
	     "ad\n"},
	    {"abc\x15xy\n", "xy\n"},
	    {"a\x16\x7f\n", "a\x7f\n"},
	};
	// One file serves all the rows, so a character that one row wrongly leaves behind shows up in
	// the next.
	file *f = open();
	for (auto &c : cases) {
		SCOPED_TRACE(c.typed);
		feed(f, c.typed);
		std::string got;
		EXPECT_EQ(read(f, &got, 64), ssize_t(strlen(c.line)));
		EXPECT_EQ(got, c.line);
	}
}

TEST_F(Tty, TabEraseEchoesTheColumnsOfTheTab)
{
	file *f = open();
	for (unsigned len = 0; len < 12; len++) {
		SCOPED_TRACE(len);
		fake.out.clear();
		feed(f, std::string(len, 'x') + "\t\x7f");
		size_t tab = fake.out.find('\t');
		ASSERT_NE(tab, std::string::npos);
		// A tab runs to the next multiple of 8, and its erase must step back just as far: after 5
		// characters it covers 3 columns, after 8 it covers a full 8.
		EXPECT_EQ(fake.out.substr(tab + 1), std::string(8 - len % 8, '\b'));
		// Kills the x's still on the line, so the next length starts from an empty one.
		feed(f, "\x15");
	}
}

TEST_F(Tty, MarkedParityAndEscapedFF)
{
	file *f = open();
	tty_termios s = settings(f);
	s.c_iflag |= PARMRK | INPCK;
	s.c_lflag &= ~(ICANON | ECHO);
	set(f, s);
	tty_port *p = port_of(f);
	// Under PARMRK a good 0xff is doubled to tell it from a mark, and the bad 'c' arrives as 0xff,
	// 0, 'c': 2 + 3 = 5 bytes. The expected string needs its explicit length because of the zero
	// inside.
	u8 chars[] = {0xff, 'c'};
	u8 flags[] = {TTY_NORMAL, TTY_PARITY};
	EXPECT_EQ(__tty_insert_flip_string_flags(p, chars, flags, true, 2), 2u);
	tty_flip_buffer_push(p);
	run_work(&p->buf.work);
	std::string got;
	EXPECT_EQ(read(f, &got, 16), 5);
	EXPECT_EQ(got, std::string("\xff\xff\xff\x00"
				   "c",
				   5));
}

TEST_F(Tty, NonCanonicalMinimum)
{
	file *f = open();
	raw(f, 3, 0);
	std::string got;
	feed(f, "ab");
	// VMIN is 3 and only two bytes are there; a blocking read would wait for the third, but the
	// file was opened non-blocking.
	EXPECT_EQ(read(f, &got, 10), 2) << "a non-blocking read takes what there is";
	EXPECT_EQ(read(f, &got, 10), -EAGAIN);
	feed(f, "xyz");
	EXPECT_EQ(read(f, &got, 10), 3);
	EXPECT_EQ(got, "xyz");
	raw(f, 0, 0);
	EXPECT_EQ(read(f, &got, 10), 0) << "VMIN 0, VTIME 0: at once";
}

TEST_F(Tty, EditingStillWorksAfterAFullBuffer)
{
	file *f = open();
	tty_termios s = settings(f);
	s.c_lflag &= ~ECHO;
	set(f, s);
	// More than the 4096-byte read buffer holds, and without a newline, so no reader can make
	// room. Erase and kill must still be acted on in that state, or the line could never be
	// finished.
	feed(f, std::string(5000, 'a'));
	EXPECT_EQ(read(f, nullptr, 64), -EAGAIN) << "no line yet";
	feed(f, "\x7f\x15xy\n");
	std::string got;
	EXPECT_EQ(read(f, &got, 64), 3);
	EXPECT_EQ(got, "xy\n");
}

TEST_F(Tty, ModemAndSerialRequests)
{
	file *f = open();
	// The bits are cut to 0xe006 before they reach the driver. The third row assigns the whole
	// set: 0x2 is switched on and the remaining 0xe004 off. In the last row 0xffff shrinks to
	// 0xe006.
	struct {
		unsigned cmd, bits, set, clear;
	} cases[] = {
	    {0x5416, 0x2, 0x2, 0},
	    {0x5417, 0x6, 0, 0x6},
	    {0x5418, 0x2, 0x2, 0xe004},
	    {0x5416, 0xffff, 0xe006, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		EXPECT_EQ(tty_ioctl(f, c.cmd, reinterpret_cast<unsigned long>(&c.bits)), 0);
		EXPECT_EQ(fake.modem_set, c.set);
		EXPECT_EQ(fake.modem_clear, c.clear);
	}
	int bits;
	// fake_ops has a tiocmset but no operation for reading the modem lines or the serial data, so
	// these requests end in -ENOTTY.
	EXPECT_EQ(tty_ioctl(f, 0x5415, reinterpret_cast<unsigned long>(&bits)), -ENOTTY);
	u8 info[60] = {};
	EXPECT_EQ(tty_ioctl(f, 0x541E, reinterpret_cast<unsigned long>(info)), -ENOTTY);
	EXPECT_EQ(tty_ioctl(f, 0x545D, reinterpret_cast<unsigned long>(info)), -ENOTTY);
	EXPECT_EQ(tty_ioctl(f, 0x7fff, 0), -ENOTTY) << "unknown to the core, the driver and n_tty";
}

TEST_F(Tty, SpeedEncoding)
{
	tty_termios s = tty_std_termios;
	// 100000 has no speed code of its own, so the settings stay at BOTHER and the number is
	// carried in the speed fields; 9600 below does have one, and BOTHER gives way to code 13.
	s.c_cflag = (s.c_cflag & ~CBAUD) | BOTHER;
	tty_termios_encode_speed(&s, 100000, 100000);
	EXPECT_EQ(s.c_cflag & CBAUD, BOTHER);
	EXPECT_EQ(tty_termios_baud_rate(&s), 100000u);
	EXPECT_EQ(tty_termios_input_speed(&s), 100000u);
	s = tty_std_termios;
	tty_termios_encode_speed(&s, 9600, 9600);
	EXPECT_EQ(s.c_cflag & CBAUD, 13u);
	EXPECT_EQ(s.c_cflag & CIBAUD, 0u) << "input follows output";
	EXPECT_EQ(tty_get_char_size(CS7), 7u);
}

TEST_F(Tty, LockedFieldsAndTheOldRecord)
{
	file *f = open();
	tty *t = file_tty(f);
	// Any non-zero value here locks the character. The request still succeeds, but VINTR keeps its
	// 3 while the unlocked VQUIT takes the 9.
	t->termios_locked.c_cc[VINTR] = 1;
	tty_termios s = settings(f);
	s.c_cc[VINTR] = 9;
	s.c_cc[VQUIT] = 9;
	set(f, s);
	EXPECT_EQ(settings(f).c_cc[VINTR], 3) << "locked";
	EXPECT_EQ(settings(f).c_cc[VQUIT], 9);
	t->termios_locked = {};

	// The old record holds 16-bit flags. Reading it gives the low half only, and writing 0 back
	// must clear just that half, so this bit is what remains.
	t->termios.c_lflag |= 0x10000000u; /* a high bit */
	tty_termio o;
	ASSERT_EQ(tty_ioctl(f, 0x40147417, reinterpret_cast<unsigned long>(&o)), 0);
	EXPECT_EQ(o.c_lflag, u16(t->termios.c_lflag));
	o.c_lflag = 0;
	ASSERT_EQ(tty_ioctl(f, 0x80147418, reinterpret_cast<unsigned long>(&o)), 0);
	EXPECT_EQ(t->termios.c_lflag, 0x10000000u) << "the high half is kept";
}

TEST_F(Tty, InputInjectionNeedsTheCapabilityByDefault)
{
	file *f = open();
	u8 ch = 'z';
	// Three gates in turn: without the capability and with the setting off the request fails with
	// -EIO; with the setting on it gets as far as the controlling-terminal check and -EPERM; with
	// the capability it succeeds although the setting is off.
	host_capabilities = 0;
	EXPECT_EQ(tty_ioctl(f, 0x5412, reinterpret_cast<unsigned long>(&ch)), -EIO)
	    << "legacy_tiocsti at its default";
	tty_legacy_tiocsti = true;
	EXPECT_EQ(tty_ioctl(f, 0x5412, reinterpret_cast<unsigned long>(&ch)), -EPERM)
	    << "not the caller's controlling terminal";
	host_capabilities = ~0ull;
	tty_legacy_tiocsti = false;
	EXPECT_EQ(tty_ioctl(f, 0x5412, reinterpret_cast<unsigned long>(&ch)), 0);
	// The injected 'z' went in as typed input, so it only becomes readable once a newline
	// completes its line.
	feed(f, "\n");
	std::string got;
	EXPECT_EQ(read(f, &got, 8), 2);
	EXPECT_EQ(got, "z\n");
}

TEST_F(Tty, BackgroundAccess)
{
	file *f = open();
	tty *t = file_tty(f);
	task_struct *me = get_current();
	pid *other = make_child(0)->thread_pid; /* any group but the caller's */
	pid *mine = me->signal->pids[PIDTYPE_PGID];
	ASSERT_NE(other, mine);
	tty_termios s = settings(f);
	s.c_lflag |= TOSTOP;
	set(f, s);
	// The foreground group is now another one while the terminal is still the caller's controlling
	// one, which together make the caller a background process. put_pid() at the end returns this
	// reference.
	t->pgrp = get_pid(other);
	me->signal->ctty = tty_kref_get(t);
	unsigned long irq = spin_lock_irqsave_flags(&me->sighand->siglock);
	me->sighand->action[SIGTTOU - 1].handler = SIGNAL_HANDLER_IGNORE;
	me->sighand->action[SIGTTIN - 1].handler = SIGNAL_HANDLER_IGNORE;
	spin_unlock_irqrestore(&me->sighand->siglock, irq);
	EXPECT_EQ(write(f, "hi"), 2) << "SIGTTOU ignored: the write proceeds";
	EXPECT_EQ(read(f, nullptr, 4), -EIO) << "SIGTTIN ignored: the read fails";
	s.c_lflag &= ~TOSTOP;
	EXPECT_EQ(tty_ioctl(f, 0x802C7414, reinterpret_cast<unsigned long>(&s)), 0)
	    << "SIGTTOU ignored: a settings change proceeds too";
	irq = spin_lock_irqsave_flags(&me->sighand->siglock);
	// Neither the default nor the ignore value, so the signal counts as caught. The address is not
	// called, as the orphaned group gets -EIO and no signal is sent.
	me->sighand->action[SIGTTOU - 1].handler = 0x1000; /* caught */
	me->sighand->action[SIGTTIN - 1].handler = 0;
	spin_unlock_irqrestore(&me->sighand->siglock, irq);
	s.c_lflag |= TOSTOP;
	// Set directly in the tty: a settings request from this background task would now run into the
	// caught SIGTTOU itself.
	t->termios.c_lflag |= TOSTOP;
	/* The fixture's task is alone in its group and session: the group is orphaned. */
	ASSERT_TRUE(current_process_group_is_orphaned());
	EXPECT_EQ(write(f, "hi"), -EIO)
	    << "SIGTTOU caught in an orphaned group: refused, not stopped";
	EXPECT_FALSE(signal_set_has(&me->signal->shared_pending.signal, SIGTTOU));
	irq = spin_lock_irqsave_flags(&me->sighand->siglock);
	me->sighand->action[SIGTTOU - 1].handler = 0;
	spin_unlock_irqrestore(&me->sighand->siglock, irq);
	tty_clear_controlling(me);
	put_pid(t->pgrp);
	t->pgrp = nullptr;
}

int fail_open(tty *)
{
	return -ENOMEM;
}
int good_open_then_fail(tty *t);
// kind_a opens once after kind_a_opens is set to 0 and fails with -EIO from then on; kind_b fails
// every time. Between them they steer ldisc_restore() to each of its fallbacks.
const tty_ldisc_desc kind_a = {.name = "kind_a", .num = 6, .open = good_open_then_fail};
const tty_ldisc_desc kind_b = {.name = "kind_b", .num = 7, .open = fail_open};
int kind_a_opens;
int good_open_then_fail(tty *)
{
	return kind_a_opens++ ? -EIO : 0;
}

TEST_F(Tty, DisciplineSwitching)
{
	file *f = open();
	tty *t = file_tty(f);
	EXPECT_EQ(tty_ldisc_switch(t, 31), -EINVAL);
	EXPECT_EQ(tty_ldisc_switch(t, N_TTY), 0) << "the current one again";

	ASSERT_EQ(tty_register_ldisc(&kind_a), 0);
	ASSERT_EQ(tty_register_ldisc(&kind_b), 0);
	// n_tty has already been closed when kind_b's open fails, so what is attached afterwards is a
	// new instance of it. The caller sees kind_b's error, not the result of the restore.
	EXPECT_EQ(tty_ldisc_switch(t, 7), -ENOMEM);
	EXPECT_EQ(t->ldisc->ops, &n_tty_ops) << "the old one stays";

	kind_a_opens = 0;
	EXPECT_EQ(tty_ldisc_switch(t, 6), 0);
	EXPECT_EQ(t->ldisc->ops, &kind_a);
	// kind_a used up its one good open in the switch before. The restore tries it again, gets -EIO
	// and goes on to n_tty.
	EXPECT_EQ(tty_ldisc_switch(t, 7), -ENOMEM);
	EXPECT_EQ(t->ldisc->ops, &n_tty_ops) << "kind_a cannot reopen: n_tty";

	kind_a_opens = 0;
	EXPECT_EQ(tty_ldisc_switch(t, 6), 0);
	// With n_tty out of the table as well, both of the first two restore steps fail and only
	// n_null is left. It is registered again below, as later tests open their lines with it.
	tty_unregister_ldisc(&n_tty_ops);
	EXPECT_EQ(tty_ldisc_switch(t, 7), -ENOMEM);
	EXPECT_EQ(t->ldisc->ops, &n_null_ops) << "neither the old one nor n_tty";
	ASSERT_EQ(tty_register_ldisc(&n_tty_ops), 0);
	EXPECT_EQ(tty_ldisc_switch(t, N_TTY), 0);
	tty_unregister_ldisc(&kind_a);
	tty_unregister_ldisc(&kind_b);

	char text[256];
	int len = tty_ldiscs_show(text, sizeof(text));
	// The name is padded to 10 and the number to 2, so each line is 10 + 1 + 2 + 1 = 14
	// characters. It also shows that both test kinds are gone from the table.
	EXPECT_EQ(std::string(text, size_t(len)), "n_tty       0\nn_null     27\n");
}

TEST_F(Tty, DisciplineAutoloadAndHaltTimeout)
{
	file *f = open();
	tty *t = file_tty(f);
	host_capabilities = 0;
	EXPECT_EQ(tty_ldisc_switch(t, 9), -EPERM) << "ldisc_autoload at its default";
	tty_ldisc_autoload = 1;
	EXPECT_EQ(tty_ldisc_switch(t, 9), -EINVAL) << "asked for, but nothing registered";

	// This reader keeps the semaphore's count at 1. A halt with timeout 0 checks once, finds it
	// above 0 and returns -EBUSY without sleeping.
	tty_ldisc *held = tty_ldisc_ref(t);
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(tty_ldisc_halt_lock(t, 0), -EBUSY);
	tty_ldisc_deref(held);
	tty_flag_clear(t, TTY_LDISC_CHANGING);
	EXPECT_EQ(tty_ldisc_halt_lock(t, 0), 0);
	tty_ldisc_halt_unlock(t);
}

// Tests the flip buffers alone: its own port with a client that stores what it receives, and no
// tty or discipline behind it. The limit and the received text are static because the callback
// gets no pointer to the fixture.
struct FlipPort : Tty {
	tty_port port;
	static size_t taken_limit;
	static std::string received;
	static size_t receive(tty_port *, const u8 *p, const u8 *, size_t n)
	{
		// Taking fewer bytes than offered is how a client shows that it is busy; a limit of 0 is a
		// complete stall.
		n = std::min(n, taken_limit);
		received.append(reinterpret_cast<const char *>(p), n);
		return n;
	}
	const tty_port_client_ops client = {.receive = receive};
	void SetUp() override
	{
		Tty::SetUp();
		tty_port_init(&port);
		port.client_ops = &client;
		taken_limit = ~size_t(0);
		received.clear();
	}
	void TearDown() override
	{
		tty_port_destroy(&port);
		Tty::TearDown();
	}
	std::vector<u32> buffer_sizes()
	{
		std::vector<u32> sizes;
		// Buffers without data are left out, so the result lists only where inserted bytes went.
		for (tty_flip_buf *b = port.buf.head; b; b = b->next)
			if (b->used)
				sizes.push_back(b->used);
		return sizes;
	}
};
size_t FlipPort::taken_limit;
std::string FlipPort::received;

TEST_F(FlipPort, LongInsertsFillPiecesOfAtMost1792)
{
	std::string s(5000, 'q');
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s.data()), s.size()),
		  5000u);
	/* Each piece is allocated for at most 1792; a buffer without flags holds twice that. */
	EXPECT_EQ(buffer_sizes(), (std::vector<u32>{3584, 1416}));
	EXPECT_EQ(port.buf.head->next->size, 1792u);
	tty_flip_buffer_push(&port);
	run_work(&port.buf.work);
	EXPECT_EQ(received, s);
}

TEST_F(FlipPort, MemoryLimitGivesAShortCount)
{
	ASSERT_EQ(tty_flip_set_limit(&port, 100), -EINVAL);
	// Smaller than a single data buffer, so the limit is reached as soon as the first one exists.
	// The insert then reports 2 * 1792 = 3584 of the 5000 bytes and leaves the rest to the caller.
	ASSERT_EQ(tty_flip_set_limit(&port, 256), 0);
	std::string s(5000, 'q');
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s.data()), s.size()),
		  3584u)
	    << "the first buffer's two pieces; the limit refuses a second buffer";
	EXPECT_EQ(tty_flip_space(&port), 0);
}

TEST_F(FlipPort, AStalledTakerResumesAfterAKick)
{
	taken_limit = 0;
	std::string s = "hello";
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8 *>(s.data()), 5), 5u);
	tty_flip_buffer_push(&port);
	// The client takes nothing, so the worker ends without queueing itself again, and the five
	// bytes stay in the buffer until something kicks the port.
	run_work(&port.buf.work);
	EXPECT_EQ(received, "");
	EXPECT_EQ(work_busy(&port.buf.work), 0u) << "the worker stopped";
	taken_limit = 2;
	tty_flip_kick(&port);
	EXPECT_NE(work_busy(&port.buf.work), 0u);
	// With a limit of 2 the client takes "he", "ll" and "o"; the worker keeps offering the rest
	// within this one run as long as some progress is made.
	run_work(&port.buf.work);
	EXPECT_EQ(received, "hello") << "from the same position";
}

TEST_F(Tty, DriverSetUp)
{
	EXPECT_EQ(ptr_error(__tty_alloc_driver(0, nullptr, 0)), -EINVAL);
	EXPECT_EQ(ptr_error(__tty_alloc_driver(2, nullptr, TTY_DRIVER_SINGLE_NODE)), -EINVAL);
	tty_driver *d = __tty_alloc_driver(4, nullptr, 0);
	ASSERT_FALSE(is_error_ptr(d));
	d->name = "ttyQ";
	char name[TTY_NAME_LEN];
	tty_make_line_name(d, 3, name);
	EXPECT_STREQ(name, "ttyQ3");
	// The base is added to the index only for the name: index 3 with base 1 is called ttyQ4.
	d->name_base = 1;
	tty_make_line_name(d, 3, name);
	EXPECT_STREQ(name, "ttyQ4");
	tty_driver_kref_put(d);
}

/* Every line gets its class device (so its node), unless the driver makes its own. */
TEST_F(Tty, RegistrationMakesADevicePerLine)
{
	// A device that is found comes with a reference, which is dropped at once; one kept here would
	// hold the device beyond the unregistration being tested.
	auto present = [](const char *name) {
		device *dev =
		    class_find_device(&tty_device_class, nullptr, name, device_match_name);
		if (dev)
			put_device(dev);
		return dev != nullptr;
	};
	EXPECT_TRUE(present("ttyF0") && present("ttyF1"));
	for (u32 flags : {0u, TTY_DRIVER_OWN_DEVICES}) {
		tty_driver *d = __tty_alloc_driver(3, nullptr, flags);
		ASSERT_FALSE(is_error_ptr(d));
		d->name = "ttyQ";
		d->name_base = 1;
		// A major number of its own, since the fixture's driver stays registered with FAKE_MAJOR.
		d->major = FAKE_MAJOR + 1;
		d->ops = &fake_ops;
		ASSERT_EQ(tty_register_driver(d), 0);
		bool own = flags & TTY_DRIVER_OWN_DEVICES;
		for (const char *name : {"ttyQ1", "ttyQ2", "ttyQ3"})
			EXPECT_EQ(present(name), !own) << name;
		EXPECT_FALSE(present("ttyQ0"));
		device *dev =
		    class_find_device(&tty_device_class, nullptr, "ttyQ2", device_match_name);
		if (dev) {
			// The name counts from name_base and the device number from 0, so ttyQ2 is minor 1.
			EXPECT_EQ(dev->devt, tty_devnum(FAKE_MAJOR + 1, 1));
			put_device(dev);
		}
		tty_unregister_driver(d);
		EXPECT_FALSE(present("ttyQ1") || present("ttyQ3"))
		    << "unregistered with the driver";
		tty_driver_kref_put(d);
	}
}

TEST_F(Tty, HangupSwitchesTheFiles)
{
	file *f = open();
	tty_hangup_sync(file_tty(f));
	EXPECT_EQ(read(f, nullptr, 4), 0);
	EXPECT_EQ(write(f, "x"), -EIO);
	// Taken from f->ops because the hangup works by giving the file other operations; calling
	// tty_ioctl() directly would not go through them.
	auto ioctl = reinterpret_cast<long (*)(file *, unsigned, unsigned long)>(
	    static_cast<const file_ops *>(f->ops)->ioctl);
	EXPECT_EQ(ioctl(f, 0x80047476, 0), -ENOTTY);
	EXPECT_EQ(ioctl(f, 0x402C7413, 0), -EIO);
}

TEST_F(Tty, WritesGoInPieces)
{
	file *f = open();
	tty_termios s = settings(f);
	// Without output processing the discipline passes the data on unchanged, so the sizes the
	// driver sees are those of the write path's own pieces.
	s.c_oflag &= ~OPOST;
	set(f, s);
	EXPECT_EQ(write(f, std::string(5000, 'w')), 5000);
	// 5000 = 2 * 2048 + 904. With TTY_NO_WRITE_SPLIT the pieces grow to 65536, so 70000 leaves
	// 4464 for the second.
	EXPECT_EQ(fake.writes, (std::vector<size_t>{2048, 2048, 904}));
	fake.writes.clear();
	tty_flag_set(file_tty(f), TTY_NO_WRITE_SPLIT);
	EXPECT_EQ(write(f, std::string(70000, 'w')), 70000);
	EXPECT_EQ(fake.writes, (std::vector<size_t>{65536, 4464}));
}

bool io_signal_pending(task_struct *t)
{
	return signal_set_has(&t->signal->shared_pending.signal, SIGIO_NUMBER);
}
void io_signal_clear(task_struct *t)
{
	// Nothing delivers signals to the host's task, so the pending bit would stay set and hide
	// whether the next input raised a new one.
	signal_set_del(&t->signal->shared_pending.signal, SIGIO_NUMBER);
}

TEST_F(Tty, SignalDrivenInput)
{
	file *f = open();
	tty *t = file_tty(f);
	task_struct *me = get_current();
	io_signal_clear(me);
	ASSERT_EQ(tty_fasync(3, f, 1), 0);
	EXPECT_TRUE(f->flags & OPEN_ASYNC);
	EXPECT_EQ(owner_get_pid_number(f), me->tgid) << "no foreground group: the caller";
	feed(f, "ab");
	EXPECT_FALSE(io_signal_pending(me)) << "no line yet";
	feed(f, "c\n");
	EXPECT_TRUE(io_signal_pending(me)) << "a whole line";
	io_signal_clear(me);

	EXPECT_EQ(fasync_helper(5, f, 1, &t->fasync), 0) << "already listed: only the descriptor";
	EXPECT_EQ(t->fasync->fd, 5);
	EXPECT_EQ(t->fasync->next, nullptr);
	ASSERT_EQ(tty_fasync(3, f, 0), 0);
	EXPECT_FALSE(f->flags & OPEN_ASYNC);
	feed(f, "d\n");
	EXPECT_FALSE(io_signal_pending(me)) << "off again";

	/* An owner of another user is not signalled. */
	ASSERT_EQ(tty_fasync(3, f, 1), 0);
	// Input signals are checked against the identity recorded with the owner, not that of the
	// running task, so changing the record is enough. It is set back below.
	f->owner->uid.val = f->owner->euid.val = 4242;
	feed(f, "e\n");
	EXPECT_FALSE(io_signal_pending(me));
	f->owner->uid.val = f->owner->euid.val = 0;

	tty_hangup_sync(t);
	EXPECT_EQ(t->fasync, nullptr) << "a hangup takes the files off the list";
	EXPECT_EQ(tty_fasync(3, f, 1), -ENOTTY);
	owner_record_release(f);
	io_signal_clear(me);
}

TEST_F(Tty, OwnerByProcessAndGroup)
{
	file *f = open();
	task_struct *me = get_current();
	int group = pid_vnr(me->signal->pids[PIDTYPE_PGID]);
	EXPECT_EQ(owner_get_pid_number(f), 0) << "no owner record";
	// The smallest int cannot be negated into a group number, so it is refused before any lookup.
	EXPECT_EQ(owner_set_from_pid_number(f, int(0x80000000u), true), -EINVAL);
	EXPECT_EQ(owner_set_from_pid_number(f, -group, true), 0);
	EXPECT_EQ(owner_get_pid_number(f), -group) << "a group reads back negated";
	EXPECT_EQ(owner_set_from_pid_number(f, me->tgid, true), 0);
	EXPECT_EQ(owner_get_pid_number(f), me->tgid);
	EXPECT_EQ(owner_set_from_pid_number(f, 30000, true), -ESRCH);
	EXPECT_EQ(owner_set_from_pid_number(f, 0, true), 0);
	EXPECT_EQ(owner_get_pid_number(f), 0) << "0 clears the owner";
	owner_record_release(f);
}

TEST_F(Tty, Breaks)
{
	file *f = open();
	tty *t = file_tty(f);
	struct {
		unsigned cmd;
		unsigned long arg;
		std::vector<int> timed;
	} rows[] = {
	    {0x2000741D, 0, {250}}, {0x2000741D, 1, {}}, {0x5425, 0, {250}},
	    {0x5425, 3, {300}},     {0x5427, 0, {-1}},   {0x5428, 0, {0}},
	};
	// The driver now times breaks itself and is handed the length: 250 by default, and 3 * 100 =
	// 300 for an argument of 3. A 1 in the second row starts no break at all. The last two rows
	// switch the break on (-1) and off (0).
	driver->flags |= TTY_DRIVER_TIMED_BREAK;
	for (auto &r : rows) {
		fake.breaks.clear();
		EXPECT_EQ(tty_ioctl(f, r.cmd, r.arg), 0) << std::hex << r.cmd;
		EXPECT_EQ(fake.breaks, r.timed) << std::hex << r.cmd << " " << r.arg;
	}
	// The driver is shared by all tests, so the flag must not stay. Without it tty_break_for()
	// does the timing: state -1, a wait, then state 0.
	driver->flags &= ~TTY_DRIVER_TIMED_BREAK;

	/* Timed here: a signal ends the wait, the break is still ended. */
	fake.breaks.clear();
	fake.during_break = [](tty *) {
		// Set from inside the break, so the signal is already pending when the wait starts.
		thread_flags_set(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
	};
	EXPECT_EQ(tty_break_for(t, f, 250), -EINTR);
	EXPECT_EQ(fake.breaks, (std::vector<int>{-1, 0}));
	thread_flags_clear(&get_current()->thread_info, THREAD_SIGNAL_PENDING);

	fake.breaks.clear();
	// The driver refuses state -1, so no break was started and none has to be ended: a single call
	// is logged and the result is still 0.
	fake.break_result = -EOPNOTSUPP;
	fake.during_break = nullptr;
	EXPECT_EQ(tty_break_for(t, f, 250), 0) << "a line without breaks";
	EXPECT_EQ(fake.breaks, (std::vector<int>{-1}));
	fake.break_result = 0;

	fake.breaks.clear();
	fake.during_break = [](tty *line) { tty_hangup_sync(line); };
	EXPECT_EQ(tty_break_for(t, f, 250), -EIO) << "a hangup cuts the break short";
	EXPECT_EQ(fake.breaks, (std::vector<int>{-1, 0})) << "and the line leaves the break";
}

TEST_F(Tty, PriorityCharacterPassesStoppedOutput)
{
	file *f = open();
	tty *t = file_tty(f);
	stop_tty(t);
	EXPECT_EQ(tty_ioctl(f, 0x2000741E, 2), 0);
	EXPECT_EQ(tty_ioctl(f, 0x2000741E, 3), 0);
	EXPECT_EQ(fake.out, "\x13\x11") << "VSTOP then VSTART";
	EXPECT_TRUE(t->stopped) << "output stays stopped";
	// A control character of 0 is switched off, so the request succeeds without sending anything.
	t->termios.c_cc[VSTOP] = 0;
	EXPECT_EQ(tty_ioctl(f, 0x2000741E, 2), 0);
	EXPECT_EQ(fake.out, "\x13\x11") << "no character 0";
	start_tty(t);
}

TEST_F(Tty, OldSixByteRecords)
{
	file *f = open();
	u8 rec[6];
	// Both helpers use the same six bytes. They are returned as ints so that they compare, and
	// print on a failure, as numbers.
	auto get = [&](unsigned cmd) {
		EXPECT_EQ(tty_ioctl(f, cmd, reinterpret_cast<unsigned long>(rec)), 0);
		return std::vector<int>(rec, rec + 6);
	};
	auto put = [&](unsigned cmd, std::vector<int> v) {
		for (unsigned i = 0; i < 6; i++)
			rec[i] = u8(v[i]);
		EXPECT_EQ(tty_ioctl(f, cmd, reinterpret_cast<unsigned long>(rec)), 0);
	};
	/* Parameters: speeds (38400's low byte), erase, kill, 16-bit flags. */
	EXPECT_EQ(get(0x40067408), (std::vector<int>{0, 0, 127, 21, 0x18, 0}))
	    << "echo and newline mapping (the flags word in the host's byte order)";
	// Erase, kill and flags are replaced together. Mode 0x0a leaves ICANON out, and the input and
	// output mappings are gone as well; reading the record back must give the same six bytes.
	put(0x80067409, {0, 0, 8, 24, 0x0a, 0}); /* cbreak and echo */
	tty_termios s = settings(f);
	EXPECT_EQ(s.c_cc[VERASE], 8);
	EXPECT_EQ(s.c_cc[VKILL], 24);
	EXPECT_EQ(s.c_iflag, 0u);
	EXPECT_EQ(s.c_oflag, 0u);
	EXPECT_EQ(s.c_lflag, ISIG | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
	EXPECT_EQ(s.c_cc[VMIN], 1);
	EXPECT_EQ(s.c_ispeed, 38400u) << "the speeds re-encoded from the current values";
	EXPECT_EQ(get(0x40067408), (std::vector<int>{0, 0, 8, 24, 0x0a, 0}));
	put(0x8006740A, {0, 0, 8, 24, 0x20, 0}); /* raw */
	EXPECT_EQ(settings(f).c_lflag & (ISIG | ICANON), 0u);
	EXPECT_EQ(get(0x40067408)[4], 0x20);

	EXPECT_EQ(get(0x40067412), (std::vector<int>{3, 28, 17, 19, 4, 0}));
	// Six different values, so that the check below proves the position of each character:
	// interrupt, quit, start, stop, end of file and the second line end.
	put(0x80067411, {1, 2, 3, 4, 5, 6});
	s = settings(f);
	EXPECT_EQ((std::vector<int>{s.c_cc[VINTR], s.c_cc[VQUIT], s.c_cc[VSTART], s.c_cc[VSTOP],
				    s.c_cc[VEOF], s.c_cc[VEOL2]}),
		  (std::vector<int>{1, 2, 3, 4, 5, 6}));
	EXPECT_EQ(get(0x40067474), (std::vector<int>{26, 26, 18, 6, 23, 22}));
	put(0x80067475, {7, 9, 10, 11, 12, 13});
	// The first suspend character is reported in both of the first two places, so the 9 that was
	// put second does not come back.
	EXPECT_EQ(get(0x40067474), (std::vector<int>{7, 7, 10, 11, 12, 13}))
	    << "the delayed-suspend byte has no effect";
}

tty_driver *console_driver;
void *console_tty_device(console *, int *index)
{
	*index = 1;
	return console_driver;
}
void console_sink(console *, const char *, unsigned) {}

TEST_F(Tty, ConsoleOpensWithoutBlockingAndIsNoControllingTerminal)
{
	console con = {.name = "fakecon", .write = console_sink, .device = console_tty_device};
	con.index = 0;
	console_driver = driver;
	ASSERT_EQ(console_register(&con), 0);
	file *f = open(tty_devnum(TTYAUX_MAJOR, 1), 0);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(file_tty(f)->index, 1);
	EXPECT_EQ(f->flags & TTY_O_NONBLOCK, 0u) << "non-blocking only during the open";
	EXPECT_EQ(get_current()->signal->ctty, nullptr);
	char text[64];
	int len = tty_console_active_show(text, sizeof(text));
	EXPECT_EQ(std::string(text, size_t(len)), "ttyF1\n");
	// Closed here and taken off the list, so that the line is released before the console, a local
	// object, is unregistered and TearDown() does not close the file again.
	close(f);
	opened.clear();
	EXPECT_EQ(console_unregister(&con), 0);
}

TEST_F(Tty, ConsoleRedirect)
{
	console con = {.name = "fakecon", .write = console_sink, .device = console_tty_device};
	con.index = 0;
	console_driver = driver;
	ASSERT_EQ(console_register(&con), 0);
	file *cons = open(tty_devnum(TTYAUX_MAJOR, 1), 0); /* line 1 */
	cons->ops = &tty_console_file_ops;
	file *line0 = open();
	line0->mode |= FM_CAN_WRITE;
	// Files made by open() are zeroed, so the count is given a starting value here to make the
	// redirect's own reference show as 2.
	line0->refs = 1;
	tty_termios s = settings(cons);
	s.c_oflag &= ~OPOST;
	set(cons, s);

	host_capabilities = 0;
	EXPECT_EQ(tty_ioctl(line0, 0x541D, 0), -EPERM);
	host_capabilities = ~0ull;
	// Only a file open for writing can take the console's output, so the request fails although
	// the capability is back.
	line0->mode &= ~FM_WRITE;
	EXPECT_EQ(tty_ioctl(line0, 0x541D, 0), -EBADF);
	line0->mode |= FM_WRITE;
	EXPECT_EQ(tty_ioctl(line0, 0x541D, 0), 0);
	EXPECT_EQ(line0->refs, 2) << "the redirect holds the file";
	EXPECT_EQ(tty_ioctl(line0, 0x541D, 0), -EBUSY);
	EXPECT_EQ(write(cons, "to0"), 3);
	EXPECT_EQ(fake.write_lines, (std::vector<int>{0})) << "console writes go to line 0";
	EXPECT_EQ(tty_ioctl(cons, 0x541D, 0), 0) << "on /dev/console: the redirect ends";
	EXPECT_EQ(line0->refs, 1);
	fake.write_lines.clear();
	EXPECT_EQ(write(cons, "to1"), 3);
	EXPECT_EQ(fake.write_lines, (std::vector<int>{1}));

	/* A hangup of the redirect's own line takes it out. */
	EXPECT_EQ(tty_ioctl(line0, 0x541D, 0), 0);
	tty_hangup_sync(file_tty(line0));
	EXPECT_EQ(line0->refs, 1);
	fake.write_lines.clear();
	EXPECT_EQ(write(cons, "to1"), 3);
	EXPECT_EQ(fake.write_lines, (std::vector<int>{1}));
	for (file *f : opened)
		close(f);
	opened.clear();
	EXPECT_EQ(console_unregister(&con), 0);
}

TEST_F(Tty, PacketModeReads)
{
	file *master = open();
	file *peer = open(tty_devnum(FAKE_MAJOR, 1));
	tty *m = file_tty(master), *p = file_tty(peer);
	// The two lines are joined by hand to look like a pseudo-terminal pair; the driver knows
	// nothing of it.
	m->link = p;
	p->link = m;
	raw(master, 1, 0);
	m->packet = true;
	feed(master, "ab");
	std::string got;
	EXPECT_EQ(read(master, &got, 10), 3);
	EXPECT_EQ(got, std::string("\0ab", 3)) << "a 0 byte before data";
	EXPECT_EQ(tty_ioctl(peer, 0x2000741F, 0), 0) << "the peer flushes its input";
	EXPECT_EQ(p->ctrl_status, 0x01);
	// Data is waiting while a status is pending. The status must come first and alone, so the read
	// returns one byte although there is room for 10, and "cd" follows with its own leading 0.
	feed(master, "cd");
	EXPECT_EQ(read(master, &got, 10), 1);
	EXPECT_EQ(got, "\x01") << "the status alone";
	EXPECT_EQ(p->ctrl_status, 0) << "taken";
	EXPECT_EQ(read(master, &got, 10), 3);
	EXPECT_EQ(got, std::string("\0cd", 3));
	// Taken apart before the files are closed, as the release handles a linked tty together with
	// its peer.
	m->link = p->link = nullptr;
}

TEST_F(Tty, DriversGetTheirOwnFlipQueue)
{
	ASSERT_NE(driver->flip_wq, nullptr) << "a driver with a name";
	EXPECT_EQ(ports[0].flip_wq, driver->flip_wq);
	tty_driver *d = __tty_alloc_driver(1, nullptr, TTY_DRIVER_SHARED_FLIP_QUEUE);
	ASSERT_FALSE(is_error_ptr(d));
	d->driver_name = "shared";
	d->name = "ttyS";
	d->major = FAKE_MAJOR + 1;
	d->ops = &fake_ops;
	tty_port port;
	tty_port_init(&port);
	// Attached while the driver is unregistered and has no queue. The later registrations must
	// therefore reach ports that were there before them.
	tty_port_attach_line(&port, d, 0);
	ASSERT_EQ(tty_register_driver(d), 0);
	EXPECT_EQ(d->flip_wq, nullptr);
	EXPECT_EQ(port.flip_wq, nullptr) << "the system's queue serves it";
	tty_unregister_driver(d);
	// The same driver registers a second time without the flag, which shows that the choice of
	// queue is made at each registration and undone by the unregistration.
	d->flags &= ~TTY_DRIVER_SHARED_FLIP_QUEUE;
	ASSERT_EQ(tty_register_driver(d), 0);
	EXPECT_NE(d->flip_wq, nullptr);
	EXPECT_EQ(port.flip_wq, d->flip_wq);
	tty_unregister_driver(d);
	EXPECT_EQ(d->flip_wq, nullptr);
	EXPECT_EQ(port.flip_wq, nullptr) << "the queue went with the registration";
	tty_port_destroy(&port);
	tty_driver_kref_put(d);
}

TEST_F(Tty, SecureAttentionKillsTheHolders)
{
	file *f = open();
	tty *t = file_tty(f);
	task_struct *holder = make_child(0), *bystander = make_child(0);
	ASSERT_NE(holder, nullptr);
	ASSERT_NE(bystander, nullptr);
	// Having the tty as its controlling terminal is all that marks this child; the bystander has
	// no tie to it and must not be killed.
	holder->signal->ctty = tty_kref_get(t);
	feed(f, "typed ahead\n");
	tty_secure_attention(t);
	// The kill may be queued for the single task or for its whole process, so either place counts.
	EXPECT_TRUE(signal_set_has(&holder->pending.signal, SIGKILL) ||
		    signal_set_has(&holder->signal->shared_pending.signal, SIGKILL));
	EXPECT_FALSE(signal_set_has(&bystander->pending.signal, SIGKILL) ||
		     signal_set_has(&bystander->signal->shared_pending.signal, SIGKILL));
	EXPECT_EQ(read(f, nullptr, 20), -EAGAIN) << "the input was flushed";
	tty_clear_controlling(holder);
}

/* A sleeper that leaves the read queue after its third wake-up. */
int sleeper_wakes;
rcu_callback resume_release;
int leave_after_three(wait_entry *e, unsigned, int, void *)
{
	// Taking itself off the queue is what lets the release finish, as that goes on while the read
	// queue has sleepers. Leaving only at the third wake-up proves that it wakes them again and
	// again and not just once.
	if (++sleeper_wakes == 3)
		list_del_init(&e->link);
	/* The releasing task sleeps next; let the grace period wake it. */
	call_rcu(&resume_release, [](rcu_callback *) { (void)wake_up_process(&init_task); });
	return 1;
}

TEST_F(Tty, ReleaseWaitsForSleepingReaders)
{
	file *f = open();
	tty *t = file_tty(f);
	wait_entry sleeper = {.wake_fn = leave_after_three};
	INIT_LIST_HEAD(&sleeper.link);
	// Stands for a reader that is still asleep when the last file is closed; no real task is
	// behind the entry, only its wake function.
	add_wait_queue(&t->read_wait, &sleeper);
	sleeper_wakes = 0;
	close(f);
	opened.clear();
	EXPECT_EQ(sleeper_wakes, 3) << "woken until it left";
}

} // namespace
