/*
 * The request queue's policy through the test disks, on the block test
 * image: the deadline scheduler's registration in the kernel log; discard,
 * secure discard and zero range on tda (attached with discard) with their
 * refusals (open mode, lengths, alignment, the device's end); both
 * refused on tdc, a read-only disk; and on tdd, whose first command at
 * sector 2048 is lost, a direct read that times out after the 30 s request
 * time-out and then works. The host judges the image of tda afterwards.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long BLKDISCARD = 0x20001277, BLKSECDISCARD = 0x2000127d,
			BLKZEROOUT = 0x2000127f, BLKGETSIZE64 = 0x40041272;

int request(int fd, unsigned long cmd, unsigned long long start, unsigned long long len)
{
	unsigned long long range[2] = {start, len};
	return ioctl(fd, cmd, range) < 0 ? -errno : 0;
}

char log_text[32768];

bool log_has(const char *text)
{
	int n = syslog(SYSLOG_READ_ALL, log_text, int(sizeof(log_text) - 1));
	if (n < 0)
		return false;
	log_text[n] = 0;
	return strstr(log_text, text) != nullptr;
}

constexpr unsigned long long MiB = 1ull << 20;

void on_tda()
{
	int fd = open("/dev/tda", O_RDWR);
	int ro = open("/dev/tda", O_RDONLY);
	if (!CHECK(fd >= 0 && ro >= 0))
		return;
	unsigned long long size = 0;
	CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == 32 * MiB);
	struct {
		int fd;
		unsigned long cmd;
		unsigned long long start, len;
		int want;
	} rows[] = {
	    {fd, BLKDISCARD, MiB, 64 * 1024, 0},
	    {fd, BLKDISCARD, MiB, 0, -EINVAL},
	    {fd, BLKDISCARD, MiB + 100, 512, -EINVAL},
	    {fd, BLKDISCARD, 32 * MiB, 512, -EINVAL},
	    {fd, BLKDISCARD, ~0ull - 511, 512, -EINVAL},
	    {ro, BLKDISCARD, MiB, 512, -EBADF},
	    {fd, BLKZEROOUT, 512, 1024, 0},
	    {fd, BLKZEROOUT, 512, 100, -EINVAL},
	    {fd, BLKZEROOUT, 32 * MiB - 512, 1024, -EINVAL},
	    {ro, BLKZEROOUT, 512, 1024, -EBADF},
	    {fd, BLKSECDISCARD, 0, 4096, -EOPNOTSUPP},
	    {ro, BLKSECDISCARD, 0, 4096, -EBADF},
	};
	for (auto &r : rows) {
		int got = request(r.fd, r.cmd, r.start, r.len);
		if (!CHECK(got == r.want))
			printf("request %#lx at %llu for %llu: %d\n", r.cmd, r.start, r.len, got);
	}
	CHECK(ioctl(fd, BLKDISCARD, nullptr) < 0 && errno == EFAULT);
	close(ro);
	close(fd);
}

void on_read_only_tdc()
{
	int fd = open("/dev/tdc", O_RDWR);
	if (!CHECK(fd >= 0))
		return;
	CHECK(request(fd, BLKZEROOUT, 0, 4096) == -EPERM);
	CHECK(request(fd, BLKDISCARD, 0, 4096) == -EPERM);
	close(fd);
}

alignas(4096) char direct_buf[4096];

long pread_at(int fd, void *buf, size_t n, long long offset)
{
	return call_kernel(179, fd, long(buf), long(n), 0, long(offset >> 32),
			   long(offset & 0xffffffff));
}

void on_tdd_with_a_lost_command()
{
	int fd = open("/dev/tdd", O_RDONLY | O_DIRECT);
	if (!CHECK(fd >= 0))
		return;
	CHECK(pread_at(fd, direct_buf, sizeof(direct_buf), 2048 * 512) == -ETIMEDOUT);
	CHECK(log_has("timeout error, dev tdd, sector 2048"));
	CHECK(pread_at(fd, direct_buf, sizeof(direct_buf), 2048 * 512) == long(sizeof(direct_buf)));
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(log_has("io scheduler mq-deadline registered"));
	on_tda();
	on_read_only_tdc();
	on_tdd_with_a_lost_command();
	return check::finish("blkqueue");
}
