/*
 * The simulator's USB stick as sda, on the boot with --usb-storage: the
 * partitions sfdisk wrote, the file systems' signatures, a direct write
 * and a buffered write on sda3 read back both ways, a misaligned direct
 * buffer refused, SCSI passthrough (INQUIRY, and a WRITE(10) refused to an
 * unprivileged caller on a read-only open; the settings and identity
 * ioctls), the scan delay setting
 * written and read back, the disk's "scsi_disk" files (its cache type
 * seen by the queue too), the host's "scsi_host" files and the unit's own,
 * runtime suspend of the unit with its target and host, and the unit
 * deleted and scanned again.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "disk_io.h"

namespace
{

using namespace disk_io;

/* The stick is scanned after the scan delay: wait for its last partition. */
bool wait_for_disk()
{
	return wait_for_node("/dev/sda3");
}

void partitions()
{
	char text[2048];
	CHECK(check::file_whole("/proc/partitions", text, sizeof(text)));
	CHECK(strstr(text, "   8        0      32768 sda\n"));
	CHECK(strstr(text, "   8        1       8192 sda1\n"));
	CHECK(strstr(text, "   8        2       8192 sda2\n"));
	CHECK(strstr(text, "   8        3      15360 sda3\n"));
	unsigned char sector[512];
	CHECK(read_at("/dev/sda1", sector, 512, 0));
	CHECK(sector[510] == 0x55 && sector[511] == 0xaa);
	unsigned char magic[2];
	CHECK(read_at("/dev/sda2", magic, 2, 1080));
	CHECK(magic[0] == 0x53 && magic[1] == 0xef);
}

/* The passthrough header (64 bytes). */
struct sg_header {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len, mx_sb_len;
	unsigned short iovec_count;
	unsigned dxfer_len, dxferp, cmdp, sbp, timeout, flags;
	int pack_id;
	unsigned usr_ptr;
	unsigned char status, masked_status, msg_status, sb_len_wr;
	unsigned short host_status, driver_status;
	int resid;
	unsigned duration, info;
};
static_assert(sizeof(sg_header) == 64);
constexpr unsigned long SG_IO = 0x2285;
constexpr int to_dev = -2, from_dev = -3;

int sg_fd = -1;

int send_cdb(int fd, unsigned char *cdb, unsigned char len, void *buf, unsigned n, int dir)
{
	static unsigned char sense[32];
	sg_header h = {};
	h.interface_id = 'S';
	h.dxfer_direction = dir;
	h.cmd_len = len;
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = n;
	h.dxferp = unsigned(long(buf));
	h.cmdp = unsigned(long(cdb));
	h.sbp = unsigned(long(sense));
	h.timeout = 5000;
	int r = ioctl(fd, SG_IO, &h);
	if (r < 0)
		return -errno;
	return h.status;
}

void unprivileged_write()
{
	unsigned char cdb[10] = {0x2a, 0, 0, 0, 0x88, 0, 0, 0, 1, 0};
	if (setuid(65534))
		_exit(2);
	_exit(send_cdb(sg_fd, cdb, 10, direct_buf, 512, to_dev) == -EPERM ? 0 : 1);
}

void passthrough()
{
	sg_fd = open("/dev/sda", O_RDONLY);
	if (!CHECK(sg_fd >= 0))
		return;
	unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
	unsigned char inq[36] = {};
	CHECK(send_cdb(sg_fd, cdb, 6, inq, 36, from_dev) == 0);
	CHECK(memcmp(inq + 8, "NORVA   ", 8) == 0);
	CHECK(memcmp(inq + 16, "USB STICK", 9) == 0);
	CHECK(inq[1] & 0x80); /* removable */
	CHECK(check::child_status(unprivileged_write) == 0);
	/* The other SCSI ioctls of the disk. */
	int v = 0;
	CHECK(ioctl(sg_fd, 0x2282, &v) == 0 && v == 30527); /* version */
	CHECK(ioctl(sg_fd, 0x2203, &v) == 0 && v == 1);     /* emulated host */
	v = -1;
	CHECK(ioctl(sg_fd, 0x5386, &v) == 0 && v == 0); /* bus number: host 0 */
	unsigned idlun[2] = {1, 1};
	CHECK(ioctl(sg_fd, 0x5382, idlun) == 0 && idlun[0] == 0);
	v = -5;
	CHECK(ioctl(sg_fd, 0x2201, &v) < 0 && errno == EIO); /* negative time-out */
	CHECK(ioctl(sg_fd, 0x7777, &v) < 0 && errno == EINVAL);
	CHECK(ioctl(sg_fd, 0x5382, (void *)16) < 0 && errno == EFAULT);
	close(sg_fd);
}

/* The driver's /proc text for host 0 (an SPC-4 unit: full-size sense learned). */
void proc_info()
{
	char text[1024];
	CHECK(check::file_whole("/proc/scsi/usb-storage/0", text, sizeof(text)));
	CHECK(strstr(text, "   Host scsi0: usb-storage\n       Vendor: Norva\n"
			   "      Product: USB stick\nSerial Number: NV5354000001\n"
			   "     Protocol: Transparent SCSI\n    Transport: Bulk\n"
			   "       Quirks: SANE_SENSE\n"));
}

void delay_use()
{
	const char *path = "/sys/module/usb_storage/parameters/delay_use";
	CHECK(check::file_has(path, "1\n"));
	CHECK(check::write_text(path, "1500ms"));
	CHECK(check::file_has(path, "1500ms\n"));
	CHECK(check::write_errno(path, "1234567890123") == EINVAL);
	CHECK(check::write_text(path, "1"));
	CHECK(check::file_has(path, "1\n"));
}

/* The disk's class device: the stick reports a write-back cache without DPO/FUA. */
void disk_files()
{
	const char *dir = "/sys/class/scsi_disk/0:0:0:0/";
	char path[96];
	auto at = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", dir, name);
		return path;
	};
	CHECK(check::file_has(at("cache_type"), "write back\n"));
	CHECK(check::file_has("/sys/block/sda/queue/write_cache", "write back\n"));
	CHECK(check::file_has(at("FUA"), "0\n"));
	CHECK(check::file_has(at("zoned_cap"), "none\n"));
	CHECK(check::file_has(at("provisioning_mode"), "full\n"));
	/* "temporary " changes the kernel's view only, and the queue follows it. */
	CHECK(check::write_text(at("cache_type"), "temporary write through"));
	CHECK(check::file_has(at("cache_type"), "write through\n"));
	CHECK(check::file_has("/sys/block/sda/queue/write_cache", "write through\n"));
	CHECK(check::write_text(at("cache_type"), "temporary write back"));
	CHECK(check::file_has("/sys/block/sda/queue/write_cache", "write back\n"));
	CHECK(check::write_errno(at("cache_type"), "write sideways") == EINVAL);
	CHECK(check::write_errno(at("max_retries"), "6") == EINVAL);
	CHECK(check::write_text(at("max_retries"), "-1"));
	CHECK(check::file_has(at("max_retries"), "-1\n"));
	CHECK(check::write_text(at("max_retries"), "5"));
	CHECK(check::write_text(at("protection_type"), "7"));
	CHECK(check::file_has(at("protection_type"), "0\n"));
	CHECK(check::write_errno(at("FUA"), "1") == EACCES);
}

/* The host's class device. */
void host_files()
{
	const char *dir = "/sys/class/scsi_host/host0/";
	char path[96];
	auto at = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", dir, name);
		return path;
	};
	CHECK(check::file_has(at("proc_name"), "usb-storage\n"));
	CHECK(check::file_has(at("state"), "running\n"));
	CHECK(check::file_has(at("use_blk_mq"), "1\n"));
	CHECK(check::file_has(at("supported_mode"), "Initiator\n"));
	CHECK(check::write_errno(at("state"), "running") == EINVAL);
	CHECK(check::write_text(at("state"), "running\n"));
	CHECK(check::write_errno(at("scan"), "0 1x 0") == EINVAL);
	CHECK(check::write_errno(at("scan"), "0 0") == EINVAL);
	CHECK(check::write_errno(at("host_reset"), "reboot") == EINVAL);
}

/* The logical unit's own files: INQUIRY data, no VPD pages (the stick's driver skips them). */
void unit_files()
{
	const char *dir = "/sys/bus/scsi/devices/0:0:0:0/";
	char path[96];
	auto at = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", dir, name);
		return path;
	};
	unsigned char inq[64] = {};
	int fd = open(at("inquiry"), O_RDONLY);
	CHECK(fd >= 0 && read(fd, inq, sizeof(inq)) >= 36 && memcmp(inq + 8, "NORVA   ", 8) == 0);
	if (fd >= 0)
		close(fd);
	CHECK(access(at("vpd_pg80"), F_OK) < 0 && errno == ENOENT);
	CHECK(access("/sys/class/scsi_device/0:0:0:0", F_OK) == 0);
	CHECK(check::file_has(at("evt_media_change"), "0\n"));
	CHECK(check::write_text(at("evt_media_change"), "1"));
	CHECK(check::file_has(at("evt_media_change"), "1\n"));
	CHECK(check::write_errno(at("evt_media_change"), "2") == EINVAL);

	/* The storage driver's own file: the queue's largest transfer, set through it. */
	const char *max = "/sys/class/scsi_device/0:0:0:0/max_sectors";
	const char *hw_kb = "/sys/block/sda/queue/max_hw_sectors_kb";
	CHECK(check::file_has(max, "240\n"));
	CHECK(check::file_has(hw_kb, "120\n"));
	CHECK(check::write_text(max, "64"));
	CHECK(check::file_has(max, "64\n"));
	CHECK(check::file_has(hw_kb, "32\n"));
	CHECK(check::file_has("/sys/block/sda/queue/max_sectors_kb", "32\n"));
	CHECK(check::write_errno(max, "many") == EINVAL);
	CHECK(check::write_errno(max, "4") == EINVAL); /* below one 4 KiB page */
	CHECK(check::file_has(max, "64\n"));
	CHECK(check::write_text(max, "240"));
	CHECK(check::file_has(hw_kb, "120\n"));
}

/* Waits up to 3 s for a runtime status. */
bool wait_status(const char *path, const char *want)
{
	for (int i = 0; i < 60; i++) {
		if (check::file_has(path, want))
			return true;
		nap_ms(50);
	}
	return false;
}

/*
 * Runtime power: the unit stays awake by default ("on"), and with it its
 * target and host. Allowed to, it suspends after its delay, and the target
 * and the host follow; a direct read wakes the three and gets the data.
 */
void runtime_power()
{
	const char *control = "/sys/bus/scsi/devices/0:0:0:0/power/control";
	const char *delay = "/sys/bus/scsi/devices/0:0:0:0/power/autosuspend_delay_ms";
	const char *unit = "/sys/bus/scsi/devices/0:0:0:0/power/runtime_status";
	const char *target = "/sys/bus/scsi/devices/target0:0:0/power/runtime_status";
	const char *host = "/sys/bus/scsi/devices/host0/power/runtime_status";
	CHECK(check::file_has(control, "on\n"));
	CHECK(check::file_has(delay, "-1\n"));
	CHECK(check::file_has(unit, "active\n"));
	CHECK(check::file_has(target, "active\n"));
	CHECK(check::file_has(host, "active\n"));
	/* Allowed, but a negative delay still keeps it awake. */
	CHECK(check::write_text(control, "auto"));
	nap_ms(300);
	CHECK(check::file_has(unit, "active\n"));
	CHECK(check::write_text(delay, "100"));
	CHECK(wait_status(unit, "suspended\n"));
	CHECK(wait_status(target, "suspended\n"));
	CHECK(wait_status(host, "suspended\n"));
	/* A longer delay, so that the read's wake-up can be seen before it sleeps again. */
	CHECK(check::write_text(delay, "5000"));
	CHECK(check::file_has(unit, "suspended\n"));
	CHECK(read_at("/dev/sda1", direct_buf, 4096, 0, O_DIRECT) && direct_buf[510] == 0x55);
	CHECK(check::file_has(unit, "active\n"));
	CHECK(check::file_has(target, "active\n"));
	CHECK(check::file_has(host, "active\n"));
	CHECK(check::write_text(control, "on"));
	CHECK(check::write_text(delay, "-1"));
	CHECK(check::file_has(unit, "active\n"));
}

/* The unit deleted through its "delete" file, then found again by a scan of its host. */
void delete_and_scan()
{
	CHECK(check::write_text("/sys/bus/scsi/devices/0:0:0:0/delete", "1"));
	CHECK(access("/sys/bus/scsi/devices/0:0:0:0", F_OK) < 0 && errno == ENOENT);
	CHECK(access("/sys/block/sda", F_OK) < 0 && errno == ENOENT);
	CHECK(check::write_text("/sys/class/scsi_host/host0/scan", "- - -"));
	CHECK(wait_for_node("/dev/sda3"));
	CHECK(access("/sys/bus/scsi/devices/0:0:0:0/delete", F_OK) == 0);
	unsigned char sector[512];
	CHECK(read_at("/dev/sda1", sector, 512, 0) && sector[510] == 0x55);
}

} // namespace

int main(int, char **, char **)
{
	if (!CHECK(wait_for_disk()))
		return check::finish("usbdisk");
	partitions();
	direct_write("/dev/sda3");
	buffered_write("/dev/sda3");
	passthrough();
	proc_info();
	delay_use();
	disk_files();
	host_files();
	unit_files();
	runtime_power();
	delete_and_scan();
	return check::finish("usbdisk");
}
