/*
 * /bench/usb_bulk: 1 MiB written to the high-speed loop device and read
 * back, in 64 KiB bulk transfers through its device file, beside the same
 * bytes through a pipe in the same run, each in simulated instructions per
 * byte (12 a tick; the bytes out and back counted once). Started as the
 * first program of the USB test image it powers the machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr unsigned long TOTAL = 1ul << 20, CHUNK = 64ul << 10;
constexpr unsigned long usbfs_cmd_bulk = 0xc0105502, usbfs_cmd_claim_interface = 0x4004550f;
constexpr const char *NODES = "/bench-usb";

struct bulk_record {
	unsigned ep, len, timeout;
	void *data;
};

alignas(4096) unsigned char out[CHUNK], back[CHUNK];

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* The loop device's node on bus 1, once enumerated. */
int open_loop()
{
	char path[64];
	for (int i = 0; i < 200; i++) {
		for (int n = 2; n < 8; n++) {
			snprintf(path, sizeof(path), "%s/bus/usb/001/%03d", NODES, n);
			int fd = open(path, O_RDWR);
			if (fd >= 0)
				return fd;
		}
		nap_ms(20);
	}
	return -1;
}

int bulk(int fd, unsigned ep, void *data, unsigned len)
{
	bulk_record b = {ep, len, 5000, data};
	return ioctl(fd, usbfs_cmd_bulk, &b);
}

/* Hundredths of an instruction per byte for TOTAL bytes out and back. */
unsigned long usb_per_byte(int fd, int *failed)
{
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK) {
		if (bulk(fd, 0x01, out, CHUNK) != int(CHUNK))
			(*failed)++;
		unsigned long got = 0;
		while (got < CHUNK) {
			int n = bulk(fd, 0x81, back + got, unsigned(CHUNK - got));
			if (n <= 0) {
				(*failed)++;
				break;
			}
			got += unsigned(n);
		}
	}
	uint32_t ticks = time_base() - start;
	if (memcmp(out, back, CHUNK))
		(*failed)++;
	return static_cast<unsigned long>(uint64_t(ticks) * SIM_INSTRUCTIONS_PER_TICK * 100 /
					  TOTAL);
}

unsigned long pipe_per_byte(int *failed)
{
	int p[2];
	if (pipe(p)) {
		(*failed)++;
		return 0;
	}
	uint32_t start = time_base();
	for (unsigned long done = 0; done < TOTAL; done += CHUNK)
		if (write(p[1], out, CHUNK) != long(CHUNK) ||
		    read(p[0], back, CHUNK) != long(CHUNK))
			(*failed)++;
	uint32_t ticks = time_base() - start;
	close(p[0]);
	close(p[1]);
	return static_cast<unsigned long>(uint64_t(ticks) * SIM_INSTRUCTIONS_PER_TICK * 100 /
					  TOTAL);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	for (unsigned long i = 0; i < CHUNK; i++)
		out[i] = (unsigned char)(i * 13 + 1);
	(void)mkdir(NODES, 0755);
	if (mount("devtmpfs", NODES, "devtmpfs", 0, nullptr))
		printf("usb_bulk: mount: %s\n", strerror(errno));
	int fd = open_loop();
	unsigned zero = 0;
	if (fd < 0 || ioctl(fd, usbfs_cmd_claim_interface, &zero)) {
		printf("usb_bulk: no loop device: %s\n", strerror(errno));
		failed++;
	}
	unsigned long usb = fd < 0 ? 0 : usb_per_byte(fd, &failed);
	unsigned long piped = pipe_per_byte(&failed);
	printf("usb bulk: loop %lu.%02lu insns/byte, pipe %lu.%02lu insns/byte\n", usb / 100,
	       usb % 100, piped / 100, piped % 100);
	if (failed)
		printf("usb_bulk: %d transfers failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
