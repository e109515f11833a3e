/*
 * Edge events of the console's buttons, on the boot whose simulator
 * presses the power button each time the console shows "press the power
 * button" and the eject button at "press the eject button" (each press
 * lasts 100 ms): both edges of the power button with their sequence
 * numbers and timing, the same through a 10 ms software debounce (both
 * read at once by a 100-byte read), and an active-low rising-edge request
 * on the eject button, which fires at the release. A driver holding the buttons' lines is unbound
 * first and bound again at the end.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <norva/gpio_chardev.h>

#include "check.h"

namespace
{

constexpr unsigned POWER = 0, EJECT = 6;
constexpr const char *KEYS = "/sys/bus/platform/drivers/gpio-keys/";
constexpr uint64_t MS = 1000000;

char unbound[8][64];
int unbound_count;

/* Frees the buttons' lines from the driver that may hold them. */
void unbind_buttons()
{
	int dir = open(KEYS, O_RDONLY | O_DIRECTORY);
	if (dir < 0)
		return;
	char buf[2048];
	for (int n; (n = getdents64(dir, buf, sizeof(buf))) > 0;) {
		for (int at = 0; at < n;) {
			auto *e = reinterpret_cast<dirent64 *>(buf + at);
			at += e->d_reclen;
			if (e->d_type != DT_LNK || !strcmp(e->d_name, "module") ||
			    unbound_count == 8)
				continue;
			snprintf(unbound[unbound_count++], sizeof(unbound[0]), "%s", e->d_name);
		}
	}
	close(dir);
	char path[128];
	snprintf(path, sizeof(path), "%sunbind", KEYS);
	for (int i = 0; i < unbound_count; i++)
		CHECK(check::write_text(path, unbound[i]));
}

void bind_buttons()
{
	char path[128];
	snprintf(path, sizeof(path), "%sbind", KEYS);
	for (int i = 0; i < unbound_count; i++)
		CHECK(check::write_text(path, unbound[i]));
}

uint64_t now_ns()
{
	timespec ts = {0, 0};
	if (clock_gettime(CLOCK_MONOTONIC, &ts))
		return 0;
	return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

/* A request of one line with flags and, when period_us is not 0, a debounce. */
int request_line(int chip, unsigned offset, uint64_t flags, uint32_t period_us)
{
	gpio_line_request r;
	memset(&r, 0, sizeof(r));
	r.offsets[0] = offset;
	r.num_lines = 1;
	r.config.flags = flags;
	if (period_us) {
		r.config.num_attrs = 1;
		r.config.attrs[0].attr.id = GPIO_LINE_ATTR_DEBOUNCE;
		r.config.attrs[0].attr.debounce_period_us = period_us;
		r.config.attrs[0].mask = 1;
	}
	strcpy(r.consumer, "gpio-edges");
	if (ioctl(chip, GPIO_CMD_LINE_REQUEST, &r) < 0)
		return -errno;
	return r.fd;
}

/* The next event within timeout_ms: true when one was read. */
bool next_event(int fd, gpio_line_event *ev, int timeout_ms)
{
	pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) != 1)
		return false;
	return read(fd, ev, sizeof(*ev)) == ssize_t(sizeof(*ev));
}

void press(const char *button)
{
	printf("press the %s button\n", button);
}

/* Both edges of the power button, each a press of 100 ms. */
void both_edges(int chip, uint32_t debounce_us)
{
	int fd = request_line(chip, POWER,
			      GPIO_LINE_FLAG_INPUT | GPIO_LINE_FLAG_EDGE_RISING |
				  GPIO_LINE_FLAG_EDGE_FALLING,
			      debounce_us);
	if (!CHECK(fd >= 0)) {
		printf("gpio_edges: the power button's request: %d\n", fd);
		return;
	}
	if (debounce_us) {
		gpio_line_info info;
		memset(&info, 0, sizeof(info));
		info.offset = POWER;
		CHECK(ioctl(chip, GPIO_CMD_LINE_INFO, &info) == 0);
		CHECK(info.num_attrs == 1 && info.attrs[0].id == GPIO_LINE_ATTR_DEBOUNCE &&
		      info.attrs[0].debounce_period_us == debounce_us);
	}
	press("power");
	gpio_line_event down, up, extra;
	if (debounce_us) {
		/* Both queued before the read: 100 bytes take two whole events. */
		gpio_line_event two[3];
		pollfd p = {fd, POLLIN, 0};
		CHECK(poll(&p, 1, 5000) == 1);
		timespec settle = {0, 300000000};
		CHECK(nanosleep(&settle, nullptr) == 0);
		CHECK(read(fd, two, 100) == 2 * ssize_t(sizeof(gpio_line_event)));
		down = two[0];
		up = two[1];
	} else {
		CHECK(next_event(fd, &down, 5000));
		CHECK(next_event(fd, &up, 5000));
	}
	CHECK(down.id == GPIO_EDGE_RISING && up.id == GPIO_EDGE_FALLING);
	CHECK(down.offset == POWER && up.offset == POWER);
	CHECK(down.line_seqno == 1 && up.line_seqno == 2);
	CHECK(down.seqno == 1 && up.seqno == 2);
	uint64_t apart = up.timestamp_ns - down.timestamp_ns;
	if (!CHECK(apart >= 90 * MS && apart <= 110 * MS))
		printf("gpio_edges: edges %llu ns apart\n", (unsigned long long)apart);
	/* Exactly two: nothing more comes. */
	CHECK(!next_event(fd, &extra, 300));
	close(fd);
}

/* An active-low rising edge is the wire's falling one: the release. */
void eject_release(int chip)
{
	int fd = request_line(
	    chip, EJECT,
	    GPIO_LINE_FLAG_INPUT | GPIO_LINE_FLAG_ACTIVE_LOW | GPIO_LINE_FLAG_EDGE_RISING, 0);
	if (!CHECK(fd >= 0))
		return;
	uint64_t asked = now_ns();
	press("eject");
	gpio_line_event ev, extra;
	CHECK(next_event(fd, &ev, 5000));
	CHECK(ev.id == GPIO_EDGE_RISING && ev.offset == EJECT && ev.line_seqno == 1);
	uint64_t after = ev.timestamp_ns - asked;
	if (!CHECK(after >= 90 * MS && after <= 150 * MS))
		printf("gpio_edges: the event came %llu ns after the press\n",
		       (unsigned long long)after);
	/* Released: the line reads 1, active low. */
	gpio_line_values v = {0, 1};
	CHECK(ioctl(fd, GPIO_CMD_GET_VALUES, &v) == 0 && v.bits == 1);
	CHECK(!next_event(fd, &extra, 300));
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	unbind_buttons();
	int chip = open("/dev/gpiochip0", O_RDWR);
	if (CHECK(chip >= 0)) {
		both_edges(chip, 0);
		both_edges(chip, 10000);
		eject_release(chip);
		close(chip);
	}
	bind_buttons();
	return check::finish("gpio_edges");
}
