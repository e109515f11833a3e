/*
 * The loop devices through their USB device files, on the boot with the
 * simulator's loop devices attached (bus 1: high speed; bus 3: full speed
 * through a companion controller; the buses come from USB_LOOP_BUSES,
 * "1" by default), each with its own count: the descriptors as read(), control
 * transfers (a string, the vendor request, the stalling one, an oversized
 * one), interface claims, bulk transfers out and back, and the interrupt
 * endpoint's counter, which the periodic schedule serves; asynchronous
 * requests submitted, discarded and reaped.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr unsigned long USBDEVFS_CONTROL = 0xc0105500, usbfs_cmd_bulk = 0xc0105502,
			usbfs_cmd_claim_interface = 0x4004550f,
			usbfs_cmd_release_interface = 0x40045510,
			usbfs_cmd_connect_info = 0x80085511, usbfs_cmd_speed = 0x2000551f,
			usbfs_cmd_reset_endpoint = 0x40045503,
			usbfs_cmd_set_configuration = 0x40045505, usbfs_cmd_get_driver = 0x81045508,
			usbfs_cmd_clear_halt = 0x40045515, usbfs_cmd_capabilities = 0x4004551a,
			usbfs_cmd_restrict = 0x8004551e, usbfs_cmd_connect_info_sized = 0x40005520,
			usbfs_cmd_set_altsetting = 0x40085504, usbfs_cmd_submit = 0x402c550a,
			usbfs_cmd_discard = 0x2000550b, usbfs_cmd_reap = 0x8004550c,
			usbfs_cmd_reap_nowait = 0x8004550d, usbfs_cmd_reset_device = 0x20005514,
			usbfs_cmd_driver_ioctl = 0xc00c5512, usbfs_cmd_claim_port = 0x40045518,
			usbfs_cmd_release_port = 0x40045519,
			usbfs_cmd_unbind_and_claim = 0x4108551b,
			usbfs_cmd_alloc_streams = 0x4008551c, usbfs_cmd_hold_awake = 0x20005521,
			usbfs_cmd_let_suspend = 0x20005522;
constexpr int usbfs_subcmd_unbind = 0x20005516, usbfs_subcmd_bind = 0x20005517;

struct ctrl_record {
	unsigned char bRequestType, bRequest;
	unsigned short wValue, wIndex, wLength;
	unsigned timeout;
	void *data;
};
static_assert(sizeof(ctrl_record) == 16);
struct bulk_record {
	unsigned ep, len, timeout;
	void *data;
};
struct urb_record {
	unsigned char type, endpoint, reserved[2];
	int status;
	unsigned flags;
	void *buffer;
	int buffer_length, actual_length, start_frame, packets, error_count;
	unsigned signr;
	void *context;
};
static_assert(sizeof(urb_record) == 44);
struct connect_info {
	unsigned devnum;
	unsigned char slow, reserved[3];
};

constexpr const char *MNT = "/usbfs-dev";

/* What differs between the loop device at high and at full speed. */
struct loop_dev {
	int bus;
	const char *dev;      /* its directory in the settings tree */
	const char *intf;     /* its interface's */
	int speed;            /* the device file's speed code */
	const char *speed_mb; /* the "speed" file */
	const char *interval; /* the interrupt endpoint's "interval" file */
};
constexpr loop_dev LOOPS[] = {
    {1, "/sys/bus/usb/devices/1-1", "/sys/bus/usb/devices/1-1:1.0", 3, "480\n", "125us\n"},
    {3, "/sys/bus/usb/devices/3-1", "/sys/bus/usb/devices/3-1:1.0", 2, "12\n", "10ms\n"},
};
const loop_dev *cur = &LOOPS[0];
const char *DEV = LOOPS[0].dev;

void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* The loop device's node on its bus (the one that is not the root hub's). */
bool find_node(char *path, size_t room)
{
	for (int i = 0; i < 100; i++) {
		char dir[64];
		snprintf(dir, sizeof(dir), "%s/bus/usb/%03d", MNT, cur->bus);
		int d = open(dir, O_RDONLY | O_DIRECTORY);
		if (d >= 0) {
			alignas(8) char buf[512];
			int n = getdents64(d, buf, sizeof(buf));
			close(d);
			for (int at = 0; at < n;) {
				auto *e = reinterpret_cast<dirent64 *>(buf + at);
				at += e->d_reclen;
				if (e->d_name[0] == '.' || !strcmp(e->d_name, "001"))
					continue;
				snprintf(path, room, "%s/%s", dir, e->d_name);
				return true;
			}
		}
		nap_ms(50);
	}
	return false;
}

int control(int fd, unsigned char type, unsigned char req, unsigned short value,
	    unsigned short index, void *data, unsigned short len)
{
	ctrl_record c = {type, req, value, index, len, 1000, data};
	return ioctl(fd, USBDEVFS_CONTROL, &c);
}

int bulk(int fd, unsigned ep, void *data, unsigned len)
{
	bulk_record b = {ep, len, 2000, data};
	return ioctl(fd, usbfs_cmd_bulk, &b);
}

void check_descriptors(int fd)
{
	unsigned char d[18];
	CHECK(read(fd, d, 18) == 18);
	CHECK(d[0] == 18 && d[1] == 1);
	/* idVendor and idProduct in the host's (big-endian) order. */
	CHECK(d[8] == 0x4e && d[9] == 0x56);
	CHECK(d[10] == 0x4c && d[11] == 0x50);
	unsigned char c[512];
	memset(c, 0xaa, sizeof(c));
	ssize_t n = read(fd, c, sizeof(c));
	CHECK(n > 9 && c[0] == 9 && c[1] == 2);
	unsigned total = c[2] | c[3] << 8; /* as stored: little-endian */
	CHECK(n == ssize_t(total));
	CHECK(read(fd, c, sizeof(c)) == 0);
	/* Read again in small pieces from an offset. */
	CHECK(lseek(fd, 17, SEEK_SET) == 17);
	unsigned char two[2];
	CHECK(read(fd, two, 2) == 2 && two[0] == d[17] && two[1] == 9);
	CHECK(lseek(fd, 0, SEEK_END) < 0);
}

void check_control(int fd)
{
	unsigned char buf[4097];
	int n = control(fd, 0x80, 6, 0x0302, 0x0409, buf, 255); /* product string */
	CHECK(n == 2 + 2 * 15 && buf[1] == 3 && buf[2] == 'U');
	memset(buf, 0, sizeof(buf));
	CHECK(control(fd, 0xc0, 0x01, 0, 0, buf, 8) == 8);
	CHECK(!memcmp(buf, "loopback", 8));
	errno = 0;
	CHECK(control(fd, 0xc0, 0x02, 0, 0, buf, 8) == -1 && errno == EPIPE);
	errno = 0;
	CHECK(control(fd, 0xc0, 0x01, 0, 0, buf, 4097) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(control(fd, 0xc0, 0x01, 0, 0, reinterpret_cast<void *>(8), 8) == -1 &&
	      errno == EFAULT);
	/* The device still answers after the stall. */
	CHECK(control(fd, 0xc0, 0x01, 0, 0, buf, 8) == 8);
}

void check_claims(int fd)
{
	unsigned zero = 0, big = 32, one = 1;
	CHECK(ioctl(fd, usbfs_cmd_claim_interface, &zero) == 0);
	CHECK(ioctl(fd, usbfs_cmd_claim_interface, &zero) == 0);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_claim_interface, &big) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_claim_interface, &one) == -1 && errno == ENOENT);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_release_interface, &one) == -1 && errno == ENOENT);
	connect_info ci = {};
	CHECK(ioctl(fd, usbfs_cmd_connect_info, &ci) == 0);
	CHECK(ci.devnum >= 2 && ci.slow == 0);
	CHECK(ioctl(fd, usbfs_cmd_speed, nullptr) == cur->speed);
	errno = 0;
	CHECK(ioctl(fd, 0x5599, nullptr) == -1 && errno == ENOTTY);

	struct {
		unsigned interface;
		char name[256];
	} drv = {0, {}};
	CHECK(ioctl(fd, usbfs_cmd_get_driver, &drv) == 0 && !strcmp(drv.name, "usbfs"));
	int config = 1;
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_set_configuration, &config) == -1 && errno == EBUSY);
	unsigned ep = 0x81, bad = 0x85;
	CHECK(ioctl(fd, usbfs_cmd_clear_halt, &ep) == 0);
	CHECK(ioctl(fd, usbfs_cmd_reset_endpoint, &ep) == 0);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_clear_halt, &bad) == -1 && errno == ENOENT);
	unsigned caps = 0;
	/* Bulk continuation, and scatter pieces: both controllers take scatter lists. */
	CHECK(ioctl(fd, usbfs_cmd_capabilities, &caps) == 0 && caps == 0x1ff);
	/* The sized connection record, cut to what was asked for. */
	unsigned char rec[24];
	memset(rec, 0xee, sizeof(rec));
	CHECK(ioctl(fd, usbfs_cmd_connect_info_sized | 8u << 16, rec) == 0);
	unsigned words[6];
	memcpy(words, rec, sizeof(words));
	CHECK(words[0] == 24 && words[1] == unsigned(cur->bus) && rec[8] == 0xee);
	CHECK(ioctl(fd, usbfs_cmd_connect_info_sized | 24u << 16, rec) == 0);
	memcpy(words, rec, sizeof(words));
	CHECK(words[2] == ci.devnum && words[3] == unsigned(cur->speed) && rec[16] == 1 &&
	      rec[17] == 1 && rec[18] == 0);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_connect_info_sized | 2u << 16, rec) == -1 && errno == EINVAL);
}

struct driver_ioctl_record {
	int ifno, code;
	void *data;
};
struct unbind_claim_record {
	unsigned interface, flags;
	char driver[256];
};

bool bound_to(int fd, const char *name)
{
	struct {
		unsigned interface;
		char name[256];
	} drv = {0, {}};
	if (ioctl(fd, usbfs_cmd_get_driver, &drv) != 0)
		return !name && errno == ENODATA;
	return name && !strcmp(drv.name, name);
}

/* Driver ioctls (unbind, bind, pass-through), unbind-and-claim, streams, snooping. */
void check_driver_commands(int fd)
{
	driver_ioctl_record unbind = {0, usbfs_subcmd_unbind, nullptr};
	CHECK(ioctl(fd, usbfs_cmd_driver_ioctl, &unbind) == 0);
	CHECK(bound_to(fd, nullptr));
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_driver_ioctl, &unbind) == -1 && errno == ENODATA);
	/* No kernel driver takes the loop device's vendor interface. */
	driver_ioctl_record bind = {0, usbfs_subcmd_bind, nullptr};
	CHECK(ioctl(fd, usbfs_cmd_driver_ioctl, &bind) == 0);
	CHECK(bound_to(fd, nullptr));
	driver_ioctl_record other = {0, 0x20005542, nullptr},
			    missing = {5, usbfs_subcmd_bind, nullptr};
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_driver_ioctl, &other) == -1 && errno == ENOTTY);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_driver_ioctl, &missing) == -1 && errno == EINVAL);

	unbind_claim_record uc = {0, 0, {}};
	CHECK(ioctl(fd, usbfs_cmd_unbind_and_claim, &uc) == 0 && bound_to(fd, "usbfs"));
	uc.flags = 0x02; /* only if the driver is another */
	strcpy(uc.driver, "usbfs");
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_unbind_and_claim, &uc) == -1 && errno == EBUSY);
	uc.flags = 0x01; /* only if the driver is that one */
	strcpy(uc.driver, "other");
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_unbind_and_claim, &uc) == -1 && errno == EBUSY);
	strcpy(uc.driver, "usbfs");
	CHECK(ioctl(fd, usbfs_cmd_unbind_and_claim, &uc) == 0 && bound_to(fd, "usbfs"));
	uc.interface = 7;
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_unbind_and_claim, &uc) == -1 && errno == EINVAL);

	/* Streams: counts checked first; this controller has none to give. */
	struct {
		unsigned streams, eps;
		unsigned char addr[4];
	} st = {2, 0, {0x81}};
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_alloc_streams, &st) == -1 && errno == EINVAL);
	st.eps = 1;
	st.streams = 1;
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_alloc_streams, &st) == -1 && errno == EINVAL);
	st.streams = 2;
	st.addr[0] = 0x8e;
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_alloc_streams, &st) == -1 && errno == EINVAL);
	st.addr[0] = 0x81;
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_alloc_streams, &st) == -1 && errno == EINVAL);

	/* Snooping names the command and the control request in the log. */
	const char *snoop = "/sys/module/usbcore/parameters/usbfs_snoop";
	CHECK(!strcmp(check::file_text("/sys/module/usbcore/parameters/usbfs_memory_mb"), "16\n"));
	CHECK(
	    !strcmp(check::file_text("/sys/module/usbcore/parameters/usbfs_snoop_max"), "65536\n"));
	check::log_mark();
	unsigned char data[8] = {};
	CHECK(control(fd, 0xc0, 0x01, 0, 0, data, 8) == 8);
	CHECK(!check::log_has("usbdev_do_ioctl: CONTROL"));
	CHECK(check::write_errno(snoop, "1") == 0);
	CHECK(control(fd, 0xc0, 0x01, 0, 0, data, 8) == 8);
	CHECK(check::log_has("usbdev_do_ioctl: CONTROL"));
	CHECK(check::log_has("control urb: bRequestType=c0 bRequest=01 wValue=0000 wIndex=0000 "
			     "wLength=0008"));
	CHECK(check::log_has("ep0 ctrl-in, actual_length 8, status 0"));
	CHECK(check::write_errno(snoop, "0") == 0);
}

/* The root hub's ports: claimed by one file at a time, released by their owner. */
void check_port_claims()
{
	char hub[64];
	snprintf(hub, sizeof(hub), "%s/bus/usb/%03d/001", MNT, cur->bus);
	int fd = open(hub, O_RDWR);
	if (!CHECK(fd >= 0))
		return;
	int other = open(hub, O_RDWR);
	CHECK(other >= 0);
	unsigned port = 2, none = 9;
	CHECK(ioctl(fd, usbfs_cmd_claim_port, &port) == 0);
	errno = 0;
	CHECK(ioctl(other, usbfs_cmd_claim_port, &port) == -1 && errno == EBUSY);
	errno = 0;
	CHECK(ioctl(other, usbfs_cmd_release_port, &port) == -1 && errno == ENOENT);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_claim_port, &none) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, usbfs_cmd_release_port, &port) == 0);
	/* A claim goes with its file. */
	CHECK(ioctl(other, usbfs_cmd_claim_port, &port) == 0);
	close(other);
	CHECK(ioctl(fd, usbfs_cmd_claim_port, &port) == 0);
	close(fd);
}

/* After dropping privileges only the allowed interfaces can be claimed. */
void check_restrict(int fd)
{
	unsigned mask = 0x1, one = 1;
	CHECK(ioctl(fd, usbfs_cmd_restrict, &mask) == 0);
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_claim_interface, &one) == -1 && errno == EACCES);
	driver_ioctl_record unbind = {0, usbfs_subcmd_unbind, nullptr};
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_driver_ioctl, &unbind) == -1 && errno == EACCES);
	unbind_claim_record uc = {0, 0, {}};
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_unbind_and_claim, &uc) == -1 && errno == EACCES);
}

void check_bulk(int fd)
{
	static unsigned char out[4096], back[4096];
	static const unsigned lengths[] = {4096, 1000};
	for (unsigned len : lengths) {
		for (unsigned i = 0; i < len; i++)
			out[i] = (unsigned char)(i * 7 + len);
		memset(back, 0, sizeof(back));
		CHECK(bulk(fd, 0x01, out, len) == int(len));
		unsigned got = 0;
		while (got < len) {
			int n = bulk(fd, 0x81, back + got, sizeof(back) - got);
			if (!CHECK(n > 0))
				break;
			got += unsigned(n);
		}
		CHECK(got == len && !memcmp(out, back, len));
	}
	errno = 0;
	CHECK(bulk(fd, 0x05, out, 8) == -1 && errno == ENOENT);
	errno = 0;
	CHECK(bulk(fd, 0x100, out, 8) == -1 && errno == EINVAL);
}

/* The interrupt endpoint's counter grows by one a read. */
void check_interrupt(int fd)
{
	unsigned char a[8] = {}, b[8] = {};
	CHECK(bulk(fd, 0x83, a, 8) == 8);
	CHECK(bulk(fd, 0x83, b, 8) == 8);
	unsigned ca = a[0] | a[1] << 8 | a[2] << 16 | unsigned(a[3]) << 24;
	unsigned cb = b[0] | b[1] << 8 | b[2] << 16 | unsigned(b[3]) << 24;
	CHECK(ca >= 1 && cb == ca + 1);
}

int submit(int fd, urb_record &r, unsigned char type, unsigned char ep, void *buf, int len,
	   unsigned flags = 0)
{
	r = {};
	r.type = type;
	r.endpoint = ep;
	r.buffer = buf;
	r.buffer_length = len;
	r.flags = flags;
	return ioctl(fd, usbfs_cmd_submit, &r);
}

/* Reaps two requests: `first` then `second`, or at full speed either order. */
bool reap_pair(int fd, urb_record *first, urb_record *second)
{
	void *a = nullptr, *b = nullptr;
	if (ioctl(fd, usbfs_cmd_reap, &a) || ioctl(fd, usbfs_cmd_reap, &b))
		return false;
	if (a == first && b == second)
		return true;
	return cur->speed != 3 && a == second && b == first;
}

/* The last asynchronous-I/O signal caught: number, code, error and address. */
volatile int caught_signo, caught_code, caught_errno;
volatile unsigned caught_addr;

void on_signal(int sig, siginfo_record *info, void *)
{
	caught_signo = sig;
	caught_code = info->si_code;
	caught_errno = info->si_errno;
	caught_addr = unsigned(info->si_pid); /* the address word of the record */
}

/* Asynchronous requests: reaped in completion order, discarded, refused. */
void check_async(int fd)
{
	static unsigned char out[512], back[512], count[8], setup[16];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (unsigned char)(i * 3 + 1);
	urb_record w, r, t;
	CHECK(submit(fd, w, 3, 0x01, out, sizeof(out)) == 0);
	CHECK(submit(fd, r, 3, 0x81, back, sizeof(back)) == 0);
	/* The IN request completes with the data the OUT one took, so after it;
	 * a full-speed controller hands back what one frame finished in the
	 * order of its done queue, which may put the IN request first. */
	CHECK(reap_pair(fd, &w, &r));
	CHECK(submit(fd, t, 1, 0x83, count, sizeof(count)) == 0);
	{
		void *got = nullptr;
		CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &t);
	}
	CHECK(w.status == 0 && w.actual_length == int(sizeof(out)));
	CHECK(r.status == 0 && r.actual_length == int(sizeof(back)) &&
	      !memcmp(out, back, sizeof(out)));
	CHECK(t.status == 0 && t.actual_length == 8 && count[0] + count[1] > 0);
	void *got = nullptr;
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_reap_nowait, &got) == -1 && errno == EAGAIN);
	/* A discard of a request never submitted, and of one still waiting for data. */
	urb_record never = {};
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_discard, &never) == -1 && errno == EINVAL);
	CHECK(submit(fd, r, 3, 0x81, back, sizeof(back)) == 0);
	CHECK(ioctl(fd, usbfs_cmd_discard, &r) == 0);
	got = nullptr;
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &r && r.status == -ENOENT);
	/* Refusals: unknown flags, a short control buffer, an endpoint of the wrong type, 20 MB. */
	struct {
		unsigned char type, ep;
		int len;
		unsigned flags;
		int err;
	} bad[] = {
	    {3, 0x01, 8, 0x100, EINVAL}, {2, 0x00, 8 + 4 - 1, 0, EINVAL},
	    {1, 0x01, 8, 0, EINVAL},     {0, 0x01, 8, 0, EINVAL},
	    {3, 0x05, 8, 0, ENOENT},     {3, 0x01, 20 << 20, 0, ENOMEM},
	};
	setup[0] = 0xc0, setup[1] = 0x01, setup[6] = 4; /* the vendor request, wLength 4 */
	for (auto &b : bad) {
		errno = 0;
		void *buf = b.type == 2   ? setup
			    : b.len > 512 ? reinterpret_cast<void *>(0x10000)
					  : out;
		if (!CHECK(submit(fd, r, b.type, b.ep, buf, b.len, b.flags) == -1 &&
			   errno == b.err))
			printf("  submit type %u ep %02x len %d: errno %d\n", b.type, b.ep, b.len,
			       errno);
	}
	/* The same control request with room for its data runs. */
	CHECK(submit(fd, r, 2, 0x00, setup, 8 + 4) == 0);
	got = nullptr;
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &r && r.status == 0 &&
	      r.actual_length == 4 && !memcmp(setup + 8, "loop", 4));
	unsigned alt[2] = {0, 0};
	CHECK(ioctl(fd, usbfs_cmd_set_altsetting, alt) == 0);

	/*
	 * A short read refused (short-not-ok) ends its transfer: a continuation
	 * of it is refused until a request starts a new one.
	 */
	CHECK(bulk(fd, 0x01, out, 100) == 100);
	CHECK(submit(fd, r, 3, 0x81, back, sizeof(back), 0x01) == 0);
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &r && r.status == -EREMOTEIO &&
	      r.actual_length == 100);
	errno = 0;
	CHECK(submit(fd, r, 3, 0x81, back, sizeof(back), 0x04) == -1 && errno == EREMOTEIO);
	CHECK(bulk(fd, 0x01, out, sizeof(out)) == int(sizeof(out)));
	CHECK(submit(fd, r, 3, 0x81, back, sizeof(back)) == 0);
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &r && r.status == 0 &&
	      r.actual_length == int(sizeof(back)));

	/* A completion signal carries the request's address and status. */
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_signal);
	act.flags = SA_SIGINFO;
	CHECK(sigaction(SIGUSR1, &act, nullptr) == 0);
	t = {};
	t.type = 1;
	t.endpoint = 0x83;
	t.buffer = count;
	t.buffer_length = sizeof(count);
	t.signr = SIGUSR1;
	CHECK(ioctl(fd, usbfs_cmd_submit, &t) == 0);
	for (int i = 0; i < 100 && !caught_signo; i++)
		nap_ms(5);
	CHECK(caught_signo == SIGUSR1 && caught_code == -4 && caught_errno == 0 &&
	      caught_addr == unsigned(reinterpret_cast<unsigned long>(&t)));
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &t && t.status == 0);
	t.signr = 65;
	errno = 0;
	CHECK(ioctl(fd, usbfs_cmd_submit, &t) == -1 && errno == EINVAL);

	/* Poll: writable once a completed request waits, and not before. */
	pollfd p = {fd, POLLOUT | 0x100, 0};
	CHECK(poll(&p, 1, 0) == 0);
	CHECK(submit(fd, t, 1, 0x83, count, sizeof(count)) == 0);
	CHECK(poll(&p, 1, 1000) == 1 && p.revents == (POLLOUT | 0x100));
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &t && t.status == 0);
	/* A reset keeps the device and its configuration; the claim goes with the binding. */
	CHECK(ioctl(fd, usbfs_cmd_reset_device, nullptr) == 0);
	unsigned zero = 0;
	CHECK(ioctl(fd, usbfs_cmd_claim_interface, &zero) == 0);
	CHECK(submit(fd, t, 1, 0x83, count, sizeof(count)) == 0);
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &t && t.status == 0);
}

unsigned long uevent_count()
{
	char text[32] = {};
	int f = open("/sys/kernel/uevent_seqnum", O_RDONLY);
	if (f < 0)
		return 0;
	ssize_t n = read(f, text, sizeof(text) - 1);
	close(f);
	return n > 0 ? strtoul(text, nullptr, 10) : 0;
}

/*
 * A 40000-byte bulk request goes in three pieces (16384, 16384, 7232) and
 * comes back whole; a claim and a release by the file send no uevent; the
 * node's times follow the commands.
 */
void check_pieces_and_node(int fd, const char *path)
{
	static unsigned char out[40000], back[40000];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (unsigned char)(i / 251 + i * 13);
	urb_record w, r;
	CHECK(submit(fd, w, 3, 0x01, out, sizeof(out)) == 0);
	void *got = nullptr;
	CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &w && w.status == 0 &&
	      w.actual_length == int(sizeof(out)));
	unsigned have = 0;
	for (int tries = 0; have < sizeof(back) && tries < 8; tries++) {
		CHECK(submit(fd, r, 3, 0x81, back + have, int(sizeof(back) - have)) == 0);
		got = nullptr;
		if (!CHECK(ioctl(fd, usbfs_cmd_reap, &got) == 0 && got == &r && r.status == 0))
			break;
		have += unsigned(r.actual_length);
	}
	CHECK(have == sizeof(back) && !memcmp(out, back, sizeof(out)));

	unsigned long before = uevent_count();
	unsigned zero = 0;
	CHECK(before > 0);
	CHECK(ioctl(fd, usbfs_cmd_release_interface, &zero) == 0);
	CHECK(ioctl(fd, usbfs_cmd_claim_interface, &zero) == 0);
	CHECK(uevent_count() == before);

	/*
	 * Times of 1 ns on the node (the clock starts near 0 here): a failed
	 * command leaves them, a query moves the access time only, a transfer
	 * the modification and change times too.
	 */
	auto ns = [](unsigned sec, unsigned nsec) { return sec * 1000000000ull + nsec; };
	const timespec old[2] = {{0, 1}, {0, 1}};
	struct stat64 st;
	CHECK(utimensat(AT_FDCWD, path, old, 0) == 0);
	nap_ms(5); /* past the coarse clock's step */
	errno = 0;
	CHECK(bulk(fd, 0x05, out, 8) == -1 && errno == ENOENT);
	CHECK(stat64(path, &st) == 0 && ns(st.st_atime, st.st_atime_nsec) == 1 &&
	      ns(st.st_mtime, st.st_mtime_nsec) == 1);
	unsigned long long changed = ns(st.st_ctime, st.st_ctime_nsec);
	unsigned caps = 0;
	CHECK(ioctl(fd, usbfs_cmd_capabilities, &caps) == 0);
	CHECK(stat64(path, &st) == 0 && ns(st.st_atime, st.st_atime_nsec) > 1 &&
	      ns(st.st_mtime, st.st_mtime_nsec) == 1 &&
	      ns(st.st_ctime, st.st_ctime_nsec) == changed);
	CHECK(bulk(fd, 0x01, out, 64) == 64 && bulk(fd, 0x81, back, 64) == 64);
	CHECK(stat64(path, &st) == 0 && ns(st.st_mtime, st.st_mtime_nsec) > 1 &&
	      ns(st.st_ctime, st.st_ctime_nsec) > changed);
}

/* Requests whose buffers lie in a mapping of the device file: no copies. */
void check_mapped(int fd)
{
	auto *map = static_cast<unsigned char *>(
	    mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	if (!CHECK(map != MAP_FAILED))
		return;
	/* A fresh area reads as zeros: nothing of the kernel's shows through. */
	bool zero = true;
	for (unsigned i = 0; i < 8192; i++)
		zero &= map[i] == 0;
	CHECK(zero);
	for (unsigned i = 0; i < 1024; i++)
		map[i] = (unsigned char)(i * 5 + 3);
	urb_record w, r;
	CHECK(submit(fd, w, 3, 0x01, map, 1024) == 0);
	CHECK(submit(fd, r, 3, 0x81, map + 4096, 1024) == 0);
	CHECK(reap_pair(fd, &w, &r) && w.status == 0);
	CHECK(r.status == 0 && r.actual_length == 1024 && !memcmp(map, map + 4096, 1024));
	errno = 0;
	CHECK(submit(fd, r, 3, 0x81, map + 4096, 4097) == -1 && errno == EINVAL);
	CHECK(munmap(map, 8192) == 0);
}

/* Writes text to a file: 0, or the errno of the failed write. */
int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

/* The device's settings-tree files: fields, strings, configuration, descriptors. */
void check_attributes()
{
	struct {
		const char *file, *text;
	} shown[] = {
	    {"idVendor", "4e56\n"},
	    {"idProduct", "4c50\n"},
	    {"bcdDevice", "0100\n"},
	    {"speed", cur->speed_mb},
	    {"version", " 2.00\n"},
	    {"bDeviceClass", "00\n"},
	    {"bNumConfigurations", "1\n"},
	    {"product", "USB loop device\n"},
	    {"manufacturer", "Norva\n"},
	    {"serial", "NV0001\n"},
	    {"bConfigurationValue", "1\n"},
	    {"bNumInterfaces", " 1\n"},
	    {"bMaxPower", "100mA\n"},
	    {"devpath", "1\n"},
	    {"maxchild", "0\n"},
	};
	char path[128];
	snprintf(path, sizeof(path), "%s/busnum", DEV);
	CHECK(atoi(check::file_text(path)) == cur->bus);
	snprintf(path, sizeof(path), "%s/ep_83/interval", cur->intf);
	if (!CHECK(!strcmp(check::file_text(path), cur->interval)))
		printf("  ep_83/interval: '%s'\n", check::file_text(path));
	for (auto &f : shown) {
		if (!strncmp(f.file, "1-1:", 4))
			snprintf(path, sizeof(path), "/sys/bus/usb/devices/%s", f.file);
		else
			snprintf(path, sizeof(path), "%s/%s", DEV, f.file);
		if (!CHECK(!strcmp(check::file_text(path), f.text)))
			printf("  %s: '%s'\n", f.file, check::file_text(path));
	}
	snprintf(path, sizeof(path), "/sys/bus/usb/devices/usb%d/idVendor", cur->bus);
	CHECK(check::file_text(path)[0] == '1');
	snprintf(path, sizeof(path), "%s/bConfigurationValue", DEV);
	CHECK(write_text(path, "256") == EINVAL);
	CHECK(write_text(path, "-2") == EINVAL);
	CHECK(write_text(path, "-1") == 0);
	char num[128];
	snprintf(num, sizeof(num), "%s/bNumInterfaces", DEV);
	CHECK(!strcmp(check::file_text(num), ""));
	CHECK(!strcmp(check::file_text(path), ""));
	CHECK(write_text(path, "1") == 0);
	CHECK(!strcmp(check::file_text(num), " 1\n"));
	/* The power directory's files and their refusals. */
	struct {
		const char *file, *text;
		int err;
	} writes[] = {
	    {"autosuspend", "2147482", 0},
	    {"autosuspend", "2147483", EINVAL},
	    {"autosuspend", "-2147483", EINVAL},
	    {"autosuspend", "2", 0},
	    {"level", "Auto", EINVAL},
	    {"level", "auto\n", 0},
	    {"level", "on", 0},
	    {"persist", "x", EINVAL},
	    {"persist", "1", 0},
	};
	for (auto &w : writes) {
		snprintf(path, sizeof(path), "%s/power/%s", DEV, w.file);
		if (!CHECK(write_text(path, w.text) == w.err))
			printf("  power/%s '%s'\n", w.file, w.text);
	}
	snprintf(path, sizeof(path), "%s/power/autosuspend", DEV);
	CHECK(!strcmp(check::file_text(path), "2\n"));
	snprintf(path, sizeof(path), "%s/power/level", DEV);
	CHECK(!strcmp(check::file_text(path), "on\n"));
	snprintf(path, sizeof(path), "%s/power/persist", DEV);
	CHECK(!strcmp(check::file_text(path), "1\n"));
	snprintf(path, sizeof(path), "%s/power/connected_duration", DEV);
	CHECK(atoi(check::file_text(path)) > 0);
	snprintf(path, sizeof(path), "/sys/bus/usb/devices/usb%d/power/persist", cur->bus);
	CHECK(access(path, 0) != 0);
	snprintf(path, sizeof(path), "/sys/bus/usb/devices/usb%d/power/autosuspend", cur->bus);
	CHECK(access(path, 0) == 0);

	snprintf(path, sizeof(path), "%s/descriptors", DEV);
	int fd = open(path, O_RDONLY);
	unsigned char d[64];
	CHECK(fd >= 0 && pread64(fd, d, 2, 18) == 2 && d[0] == 9 && d[1] == 2);
	CHECK(pread64(fd, d, 18, 0) == 18 && d[8] == 0x56 && d[9] == 0x4e);
	CHECK(pread64(fd, d, sizeof(d), 4096) == 0);
	close(fd);
}

/*
 * Runtime suspend: an open device file keeps the device awake; once it is
 * closed and the device idle for its 2 s autosuspend delay the device is
 * suspended on its port, and opening the file resumes it.
 */
void check_runtime_pm(const char *node)
{
	char control_path[96], status_path[96], port_state[96], string_path[96];
	snprintf(control_path, sizeof(control_path), "%s/power/control", DEV);
	snprintf(status_path, sizeof(status_path), "%s/power/runtime_status", DEV);
	snprintf(port_state, sizeof(port_state), "/sys/bus/usb/devices/%d-0:1.0/usb%d-port1/state",
		 cur->bus, cur->bus);
	snprintf(string_path, sizeof(string_path), "%s/power/autosuspend", DEV);
	CHECK(!strcmp(check::file_text(string_path), "2\n"));
	int fd = open(node, O_RDWR);
	if (!CHECK(fd >= 0))
		return;
	CHECK(write_text(control_path, "auto") == 0);
	nap_ms(3000);
	if (!CHECK(!strcmp(check::file_text(status_path), "active\n")))
		printf("  held open: runtime_status '%s'\n", check::file_text(status_path));
	close(fd);
	nap_ms(3000);
	if (!CHECK(!strcmp(check::file_text(status_path), "suspended\n")))
		printf("  idle: runtime_status '%s'\n", check::file_text(status_path));
	if (!CHECK(!strcmp(check::file_text(port_state), "suspended\n")))
		printf("  idle: port state '%s'\n", check::file_text(port_state));
	fd = open(node, O_RDWR);
	if (CHECK(fd >= 0)) {
		if (!CHECK(!strcmp(check::file_text(status_path), "active\n")))
			printf("  opened: runtime_status '%s'\n", check::file_text(status_path));
		/* Let it suspend while open, then hold it awake again. */
		CHECK(ioctl(fd, usbfs_cmd_let_suspend, nullptr) == 0);
		CHECK(ioctl(fd, usbfs_cmd_let_suspend, nullptr) == 0);
		nap_ms(3000);
		if (!CHECK(!strcmp(check::file_text(status_path), "suspended\n")))
			printf("  let suspend: runtime_status '%s'\n",
			       check::file_text(status_path));
		CHECK(ioctl(fd, usbfs_cmd_hold_awake, nullptr) == 0);
		CHECK(!strcmp(check::file_text(status_path), "active\n"));
		CHECK(!strcmp(check::file_text(port_state), "configured\n"));
		/* The resumed device answers on its port again. */
		unsigned char data[8] = {};
		CHECK(control(fd, 0xc0, 0x01, 0, 0, data, 8) == 8 && !memcmp(data, "loopback", 8));
		close(fd);
	}
	CHECK(write_text(control_path, "on") == 0);
	CHECK(!strcmp(check::file_text(status_path), "active\n"));
}

/* Every check of one loop device, through its own device file. */
void check_device()
{
	char path[96];
	if (!CHECK(find_node(path, sizeof(path))))
		return;
	check_attributes();
	int ro = open(path, O_RDONLY);
	CHECK(ro >= 0);
	errno = 0;
	CHECK(ioctl(ro, usbfs_cmd_speed, nullptr) == -1 && errno == EPERM);
	close(ro);
	int fd = open(path, O_RDWR);
	if (CHECK(fd >= 0)) {
		check_descriptors(fd);
		check_control(fd);
		check_claims(fd);
		check_bulk(fd);
		check_interrupt(fd);
		check_async(fd);
		check_pieces_and_node(fd, path);
		check_mapped(fd);
		check_driver_commands(fd);
		check_restrict(fd);
		close(fd);
	}
	check_port_claims();
	check_runtime_pm(path);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(mkdir(MNT, 0755) == 0 || errno == EEXIST);
	if (!CHECK(mount("devtmpfs", MNT, "devtmpfs", 0, nullptr) == 0))
		return check::finish("usbfs");
	const char *buses = getenv("USB_LOOP_BUSES");
	int status = 0;
	for (const char *b = buses && *buses ? buses : "1"; *b; b++) {
		cur = nullptr;
		for (const loop_dev &l : LOOPS)
			if (l.bus == *b - '0')
				cur = &l;
		if (!CHECK(cur))
			continue;
		DEV = cur->dev;
		check_device();
		status |= check::finish("usbfs");
		check::run = check::failed = 0;
	}
	if (umount2(MNT, 0) != 0) {
		printf("usbfs: umount: %s\n", strerror(errno));
		status = 1;
	}
	return status;
}
