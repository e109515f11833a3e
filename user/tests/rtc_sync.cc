/*
 * The system clock written back to the console's clock: with the wall time
 * set to 2030-01-01 but left unsynchronised, the clock keeps its own date;
 * once adjtimex clears the unsynchronised bit, /dev/rtc0 reads 2030-01-01
 * within 3 s, close to the system's time. Run alone: it moves both clocks.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

struct rtc_time {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
static_assert(sizeof(rtc_time) == 36);

constexpr unsigned long RD_TIME = 0x40247009;
constexpr long NR_ADJTIMEX = 124, NR_CLOCK_SETTIME64 = 404;
constexpr unsigned ADJ_MAXERROR = 0x0004, ADJ_STATUS = 0x0010;
constexpr int STA_UNSYNC = 0x0040;
constexpr long long Y2030 = 1893456000; /* 2030-01-01 00:00:00 UTC */

/*
 * adjtimex as a time service calls it: the status with a maximum error of
 * 0.1 s (the 32-bit record: modes, then the maximum error at word 3 and the
 * status at word 5); left at its 16 s the error would mark the clock
 * unsynchronised again at the next second.
 */
long set_status(int status)
{
	int record[32] = {};
	record[0] = int(ADJ_STATUS | ADJ_MAXERROR);
	record[3] = 100000;
	record[5] = status;
	return call_kernel(NR_ADJTIMEX, long(record), 0, 0, 0, 0, 0);
}

bool reads_2030(int fd)
{
	rtc_time t = {};
	return ioctl(fd, RD_TIME, &t) == 0 && t.tm_year == 130 && t.tm_mon == 0 && t.tm_mday == 1;
}

void nap_ms(long ms)
{
	timespec t = {ms / 1000, ms % 1000 * 1000000};
	(void)nanosleep(&t, nullptr);
}

} // namespace

int main(int, char **, char **)
{
	int fd = open("/dev/rtc0", O_RDONLY);
	if (!CHECK(fd >= 0))
		return check::finish("rtc_sync");
	CHECK(!reads_2030(fd));
	long long when[2] = {Y2030, 0};
	CHECK(call_kernel(NR_CLOCK_SETTIME64, CLOCK_REALTIME, long(when), 0, 0, 0, 0) == 0);

	/* Still unsynchronised: nothing is written. */
	CHECK(set_status(STA_UNSYNC) == 5);
	nap_ms(3000);
	CHECK(!reads_2030(fd));

	/* Synchronised: the clock follows within 3 s. */
	CHECK(set_status(0) >= 0);
	bool followed = false;
	for (int i = 0; i < 30 && !followed; i++) {
		nap_ms(100);
		followed = reads_2030(fd);
	}
	CHECK(followed);
	rtc_time t = {};
	timespec now = {};
	CHECK(ioctl(fd, RD_TIME, &t) == 0 && clock_gettime(CLOCK_REALTIME, &now) == 0);
	long long clock = Y2030 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
	if (!CHECK(clock - now.tv_sec >= -1 && clock - now.tv_sec <= 1))
		printf("rtc_sync: clock %lld, system %lld\n", clock, (long long)now.tv_sec);
	CHECK(set_status(STA_UNSYNC) == 5);
	close(fd);
	return check::finish("rtc_sync");
}
