/*
 * /dev/rfkill over the network test image's two radio switches (a
 * wireless one, and a Bluetooth one whose driver refuses blocks): a new
 * reader gets an add event per switch, a change-all request blocks the
 * wireless switch and reports it, the refused block leaves the other
 * switch unblocked and unreported, the record size follows the ioctl,
 * and the class's files show the state; "state" takes only 0 and 1.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned RFKILL_IOC_MAX_SIZE = 0x40045202;

struct [[gnu::packed]] rfkill_record {
	unsigned idx;
	unsigned char type, op, soft, hard, reasons;
};

bool read_text(const char *path, char *buf, unsigned size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	int n = int(read(fd, buf, size - 1));
	close(fd);
	if (n < 0)
		return false;
	buf[n] = 0;
	return true;
}

int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = int(write(fd, text, strlen(text)));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* The sysfs directory of the switch named name (rfkill0 or rfkill1), into dir. */
const char *switch_dir(const char *name, char (&dir)[64])
{
	for (int i = 0; i < 2; i++) {
		char path[64], text[32];
		snprintf(path, sizeof(path), "/sys/class/rfkill/rfkill%d/name", i);
		if (read_text(path, text, sizeof(text)) && !strncmp(text, name, strlen(name))) {
			snprintf(dir, sizeof(dir), "/sys/class/rfkill/rfkill%d", i);
			return dir;
		}
	}
	return nullptr;
}

bool attr_is(const char *dir, const char *attr, const char *want)
{
	char path[96], text[32];
	snprintf(path, sizeof(path), "%s/%s", dir, attr);
	return read_text(path, text, sizeof(text)) && !strcmp(text, want);
}

void events(const char *node)
{
	int fd = open(node, O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0);
	rfkill_record r[2] = {};
	/* One add event a switch, 8 bytes each by default. */
	CHECK(read(fd, &r[0], sizeof(r[0])) == 8 && r[0].op == 0);
	CHECK(read(fd, &r[1], sizeof(r[1])) == 8 && r[1].op == 0);
	CHECK((r[0].type == 1 && r[1].type == 2) || (r[0].type == 2 && r[1].type == 1));
	CHECK(r[0].soft == 0 && r[0].hard == 0 && r[1].soft == 0);
	rfkill_record none;
	CHECK(read(fd, &none, sizeof(none)) < 0 && errno == EAGAIN);

	/* Block every switch: only the wireless one changes, and it alone is reported. */
	unsigned size = 9;
	CHECK(ioctl(fd, RFKILL_IOC_MAX_SIZE, &size) == 0);
	rfkill_record all = {0, 0, 3, 1, 0, 0};
	CHECK(write(fd, &all, 7) == 7);
	rfkill_record ev = {};
	CHECK(read(fd, &ev, sizeof(ev)) == 9 && ev.op == 2 && ev.type == 1 && ev.soft == 1);
	CHECK(read(fd, &ev, sizeof(ev)) < 0 && errno == EAGAIN);

	char wlan_dir[64], bt_dir[64];
	const char *wlan = switch_dir("tpair-radio", wlan_dir);
	const char *bt = switch_dir("tpair-stuck", bt_dir);
	CHECK(wlan && bt);
	if (wlan && bt) {
		CHECK(attr_is(wlan, "type", "wlan\n") && attr_is(bt, "type", "bluetooth\n"));
		CHECK(attr_is(wlan, "soft", "1\n") && attr_is(wlan, "state", "0\n") &&
		      attr_is(wlan, "hard", "0\n") && attr_is(wlan, "hard_block_reasons", "0x0\n"));
		CHECK(attr_is(bt, "soft", "0\n") && attr_is(bt, "state", "1\n"));
		/* Unblock through the class: a change event for the reader. */
		char path[96];
		snprintf(path, sizeof(path), "%s/state", wlan);
		CHECK(write_text(path, "1") == 0);
		CHECK(attr_is(wlan, "soft", "0\n"));
		CHECK(read(fd, &ev, sizeof(ev)) == 9 && ev.op == 2 && ev.soft == 0);
		CHECK(write_text(path, "2") == -EINVAL);
		CHECK(write_text(path, "x") == -EINVAL);
	}
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(mkdir("/tmp", 01777) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/rfkdev", 0755) == 0 || errno == EEXIST);
	CHECK(mount("devtmpfs", "/tmp/rfkdev", "devtmpfs", 0, nullptr) == 0);
	events("/tmp/rfkdev/rfkill");
	CHECK(umount2("/tmp/rfkdev", 0) == 0);
	CHECK(rmdir("/tmp/rfkdev") == 0);
	return check::finish("rfkill_switch");
}
