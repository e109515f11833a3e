/*
 * The framebuffer on the booted console: /dev/fb0's settings records and
 * requests (bad settings, check-only, pan, blank, cursor, colour maps,
 * console maps), the "fb0" and "fbcon" attributes, the console's font
 * requests (512 glyphs moving the cells' attributes) and resizing, drawing
 * through the mapping read back with read(), the write bounds, and last the test
 * picture that tools/fbcon_picture.py compares with a snapshot of the
 * screen: a line in the default colours, a red and a green word, the last
 * row, and a white rectangle drawn through the mapping.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

struct bitfield {
	unsigned offset, length, msb_right;
};
struct var_info {
	unsigned xres, yres, xres_virtual, yres_virtual, xoffset, yoffset, bits_per_pixel,
	    grayscale;
	bitfield red, green, blue, transp;
	unsigned nonstd, activate, height, width, accel_flags, pixclock;
	unsigned margins[6];
	unsigned sync, vmode, rotate, reserved[5];
};
static_assert(sizeof(var_info) == 160);
struct fix_info {
	char id[16];
	unsigned smem_start, smem_len, type, type_aux, visual;
	unsigned short xpanstep, ypanstep, ywrapstep, pad;
	unsigned line_length, mmio_start, mmio_len, accel;
	unsigned short capabilities, reserved[3];
};
static_assert(sizeof(fix_info) == 68);
struct color_map {
	unsigned start, len;
	unsigned short *red, *green, *blue, *transp;
};
struct con2fb {
	unsigned console, framebuffer;
};
struct font_op {
	unsigned op, flags, width, height, charcount, data;
};

constexpr int OPEN_NOCTTY = 0x100;
constexpr unsigned GET_VAR = 0x4600, PUT_VAR = 0x4601, GET_FIX = 0x4602, PUT_CMAP = 0x4605,
		   PAN = 0x4606, CURSOR = 0xC0484608, GET_CON2FB = 0x460F, PUT_CON2FB = 0x4610,
		   BLANK = 0x4611, KDFONTOP = 0x4B72, GET_HI_FONT_MASK = 0x560D, VT_RESIZE = 0x5609;
constexpr unsigned XRES = 640, YRES = 480, LINE = 1280, FRAME = LINE * YRES;
constexpr const char *FB0 = "/sys/class/graphics/fb0/";

int ioctl_errno(int fd, unsigned long req, void *arg)
{
	return ioctl(fd, req, arg) < 0 ? errno : 0;
}

const char *attr(const char *name)
{
	char path[96];
	snprintf(path, sizeof(path), "%s%s", FB0, name);
	return check::file_text(path);
}

int attr_write(const char *name, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "%s%s", FB0, name);
	return check::write_errno(path, text);
}

void settings(int fd)
{
	var_info var;
	CHECK(ioctl(fd, GET_VAR, &var) == 0);
	CHECK(var.xres == XRES && var.yres == YRES && var.bits_per_pixel == 16);
	CHECK(var.red.offset == 11 && var.red.length == 5);
	CHECK(var.green.offset == 5 && var.green.length == 6);
	CHECK(var.blue.offset == 0 && var.blue.length == 5);
	fix_info fix;
	CHECK(ioctl(fd, GET_FIX, &fix) == 0);
	CHECK(!strcmp(fix.id, "gcnfb"));
	CHECK(fix.line_length == LINE && fix.smem_len >= FRAME);

	var_info bad = var;
	bad.xres = 7;
	CHECK(ioctl_errno(fd, PUT_VAR, &bad) == EINVAL);
	var_info test = var;
	test.activate = 2;
	CHECK(ioctl(fd, PUT_VAR, &test) == 0);
	test.activate = var.activate;
	CHECK(!memcmp(&test, &var, sizeof(var)));
	var_info pan = var;
	pan.yoffset = 1;
	CHECK(ioctl_errno(fd, PAN, &pan) == EINVAL);

	CHECK(ioctl_errno(fd, BLANK, reinterpret_cast<void *>(5)) == EINVAL);
	CHECK(ioctl(fd, BLANK, reinterpret_cast<void *>(4)) == 0);
	CHECK(!strcmp(attr("blank"), "4\n"));
	CHECK(ioctl(fd, BLANK, reinterpret_cast<void *>(0)) == 0);
	char cursor[72] = {};
	CHECK(ioctl_errno(fd, CURSOR, cursor) == EINVAL);
	CHECK(ioctl_errno(fd, 0x46ff, nullptr) == ENOTTY);
	unsigned short c[2] = {};
	color_map huge = {0, 1u << 30, c, c, c, nullptr};
	CHECK(ioctl_errno(fd, PUT_CMAP, &huge) == E2BIG);
	con2fb map = {1, 99};
	CHECK(ioctl(fd, GET_CON2FB, &map) == 0 && map.framebuffer == 0);
	map.console = 0;
	CHECK(ioctl_errno(fd, GET_CON2FB, &map) == EINVAL);
	/* Mapping a console to the framebuffer it already uses changes nothing. */
	con2fb same = {1, 0}, beyond = {1, 32}, none = {0, 0};
	CHECK(ioctl(fd, PUT_CON2FB, &same) == 0);
	CHECK(ioctl_errno(fd, PUT_CON2FB, &beyond) == EINVAL);
	CHECK(ioctl_errno(fd, PUT_CON2FB, &none) == EINVAL);
}

/*
 * The attribute byte of tty1's first cell, through /dev/vcsa1: the cell as
 * the machine stores it, behind the 4-byte header.
 */
unsigned char cell_attribute(void)
{
	unsigned char head[6] = {};
	int fd = open("/dev/vcsa1", O_RDONLY, 0);
	CHECK(fd >= 0 && read(fd, head, sizeof(head)) == sizeof(head));
	if (fd >= 0)
		close(fd);
	unsigned short cell;
	memcpy(&cell, head + 4, 2);
	return (unsigned char)(cell >> 8);
}

/* The console's font: read back, refused with 257 glyphs, loaded with 512 and again as it was. */
void console_font(void)
{
	int tty = open("/dev/tty1", O_RDWR | OPEN_NOCTTY, 0);
	CHECK(tty >= 0);
	if (tty < 0)
		return;
	static unsigned char glyphs[512 * 32];
	font_op get = {1, 0, 8, 16, 512, unsigned(reinterpret_cast<unsigned long>(glyphs))};
	CHECK(ioctl(tty, KDFONTOP, &get) == 0);
	CHECK(get.width == 8 && get.height == 16 && get.charcount == 256);
	/* 'A' of the 8 x 16 set, 32 bytes a glyph slot. */
	CHECK(glyphs['A' * 32 + 2] == 0x10 && glyphs['A' * 32 + 5] == 0xc6);
	font_op set = {0, 0, 8, 16, 257, get.data};
	CHECK(ioctl_errno(tty, KDFONTOP, &set) == EINVAL);
	/*
	 * 512 glyphs move every cell's attribute a bit up (bit 8 then picks
	 * the upper glyphs); 256 again move it back: a red Q in the corner.
	 */
	const char q[] = "\033[H\033[31mQ\033[m";
	CHECK(write(tty, q, sizeof(q) - 1) == sizeof(q) - 1);
	unsigned char before = cell_attribute(), after_512, after_256;
	set.charcount = 512;
	CHECK(ioctl(tty, KDFONTOP, &set) == 0);
	after_512 = cell_attribute();
	unsigned short mask = 0;
	CHECK(ioctl(tty, GET_HI_FONT_MASK, &mask) == 0 && mask == 0x100);
	set.charcount = 256;
	CHECK(ioctl(tty, KDFONTOP, &set) == 0);
	after_256 = cell_attribute();
	CHECK(before == 0x04 && after_512 == 0x08 && after_256 == 0x04);
	CHECK(ioctl(tty, GET_HI_FONT_MASK, &mask) == 0 && mask == 0);
	close(tty);
}

/*
 * Resizing the terminals: 100 x 40 cells need more than any mode of the
 * framebuffer holds; the current 80 x 30 fits as it is.
 */
void console_resize(void)
{
	int tty = open("/dev/tty1", O_RDWR | OPEN_NOCTTY, 0);
	CHECK(tty >= 0);
	if (tty < 0)
		return;
	unsigned short too_large[3] = {40, 100, 0}, current[3] = {30, 80, 0};
	CHECK(ioctl_errno(tty, VT_RESIZE, too_large) == EINVAL);
	CHECK(ioctl(tty, VT_RESIZE, current) == 0);
	close(tty);
}

void attributes(void)
{
	CHECK(!strcmp(attr("bits_per_pixel"), "16\n"));
	CHECK(!strcmp(attr("virtual_size"), "640,480\n"));
	CHECK(!strcmp(attr("stride"), "1280\n"));
	CHECK(!strcmp(attr("name"), "gcnfb\n"));
	CHECK(!strncmp(attr("modes"), "U:640x480", 9));
	CHECK(attr_write("blank", "9") == 0);
	CHECK(!strcmp(attr("blank"), "4\n"));
	CHECK(attr_write("blank", "0") == 0);
	char modes[57] = {};
	char path[96];
	snprintf(path, sizeof(path), "%smodes", FB0);
	int fd = open(path, O_WRONLY, 0);
	CHECK(fd >= 0 && write(fd, modes, sizeof(modes)) < 0 && errno == EINVAL);
	if (fd >= 0)
		close(fd);
	const char *blink = "/sys/class/graphics/fbcon/cursor_blink";
	CHECK(check::write_errno(blink, "0") == 0);
	CHECK(!strcmp(check::file_text(blink), "0\n"));
}

/* A 64 x 32 rectangle of one colour drawn through the mapping at (x, y). */
void fill(unsigned short *frame, unsigned x, unsigned y, unsigned short colour)
{
	for (unsigned r = 0; r < 32; r++)
		for (unsigned c = 0; c < 64; c++)
			frame[(y + r) * XRES + x + c] = colour;
}

void memory(int fd)
{
	void *p = mmap(nullptr, FRAME, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	auto *frame = static_cast<unsigned short *>(p);
	fill(frame, 100, 40, 0x07E0);
	unsigned short line[64];
	CHECK(lseek(fd, (50 * XRES + 100) * 2, SEEK_SET) == (50 * XRES + 100) * 2);
	CHECK(read(fd, line, sizeof(line)) == sizeof(line));
	bool same = true;
	for (unsigned short v : line)
		same = same && v == 0x07E0;
	CHECK(same);
	fill(frame, 100, 40, 0);
	CHECK(munmap(p, FRAME) == 0);

	char ten[10] = {};
	CHECK(lseek(fd, FRAME - 1, SEEK_SET) == FRAME - 1);
	CHECK(write(fd, ten, sizeof(ten)) == 1);
	CHECK(lseek(fd, FRAME, SEEK_SET) == FRAME);
	CHECK(write(fd, ten, sizeof(ten)) < 0 && errno == ENOSPC);
	CHECK(lseek(fd, FRAME + 1, SEEK_SET) == FRAME + 1);
	CHECK(write(fd, ten, sizeof(ten)) < 0 && errno == EFBIG);
}

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&t, nullptr);
}

/* The screen tools/fbcon_picture.py expects; keep the two in step. */
void picture(int fd)
{
	(void)syslog(8, nullptr, 1); /* console log level 1: no kernel lines on the screen */
	int tty = open("/dev/tty1", O_RDWR | OPEN_NOCTTY, 0);
	CHECK(tty >= 0);
	if (tty < 0)
		return;
	const char text[] = "\033c\033[?25l"
			    "Norva framebuffer console\r\n"
			    "\033[31mred\033[0m \033[32mgreen\033[0m\r\n"
			    "\033[30;1Hthe last row";
	CHECK(write(tty, text, sizeof(text) - 1) == sizeof(text) - 1);
	close(tty);
	void *p = mmap(nullptr, FRAME, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		fill(static_cast<unsigned short *>(p), 576, 448, 0xFFFF);
		CHECK(munmap(p, FRAME) == 0);
	}
	/* The scanned frame follows a few times a second. */
	sleep_ms(200);
	printf("fbcon picture ready\n");
	sleep_ms(1000);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(!strcmp(check::file_text("/proc/fb"), "0 gcnfb\n"));
	int fd = open("/dev/fb0", O_RDWR, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return check::finish("fb");
	settings(fd);
	attributes();
	console_font();
	console_resize();
	memory(fd);
	picture(fd);
	close(fd);
	return check::finish("fb");
}
