/*
 * Device nodes that follow the devices, on the default image with a USB
 * keyboard and a stick plugged in: the keyboard's node /dev/input/event1
 * appears and carries its name and a key press and release (Scroll Lock
 * lit through it makes the keyboard type "a"); the stick's first partition
 * gets /dev/sda1, which mounts; /dev/rfkill is there with mode 0600.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "disk_io.h"
#include "usb_keyboard.h"

namespace
{

using namespace usb_keyboard;

/* The keyboard's node, waiting up to 10 s for it; -1 when it never comes. */
int open_event1()
{
	for (int tries = 0; tries < 100; tries++) {
		int fd = open("/dev/input/event1", O_RDWR);
		if (fd >= 0)
			return fd;
		disk_io::nap_ms(100);
	}
	return -1;
}

/* The next key record (scan codes, reports and LED changes skipped), waiting up to 10 s. */
bool next_key(int fd, input_event_record &r)
{
	for (;;) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 10000) != 1 || read(fd, &r, sizeof(r)) != ssize_t(sizeof(r)))
			return false;
		if (r.type == EV_KEY)
			return true;
	}
}

void keyboard()
{
	int fd = open_event1();
	if (!CHECK(fd >= 0))
		return;
	char name[64] = {};
	CHECK(ioctl(fd, evdev_get_name(sizeof(name)), name) > 0 && !strcmp(name, NAME));
	CHECK(send(fd, EV_LED, LED_SCROLLL, 1));
	input_event_record r;
	CHECK(next_key(fd, r) && r.code == 30 && r.value == 1);
	CHECK(next_key(fd, r) && r.code == 30 && r.value == 0);
	close(fd);
}

void stick()
{
	if (!CHECK(disk_io::wait_for_node("/dev/sda1")))
		return;
	CHECK(check::dir_made("/mnt"));
	if (CHECK(mount("/dev/sda1", "/mnt", "vfat", MS_RDONLY, nullptr) == 0))
		CHECK(umount2("/mnt", 0) == 0);
}

void rfkill()
{
	struct stat64 st;
	CHECK(stat64("/dev/rfkill", &st) == 0 && st.st_mode == (S_IFCHR | 0600));
}

} // namespace

int main(int, char **, char **)
{
	keyboard();
	stick();
	rfkill();
	return check::finish("devnodes");
}
