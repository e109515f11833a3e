/*
 * What the kernel tells about its own image and the kexec load call:
 * /proc/config.gz, /sys/kernel/vmcoreinfo, call 268's refusals, the
 * "loaded" file through a load and an unload, and the load limits.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long CALL_KEXEC_LOAD = 268;
constexpr unsigned long ARCH_POWERPC = 0x14ul << 16;

struct segment {
	const void *buf;
	unsigned long bufsz;
	unsigned long mem;
	unsigned long memsz;
};

/* The call's error number, or 0. */
int kexec_load(unsigned long entry, unsigned long count, const segment *segs, unsigned long flags)
{
	long r =
	    call_kernel(CALL_KEXEC_LOAD, long(entry), long(count), long(segs), long(flags), 0, 0);
	return r < 0 ? int(-r) : 0;
}

const char *text_of(const char *path)
{
	static char text[128];
	text[0] = '\0';
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return text;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = '\0';
	return text;
}

/* The write's error number, or 0. */
int write_to(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	errno = 0;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

void config_file()
{
	struct stat64 st;
	CHECK(stat64("/proc/config.gz", &st) == 0);
	CHECK((st.st_mode & 07777) == 0444);
	CHECK(st.st_size > 20 && st.st_size < 65536);
	static unsigned char buf[65536];
	int fd = open("/proc/config.gz", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t total = 0, n;
	while ((n = read(fd, buf + total, 4096)) > 0)
		total += n;
	CHECK(total == st.st_size);
	CHECK(buf[0] == 0x1f && buf[1] == 0x8b && buf[2] == 0x08);
	unsigned char byte;
	CHECK(pread64(fd, &byte, 1, st.st_size) == 0);
	CHECK(pread64(fd, &byte, 1, st.st_size + 100) == 0);
	CHECK(pread64(fd, &byte, 1, 1) == 1 && byte == 0x8b);
	close(fd);
	int wfd = open("/proc/config.gz", O_WRONLY);
	CHECK(wfd < 0 || write(wfd, "x", 1) == -1) /* nothing can be written */;
	if (wfd >= 0)
		close(wfd);
}

void crash_note()
{
	const char *t = text_of("/sys/kernel/vmcoreinfo");
	char *end;
	unsigned long addr = strtoul(t, &end, 16);
	CHECK(strncmp(t, "0x", 2) == 0 && addr != 0 && addr % 4 == 0);
	CHECK(strcmp(end, " 1024\n") == 0);
}

void load_refusals()
{
	static unsigned char data[8192];
	segment one = {data, 100, 0x800000, 4096};
	segment seventeen[17];
	for (unsigned i = 0; i < 17; i++)
		seventeen[i] = {data, 0, 0x800000 + i * 4096ul, 4096};
	segment odd = {data, 100, 0x800000, 4097};
	segment big_buffer = {data, 8192, 0x800000, 4096};
	segment sharing[2] = {{data, 100, 0x800000, 8192}, {data, 100, 0x801000, 4096}};
	const struct {
		const char *what;
		unsigned long count;
		const segment *segs;
		unsigned long flags;
		int err;
	} rows[] = {
	    {"preserving context", 1, &one, 0x2, EINVAL},
	    {"architecture 0x15", 1, &one, 0x15ul << 16, EINVAL},
	    {"17 segments", 17, seventeen, 0, EINVAL},
	    {"memsz 4097", 1, &odd, 0, EADDRNOTAVAIL},
	    {"buffer larger than memsz", 1, &big_buffer, 0, EINVAL},
	    {"two segments in one page", 2, sharing, 0, EINVAL},
	    {"a bad segment array", 1, reinterpret_cast<const segment *>(16), 0, EFAULT},
	};
	for (const auto &r : rows) {
		int err = kexec_load(0x800000, r.count, r.segs, r.flags);
		if (!CHECK(err == r.err))
			printf("  %s: error %d, expected %d\n", r.what, err, r.err);
	}
	CHECK(check::child_status([] {
		      if (setuid(1000) != 0)
			      _exit(2);
		      static unsigned char d[16];
		      segment s = {d, 16, 0x800000, 4096};
		      _exit(kexec_load(0x800000, 1, &s, 0) == EPERM ? 0 : 1);
	      }) == 0);
}

void loaded_file()
{
	const char *loaded = "/sys/kernel/kexec/loaded";
	CHECK(kexec_load(0, 0, nullptr, 0) == 0) /* nothing to unload */;
	CHECK(strcmp(text_of(loaded), "0\n") == 0);
	static unsigned char data[100];
	memset(data, 0x3c, sizeof(data));
	segment s[2] = {{data, sizeof(data), 0x800000, 4096}, {data, 10, 0x900000, 8192}};
	CHECK(kexec_load(0x800000, 2, s, ARCH_POWERPC) == 0);
	CHECK(strcmp(text_of(loaded), "1\n") == 0);
	CHECK(strcmp(text_of("/sys/kernel/kexec_loaded"), "1\n") == 0);
	CHECK(kexec_load(0x800000, 1, s, 0) == 0) /* a second load replaces the first */;
	CHECK(strcmp(text_of(loaded), "1\n") == 0);
	CHECK(kexec_load(0, 0, nullptr, 0) == 0);
	CHECK(strcmp(text_of(loaded), "0\n") == 0);
}

void load_limits()
{
	const char *limit = "/proc/sys/kernel/kexec_load_limit_reboot";
	CHECK(strcmp(text_of(limit), "-1\n") == 0);
	CHECK(write_to(limit, "3") == 0);
	CHECK(write_to(limit, "5") == EINVAL) /* limits only go down */;
	CHECK(write_to(limit, "-2") == EINVAL);
	CHECK(strcmp(text_of(limit), "3\n") == 0);
	CHECK(strcmp(text_of("/proc/sys/kernel/kexec_load_limit_panic"), "-1\n") == 0);
	static unsigned char data[16];
	segment s = {data, sizeof(data), 0x800000, 4096};
	CHECK(kexec_load(0x800000, 1, &s, 0) == 0);
	CHECK(kexec_load(0x800000, 1, &s, 0) == 0);
	segment odd = {data, 16, 0x800000, 4097};
	CHECK(kexec_load(0x800000, 1, &odd, 0) == EADDRNOTAVAIL) /* a failed load still counts */;
	CHECK(kexec_load(0x800000, 1, &s, 0) == EPERM);
	CHECK(strcmp(text_of(limit), "0\n") == 0);
	CHECK(kexec_load(0, 0, nullptr, 0) == EPERM) /* nor may it unload */;
	CHECK(strcmp(text_of("/sys/kernel/kexec/loaded"), "1\n") == 0);
}

} // namespace

int main(int, char **, char **)
{
	config_file();
	crash_note();
	load_refusals();
	loaded_file();
	load_limits();
	return check::finish("image_info");
}
