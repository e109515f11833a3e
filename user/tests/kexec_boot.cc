/*
 * The kexec boot's first program: loads /tests/kexec_image (its code in
 * one segment, a 100-byte buffer in a second of two pages), switches
 * further loads off and reboots into the image, which reports what it
 * found and powers the machine off.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr unsigned long IMAGE_BASE = 0x00800000, IMAGE_MEMSZ = 16384;
constexpr unsigned long DATA_BASE = 0x00900000, DATA_MEMSZ = 8192, DATA_BYTES = 100;

struct segment {
	const void *buf;
	unsigned long bufsz;
	unsigned long mem;
	unsigned long memsz;
};

unsigned char image[IMAGE_MEMSZ];
unsigned char data[DATA_BYTES];

long kexec_load(unsigned long count, const segment *segs)
{
	return call_kernel(268, long(IMAGE_BASE), long(count), long(segs), 0, 0, 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int fd = open("/tests/kexec_image", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, image, sizeof(image)) : -1;
	if (n <= 0 || size_t(n) >= sizeof(image)) {
		printf("kexec_boot: no image (%d)\n", int(n));
		return 1;
	}
	for (unsigned i = 0; i < DATA_BYTES; i++)
		data[i] = (unsigned char)(i * 7 + 3);
	segment segs[2] = {{image, (unsigned long)n, IMAGE_BASE, IMAGE_MEMSZ},
			   {data, DATA_BYTES, DATA_BASE, DATA_MEMSZ}};
	long r = kexec_load(2, segs);
	if (r) {
		printf("kexec_boot: load failed (%ld)\n", r);
		return 1;
	}
	if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
		printf("kexec_boot: no /proc (errno %d)\n", errno);
	int sw = open("/proc/sys/kernel/kexec_load_disabled", O_WRONLY);
	if (sw < 0 || write(sw, "1", 1) != 1)
		printf("kexec_boot: kexec_load_disabled not set\n");
	close(sw);
	r = kexec_load(2, segs);
	printf("kexec_boot: a load after disabling: %s\n", r == -EPERM ? "EPERM" : "not refused");
	reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_RESTART, REBOOT_CMD_KEXEC, nullptr);
	printf("kexec_boot: the reboot returned (errno %d)\n", errno);
	return 1;
}
