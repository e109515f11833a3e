/*
 * A virtual console from user space: text and control sequences written
 * to /dev/tty1, its answers read back without echo, and its cells read
 * and written through /dev/vcs1, /dev/vcsa1 and /dev/vcsu1: UTF-8 and
 * replacement glyphs, colours, the scrolling region, tabs, the alternate
 * screen, the window size, poll, and the screen devices' errors.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr int OPEN_NOCTTY = 0x100;
constexpr unsigned long SET_WINSIZE = 0x80087467;
constexpr unsigned long SET_LDISC = 0x5423;
constexpr uint32_t OUT_POST = 0x1;

struct winsize_record {
	uint16_t rows, cols, xpixel, ypixel;
};

int tty = -1, vcs = -1, vcsa = -1, vcsu = -1;

ssize_t write_at(int fd, const void *buf, size_t n, off_t off)
{
	if (lseek(fd, off, SEEK_SET) != off)
		return -1;
	return write(fd, buf, n);
}

void put(const char *s, size_t n)
{
	CHECK(write(tty, s, n) == ssize_t(n));
}

void put(const char *s)
{
	put(s, strlen(s));
}

/* A clean screen in the default state, with the cursor at home. */
void reset()
{
	put("\033c\033[2J\033[H");
}

unsigned char glyph(unsigned x, unsigned y)
{
	unsigned char c = 0;
	return pread64(vcs, &c, 1, y * 80 + x) == 1 ? c : 0xff;
}

/* The attribute byte of a cell: cells are big-endian, attribute first. */
unsigned attr(unsigned x, unsigned y)
{
	unsigned char c[2] = {};
	return pread64(vcsa, c, 2, 4 + (y * 80 + x) * 2) == 2 ? c[0] : 0x1ff;
}

uint32_t code(unsigned x, unsigned y)
{
	unsigned char c[4] = {};
	if (pread64(vcsu, c, 4, (y * 80 + x) * 4) != 4)
		return 0xffffffff;
	return uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
}

bool header(unsigned rows, unsigned cols, unsigned x, unsigned y)
{
	unsigned char h[4] = {};
	return pread64(vcsa, h, 4, 0) == 4 && h[0] == rows && h[1] == cols && h[2] == x &&
	       h[3] == y;
}

/* The answer the console gives within a second. */
bool answers(const char *want)
{
	char buf[32] = {};
	size_t got = 0, len = strlen(want);
	while (got < len) {
		pollfd p = {tty, POLLIN, 0};
		if (poll(&p, 1, 1000) != 1)
			break;
		ssize_t n = read(tty, buf + got, sizeof(buf) - 1 - got);
		if (n <= 0)
			break;
		got += size_t(n);
	}
	return got == len && !memcmp(buf, want, len);
}

bool open_fails(const char *path, int err)
{
	errno = 0;
	int fd = open(path, O_RDONLY, 0);
	if (fd >= 0)
		(void)close(fd);
	return fd == -1 && errno == err;
}

void text_and_wrap()
{
	reset();
	put("abc");
	CHECK(header(25, 80, 3, 0));
	CHECK(glyph(0, 0) == 'a' && glyph(1, 0) == 'b' && glyph(2, 0) == 'c');
	CHECK(attr(0, 0) == 0x07);
	char line[81];
	memset(line, 'x', 80);
	reset();
	put(line, 80);
	CHECK(header(25, 80, 79, 0));
	put("y");
	CHECK(glyph(0, 1) == 'y' && glyph(79, 0) == 'x');
	reset();
	put("\033[?7l");
	put(line, 80);
	put("z");
	CHECK(glyph(79, 0) == 'z' && glyph(0, 1) == ' ');
	CHECK(header(25, 80, 79, 0));
}

void unicode_and_glyphs()
{
	reset();
	/* Reading the Unicode form builds the console's Unicode screen. */
	CHECK(code(0, 0) == ' ');
	put("\xc3\x28");
	CHECK(code(0, 0) == 0xfffd && code(1, 0) == '(');
	CHECK(glyph(0, 0) == 0xfe && glyph(1, 0) == '(');
	reset();
	put("\xe0\x80\x80\xed\xa0\x80");
	CHECK(header(25, 80, 2, 0));
	CHECK(glyph(0, 0) == 0xfe && glyph(1, 0) == 0xfe);
	reset();
	put("\xc3\xa9");
	CHECK(glyph(0, 0) == 0x82);
	put("\033%@\033(0q\033(B\033%G");
	CHECK(glyph(1, 0) == 0xc4);
	put("\xef\xbc\xa1");
	CHECK(glyph(2, 0) == 'A');
	reset();
	CHECK(code(0, 0) == ' ');
	put("\033[1;80H\xe4\xb8\x80");
	CHECK(code(79, 0) == 0x4e00 && code(0, 1) == 0x200b);
	CHECK(header(25, 80, 1, 1));
}

void colours()
{
	reset();
	put("\033[38;5;196ma\033[0m\033[48;2;0;0;200mb\033[0m");
	CHECK(attr(0, 0) == 0x0c);
	CHECK(attr(1, 0) == 0x17);
	put("\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;31mc");
	CHECK(attr(2, 0) == 0x07 && glyph(2, 0) == 'c');
	/* A 16-parameter list still applies. */
	put("\033[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;31md\033[0m");
	CHECK(attr(3, 0) == 0x04);
}

void queries()
{
	reset();
	put("\033[6n");
	CHECK(answers("\033[1;1R"));
	put("\033[5;10r\033[?6h\033[6n");
	CHECK(answers("\033[1;1R"));
	put("\033[2;3H\033[6n");
	CHECK(answers("\033[2;3R"));
	put("\033[c");
	CHECK(answers("\033[?6c"));
	put("\033[5n");
	CHECK(answers("\033[0n"));
}

void region_tabs_alternate()
{
	reset();
	put("r1\033[4;1Hr4\033[2;3r\033[2;1H1\r\n2\r\n3\r\n4\r\n5");
	CHECK(glyph(0, 0) == 'r' && glyph(1, 0) == '1');
	CHECK(glyph(0, 3) == 'r' && glyph(1, 3) == '4');
	CHECK(glyph(0, 1) == '4' && glyph(0, 2) == '5');
	reset();
	put("\033[1;6H\033H\033[1;2H\t");
	CHECK(header(25, 80, 5, 0));
	put("\033[1;6H\033[0g\033[1;2H\t");
	CHECK(header(25, 80, 8, 0));
	reset();
	put("keep");
	put("\033[?1049h");
	CHECK(glyph(0, 0) == ' ');
	put("\033[Hother");
	CHECK(glyph(0, 0) == 'o');
	put("\033[?1049l");
	CHECK(glyph(0, 0) == 'k' && glyph(3, 0) == 'p' && glyph(4, 0) == ' ');
	CHECK(header(25, 80, 4, 0));
}

void screen_device_writes()
{
	reset();
	put("\033[31mq\033[0m");
	CHECK(write_at(vcs, "X", 1, 0) == 1);
	CHECK(glyph(0, 0) == 'X' && attr(0, 0) == 0x04);
	unsigned char cursor[2] = {10, 5};
	CHECK(write_at(vcsa, cursor, 2, 2) == 2);
	CHECK(header(25, 80, 10, 5));
	put("w");
	CHECK(glyph(10, 5) == 'w');
	/* A whole cell through the attribute form: attribute byte, then glyph. */
	unsigned char cell[2] = {0x1e, 'Q'};
	CHECK(write_at(vcsa, cell, 2, 4 + 2 * 2) == 2);
	CHECK(glyph(2, 0) == 'Q' && attr(2, 0) == 0x1e);
	/* Writes past the end stop; the Unicode form cannot be written. */
	CHECK(write_at(vcs, "Z", 1, 80 * 25) == 0);
	errno = 0;
	CHECK(write_at(vcsu, "ABCD", 4, 0) == -1 && errno == EOPNOTSUPP);
}

void screen_device_errors()
{
	CHECK(mknod("/dev/vcs_both", S_IFCHR | 0600, (7u << 8) | 192) == 0);
	CHECK(open_fails("/dev/vcs_both", EOPNOTSUPP));
	(void)unlink("/dev/vcs_both");
	CHECK(check::node_made("/dev/vcs2", S_IFCHR, 7, 2));
	CHECK(open_fails("/dev/vcs2", ENXIO));
	int tty2 = open("/dev/tty2", O_RDWR | OPEN_NOCTTY, 0);
	CHECK(tty2 >= 0);
	int vcs2 = open("/dev/vcs2", O_RDONLY, 0);
	CHECK(vcs2 >= 0);
	if (vcs2 >= 0)
		(void)close(vcs2);
	if (tty2 >= 0)
		(void)close(tty2);
	char buf[4];
	errno = 0;
	CHECK(pread64(vcsu, buf, 3, 0) == -1 && errno == EINVAL);
	put("\033%@");
	errno = 0;
	CHECK(pread64(vcsu, buf, 4, 0) == -1 && errno == EOPNOTSUPP);
	put("\033%G");
	CHECK(pread64(vcsu, buf, 4, 0) == 4);
	errno = 0;
	CHECK(pread64(vcs, buf, 1, -1) == -1 && errno == EINVAL);
	/* Only the standard line discipline is allowed on a console. */
	int disc = 27;
	errno = 0;
	CHECK(ioctl(tty, SET_LDISC, &disc) == -1 && errno == EINVAL);
}

void window_size()
{
	reset();
	char move[16];
	for (int row = 0; row < 25; row++) {
		snprintf(move, sizeof(move), "\033[%d;1H%c", row + 1, 'A' + row);
		put(move);
	}
	put("\033[16;1H");
	winsize_record ws = {20, 40, 0, 0};
	CHECK(ioctl(tty, SET_WINSIZE, &ws) == 0);
	unsigned char h[4] = {};
	CHECK(pread64(vcsa, h, 4, 0) == 4 && h[0] == 20 && h[1] == 40 && h[3] == 15);
	unsigned char first = 0, last = 0;
	CHECK(pread64(vcs, &first, 1, 0) == 1 && first == 'A');
	CHECK(pread64(vcs, &last, 1, 19 * 40) == 1 && last == 'T');
	ws = {25, 80, 0, 0};
	CHECK(ioctl(tty, SET_WINSIZE, &ws) == 0);
	CHECK(header(25, 80, 0, 15));
}

void poll_wakes()
{
	int fd = open("/dev/vcs1", O_RDONLY, 0);
	CHECK(fd >= 0);
	pollfd p = {fd, POLLPRI, 0};
	CHECK(poll(&p, 1, 0) == 0);
	put("poke");
	p.revents = 0;
	CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLPRI));
	char c;
	CHECK(pread64(fd, &c, 1, 0) == 1);
	p.revents = 0;
	CHECK(poll(&p, 1, 0) == 0);
	(void)close(fd);
}

/* tty0 is the foreground console; the placeholder driver and the parameters in /sys. */
void foreground_and_settings()
{
	CHECK(!strcmp(check::file_text("/sys/class/tty/tty0/active"), "tty1\n"));
	/* Minor 0 of the screen devices shows the foreground console. */
	int fg = open("/dev/vcsa", O_RDONLY, 0);
	unsigned char h[4] = {}, h1[4] = {};
	CHECK(fg >= 0 && pread64(fg, h, 4, 0) == 4 && pread64(vcsa, h1, 4, 0) == 4 &&
	      !memcmp(h, h1, 4));
	if (fg >= 0)
		(void)close(fg);
	/* UTF-8 consoles start with IUTF8 in their settings. */
	termios st = {};
	CHECK(ioctl(tty, TCGETS, &st) == 0 && (st.c_iflag & 0x4000));
	int fd = open("/dev/tty0", O_RDWR | OPEN_NOCTTY, 0);
	CHECK(fd >= 0);
	reset();
	CHECK(write(fd, "via0", 4) == 4);
	CHECK(glyph(0, 0) == 'v' && glyph(3, 0) == '0');
	if (fd >= 0)
		(void)close(fd);
	CHECK(!strcmp(check::file_text("/sys/class/vtconsole/vtcon0/name"), "(S) dummy device\n"));
	/*
	 * The start-up driver cannot be unbound: writing 0 changes nothing,
	 * whether it still draws the consoles or the framebuffer console took
	 * them over.
	 */
	const char *bind0 = "/sys/class/vtconsole/vtcon0/bind";
	char before[8] = {};
	strncpy(before, check::file_text(bind0), sizeof(before) - 1);
	CHECK(!strcmp(before, "1\n") || !strcmp(before, "0\n"));
	CHECK(check::write_text(bind0, "0"));
	CHECK(!strcmp(check::file_text(bind0), before));
	put("still");
	CHECK(glyph(4, 0) == 's');
	CHECK(!strcmp(check::file_text("/sys/module/vt/parameters/color"), "7\n"));
	CHECK(!strncmp(check::file_text("/sys/module/vt/parameters/default_red"), "0,170,0,170,",
		       12));
	CHECK(!strcmp(check::file_text("/sys/module/kernel/parameters/consoleblank"), "0\n"));
}

} // namespace

int main(int, char **, char **)
{
	tty = open("/dev/tty1", O_RDWR | OPEN_NOCTTY, 0);
	vcs = open("/dev/vcs1", O_RDWR, 0);
	vcsa = open("/dev/vcsa1", O_RDWR, 0);
	vcsu = open("/dev/vcsu1", O_RDWR, 0);
	CHECK(tty >= 0 && vcs >= 0 && vcsa >= 0 && vcsu >= 0);
	if (tty < 0 || vcs < 0 || vcsa < 0 || vcsu < 0)
		return check::finish("vt_screen");
	/* Raw bytes both ways: no echo, no line editing, no output processing. */
	termios t = {};
	CHECK(ioctl(tty, TCGETS, &t) == 0);
	t.c_lflag &= ~(ICANON | ECHO | ISIG);
	t.c_oflag &= ~OUT_POST;
	t.c_cc[VMIN] = 1;
	CHECK(ioctl(tty, TCSETS, &t) == 0);
	/* The cases assume 80 x 25 cells, whatever the display's own size. */
	unsigned char size[4] = {};
	CHECK(pread64(vcsa, size, 4, 0) == 4);
	winsize_record ws = {25, 80, 0, 0};
	CHECK(ioctl(tty, SET_WINSIZE, &ws) == 0);
	text_and_wrap();
	unicode_and_glyphs();
	colours();
	queries();
	region_tabs_alternate();
	screen_device_writes();
	screen_device_errors();
	window_size();
	poll_wakes();
	foreground_and_settings();
	ws = {size[0], size[1], 0, 0};
	CHECK(ioctl(tty, SET_WINSIZE, &ws) == 0);
	return check::finish("vt_screen");
}
