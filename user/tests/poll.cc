/*
 * select and poll: readiness of a pipe, closed and negative descriptors,
 * the record limit, select's EBADF, time written back after a signal
 * (and kept with sticky timeouts), and a poll that a stop and continue
 * restart on its first deadline while a handled signal ends it.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr int SIGALRM_NUMBER = 14, SIGSTOP_NUMBER = 19, SIGCONT_NUMBER = 18;
constexpr long CALL_SETRLIMIT = 75, CALL_SETITIMER = 104, CALL_PERSONALITY = 136;
constexpr unsigned STICKY_TIMEOUTS = 0x4000000;

constinit volatile int alarms = 0, usr1 = 0;

void on_alarm(int)
{
	alarms = alarms + 1;
}

void on_usr1(int)
{
	usr1 = usr1 + 1;
}

long now_ms()
{
	timespec t;
	(void)clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

/* An alarm after ms milliseconds, once. */
void alarm_in(long ms)
{
	long value[4] = {0, 0, ms / 1000, (ms % 1000) * 1000};
	(void)call_kernel(CALL_SETITIMER, 0, long(reinterpret_cast<unsigned long>(value)), 0, 0, 0,
			  0);
}

void handle(int sig, void (*fn)(int))
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(fn);
	CHECK(sigaction(sig, &act, nullptr) == 0);
}

void pipe_readiness()
{
	int fds[2];
	CHECK(pipe(fds) == 0);
	pollfd p = {fds[0], POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 0 && p.revents == 0);
	CHECK(write(fds[1], "z", 1) == 1);
	CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLIN);
	p.events = POLLIN | POLLRDNORM;
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM));
	/* A write end whose reader is gone reports an error. */
	close(fds[0]);
	pollfd w = {fds[1], POLLOUT, 0};
	CHECK(poll(&w, 1, 0) == 1 && (w.revents & POLLERR));
	/* A closed descriptor is NVAL and counts; -1 is skipped. */
	pollfd two[2] = {{fds[0], POLLIN, 0}, {-1, POLLIN, 0}};
	CHECK(poll(two, 2, 0) == 1 && two[0].revents == POLLNVAL && two[1].revents == 0);
	close(fds[1]);

	/* A sleeping poll is woken by a child's write. */
	CHECK(pipe(fds) == 0);
	pid_t child = fork();
	if (!child) {
		sleep_ms(50);
		(void)write(fds[1], "w", 1);
		_exit(0);
	}
	pollfd r = {fds[0], POLLIN, 0};
	long start = now_ms();
	CHECK(poll(&r, 1, 5000) == 1 && (r.revents & POLLIN));
	CHECK(now_ms() - start < 1000);
	int status;
	CHECK(waitpid(child, &status, 0) == child);

	/* select sees the same pipe readable, and refuses a descriptor that is not open. */
	fd_set rd = {};
	rd.words[fds[0] / 32] = 1u << (fds[0] % 32);
	timeval zero = {0, 0};
	CHECK(select(fds[0] + 1, &rd, nullptr, nullptr, &zero) == 1);
	CHECK(rd.words[fds[0] / 32] == 1u << (fds[0] % 32));
	close(fds[0]);
	close(fds[1]);
	fd_set five = {};
	five.words[0] = 1u << 5;
	CHECK(select(6, &five, nullptr, nullptr, &zero) == -1 && errno == EBADF);
	CHECK(select(-1, nullptr, nullptr, nullptr, &zero) == -1 && errno == EINVAL);
	timeval bad = {0, -1};
	CHECK(select(0, nullptr, nullptr, nullptr, &bad) == -1 && errno == EINVAL);
}

void interrupted_select()
{
	handle(SIGALRM_NUMBER, on_alarm);
	int fds[2];
	CHECK(pipe(fds) == 0);
	for (int sticky = 0; sticky < 2; sticky++) {
		if (sticky)
			CHECK(call_kernel(CALL_PERSONALITY, long(STICKY_TIMEOUTS), 0, 0, 0, 0, 0) >=
			      0);
		fd_set rd = {};
		rd.words[fds[0] / 32] = 1u << (fds[0] % 32);
		timeval t = {1, 0};
		alarms = 0;
		alarm_in(400);
		CHECK(select(fds[0] + 1, &rd, nullptr, nullptr, &t) == -1 && errno == EINTR);
		CHECK(alarms == 1);
		long left_ms = t.tv_sec * 1000 + t.tv_usec / 1000;
		if (sticky)
			CHECK(t.tv_sec == 1 && t.tv_usec == 0);
		else
			CHECK(left_ms > 500 && left_ms < 700);
	}
	CHECK(call_kernel(CALL_PERSONALITY, 0, 0, 0, 0, 0, 0) >= 0);
	close(fds[0]);
	close(fds[1]);
}

/* A child stops and continues (or signals) its parent 200 ms into a 500 ms poll. */
void stopped_poll(bool handled)
{
	int fds[2];
	CHECK(pipe(fds) == 0);
	pid_t parent = getpid();
	pid_t child = fork();
	if (!child) {
		sleep_ms(200);
		if (handled) {
			(void)kill(parent, SIGUSR1);
		} else {
			(void)kill(parent, SIGSTOP_NUMBER);
			sleep_ms(10);
			(void)kill(parent, SIGCONT_NUMBER);
		}
		_exit(0);
	}
	pollfd p = {fds[0], POLLIN, 0};
	long start = now_ms();
	int ret = poll(&p, 1, 500);
	long took = now_ms() - start;
	if (handled) {
		CHECK(ret == -1 && errno == EINTR && usr1 == 1);
		CHECK(took >= 150 && took < 400);
	} else {
		CHECK(ret == 0);
		CHECK(took >= 480 && took < 700);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	close(fds[0]);
	close(fds[1]);
}

void record_limit()
{
	unsigned long limit[2] = {512, 512};
	CHECK(call_kernel(CALL_SETRLIMIT, 7, long(reinterpret_cast<unsigned long>(limit)), 0, 0, 0,
			  0) == 0);
	static pollfd many[1000];
	for (pollfd &p : many)
		p = {-1, POLLIN, 0};
	CHECK(poll(many, 1000, 0) == -1 && errno == EINVAL);
	CHECK(poll(many, 512, 0) == 0);
}

} // namespace

int main(int, char **, char **)
{
	pipe_readiness();
	interrupted_select();
	stopped_poll(false);
	handle(SIGUSR1, on_usr1);
	stopped_poll(true);
	record_limit();
	return check::finish("poll");
}
