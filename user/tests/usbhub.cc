/*
 * The high-speed controller's root hub and the loop device on its first
 * port, on the boot with the simulator's loop device attached: the
 * device's and its interface's uevents, the port device's attributes
 * ("disable" drops the device and brings it back under a new number; an
 * open device file still reaps what completed before), and
 * the controller's "companion" and "uframe_periodic_max" settings with
 * their refusals, and ports powered off by runtime suspend.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr const char *DEV = "/sys/bus/usb/devices/1-1";
constexpr const char *PORT = "/sys/bus/usb/devices/1-0:1.0/usb1-port1/";
constexpr const char *HC = "/sys/bus/platform/devices/d040000.usb/";

char text[4096];

const char *slurp(const char *path)
{
	return check::file_whole(path, text, sizeof(text));
}

bool exists(const char *path)
{
	return access(path, 0) == 0;
}

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* Waits up to 5 s for the device to be there (or gone). */
bool wait_device(bool present)
{
	for (int i = 0; i < 100; i++) {
		if (exists(DEV) == present)
			return true;
		nap_ms(50);
	}
	return false;
}

/* Whether the device's uevent holds the line (and the device is configured). */
bool uevent_has(const char *path, const char *line)
{
	char want[128];
	snprintf(want, sizeof(want), "%s\n", line);
	return strstr(slurp(path), want) != nullptr;
}

void check_device()
{
	CHECK(wait_device(true));
	char path[128];
	snprintf(path, sizeof(path), "%s/uevent", DEV);
	CHECK(uevent_has(path, "BUSNUM=001"));
	CHECK(uevent_has(path, "DEVNUM=002"));
	CHECK(uevent_has(path, "PRODUCT=4e56/4c50/100"));
	CHECK(uevent_has("/sys/bus/usb/devices/1-1:1.0/uevent", "INTERFACE=255/0/0"));
	CHECK(uevent_has("/sys/bus/usb/devices/1-1:1.0/uevent",
			 "MODALIAS=usb:v4E56p4C50d0100dc00dsc00dp00icFFisc00ip00in00"));
}

/* The user's asynchronous request record (32-bit layout). */
struct urb_record {
	unsigned char type, endpoint, reserved[2];
	int status;
	unsigned flags;
	void *buffer;
	int buffer_length, actual_length, start_frame, packets, error_count;
	unsigned signr;
	void *context;
};
constexpr unsigned long usbfs_cmd_submit = 0x402c550a, usbfs_cmd_reap_nowait = 0x8004550d,
			usbfs_cmd_disconnect_signal = 0x4008550e;

/* The disconnect signal caught: number, error and address. */
volatile int caught_signo, caught_errno;
volatile unsigned caught_addr;

void on_signal(int sig, siginfo_record *info, void *)
{
	caught_signo = sig;
	caught_errno = info->si_errno;
	caught_addr = unsigned(info->si_pid); /* the address word of the record */
}
constexpr const char *NODES = "/usbhub-dev";

/* The device's file, opened for writing through a devtmpfs mount: its descriptor or -1. */
int open_device_file()
{
	if (mkdir(NODES, 0755) != 0 && errno != EEXIST)
		return -1;
	if (mount("devtmpfs", NODES, "devtmpfs", 0, nullptr) != 0)
		return -1;
	char path[128];
	snprintf(path, sizeof(path), "%s/devnum", DEV);
	int devnum = atoi(slurp(path));
	snprintf(path, sizeof(path), "%s/bus/usb/001/%03d", NODES, devnum);
	return open(path, O_RDWR);
}

/* Submits a read of the interrupt endpoint's counter and lets it complete. */
int submit_counter_read(int fd, urb_record &r, unsigned char *buf)
{
	r = {};
	r.type = 1;
	r.endpoint = 0x83;
	r.buffer = buf;
	r.buffer_length = 8;
	if (ioctl(fd, usbfs_cmd_submit, &r) != 0)
		return -1;
	nap_ms(50); /* the endpoint is served every microframe */
	return 0;
}

void check_port()
{
	char path[160];
	auto attr = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", PORT, name);
		return path;
	};
	CHECK(!strcmp(check::file_text(attr("connect_type")), "unknown\n"));
	CHECK(!strcmp(check::file_text(attr("state")), "configured\n"));
	CHECK(!strcmp(check::file_text(attr("location")), "0x00000000\n"));
	CHECK(!strcmp(check::file_text(attr("over_current_count")), "0\n"));
	CHECK(check::write_text(attr("quirks"), "1f"));
	CHECK(!strcmp(check::file_text(attr("quirks")), "0000001f\n"));
	CHECK(check::write_errno(attr("quirks"), "zz") == EINVAL);
	CHECK(check::write_text(attr("quirks"), "0"));
	CHECK(!strcmp(check::file_text(attr("disable")), "0\n"));
	/* Disabling the port drops the device; enabling it brings the device
	 * back under the next number. */
	int fd = open_device_file();
	CHECK(fd >= 0);
	urb_record r;
	unsigned char counter[8] = {};
	CHECK(fd >= 0 && submit_counter_read(fd, r, counter) == 0);
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_signal);
	act.flags = SA_SIGINFO;
	CHECK(sigaction(SIGUSR2, &act, nullptr) == 0);
	unsigned signal_record[2] = {SIGUSR2, 0x1234};
	CHECK(ioctl(fd, usbfs_cmd_disconnect_signal, signal_record) == 0);
	CHECK(check::write_text(attr("disable"), "1"));
	CHECK(!exists(DEV));
	CHECK(caught_signo == SIGUSR2 && caught_errno == EPIPE && caught_addr == 0x1234);
	void *got = nullptr;
	CHECK(ioctl(fd, usbfs_cmd_reap_nowait, &got) == 0 && got == &r && r.status == 0 &&
	      r.actual_length == 8);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_reap_nowait, &got) == -1 && errno == ENODEV);
	/* The file is cut off from the gone device: hang-up and error. */
	pollfd p = {fd, POLLOUT, 0};
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLHUP | POLLERR));
	close(fd);
	CHECK(umount2(NODES, 0) == 0);
	CHECK(!strcmp(check::file_text(attr("disable")), "1\n"));
	CHECK(!strcmp(check::file_text(attr("state")), "not attached\n"));
	CHECK(check::write_text(attr("disable"), "0"));
	CHECK(wait_device(true));
	char uevent[128];
	snprintf(uevent, sizeof(uevent), "%s/uevent", DEV);
	for (int i = 0; i < 40 && !uevent_has(uevent, "DRIVER=usb"); i++)
		nap_ms(50);
	/* A new number: 3, or later when a companion's device took one on its
	 * way through this bus. */
	snprintf(uevent, sizeof(uevent), "%s/devnum", DEV);
	CHECK(atoi(slurp(uevent)) >= 3);
	CHECK(check::write_errno(attr("disable"), "maybe") == EINVAL);
}

void check_controller()
{
	char path[160];
	snprintf(path, sizeof(path), "%scompanion", HC);
	CHECK(!strcmp(check::file_text(path), ""));
	CHECK(check::write_errno(path, "0") == ENOENT);
	CHECK(check::write_errno(path, "5") == ENOENT);
	CHECK(check::write_errno(path, "x") == EINVAL);
	CHECK(!strcmp(check::file_text(path), ""));
	snprintf(path, sizeof(path), "%suframe_periodic_max", HC);
	CHECK(!strcmp(check::file_text(path), "100\n"));
	CHECK(check::write_text(path, "124"));
	CHECK(!strcmp(check::file_text(path), "124\n"));
	CHECK(check::write_errno(path, "125") == EINVAL);
	CHECK(check::write_errno(path, "99") == EINVAL);
	CHECK(check::write_errno(path, "many") == EINVAL);
	CHECK(check::write_text(path, "0x64"));
	CHECK(!strcmp(check::file_text(path), "100\n"));
}

const char *dev_attr(const char *name)
{
	static char path[128];
	snprintf(path, sizeof(path), "%s/%s", DEV, name);
	return path;
}

/*
 * Authorization: a deauthorized device loses its configuration and
 * interfaces and gets them back when authorized again; interfaces and the
 * root hub's defaults have their own files. Then "remove" drops the
 * device until its port sees a change (a disable and enable here).
 */
void check_authorization()
{
	const char *intf = "/sys/bus/usb/devices/1-1:1.0";
	char intf_auth[128];
	snprintf(intf_auth, sizeof(intf_auth), "%s/authorized", intf);
	CHECK(!strcmp(check::file_text(dev_attr("authorized")), "1\n"));
	CHECK(check::write_errno(dev_attr("authorized"), "x") == EINVAL);
	CHECK(check::write_text(dev_attr("authorized"), "0"));
	CHECK(!strcmp(check::file_text(dev_attr("authorized")), "0\n"));
	CHECK(!strcmp(check::file_text(dev_attr("bConfigurationValue")), ""));
	CHECK(!exists(intf));
	CHECK(check::write_text(dev_attr("authorized"), "1"));
	CHECK(!strcmp(check::file_text(dev_attr("bConfigurationValue")), "1\n"));
	CHECK(exists(intf));
	CHECK(!strcmp(check::file_text(intf_auth), "1\n"));
	CHECK(check::write_text(intf_auth, "0"));
	CHECK(!strcmp(check::file_text(intf_auth), "0\n"));
	CHECK(check::write_errno(intf_auth, "2") == EINVAL);
	CHECK(check::write_text(intf_auth, "1"));
	CHECK(!strcmp(check::file_text(intf_auth), "1\n"));
	char path[128];
	snprintf(path, sizeof(path), "%s/supports_autosuspend", intf);
	CHECK(!strcmp(check::file_text(path), "1\n"));

	CHECK(!strcmp(check::file_text(dev_attr("avoid_reset_quirk")), "0\n"));
	CHECK(check::write_text(dev_attr("avoid_reset_quirk"), "1"));
	CHECK(!strcmp(check::file_text(dev_attr("quirks")), "0x10\n"));
	CHECK(check::write_errno(dev_attr("avoid_reset_quirk"), "sometimes") == EINVAL);
	CHECK(check::write_text(dev_attr("avoid_reset_quirk"), "0"));
	CHECK(!strcmp(check::file_text(dev_attr("ltm_capable")), "no\n"));

	const char *policy = "/sys/bus/usb/devices/usb1/authorized_default";
	CHECK(!strcmp(check::file_text(policy), "1\n"));
	CHECK(check::write_text(policy, "7"));
	CHECK(!strcmp(check::file_text(policy), "1\n")); /* above 2: every device */
	CHECK(check::write_errno(policy, "x") == EINVAL);
	CHECK(check::write_text(policy, "0"));
	CHECK(!strcmp(check::file_text(policy), "0\n"));
	CHECK(check::write_text(policy, "1"));
	const char *intf_policy = "/sys/bus/usb/devices/usb1/interface_authorized_default";
	CHECK(!strcmp(check::file_text(intf_policy), "1\n"));
	CHECK(check::write_errno(intf_policy, "x") == EINVAL);
	CHECK(access("/sys/bus/usb/devices/1-1/authorized_default", 0) != 0);

	CHECK(check::write_text(dev_attr("remove"), "1"));
	CHECK(wait_device(false));
	char disable[128];
	snprintf(disable, sizeof(disable), "%sdisable", PORT);
	CHECK(check::write_text(disable, "1"));
	CHECK(check::write_text(disable, "0"));
	CHECK(wait_device(true));
}

/* Waits up to 5 s for the file to read `want`. */
bool wait_text(const char *path, const char *want)
{
	for (int i = 0; i < 100; i++) {
		if (!strcmp(check::file_text(path), want))
			return true;
		nap_ms(50);
	}
	printf("  %s: '%s', not '%s'\n", path, check::file_text(path), want);
	return false;
}

struct port_files {
	char no_power_off[128], status[128], disable[128];
	explicit port_files(int n)
	{
		const char *dir = "/sys/bus/usb/devices/1-0:1.0/usb1-port";
		snprintf(no_power_off, sizeof(no_power_off), "%s%d/power/pm_qos_no_power_off", dir,
			 n);
		snprintf(status, sizeof(status), "%s%d/power/runtime_status", dir, n);
		snprintf(disable, sizeof(disable), "%s%d/disable", dir, n);
	}
};

/*
 * Port power-off by runtime suspend. By default every port keeps its
 * power, and the root hubs still autosuspend under their powered ports.
 * Cleared, the setting lets an empty port go off (its power bit clear in
 * the hub's port status); set again, the port powers on. A port with a
 * device stays on whatever the setting, until the device goes; then it
 * goes off, and powering it again brings the device back.
 */
void check_port_power_off()
{
	port_files empty(2), busy(1);
	CHECK(!strcmp(check::file_text(empty.no_power_off), "1\n"));
	CHECK(!strcmp(check::file_text(busy.no_power_off), "1\n"));
	CHECK(!strcmp(check::file_text(empty.status), "active\n"));
	CHECK(!strcmp(check::file_text(empty.disable), "0\n"));
	/* Bus 2 has nothing attached: allowed to, its root hub suspends under its powered ports. */
	const char *control = "/sys/bus/usb/devices/usb2/power/control";
	char was[16];
	snprintf(was, sizeof(was), "%s", check::file_text(control));
	CHECK(check::write_text(control, "auto"));
	CHECK(wait_text("/sys/bus/usb/devices/usb2/power/runtime_status", "suspended\n"));
	CHECK(!strcmp(
	    check::file_text("/sys/bus/usb/devices/2-0:1.0/usb2-port1/power/runtime_status"),
	    "active\n"));
	was[strcspn(was, "\n")] = 0;
	CHECK(check::write_text(control, was));
	static const char *const bad_values[] = {"2", "x", "-1"};
	for (const char *bad : bad_values)
		CHECK(check::write_errno(empty.no_power_off, bad) == EINVAL);
	CHECK(!strcmp(check::file_text(empty.no_power_off), "1\n"));

	CHECK(check::write_text(empty.no_power_off, "0"));
	CHECK(!strcmp(check::file_text(empty.no_power_off), "0\n"));
	CHECK(wait_text(empty.status, "suspended\n"));
	CHECK(!strcmp(check::file_text(empty.disable), "1\n"));
	CHECK(check::write_text(empty.no_power_off, "1"));
	CHECK(wait_text(empty.status, "active\n"));
	CHECK(!strcmp(check::file_text(empty.disable), "0\n"));

	CHECK(wait_device(true));
	CHECK(check::write_text(busy.no_power_off, "0"));
	nap_ms(300);
	CHECK(!strcmp(check::file_text(busy.status), "active\n"));
	CHECK(!strcmp(check::file_text(busy.disable), "0\n"));
	CHECK(exists(DEV));
	CHECK(check::write_text(dev_attr("remove"), "1"));
	CHECK(wait_device(false));
	CHECK(wait_text(busy.status, "suspended\n"));
	CHECK(!strcmp(check::file_text(busy.disable), "1\n"));
	nap_ms(500);
	CHECK(!exists(DEV));
	CHECK(check::write_text(busy.no_power_off, "1"));
	CHECK(wait_text(busy.status, "active\n"));
	CHECK(wait_device(true));
}

} // namespace

/* Major 180 belongs to the class-device minors, which no built-in driver
 * takes: its node opens to ENODEV, and its class is there, empty. */
void check_class_major()
{
	CHECK(strstr(check::file_text("/proc/devices"), "\n180 usb\n") != nullptr);
	CHECK(access("/sys/class/usbmisc", 0) == 0);
	const char *node = "/usbhub-class-node";
	(void)unlink(node);
	CHECK(mknod(node, S_IFCHR | 0600, (180u << 8) | 0u) == 0);
	errno = 0;
	CHECK(open(node, O_RDWR) == -1 && errno == ENODEV);
	CHECK(unlink(node) == 0);
}

int main(int, char **, char **)
{
	check_class_major();
	check_device();
	check_port();
	check_controller();
	check_authorization();
	check_port_power_off();
	return check::finish("usbhub");
}
