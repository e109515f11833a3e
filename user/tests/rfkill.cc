/*
 * /dev/rfkill with no switch registered: the node is root's alone, a
 * reader finds nothing queued (non-blocking read: EAGAIN, poll: writable
 * only), change requests of 7 bytes and more are taken and shorter ones
 * refused, bad types and operations are refused, and the record-size
 * ioctl takes 8 to 255.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

/* The node as the device file system makes it. */
constexpr const char *NODE = "/tmp/rfkdev/rfkill";

constexpr unsigned RFKILL_IOC_MAX_SIZE = 0x40045202; /* type 'R', number 2, a 32-bit value */

struct [[gnu::packed]] rfkill_record {
	unsigned idx;
	unsigned char type, op, soft, hard, reasons;
};

unsigned major_of(unsigned long long rdev)
{
	return unsigned((rdev >> 8) & 0xfff);
}

unsigned minor_of(unsigned long long rdev)
{
	return unsigned((rdev & 0xff) | ((rdev >> 12) & 0xfff00));
}

void node()
{
	struct stat64 st;
	CHECK(stat64(NODE, &st) == 0 && (st.st_mode & 0170000) == 0020000 &&
	      (st.st_mode & 07777) == 0600 && st.st_uid == 0);
	CHECK(major_of(st.st_rdev) == 10 && minor_of(st.st_rdev) == 242);
}

void requests()
{
	int fd = open(NODE, O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0);
	unsigned char buf[16];
	CHECK(read(fd, buf, sizeof(buf)) < 0 && errno == EAGAIN);
	pollfd p = {fd, POLLIN | POLLOUT, 0};
	CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLOUT);

	/* Unblock every type: 7 bytes (index, type, operation, soft) are enough. */
	rfkill_record r = {0, 0, 3, 0, 0, 0};
	CHECK(write(fd, &r, 7) == 7);
	CHECK(write(fd, &r, 6) < 0 && errno == EINVAL);
	/* The record size limit (8 by default) bounds what is taken. */
	CHECK(write(fd, &r, sizeof(r)) == 8);
	r.type = 9;
	CHECK(write(fd, &r, 8) < 0 && errno == EINVAL);
	r.type = 1;
	r.op = 0;
	CHECK(write(fd, &r, 8) < 0 && errno == EINVAL);
	r.op = 2; /* a change of a switch that does not exist changes nothing */
	CHECK(write(fd, &r, 8) == 8);
	CHECK(write(fd, reinterpret_cast<void *>(16), 8) < 0 && errno == EFAULT);

	unsigned size = 9;
	CHECK(ioctl(fd, RFKILL_IOC_MAX_SIZE, &size) == 0);
	r.op = 3;
	CHECK(write(fd, &r, sizeof(r)) == 9);
	size = 7;
	CHECK(ioctl(fd, RFKILL_IOC_MAX_SIZE, &size) < 0 && errno == EINVAL);
	size = 256;
	CHECK(ioctl(fd, RFKILL_IOC_MAX_SIZE, &size) < 0 && errno == EINVAL);
	CHECK(ioctl(fd, 0x40045203, &size) < 0 && errno == ENOTTY);
	CHECK(ioctl(fd, 0x40045302, &size) < 0 && errno == ENOTTY);
	CHECK(read(fd, buf, sizeof(buf)) < 0 && errno == EAGAIN);
	close(fd);
}

/* Another user cannot open the node. */
void unprivileged()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		_exit(open(NODE, O_RDWR) < 0 && errno == EACCES ? 0 : 1);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void class_dir()
{
	struct stat64 st;
	CHECK(stat64("/sys/class/rfkill", &st) == 0 && (st.st_mode & 0170000) == 0040000);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(mkdir("/tmp/rfkdev", 0755) == 0 || errno == EEXIST);
	CHECK(mount("devtmpfs", "/tmp/rfkdev", "devtmpfs", 0, nullptr) == 0);
	node();
	requests();
	unprivileged();
	class_dir();
	CHECK(umount2("/tmp/rfkdev", 0) == 0);
	CHECK(rmdir("/tmp/rfkdev") == 0);
	return check::finish("rfkill");
}
