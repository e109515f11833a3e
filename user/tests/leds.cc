/*
 * The LED core and triggers on the booted console, through the test
 * module "led" (/tests/mod/led.ko), which makes one LED as the LED class
 * would and checks the "trigger" attribute and blinking as it loads: the
 * load succeeds only when those checks passed. Then the keyboard's
 * caps-lock trigger, the LED's default, drives it: the console's LED
 * override (KDSETLED on /dev/tty0) turns caps lock on and off, and the
 * module's "level" follows; unloading takes the LED away.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr unsigned KDSETLED_CMD = 0x4B32, LED_CAPS = 0x4, LED_FROM_KEYBOARD = 0xff;
constexpr const char *LEVEL = "/sys/module/led/parameters/level";

int set_leds(int tty, unsigned leds)
{
	return ioctl(tty, KDSETLED_CMD, reinterpret_cast<void *>(uintptr_t(leds)));
}

/* Whether the LED's level reads text within about a second. */
bool level_becomes(const char *text)
{
	for (int tries = 0; tries < 100; tries++) {
		if (!strcmp(check::file_text(LEVEL), text))
			return true;
		timespec pause = {0, 10000000};
		(void)nanosleep(&pause, nullptr);
	}
	printf("leds: level %s", check::file_text(LEVEL));
	return false;
}

} // namespace

int main(int, char **, char **)
{
	check::log_mark();
	int fd = open("/tests/mod/led.ko", O_RDONLY);
	if (!CHECK(fd >= 0))
		return check::finish("leds");
	int loaded = module_load_fd(fd, "", 0) == 0 ? 0 : errno;
	close(fd);
	if (!CHECK(loaded == 0))
		printf("leds: the module's load: errno %d\n", loaded);
	CHECK(check::log_has("led: ") && !check::log_has("led: check failed"));
	if (loaded)
		return check::finish("leds");

	CHECK(level_becomes("0\n"));
	int tty = open("/dev/tty0", O_RDWR);
	if (CHECK(tty >= 0)) {
		CHECK(set_leds(tty, LED_CAPS) == 0);
		CHECK(level_becomes("255\n"));
		CHECK(set_leds(tty, 0) == 0);
		CHECK(level_becomes("0\n"));
		CHECK(set_leds(tty, LED_FROM_KEYBOARD) == 0);
		close(tty);
	}
	CHECK(delete_module("led", 0) == 0);
	CHECK(access("/sys/module/led", F_OK) < 0 && errno == ENOENT);
	return check::finish("leds");
}
