/*
 * The GPIO character device on the booted console: /dev/gpiochip0 for the
 * GPIO block, its chip and line descriptions, line requests of the free
 * DEBUG lines (16-23) as outputs and inputs, values read back through the
 * input register, the refusals of bad requests and configurations, line
 * watches with their change records, and a request file's reads and
 * fdinfo. SHUTDOWN and FAN are never touched.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <norva/gpio_chardev.h>

#include "check.h"

namespace
{

constexpr const char *CHIP = "/dev/gpiochip0";
constexpr unsigned DEBUG0 = 16, DEBUG4 = 20, DEBUG5 = 21, DEBUG6 = 22;

/* The result of an ioctl as 0 or -errno. */
int call(int fd, unsigned cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

gpio_line_request request_of(unsigned first, unsigned count, uint64_t flags)
{
	gpio_line_request r;
	memset(&r, 0, sizeof(r));
	for (unsigned i = 0; i < count; i++)
		r.offsets[i] = first + i;
	r.num_lines = count;
	r.config.flags = flags;
	strcpy(r.consumer, "gpio-test");
	return r;
}

/* A request's file descriptor, or -errno. */
int request_lines(int chip, gpio_line_request *r)
{
	int ret = call(chip, GPIO_CMD_LINE_REQUEST, r);
	return ret ? ret : r->fd;
}

gpio_line_info info_of(int chip, unsigned offset, int *ret)
{
	gpio_line_info info;
	memset(&info, 0, sizeof(info));
	info.offset = offset;
	*ret = call(chip, GPIO_CMD_LINE_INFO, &info);
	return info;
}

void chip_and_lines(int chip)
{
	gpio_chip_info ci;
	memset(&ci, 0xff, sizeof(ci));
	CHECK(call(chip, GPIO_CMD_CHIP_INFO, &ci) == 0);
	CHECK(!strcmp(ci.name, "gpiochip0"));
	CHECK(!strcmp(ci.label, "d8000c0.gpio"));
	CHECK(ci.lines == 24);

	int ret;
	gpio_line_info info = info_of(chip, 1, &ret);
	CHECK(ret == 0 && !strcmp(info.name, "SHUTDOWN") && info.offset == 1);
	info = info_of(chip, DEBUG0, &ret);
	CHECK(ret == 0 && !strcmp(info.name, "DEBUG0"));
	CHECK(info.flags == GPIO_LINE_FLAG_INPUT); /* an unclaimed input */
	CHECK(info.consumer[0] == 0 && info.num_attrs == 0);
	info = info_of(chip, 24, &ret);
	CHECK(ret == -EINVAL);
	memset(&info, 0, sizeof(info));
	info.offset = DEBUG0;
	info.padding[2] = 1;
	CHECK(call(chip, GPIO_CMD_LINE_INFO, &info) == -EINVAL);
	/* Commands the node does not know, and a record at a bad address. */
	CHECK(call(chip, 0xc100b4ff, &info) == -EINVAL);
	CHECK(call(chip, GPIO_CMD_CHIP_INFO, reinterpret_cast<void *>(16)) == -EFAULT);
}

uint64_t get_values(int fd, uint64_t mask, int *ret)
{
	gpio_line_values v = {0, mask};
	*ret = call(fd, GPIO_CMD_GET_VALUES, &v);
	return v.bits;
}

int set_values(int fd, uint64_t bits, uint64_t mask)
{
	gpio_line_values v = {bits, mask};
	return call(fd, GPIO_CMD_SET_VALUES, &v);
}

void outputs_and_inputs(int chip)
{
	/* DEBUG0-3 as outputs starting at 0101 (DEBUG1 and DEBUG3 high). */
	gpio_line_request r = request_of(DEBUG0, 4, GPIO_LINE_FLAG_OUTPUT);
	r.config.num_attrs = 1;
	r.config.attrs[0].attr.id = GPIO_LINE_ATTR_OUTPUT_VALUES;
	r.config.attrs[0].attr.values = 0xa;
	r.config.attrs[0].mask = 0xf;
	int out = request_lines(chip, &r);
	if (!CHECK(out >= 0))
		return;
	int ret;
	CHECK(get_values(out, 0xf, &ret) == 0xa && ret == 0);
	CHECK(set_values(out, 0x5, 0xf) == 0);
	CHECK(get_values(out, 0xf, &ret) == 0x5 && ret == 0);
	/* One line alone, and lines outside the request are not selected. */
	CHECK(set_values(out, 0x0, 0x1) == 0);
	CHECK(get_values(out, 0xf, &ret) == 0x4 && ret == 0);
	CHECK(get_values(out, 0xf0, &ret) == 0 && ret == -EINVAL);
	CHECK(set_values(out, 0, 0) == -EINVAL);
	gpio_line_info info = info_of(chip, DEBUG0, &ret);
	CHECK(ret == 0 && info.flags == (GPIO_LINE_FLAG_USED | GPIO_LINE_FLAG_OUTPUT));
	CHECK(!strcmp(info.consumer, "gpio-test"));

	/* A claimed line cannot be requested again. */
	gpio_line_request again = request_of(DEBUG0 + 2, 1, GPIO_LINE_FLAG_INPUT);
	CHECK(request_lines(chip, &again) == -EBUSY);

	/* An input refuses values; an active-low output reads back what was set. */
	gpio_line_request in = request_of(DEBUG5, 1, GPIO_LINE_FLAG_INPUT);
	int infd = request_lines(chip, &in);
	CHECK(infd >= 0);
	CHECK(set_values(infd, 1, 1) == -EPERM);
	CHECK(get_values(infd, 1, &ret) == 0 && ret == 0); /* an undriven line reads 0 */
	gpio_line_request low =
	    request_of(DEBUG6, 1, GPIO_LINE_FLAG_OUTPUT | GPIO_LINE_FLAG_ACTIVE_LOW);
	int lowfd = request_lines(chip, &low);
	CHECK(lowfd >= 0);
	CHECK(set_values(lowfd, 1, 1) == 0);
	CHECK(get_values(lowfd, 1, &ret) == 1 && ret == 0);
	/* The physical level is 0: seen from an input request of the same line after release. */
	close(lowfd);
	gpio_line_request raw = request_of(DEBUG6, 1, 0);
	int rawfd = request_lines(chip, &raw);
	CHECK(rawfd >= 0);
	CHECK(get_values(rawfd, 1, &ret) == 0 && ret == 0);
	close(rawfd);
	close(infd);
	close(out);
	info = info_of(chip, DEBUG0, &ret);
	CHECK(ret == 0 && !(info.flags & GPIO_LINE_FLAG_USED) && info.consumer[0] == 0);
}

void refused_requests(int chip)
{
	struct refusal {
		const char *what;
		unsigned lines;
		uint64_t flags;
		int error;
	};
	const refusal cases[] = {
	    {"no lines", 0, GPIO_LINE_FLAG_INPUT, -EINVAL},
	    {"65 lines", 65, GPIO_LINE_FLAG_INPUT, -EINVAL},
	    {"input with output", 1, GPIO_LINE_FLAG_INPUT | GPIO_LINE_FLAG_OUTPUT, -EINVAL},
	    {"an edge without input", 1, GPIO_LINE_FLAG_EDGE_RISING, -EINVAL},
	    {"the hardware clock", 1, GPIO_LINE_FLAG_INPUT | GPIO_LINE_FLAG_CLOCK_HARDWARE,
	     -EOPNOTSUPP},
	    {"open drain on an input", 1, GPIO_LINE_FLAG_INPUT | GPIO_LINE_FLAG_OPEN_DRAIN,
	     -EINVAL},
	    {"two pulls", 1,
	     GPIO_LINE_FLAG_INPUT | GPIO_LINE_FLAG_PULL_UP | GPIO_LINE_FLAG_PULL_DOWN, -EINVAL},
	    {"the used flag", 1, GPIO_LINE_FLAG_USED | GPIO_LINE_FLAG_INPUT, -EINVAL},
	};
	for (const refusal &c : cases) {
		gpio_line_request r = request_of(DEBUG0, c.lines > 8 ? 1 : c.lines, c.flags);
		r.num_lines = c.lines;
		int ret = request_lines(chip, &r);
		if (!CHECK(ret == c.error))
			printf("gpio: %s gave %d\n", c.what, ret);
	}
	gpio_line_request r = request_of(DEBUG0, 1, GPIO_LINE_FLAG_OUTPUT);
	r.config.num_attrs = 1;
	r.config.attrs[0].attr.id = GPIO_LINE_ATTR_DEBOUNCE;
	r.config.attrs[0].attr.debounce_period_us = 1000;
	r.config.attrs[0].mask = 1;
	CHECK(request_lines(chip, &r) == -EINVAL); /* debounce on an output */
	r = request_of(DEBUG0, 1, GPIO_LINE_FLAG_INPUT);
	r.padding[1] = 7;
	CHECK(request_lines(chip, &r) == -EINVAL); /* padding */
	r = request_of(24, 1, GPIO_LINE_FLAG_INPUT);
	CHECK(request_lines(chip, &r) == -EINVAL); /* an offset beyond the chip */
	/* None of them left a line claimed. */
	int ret;
	gpio_line_info info = info_of(chip, DEBUG0, &ret);
	CHECK(ret == 0 && !(info.flags & GPIO_LINE_FLAG_USED));
}

void watches(int chip)
{
	gpio_line_info info;
	memset(&info, 0, sizeof(info));
	info.offset = DEBUG4;
	CHECK(call(chip, GPIO_CMD_LINE_INFO_WATCH, &info) == 0);
	CHECK(!strcmp(info.name, "DEBUG4"));
	CHECK(call(chip, GPIO_CMD_LINE_INFO_WATCH, &info) == -EBUSY);
	uint32_t other = DEBUG5;
	CHECK(call(chip, GPIO_CMD_LINE_INFO_UNWATCH, &other) == -EBUSY);
	uint32_t beyond = 24;
	CHECK(call(chip, GPIO_CMD_LINE_INFO_UNWATCH, &beyond) == -EINVAL);

	gpio_line_request r = request_of(DEBUG4, 1, GPIO_LINE_FLAG_INPUT);
	int fd = request_lines(chip, &r);
	if (!CHECK(fd >= 0))
		return;
	gpio_line_config c;
	memset(&c, 0, sizeof(c));
	c.flags = GPIO_LINE_FLAG_OUTPUT;
	CHECK(call(fd, GPIO_CMD_SET_CONFIG, &c) == 0);
	c.padding[0] = 1;
	CHECK(call(fd, GPIO_CMD_SET_CONFIG, &c) == -EINVAL);

	/* A request file: reads take whole 48-byte events, and nothing is waiting. */
	char small[47];
	CHECK(read(fd, small, sizeof(small)) < 0 && errno == EINVAL);
	int fl = fcntl(fd, F_GETFL, 0);
	CHECK(fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0);
	gpio_line_event ev;
	CHECK(read(fd, &ev, sizeof(ev)) < 0 && errno == EAGAIN);
	pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 0);

	char path[64], text[256];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	int info_fd = open(path, O_RDONLY);
	ssize_t n = info_fd >= 0 ? read(info_fd, text, sizeof(text) - 1) : -1;
	if (info_fd >= 0)
		close(info_fd);
	text[n > 0 ? n : 0] = 0;
	CHECK(strstr(text, "gpio-chip:\tgpiochip0\n") != nullptr);
	CHECK(strstr(text, "gpio-line:\t20\n") != nullptr);
	close(fd);

	/* Requested, reconfigured, released: three records of 288 bytes, in order. */
	gpio_line_info_changed records[4];
	memset(records, 0, sizeof(records));
	size_t got = 0;
	for (int tries = 0; tries < 100 && got < 3 * sizeof(records[0]); tries++) {
		pollfd w = {chip, POLLIN, 0};
		if (poll(&w, 1, 100) <= 0)
			continue;
		ssize_t m =
		    read(chip, reinterpret_cast<char *>(records) + got, sizeof(records) - got);
		if (m > 0)
			got += size_t(m);
	}
	CHECK(got == 3 * sizeof(gpio_line_info_changed));
	CHECK(records[0].event_type == GPIO_LINE_CHANGED_REQUESTED);
	CHECK(records[1].event_type == GPIO_LINE_CHANGED_CONFIG);
	CHECK(records[2].event_type == GPIO_LINE_CHANGED_RELEASED);
	CHECK(records[0].info.offset == DEBUG4 && !strcmp(records[0].info.consumer, "gpio-test"));
	CHECK(records[1].info.flags == (GPIO_LINE_FLAG_USED | GPIO_LINE_FLAG_OUTPUT));
	CHECK(records[0].timestamp_ns <= records[1].timestamp_ns &&
	      records[1].timestamp_ns <= records[2].timestamp_ns);
	char small_record[100];
	CHECK(read(chip, small_record, sizeof(small_record)) < 0 && errno == EINVAL);
	uint32_t line = DEBUG4;
	CHECK(call(chip, GPIO_CMD_LINE_INFO_UNWATCH, &line) == 0);
	CHECK(call(chip, GPIO_CMD_LINE_INFO_UNWATCH, &line) == -EBUSY);
}

} // namespace

int main(int, char **, char **)
{
	int chip = open(CHIP, O_RDWR);
	if (CHECK(chip >= 0)) {
		chip_and_lines(chip);
		outputs_and_inputs(chip);
		refused_requests(chip);
		watches(chip);
		close(chip);
	}
	return check::finish("gpio");
}
