/*
 * Controlling the virtual consoles from user space, on tty1 and tty2:
 * the keyboard and display-mode requests, switching (automatic, locked
 * and process-controlled), the switch events, key maps, strings and the
 * dead-key table, the multiplexed request (kernel-message console, mouse
 * mode, blanking, selection and paste), the system-request trigger, and
 * freeing every console at once (the last ones included, busy ones kept).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr int OPEN_NOCTTY = 0x100;
constexpr unsigned long KDGKBTYPE = 0x4B33, KDSETMODE = 0x4B3A, KDGETMODE = 0x4B3B,
			KDGKBMODE = 0x4B44, KDSKBMODE = 0x4B45, KDGKBENT = 0x4B46,
			KDSKBENT = 0x4B47, KDGKBSENT = 0x4B48, KDSKBSENT = 0x4B49,
			KDGKBDIACR = 0x4B4A, KDGKBMETA = 0x4B62, KDSKBLED = 0x4B65,
			KDFONTOP = 0x4B72, TIOCLINUX = 0x541C, SET_LDISC = 0x5423,
			VT_GETMODE = 0x5601, VT_SETMODE = 0x5602, VT_GETSTATE = 0x5603,
			VT_RELDISP = 0x5605, VT_ACTIVATE = 0x5606, VT_WAITACTIVE = 0x5607,
			VT_DISALLOCATE = 0x5608, VT_LOCKSWITCH = 0x560B, VT_UNLOCKSWITCH = 0x560C,
			VT_WAITEVENT = 0x560E;
constexpr long NR_CAPGET = 183, NR_CAPSET = 184;
constexpr unsigned CAP_V3 = 0x20080522u;
constexpr int CAP_SYS_ADMIN = 21;

struct vt_mode_rec {
	uint8_t mode, waitv;
	int16_t relsig, acqsig, frsig;
};
struct vt_state_rec {
	uint16_t active, signal, state;
};
struct vt_event_rec {
	uint32_t event, old, next, pad[4];
};
struct kbentry_rec {
	uint8_t table, index;
	uint16_t value;
};
struct kbsentry_rec {
	uint8_t func;
	char string[512];
};
struct font_op_rec {
	uint32_t op, flags, width, height, charcount, data;
};

int tty1 = -1, tty2 = -1;

int open_tty(const char *path)
{
	return open(path, O_RDWR | OPEN_NOCTTY);
}

/* The request's result: 0 or the negative error. */
int req(int fd, unsigned long r, unsigned long arg)
{
	return ioctl(fd, r, reinterpret_cast<void *>(arg)) < 0 ? -errno : 0;
}

int req(int fd, unsigned long r, void *arg)
{
	return ioctl(fd, r, arg) < 0 ? -errno : 0;
}

/* The multiplexed request with its sub-code and following bytes. */
int linux_req(int fd, const uint8_t *bytes)
{
	return ioctl(fd, TIOCLINUX, const_cast<uint8_t *>(bytes));
}

int linux_code(int fd, uint8_t code)
{
	uint8_t b[8] = {code};
	int r = linux_req(fd, b);
	return r < 0 ? -errno : r;
}

int foreground()
{
	vt_state_rec s = {};
	return req(tty1, VT_GETSTATE, &s) ? -1 : s.active;
}

void pause_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&t, nullptr);
}

/* Switches to console n (1-based) and waits for it. */
bool switch_to(int fd, int n)
{
	return req(fd, VT_ACTIVATE, n) == 0 && req(fd, VT_WAITACTIVE, n) == 0 && foreground() == n;
}

bool vcs_has(int n, const char *text)
{
	char path[16];
	snprintf(path, sizeof(path), "/dev/vcs%d", n);
	return check::file_has(path, text);
}

void put(int fd, const char *s)
{
	CHECK(write(fd, s, strlen(s)) == ssize_t(strlen(s)));
}

void modes_and_types()
{
	uint8_t b = 0;
	CHECK(req(tty1, KDGKBTYPE, &b) == 0 && b == 2);
	uint32_t mode = 9;
	CHECK(req(tty1, KDGKBMODE, &mode) == 0 && mode == 3);
	CHECK(req(tty1, KDSKBMODE, 5) == -EINVAL);
	CHECK(req(tty1, KDSETMODE, 5) == -EINVAL);
	CHECK(req(tty2, KDSETMODE, 2) == 0);
	CHECK(req(tty2, KDGETMODE, &mode) == 0 && mode == 0);
	CHECK(req(tty1, KDSKBLED, 0x88) == -EINVAL);
	CHECK(req(tty1, KDGKBMETA, &mode) == 0 && mode == 4);
	int disc = 2;
	CHECK(req(tty1, SET_LDISC, &disc) == -EINVAL);
}

void switching()
{
	vt_state_rec s = {};
	CHECK(req(tty1, VT_GETSTATE, &s) == 0 && (s.state & 1) && s.active == 1);
	/* Console 0 is the foreground: it cannot be freed. */
	CHECK(req(tty2, VT_DISALLOCATE, 1) == -EBUSY);
	CHECK(switch_to(tty1, 2));
	int tty0 = open_tty("/dev/tty0");
	put(tty0, "through-tty0");
	close(tty0);
	CHECK(vcs_has(2, "through-tty0"));
	/*
	 * Away from console 0 and with its tty closed, freeing it is allowed but
	 * it stays. The closed tty lets go of its console once its release work
	 * has run, so the first tries may still find it held.
	 */
	close(tty1);
	long freed = -EBUSY;
	for (int i = 0; i < 100 && freed == -EBUSY; i++) {
		freed = req(tty2, VT_DISALLOCATE, 1);
		if (freed == -EBUSY)
			pause_ms(10);
	}
	CHECK(freed == 0);
	CHECK(access("/dev/vcs1", 0) == 0);
	tty1 = open_tty("/dev/tty1");
	CHECK(tty1 >= 0);
	CHECK(req(tty1, VT_LOCKSWITCH, 0ul) == 0);
	CHECK(req(tty1, VT_ACTIVATE, 1) == 0);
	pause_ms(50);
	CHECK(foreground() == 2);
	CHECK(req(tty1, VT_UNLOCKSWITCH, 0ul) == 0);
	CHECK(switch_to(tty1, 1));
}

/* The controlling process of tty1: answers release requests with the answer the parent sets. */
volatile int release_answer = 1;
int ctl_fd = -1;

void on_release(int)
{
	(void)ioctl(ctl_fd, VT_RELDISP, reinterpret_cast<void *>(long(release_answer)));
}

void on_acquire(int)
{
	(void)ioctl(ctl_fd, VT_RELDISP, reinterpret_cast<void *>(2l));
}

void controller(int cmd, int ack)
{
	ctl_fd = open_tty("/dev/tty1");
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_release);
	(void)sigaction(SIGUSR1, &act, nullptr);
	act.handler = reinterpret_cast<unsigned long>(on_acquire);
	(void)sigaction(SIGUSR2, &act, nullptr);
	vt_mode_rec m = {1, 0, SIGUSR1, SIGUSR2, 0};
	char ok = ioctl(ctl_fd, VT_SETMODE, &m) == 0 ? 'k' : 'x';
	(void)write(ack, &ok, 1);
	for (;;) {
		char c;
		ssize_t n = read(cmd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n != 1 || c == 'q')
			_exit(0);
		if (c == '0')
			release_answer = 0;
		(void)write(ack, &c, 1);
	}
}

void process_control()
{
	int cmd[2], ack[2];
	CHECK(pipe(cmd) == 0 && pipe(ack) == 0);
	pid_t child = fork();
	if (!child)
		controller(cmd[0], ack[1]);
	char c = 0;
	CHECK(read(ack[0], &c, 1) == 1 && c == 'k');
	/* The release signal goes to the child, whose answer completes the switch. */
	CHECK(switch_to(tty2, 2));
	vt_mode_rec m = {};
	CHECK(req(tty1, VT_GETMODE, &m) == 0 && m.mode == 1 && m.relsig == SIGUSR1);
	CHECK(switch_to(tty2, 1));
	CHECK(write(cmd[1], "0", 1) == 1 && read(ack[0], &c, 1) == 1);
	/* Refused: console 1 stays in front. */
	CHECK(req(tty2, VT_ACTIVATE, 2) == 0);
	pause_ms(100);
	CHECK(foreground() == 1);
	CHECK(write(cmd[1], "q", 1) == 1);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	/* Its controlling process gone, tty1 is switched away from at once. */
	CHECK(switch_to(tty2, 2));
	CHECK(req(tty1, VT_GETMODE, &m) == 0 && m.mode == 0);
	close(cmd[0]);
	close(cmd[1]);
	close(ack[0]);
	close(ack[1]);

	/* A waiter for switch events sees the 1-based old and new consoles. */
	int res[2];
	CHECK(pipe(res) == 0);
	child = fork();
	if (!child) {
		vt_event_rec e = {1, 0, 0, {}};
		(void)write(res[1], "w", 1);
		int r = ioctl(tty1, VT_WAITEVENT, &e);
		uint32_t out[3] = {uint32_t(r), e.old, e.next};
		(void)write(res[1], out, sizeof(out));
		_exit(0);
	}
	CHECK(read(res[0], &c, 1) == 1);
	pause_ms(50);
	CHECK(switch_to(tty2, 1));
	uint32_t got[3] = {};
	CHECK(read(res[0], got, sizeof(got)) == sizeof(got));
	CHECK(got[0] == 0 && got[1] == 2 && got[2] == 1);
	CHECK(waitpid(child, &status, 0) == child);
	close(res[0]);
	close(res[1]);
}

struct cap_header {
	unsigned version;
	int pid;
};
struct cap_data {
	unsigned effective, permitted, inheritable;
};

void without_admin()
{
	cap_header h = {CAP_V3, 0};
	cap_data d[2] = {};
	if (call_kernel(NR_CAPGET, long(&h), long(d), 0, 0, 0, 0))
		_exit(2);
	d[0].effective &= ~(1u << CAP_SYS_ADMIN);
	if (call_kernel(NR_CAPSET, long(&h), long(d), 0, 0, 0, 0))
		_exit(3);
	kbentry_rec e = {0, 85, 0x020F};
	if (req(tty1, KDSKBENT, &e) != -EPERM)
		_exit(4);
	e.value = 0x0041;
	if (req(tty1, KDSKBENT, &e) != 0)
		_exit(5);
	e.value = 0x0200;
	if (req(tty1, KDSKBENT, &e) != 0)
		_exit(6);
}

void keyboard_tables()
{
	kbentry_rec e = {0, 30, 0};
	CHECK(req(tty1, KDGKBENT, &e) == 0 && e.value == 0x0B61);
	e = {3, 0, 0};
	CHECK(req(tty1, KDGKBENT, &e) == 0 && e.value == 0x027F);
	CHECK(check::child_status(without_admin) == 0);
	static kbsentry_rec s;
	s.func = 0;
	CHECK(req(tty1, KDGKBSENT, &s) == 0 && !strcmp(s.string, "\033[[A"));
	strcpy(s.string, "\033[[Q");
	CHECK(req(tty1, KDSKBSENT, &s) == 0);
	memset(s.string, 0, sizeof(s.string));
	CHECK(req(tty1, KDGKBSENT, &s) == 0 && !strcmp(s.string, "\033[[Q"));
	strcpy(s.string, "\033[[A");
	CHECK(req(tty1, KDSKBSENT, &s) == 0);
	static uint8_t diacr[4 + 256 * 3];
	CHECK(req(tty1, KDGKBDIACR, diacr) == 0 && diacr[3] == 68 && diacr[0] == 0);
	/* The placeholder console has no font; the framebuffer console's is 8 x 16. */
	font_op_rec f = {1, 0, 8, 16, 512, 0};
	bool fbcon = !strcmp(check::file_text("/sys/class/vtconsole/vtcon1/bind"), "1\n");
	if (fbcon)
		CHECK(req(tty1, KDFONTOP, &f) == 0 && f.width == 8 && f.height == 16);
	else
		CHECK(req(tty1, KDFONTOP, &f) == -ENOSYS);
}

void set_raw(int fd)
{
	termios t = {};
	CHECK(ioctl(fd, TCGETS, &t) == 0);
	t.c_iflag = 0;
	t.c_lflag &= ~(ICANON | ECHO | ISIG);
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 2;
	CHECK(ioctl(fd, TCSETS, &t) == 0);
}

/* Reads what arrived in the tty's input ("" when nothing did). */
const char *input_of(int fd)
{
	static char buf[64];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

int select_cells(uint16_t xs, uint16_t ys, uint16_t xe, uint16_t ye, uint16_t mode)
{
	uint8_t b[12] = {2};
	uint16_t rec[5] = {xs, ys, xe, ye, mode};
	memcpy(b + 1, rec, sizeof(rec));
	int r = linux_req(tty1, b);
	return r < 0 ? -errno : r;
}

void multiplexed()
{
	uint8_t b[8] = {11, 2};
	CHECK(linux_req(tty1, b) == 0);
	b[0] = 17;
	CHECK(linux_req(tty1, b) == 0 && b[0] == 2);
	int kmsg = open("/dev/kmsg", O_WRONLY);
	put(kmsg, "vt-control-redirected\n");
	CHECK(vcs_has(2, "vt-control-redirected"));
	CHECK(req(tty2, KDSETMODE, 1) == 0);
	put(kmsg, "vt-control-in-graphics\n");
	CHECK(!vcs_has(2, "vt-control-in-graphics"));
	CHECK(req(tty2, KDSETMODE, 0ul) == 0);
	close(kmsg);
	b[0] = 11;
	b[1] = 0;
	CHECK(linux_req(tty1, b) == 0);

	put(tty1, "\033[?1000h");
	b[0] = 7;
	CHECK(linux_req(tty1, b) == 0 && b[0] == 2);
	put(tty1, "\033[?1000l");
	CHECK(linux_code(tty1, 14) == 0);
	CHECK(linux_code(tty1, 15) == foreground());
	CHECK(linux_code(tty1, 4) == 0);
	CHECK(linux_code(tty1, 15) == 0);
	CHECK(linux_code(tty1, 12) == foreground() - 1);

	/* Selection on the foreground console tty1, pasted into its own input. */
	set_raw(tty1);
	put(tty1, "\033[2J\033[Hfoo.bar baz\r\nline two");
	CHECK(select_cells(5, 1, 5, 1, 1) == 0);
	CHECK(linux_code(tty1, 3) == 0);
	CHECK(!strcmp(input_of(tty1), "foo.bar"));
	CHECK(select_cells(1, 2, 1, 2, 2) == 0);
	CHECK(linux_code(tty1, 3) == 0);
	CHECK(!strcmp(input_of(tty1), "line two\r"));
	put(tty1, "\033[?2004h");
	CHECK(linux_code(tty1, 18) == 1);
	CHECK(linux_code(tty1, 3) == 0);
	CHECK(!strcmp(input_of(tty1), "\033[200~line two\r\033[201~"));
	put(tty1, "\033[?2004l");
	CHECK(select_cells(1, 1, 1, 1, 9) == -EINVAL);
	put(tty1, "\033[?1000h");
	CHECK(select_cells(3, 2, 3, 2, 16) == 0);
	CHECK(!strcmp(input_of(tty1), "\033[M #\""));
	put(tty1, "\033[?1000l\033c");
}

void sysrq_trigger()
{
	int fd = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(fd >= 0);
	char level[64] = {};
	int pf = open("/proc/sys/kernel/printk", O_RDONLY);
	ssize_t n = pf >= 0 ? read(pf, level, sizeof(level) - 1) : -1;
	close(pf);
	check::log_mark();
	CHECK(write(fd, "h", 1) == 1);
	CHECK(check::log_has("sysrq: HELP : "));
	const char *first = strstr(check::log_text, "loglevel(0-9)");
	CHECK(first && !strstr(first + 1, "loglevel(0-9)"));
	check::log_mark();
	CHECK(write(fd, "_98", 3) == 3);
	CHECK(check::log_has("sysrq: Loglevel set to 9"));
	const char *nine = strstr(check::log_text, "Loglevel set to 9");
	CHECK(nine && strstr(nine, "Loglevel set to 8"));
	/* The timer report goes to the log (at level 9 every line shows). */
	check::log_mark();
	CHECK(write(fd, "q", 1) == 1);
	CHECK(check::log_has("Timer List Version: v0.11"));
	CHECK(check::log_has("sysrq: Show clockevent devices & pending hrtimers (no others)"));
	/* Back to the levels before. */
	if (n > 0) {
		pf = open("/proc/sys/kernel/printk", O_WRONLY);
		CHECK(write(pf, level, size_t(n)) == n);
		close(pf);
	}
	/* The secure-attention key kills what holds the foreground console open. */
	close(tty1);
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	if (!child) {
		int t = open_tty("/dev/tty1");
		(void)write(ready[1], t >= 0 ? "k" : "x", 1);
		for (;;)
			pause_ms(1000);
	}
	char c = 0;
	CHECK(read(ready[0], &c, 1) == 1 && c == 'k');
	CHECK(write(fd, "k", 1) == 1);
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
	      WTERMSIG(status) == SIGKILL);
	close(fd);
	tty1 = open_tty("/dev/tty1");
	/* The reset sequence as a parameter: key codes below 768, read back as written. */
	const char *seq = "/sys/module/sysrq/parameters/reset_seq";
	CHECK(check::write_text(seq, "29,56,111"));
	CHECK(!strcmp(check::file_text(seq), "29,56,111\n"));
	CHECK(!check::write_text(seq, "768"));
	CHECK(!check::write_text(seq, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21"));
	CHECK(check::write_text(seq, "0"));
	/* The keyboard's braille settings and the reset sequence's hold time. */
	struct {
		const char *path, *initial;
	} settings[] = {
	    {"/sys/module/keyboard/parameters/brl_timeout", "300\n"},
	    {"/sys/module/keyboard/parameters/brl_nbchords", "1\n"},
	    {"/sys/module/sysrq/parameters/sysrq_downtime_ms", "0\n"},
	};
	for (const auto &one : settings) {
		char was[16];
		snprintf(was, sizeof(was), "%s", check::file_text(one.path));
		CHECK(!strcmp(was, one.initial));
		CHECK(check::write_errno(one.path, "7") == 0);
		CHECK(!strcmp(check::file_text(one.path), "7\n"));
		CHECK(check::write_errno(one.path, "-1") == EINVAL);
		CHECK(check::write_errno(one.path, "soon") == EINVAL);
		CHECK(check::write_errno(one.path, was) == 0);
	}
}

/* Whether /dev/vcsN no longer opens (ENXIO: its console was freed). */
bool screen_gone(int n)
{
	char path[16];
	snprintf(path, sizeof(path), "/dev/vcs%d", n);
	int fd = open(path, O_RDONLY);
	if (fd >= 0) {
		close(fd);
		return false;
	}
	return errno == ENXIO;
}

/*
 * Frees every console with the request's 0 until console n has gone (a
 * closed tty lets go of its console once its release work has run).
 */
bool free_all_until_gone(int n)
{
	for (int i = 0; i < 100; i++) {
		if (req(tty1, VT_DISALLOCATE, 0ul) != 0)
			return false;
		if (screen_gone(n))
			return true;
		pause_ms(10);
	}
	return false;
}

/* The last two consoles, tty62 and tty63: freed by the request with 0 unless held. */
void free_all_consoles()
{
	static const struct {
		const char *path;
		unsigned dev;
	} nodes[] = {
	    {"/dev/tty62", (4u << 8) | 62},
	    {"/dev/tty63", (4u << 8) | 63},
	    {"/dev/vcs62", (7u << 8) | 62},
	    {"/dev/vcs63", (7u << 8) | 63},
	};
	for (const auto &n : nodes)
		CHECK(check::node_made(n.path, S_IFCHR, n.dev >> 8, n.dev & 0xff));
	int t62 = open_tty("/dev/tty62"), t63 = open_tty("/dev/tty63");
	CHECK(t62 >= 0 && t63 >= 0);
	CHECK(!screen_gone(62) && !screen_gone(63));
	if (t62 >= 0)
		close(t62);
	CHECK(free_all_until_gone(62));
	CHECK(!screen_gone(63)); /* held open: busy, so kept */
	CHECK(!screen_gone(1) && !screen_gone(2));
	if (t63 >= 0)
		close(t63);
	CHECK(free_all_until_gone(63));
	CHECK(!screen_gone(1)); /* console 0 is never freed */
	for (const auto &n : nodes)
		(void)unlink(n.path);
}

} // namespace

int main(int, char **, char **)
{
	tty1 = open_tty("/dev/tty1");
	tty2 = open_tty("/dev/tty2");
	CHECK(tty1 >= 0 && tty2 >= 0);
	modes_and_types();
	switching();
	process_control();
	keyboard_tables();
	multiplexed();
	if (access("/proc/sysrq-trigger", 0) == 0)
		sysrq_trigger();
	CHECK(switch_to(tty2, 1));
	free_all_consoles();
	return check::finish("vt_control");
}
