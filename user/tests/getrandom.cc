/*
 * Random bytes: the getrandom call's flags and its wait for the generator,
 * /dev/random and /dev/urandom with their requests, and the settings under
 * /proc/sys/kernel/random.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long GET_ENTROPY_COUNT = 0x40045200;
constexpr unsigned long ADD_ENTROPY_COUNT = 0x80045201;
constexpr unsigned long FORCE_RESEED = 0x20005207;
constexpr unsigned long UNKNOWN_REQUEST = 0x20005299;

// Returns -1 when the request fails, which callers can tell from a real count because that is
// never negative.
int entropy_count(int fd)
{
	int count = -1;
	return ioctl(fd, GET_ENTROPY_COUNT, &count) == 0 ? count : -1;
}

// The call under test runs as the first argument, so errno is read here after it. Callers clear
// errno beforehand because a success leaves it alone and an old value could match err.
bool fails_with(ssize_t ret, int err)
{
	return ret == -1 && errno == err;
}

void flags()
{
	char buf[64];
	errno = 0;
	CHECK(fails_with(getrandom(buf, 8, GRND_RANDOM | GRND_INSECURE), EINVAL));
	errno = 0;
	// The defined flags are 1, 2 and 4, so 8 is the lowest unknown bit.
	CHECK(fails_with(getrandom(buf, 8, 8), EINVAL));
	errno = 0;
	CHECK(fails_with(getrandom(buf, 8, ~0u), EINVAL));
}

/* Before the generator is ready: non-blocking refuses, insecure is served. */
void before_ready(int fd)
{
	// A count of 256 means the generator is already ready and the early state can no longer be
	// seen, so the checks are skipped.
	if (entropy_count(fd) >= 256)
		return;
	char buf[40];
	errno = 0;
	CHECK(fails_with(getrandom(buf, sizeof(buf), GRND_NONBLOCK), EAGAIN));
	CHECK(getrandom(buf, sizeof(buf), GRND_INSECURE) == ssize_t(sizeof(buf)));
}

void reads()
{
	char a[64], b[64];
	memset(a, 0, sizeof(a));
	/* Blocks until the generator is ready; 33 bytes come from whole blocks. */
	CHECK(getrandom(a, 33, 0) == 33);
	CHECK(getrandom(b, 33, GRND_RANDOM) == 33);
	// Two independent 33-byte results match with a chance of 1 in 2^264, so equality means
	// repeated output.
	CHECK(memcmp(a, b, 33) != 0);
	CHECK(getrandom(a, 0, 0) == 0);
	CHECK(getrandom(a, 64, GRND_NONBLOCK) == 64);
	errno = 0;
	CHECK(fails_with(getrandom(reinterpret_cast<void *>(0xc0000000ul), 16, 0), EFAULT));
	errno = 0;
	CHECK(fails_with(getrandom(reinterpret_cast<void *>(0x100ul), 100, 0), EFAULT));

	int fd = open("/dev/urandom", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, a, 64) == 64 && read(fd, b, 64) == 64);
	CHECK(memcmp(a, b, 64) != 0);
	(void)close(fd);
	fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK(read(fd, a, 64) == 64);
	pollfd p = {fd, POLLIN | POLLRDNORM | POLLOUT, 0};
	// POLLOUT is asked for but must not be reported; comparing for equality, not testing bits,
	// catches it.
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM));
	(void)close(fd);
}

// Runs in a child process, since giving up root cannot be undone and the parent still has to write
// settings. Opening the device and reading the count stay allowed; only the two changing requests
// are refused.
void refused_as_user()
{
	CHECK(setuid(1000) == 0);
	int fd = open("/dev/random", O_RDONLY);
	int bits = 8;
	errno = 0;
	CHECK(fails_with(ioctl(fd, ADD_ENTROPY_COUNT, &bits), EPERM));
	errno = 0;
	CHECK(fails_with(ioctl(fd, FORCE_RESEED, nullptr), EPERM));
	CHECK(entropy_count(fd) == 256);
}

void requests()
{
	int fd = open("/dev/random", O_RDWR);
	CHECK(fd >= 0);
	CHECK(entropy_count(fd) == 256);
	int bits = -1;
	errno = 0;
	// A negative credit is refused as invalid, even for root.
	CHECK(fails_with(ioctl(fd, ADD_ENTROPY_COUNT, &bits), EINVAL));
	bits = 64;
	CHECK(ioctl(fd, ADD_ENTROPY_COUNT, &bits) == 0);
	CHECK(ioctl(fd, FORCE_RESEED, nullptr) == 0);
	errno = 0;
	CHECK(fails_with(ioctl(fd, UNKNOWN_REQUEST, nullptr), EINVAL));
	errno = 0;
	CHECK(fails_with(ioctl(fd, GET_ENTROPY_COUNT, reinterpret_cast<void *>(0xc0000000ul)),
			 EFAULT));
	char data[100];
	memset(data, 'n', sizeof(data));
	CHECK(write(fd, data, sizeof(data)) == 100);
	// The count stays at 256 after the 64-bit credit, the reseed and the write.
	CHECK(entropy_count(fd) == 256);
	(void)close(fd);
	CHECK(check::child_case(refused_as_user) == 0);
}

/* The text of a settings file, or "" when it cannot be read. */
const char *setting(const char *name, char *buf, size_t size)
{
	// The prefix takes 24 bytes, leaving 39 for the name and one for the terminator; the longest
	// name used here has 22.
	char path[64] = "/proc/sys/kernel/random/";
	strcat(path, name);
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return buf;
	ssize_t n = read(fd, buf, size - 1);
	// A failed read gives -1 and ends the text at index 0, so callers see an empty string.
	buf[n > 0 ? n : 0] = 0;
	(void)close(fd);
	return buf;
}

long write_setting(const char *name, const char *text)
{
	char path[64] = "/proc/sys/kernel/random/";
	strcat(path, name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	// The error is saved before close, which may overwrite errno.
	long result = n < 0 ? -errno : n;
	(void)close(fd);
	return result;
}

void settings()
{
	char a[64], b[64];
	// 36 characters of UUID text and a newline make 37.
	CHECK(strlen(setting("boot_id", a, sizeof(a))) == 37);
	CHECK(!strcmp(setting("boot_id", b, sizeof(b)), a));
	CHECK(strlen(setting("uuid", a, sizeof(a))) == 37);
	CHECK(strcmp(setting("uuid", b, sizeof(b)), a) != 0);
	/* Both are read-only files (0444): a writer is refused at the open, before the handler's
	 * -EPERM. */
	long w1 = write_setting("boot_id", "x"), w2 = write_setting("uuid", "x");
	if (!CHECK(w1 == -EACCES && w2 == -EACCES))
		printf("writes to boot_id and uuid: %ld %ld\n", w1, w2);
	// The write reports all 4 bytes as taken, yet the value read back is still 256.
	CHECK(write_setting("write_wakeup_threshold", "1024") == 4);
	CHECK(!strcmp(setting("write_wakeup_threshold", a, sizeof(a)), "256\n"));
}

} // namespace

int main(int, char **, char **)
{
	flags();
	int fd = open("/dev/random", O_RDONLY);
	CHECK(fd >= 0);
	// Must come before reads(), whose first getrandom waits until the generator is ready.
	before_ready(fd);
	(void)close(fd);
	reads();
	requests();
	settings();
	return check::finish("getrandom");
}
