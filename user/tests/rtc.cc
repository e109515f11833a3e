/*
 * The console's clock as rtc0: the time it set at start-up, setting and
 * reading it through /dev/rtc0 with its range and calendar refusals, the
 * one-opener rule, the interrupt word of the emulated periodic interrupt
 * with read and poll, the rate limit for users without the resource
 * capability, the attribute files, the parameter commands, the commands
 * this clock refuses, /proc/driver/rtc, and its driver's flag command
 * (printed, so that a boot with other flags can check them). Beside it,
 * the power-supply class is registered (the console has no supply).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include "check.h"

namespace
{

struct rtc_time {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
struct rtc_param {
	unsigned long long param, value;
	unsigned index, pad;
};
static_assert(sizeof(rtc_time) == 36 && sizeof(rtc_param) == 24);

constexpr unsigned long AIE_ON = 0x20007001, UIE_ON = 0x20007003, PIE_ON = 0x20007005,
			PIE_OFF = 0x20007006, ALM_READ = 0x40247008, RD_TIME = 0x40247009,
			SET_TIME = 0x8024700a, IRQP_READ = 0x4004700b, IRQP_SET = 0x8004700c,
			WKALM_RD = 0x40287010, PARAM_GET = 0x80187013, PARAM_SET = 0x80187014,
			CLOCK_FLAGS = 0x40047013;
constexpr const char *SYS = "/sys/class/rtc/rtc0/";
constexpr long NR_CAPGET = 183, NR_CAPSET = 184;
constexpr unsigned CAP_V3 = 0x20080522u;
constexpr int CAP_SYS_RESOURCE = 24;

const char *attr(const char *name)
{
	char path[96];
	snprintf(path, sizeof(path), "%s%s", SYS, name);
	return check::file_text(path);
}

int attr_write(const char *name, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "%s%s", SYS, name);
	return check::write_errno(path, text);
}

long long to_seconds(const rtc_time &t)
{
	/* Days from civil, for the check against since_epoch. */
	int y = t.tm_year + 1900, m = t.tm_mon + 1;
	y -= m <= 2;
	long long era = (y >= 0 ? y : y - 399) / 400;
	unsigned yoe = unsigned(y - era * 400);
	unsigned doy = unsigned((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1);
	unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	long long days = era * 146097 + doe - 719468;
	return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

/* Drops the resource capability from the effective set. */
bool drop_resource_capability()
{
	struct {
		unsigned version;
		int pid;
	} h = {CAP_V3, 0};
	struct {
		unsigned effective, permitted, inheritable;
	} d[2] = {};
	if (call_kernel(NR_CAPGET, long(&h), long(d), 0, 0, 0, 0))
		return false;
	d[0].effective &= ~(1u << CAP_SYS_RESOURCE);
	return call_kernel(NR_CAPSET, long(&h), long(d), 0, 0, 0, 0) == 0;
}

void time_and_calendar(int fd)
{
	rtc_time now = {};
	CHECK(ioctl(fd, RD_TIME, &now) == 0);
	timespec ts;
	CHECK(clock_gettime(CLOCK_REALTIME, &ts) == 0);
	long long diff = to_seconds(now) - ts.tv_sec;
	if (!CHECK(diff >= -2 && diff <= 2))
		printf("rtc: clock %lld, system %lld\n", to_seconds(now), (long long)ts.tv_sec);

	rtc_time set = {0, 0, 12, 15, 5, 130, 0, 0, 0}; /* 2030-06-15 12:00:00 */
	CHECK(ioctl(fd, SET_TIME, &set) == 0);
	rtc_time back = {};
	CHECK(ioctl(fd, RD_TIME, &back) == 0);
	CHECK(back.tm_year == 130 && back.tm_mon == 5 && back.tm_mday == 15 && back.tm_hour == 12);
	long long epoch = strtoll(attr("since_epoch"), nullptr, 10);
	CHECK(epoch >= 1907755200 && epoch <= 1907755201);
	CHECK(to_seconds(back) == 1907755200 || to_seconds(back) == 1907755201);

	rtc_time y2107 = set;
	y2107.tm_year = 207; /* past the counter's range */
	CHECK(check::err_of(ioctl(fd, SET_TIME, &y2107)) == ERANGE);
	rtc_time month12 = set;
	month12.tm_mon = 12;
	CHECK(check::err_of(ioctl(fd, SET_TIME, &month12)) == EINVAL);
	CHECK(check::err_of(ioctl(fd, SET_TIME, reinterpret_cast<void *>(16))) == EFAULT);

	/* The clock back at the system's time. */
	CHECK(clock_gettime(CLOCK_REALTIME, &ts) == 0);
	long long s = ts.tv_sec;
	rtc_time restore = {};
	restore.tm_sec = int(s % 60);
	restore.tm_min = int(s / 60 % 60);
	restore.tm_hour = int(s / 3600 % 24);
	long long days = s / 86400;
	/* Civil from days. */
	days += 719468;
	long long era = days / 146097;
	unsigned doe = unsigned(days - era * 146097);
	unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	unsigned mp = (5 * doy + 2) / 153;
	restore.tm_mday = int(doy - (153 * mp + 2) / 5 + 1);
	restore.tm_mon = int(mp < 10 ? mp + 2 : mp - 10);
	restore.tm_year = int(yoe + era * 400 + (restore.tm_mon <= 1)) - 1900;
	CHECK(ioctl(fd, SET_TIME, &restore) == 0);
}

void device_file(int fd)
{
	CHECK(check::err_of(open("/dev/rtc0", O_RDONLY)) == EBUSY);
	char small[3];
	CHECK(read(fd, small, sizeof(small)) < 0 && errno == EINVAL);
	int nb = fcntl(fd, F_GETFL, 0);
	CHECK(fcntl(fd, F_SETFL, nb | O_NONBLOCK) == 0);
	unsigned word;
	CHECK(read(fd, &word, sizeof(word)) < 0 && errno == EAGAIN);
	CHECK(fcntl(fd, F_SETFL, nb) == 0);

	/* The periodic interrupt at 64 Hz: a blocking read gets periodic flags and a count. */
	unsigned freq = 0;
	CHECK(ioctl(fd, IRQP_READ, &freq) == 0 && freq == 1);
	CHECK(ioctl(fd, IRQP_SET, reinterpret_cast<void *>(64)) == 0);
	CHECK(ioctl(fd, IRQP_READ, &freq) == 0 && freq == 64);
	CHECK(check::err_of(ioctl(fd, IRQP_SET, reinterpret_cast<void *>(8193))) == EINVAL);
	CHECK(ioctl(fd, PIE_ON, nullptr) == 0);
	word = 0;
	CHECK(read(fd, &word, sizeof(word)) == 4);
	CHECK((word & 0xff) == 0xc0 && (word >> 8) >= 1);
	timespec pause = {0, 50000000};
	(void)nanosleep(&pause, nullptr);
	pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLIN));
	CHECK(read(fd, &word, sizeof(word)) == 4 && (word & 0x40));
	CHECK(ioctl(fd, PIE_OFF, nullptr) == 0);

	/* This clock has no alarm: the alarm and update commands are refused. */
	CHECK(check::err_of(ioctl(fd, AIE_ON, nullptr)) == EINVAL);
	CHECK(check::err_of(ioctl(fd, UIE_ON, nullptr)) == EINVAL);
	rtc_time alarm;
	CHECK(check::err_of(ioctl(fd, ALM_READ, &alarm)) == EINVAL);
	char wk[40];
	CHECK(check::err_of(ioctl(fd, WKALM_RD, wk)) == EINVAL);

	/* Parameters: features read with index 0 only; features never written. */
	rtc_param param = {0, 0, 1, 0};
	CHECK(check::err_of(ioctl(fd, PARAM_GET, &param)) == EINVAL);
	param.index = 0;
	CHECK(ioctl(fd, PARAM_GET, &param) == 0);
	CHECK((param.value & 1) == 0); /* no alarm feature */
	CHECK(check::err_of(ioctl(fd, PARAM_SET, &param)) == EINVAL);
	rtc_param correction = {1, 0, 0, 0};
	CHECK(check::err_of(ioctl(fd, PARAM_GET, &correction)) == EINVAL);
	CHECK(check::err_of(ioctl(fd, 0x20007077, nullptr)) == ENOTTY);

	unsigned flags = 99;
	CHECK(ioctl(fd, CLOCK_FLAGS, &flags) == 0);
	printf("rtc: clock flags %u\n", flags);
	CHECK(check::err_of(ioctl(fd, CLOCK_FLAGS, reinterpret_cast<void *>(16))) == EFAULT);
}

void rate_limit()
{
	/* A child without the resource capability may not pass max_user_freq. */
	int status = check::child_status([] {
		int fd = open("/dev/rtc0", O_RDONLY);
		bool ok = fd >= 0 && drop_resource_capability() &&
			  ioctl(fd, IRQP_SET, reinterpret_cast<void *>(128)) < 0 &&
			  errno == EACCES && ioctl(fd, IRQP_SET, reinterpret_cast<void *>(64)) == 0;
		_exit(ok ? 0 : 1);
	});
	CHECK(status == 0);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(!strcmp(attr("hctosys"), "1\n"));
	CHECK(!strcmp(attr("range"), "[0,4294967295]\n"));
	CHECK(!strcmp(attr("name"), "gamecube-rtc spi0.1\n"));
	CHECK(strlen(attr("date")) == 11 && strlen(attr("time")) == 9);
	CHECK(access("/sys/class/rtc/rtc0/wakealarm", F_OK) < 0 && errno == ENOENT);
	CHECK(access("/sys/class/rtc/rtc0/offset", F_OK) < 0 && errno == ENOENT);
	CHECK(check::file_has("/proc/driver/rtc", "rtc_time\t: "));
	CHECK(check::file_has("/proc/driver/rtc", "24hr\t\t: yes"));
	CHECK(access("/sys/class/power_supply", F_OK) == 0);

	CHECK(attr_write("max_user_freq", "0x10") == 0);
	CHECK(!strcmp(attr("max_user_freq"), "16\n"));
	CHECK(attr_write("max_user_freq", "0") == EINVAL);
	CHECK(attr_write("max_user_freq", "4096") == EINVAL);
	CHECK(attr_write("max_user_freq", "64") == 0);

	int fd = open("/dev/rtc0", O_RDONLY);
	if (!CHECK(fd >= 0))
		return check::finish("rtc");
	time_and_calendar(fd);
	device_file(fd);
	close(fd);
	rate_limit();
	return check::finish("rtc");
}
