/*
 * Terminals: the driver records and their line tables, one open line (a
 * `tty`), its settings, its line discipline and the port whose flip
 * buffers carry received characters to the discipline.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/refcount.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct sysfs_attribute_group;
struct fasync_entry;
struct seq_file;
struct file;
struct poll_registration;
struct inode;
struct pid;
struct task_struct;
struct tty;
struct tty_driver;
struct tty_port;
struct workqueue;

/* Device numbers: major in the top 12 bits, minor in the low 20. */
constexpr u32 tty_devnum(u32 major, u32 minor)
{
	return major << 20 | minor;
}
constexpr u32 TTY_MAJOR = 4, TTYAUX_MAJOR = 5;

/* ---- Settings ---- */

constexpr unsigned TTY_NCCS = 19;

/* The settings record user programs read and write (44 bytes). */
struct tty_termios {
	u32 c_iflag;
	u32 c_oflag;
	u32 c_cflag;
	u32 c_lflag;
	u8 c_cc[TTY_NCCS];
	u8 c_line;
	u32 c_ispeed;
	u32 c_ospeed;
};
static_assert(sizeof(tty_termios) == 44);
static_assert(__builtin_offsetof(tty_termios, c_cc) == 16);
static_assert(__builtin_offsetof(tty_termios, c_line) == 35);
static_assert(__builtin_offsetof(tty_termios, c_ispeed) == 36);

/* The old 20-byte settings record. */
struct tty_termio {
	u16 c_iflag, c_oflag, c_cflag, c_lflag;
	u8 c_line;
	u8 c_cc[10];
	u8 pad;
};
static_assert(sizeof(tty_termio) == 20);
static_assert(__builtin_offsetof(tty_termio, c_cc) == 9);

struct tty_winsize {
	u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(tty_winsize) == 8);

/* Control-character indices. */
enum : unsigned {
	VINTR = 0,
	VQUIT = 1,
	VERASE = 2,
	VKILL = 3,
	VEOF = 4,
	VMIN = 5,
	VEOL = 6,
	VTIME = 7,
	VEOL2 = 8,
	VSWTC = 9,
	VWERASE = 10,
	VREPRINT = 11,
	VSUSP = 12,
	VSTART = 13,
	VSTOP = 14,
	VLNEXT = 15,
	VDISCARD = 16,
};

/* Input modes. */
constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
	      INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IXON = 0x200, IXOFF = 0x400, IXANY = 0x800,
	      IUCLC = 0x1000, IUTF8 = 0x4000;
/* Output modes. */
constexpr u32 OPOST = 0x1, ONLCR = 0x2, OLCUC = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
	      TABDLY = 0xc00, TAB3 = 0xc00;
/* Control modes. */
constexpr u32 CBAUD = 0xff, BOTHER = 31, B38400 = 15, CSIZE = 0x300, CS5 = 0x000, CS6 = 0x100,
	      CS7 = 0x200, CS8 = 0x300, CREAD = 0x800, PARENB = 0x1000, HUPCL = 0x4000,
	      CLOCAL = 0x8000, CIBAUD = 0xff0000, IBSHIFT = 16, ADDRB = 0x20000000,
	      CRTSCTS = 0x80000000;
/* Local modes. */
constexpr u32 ECHOKE = 0x1, ECHOE = 0x2, ECHOK = 0x4, ECHO = 0x8, ECHONL = 0x10, ECHOPRT = 0x20,
	      ECHOCTL = 0x40, ISIG = 0x80, ICANON = 0x100, IEXTEN = 0x400, TOSTOP = 0x400000,
	      EXTPROC = 0x10000000, NOFLSH = 0x80000000;

/* Receive flags of the flip buffers. */
constexpr u8 TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

/* ---- Line disciplines ---- */

constexpr int N_TTY = 0, N_NULL = 27, NR_LDISCS = 31;

struct tty_ldisc_desc {
	const char *name;
	int num;
	int (*open)(tty *t);
	void (*close)(tty *t);
	void (*flush_buffer)(tty *t);
	ssize_t (*read)(tty *t, file *f, u8 *buf, size_t nr, void **cookie, unsigned long offset);
	ssize_t (*write)(tty *t, file *f, const u8 *buf, size_t nr);
	int (*ioctl)(tty *t, unsigned cmd, unsigned long arg);
	void *compat_ioctl;
	void (*set_termios)(tty *t, const tty_termios *old);
	unsigned (*poll)(tty *t, file *f, poll_registration *reg);
	void (*hangup)(tty *t);
	void (*receive_buf)(tty *t, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(tty *t);
	void (*dcd_change)(tty *t, bool active);
	size_t (*receive_buf2)(tty *t, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(tty *t, const u8 *cp, const u8 *fp, size_t count);
	void *owner;
};

/* One attachment of a discipline kind to a tty. */
struct tty_ldisc {
	const tty_ldisc_desc *ops;
	tty *owner;
};

/*
 * The discipline semaphore: a reader/writer lock whose acquisitions can
 * time out. count is the number of readers, or -1 while a writer holds it;
 * a waiting writer keeps new readers out.
 */
struct tty_ldisc_sem {
	s32 count;
	s32 writers_waiting;
	waitqueue_head wait;
	spinlock lock;
};

/* A timeout of this many jiffies waits without limit. */
constexpr long TTY_WAIT_FOREVER = 0x7fffffff;

/* ---- Flip buffers and ports ---- */

/*
 * One flip buffer: the record is followed by `size` characters and, when
 * flags are present, as many flag bytes.
 */
struct tty_flip_buf {
	tty_flip_buf *next;
	u32 used;
	u32 size;
	u32 commit;
	u32 lookahead;
	u32 read;
	bool flags;
};

struct tty_flip_head {
	work_item work;
	mutex lock;
	s32 priority;
	tty_flip_buf sentinel;
	tty_flip_buf *free_list;
	s32 mem_used;
	s32 mem_limit;
	tty_flip_buf *tail;
	tty_flip_buf *head;
};

struct tty_port_ops {
	bool (*carrier_raised)(tty_port *port);
	void (*dtr_rts)(tty_port *port, bool raise);
	void (*shutdown)(tty_port *port);
	int (*activate)(tty_port *port, tty *t);
	void (*destruct)(tty_port *port);
};

struct tty_port_client_ops {
	size_t (*receive)(tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead)(tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(tty_port *port);
};

/* Port flags. */
constexpr u32 TTY_PORT_INITIALIZED = 1u << 2, TTY_PORT_ACTIVE = 1u << 3, TTY_PORT_KOPENED = 1u << 4,
	      TTY_PORT_CONSOLE = 1u << 5;

struct tty_port {
	tty_flip_head buf;
	tty *itty; /* the bound tty, for the flip worker */
	const tty_port_ops *ops;
	const tty_port_client_ops *client_ops;
	spinlock lock;
	int blocked_open;
	int count;
	waitqueue_head open_wait;
	waitqueue_head delta_msr_wait;
	u32 flags;
	mutex port_mutex;
	tty *bound; /* the counted tty of the open port */
	workqueue *flip_wq;
	unsigned close_delay;
	unsigned closing_wait;
	refcount_t ref;
	void *client_data;
};

/* ---- Drivers and lines ---- */

constexpr u32 TTY_DRIVER_TYPE_CONSOLE = 1, TTY_DRIVER_TYPE_SERIAL = 2, TTY_DRIVER_TYPE_PTY = 3,
	      TTY_DRIVER_TYPE_USBGECKO = 5;

/* Driver flags. */
constexpr u32 TTY_DRIVER_REGISTERED = 0x001, TTY_DRIVER_FRESH_SETTINGS = 0x002,
	      TTY_DRIVER_CLEAN_INPUT = 0x004, TTY_DRIVER_OWN_DEVICES = 0x008,
	      TTY_DRIVER_PTS_LINES = 0x010, TTY_DRIVER_TIMED_BREAK = 0x020,
	      TTY_DRIVER_LAZY_LINES = 0x040, TTY_DRIVER_SINGLE_NODE = 0x080,
	      TTY_DRIVER_SHARED_FLIP_QUEUE = 0x100, TTY_DRIVER_FORGET_SAVED = 0x200;

struct tty_driver_ops {
	tty *(*lookup)(tty_driver *d, file *f, int idx);
	int (*install)(tty_driver *d, tty *t);
	void (*remove)(tty_driver *d, tty *t);
	int (*open)(tty *t, file *f);
	void (*close)(tty *t, file *f);
	void (*shutdown)(tty *t);
	void (*cleanup)(tty *t);
	ssize_t (*write)(tty *t, const u8 *buf, size_t count);
	int (*put_char)(tty *t, u8 ch);
	void (*flush_chars)(tty *t);
	unsigned (*write_room)(tty *t);
	unsigned (*chars_in_buffer)(tty *t);
	int (*ioctl)(tty *t, unsigned cmd, unsigned long arg);
	void *compat_ioctl;
	void (*set_termios)(tty *t, const tty_termios *old);
	void (*throttle)(tty *t);
	void (*unthrottle)(tty *t);
	void (*stop)(tty *t);
	void (*start)(tty *t);
	void (*hangup)(tty *t);
	int (*break_ctl)(tty *t, int state);
	void (*flush_buffer)(tty *t);
	int (*ldisc_ok)(tty *t, int ldisc);
	void (*set_ldisc)(tty *t);
	void (*wait_until_sent)(tty *t, int timeout);
	void (*send_xchar)(tty *t, u8 ch);
	int (*tiocmget)(tty *t);
	int (*tiocmset)(tty *t, unsigned set, unsigned clear);
	int (*resize)(tty *t, const tty_winsize *ws);
	int (*get_icount)(tty *t, void *icount);
	int (*get_serial)(tty *t, void *info);
	int (*set_serial)(tty *t, void *info);
	/* The driver's own lines of an open file's fdinfo text. */
	void (*show_fdinfo)(tty *t, struct seq_file *m);
	/* The driver's own text in /proc/tty/driver/<name>. */
	int (*proc_show)(struct seq_file *m, void *driver);
};
static_assert(sizeof(tty_driver_ops) == 34 * sizeof(void *));

struct tty_driver {
	refcount_t ref;
	void *cdevs;
	void *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	u32 major;
	u32 minor_start;
	unsigned num;
	u32 type;
	u32 subtype;
	tty_termios init_termios;
	u32 flags;
	void *proc_entry;
	tty_driver *other;
	workqueue *flip_wq;
	tty **ttys;
	tty_port **ports;
	tty_termios **termios;
	void *driver_state;
	const tty_driver_ops *ops;
	list_head tty_drivers;
};

/* Flag bits of a tty. */
enum : unsigned {
	TTY_THROTTLED = 0,
	TTY_IO_ERROR = 1,
	TTY_OTHER_CLOSED = 2,
	TTY_EXCLUSIVE = 3,
	TTY_DO_WRITE_WAKEUP = 4,
	TTY_LDISC_OPEN = 5,
	TTY_PTY_LOCK = 6,
	TTY_NO_WRITE_SPLIT = 7,
	TTY_HUPPED = 8,
	TTY_HUPPING = 9,
	TTY_LDISC_CHANGING = 10,
	TTY_LDISC_HALTED = 11,
};

constexpr unsigned TTY_NAME_LEN = 64;

struct tty {
	refcount_t ref;
	int index;
	void *dev;
	tty_driver *driver;
	tty_port *port;
	const tty_driver_ops *ops;
	tty_ldisc *ldisc;
	tty_ldisc_sem ldisc_sem;
	mutex atomic_write_lock;
	mutex legacy_mutex;
	mutex throttle_mutex;
	rwsem termios_rwsem;
	mutex winsize_mutex;
	tty_termios termios;
	tty_termios termios_locked;
	char name[TTY_NAME_LEN];
	unsigned long flags;
	int count;
	unsigned receive_room;
	tty_winsize winsize;
	bool stopped;
	bool tco_stopped;
	spinlock flow_lock;
	pid *pgrp;
	pid *session;
	u8 ctrl_status;
	bool packet;
	spinlock ctrl_lock;
	bool hw_stopped;
	bool closing;
	int flow_change;
	tty *link;
	fasync_entry *fasync; /* files that asked for SIGIO */
	waitqueue_head write_wait;
	waitqueue_head read_wait;
	waitqueue_head break_wait;
	work_item hangup_work;
	void *disc_data;
	void *driver_data;
	spinlock files_lock;
	size_t write_cnt;
	u8 *write_buf;
	list_head tty_files;
	work_item sak_work;
};

/* The private data of an open tty file. */
struct tty_open_file {
	tty *t;
	file *f;
	list_head list;
};
static_assert(sizeof(tty_open_file) == 16 || sizeof(void *) != 4);

extern "C" {

/* ---- Driver registry (tty_io.cc) ---- */
extern const tty_termios tty_std_termios;
extern mutex tty_mutex_global;
/* The registered drivers, newest first (their tty_drivers links), under tty_mutex_global. */
extern list_head tty_drivers;

[[nodiscard]] tty_driver *__tty_alloc_driver(unsigned lines, void *owner, u32 flags);
[[nodiscard]] int tty_register_driver(tty_driver *d);
void tty_unregister_driver(tty_driver *d);
void tty_driver_kref_put(tty_driver *d);
[[nodiscard]] int tty_standard_install(tty_driver *d, tty *t);
/* The line's device name into buf (TTY_NAME_LEN bytes). */
void tty_make_line_name(const tty_driver *d, int index, char *buf);
[[nodiscard]] tty *tty_init_dev(tty_driver *d, int idx);
/* A new tty for line idx of d (for drivers that make a second tty at install). */
[[nodiscard]] tty *tty_alloc_line(tty_driver *d, int idx);
/* The open file's private record joins the tty's file list. */
void tty_file_link(tty *t, file *f, tty_open_file *priv);
/* The tty that settings and window-size requests act on: a master's slave. */
tty *tty_real(tty *t);
void tty_kref_put(tty *t);
tty *tty_kref_get(tty *t);
const char *tty_display_name(const tty *t);
const char *tty_driver_label(const tty *t);
u32 tty_device_number(const tty *t);
void tty_console_active_notify(void);
/* The "tty" class, its console device (with "active") and that device's groups. */
extern const struct device_class tty_device_class;
extern struct device *tty_console_dev;
extern const sysfs_attribute_group *const tty_console_groups[];
[[nodiscard]] int tty_class_init(void);
/* The console "active" attribute's text into buf; returns its length. */
[[nodiscard]] int tty_console_active_show(char *buf, size_t size);
void tty_open_count_check(tty *t, const char *routine);
void tty_lock(tty *t);
void tty_unlock(tty *t);
/* Terminal start-up, run at the end of the memory devices' start-up. */
[[nodiscard]] int tty_init(void);

/* The two run-time settings. */
extern bool tty_legacy_tiocsti;
extern int tty_ldisc_autoload;

/* ---- File operations (tty_io.cc) ---- */
extern const struct file_ops tty_file_ops, tty_console_file_ops, tty_hung_up_file_ops;
[[nodiscard]] int tty_open(inode *i, file *f);
int tty_release(inode *i, file *f);
/* Signal-driven I/O on or off for the file (its async_notify operation). */
[[nodiscard]] int tty_fasync(int fd, file *f, int on);
[[nodiscard]] ssize_t tty_read(file *f, u8 *ubuf, size_t count, s64 *pos);
/* The poll operation of terminals: the line discipline's mask over the read and write queues. */
u32 tty_poll(file *f, poll_registration *reg);
[[nodiscard]] ssize_t tty_write(file *f, const u8 *ubuf, size_t count, s64 *pos);
[[nodiscard]] long tty_ioctl(file *f, unsigned cmd, unsigned long arg);
/* The open file's tty, or none. */
tty *file_tty(file *f);
void tty_hangup(tty *t);
void tty_hangup_sync(tty *t);
void tty_hangup_on_exit(tty *t);
/* vhangup: the caller's controlling terminal. */
void tty_hangup_current(void);
void stop_tty(tty *t);
void start_tty(tty *t);
void tty_writers_wake(tty *t);
[[nodiscard]] int tty_driver_put_char(tty *t, u8 ch);
[[nodiscard]] int tty_default_resize(tty *t, const tty_winsize *ws);
/* A start or stop character ahead of the queued output. */
[[nodiscard]] int tty_send_priority_char(tty *t, u8 ch);
/* A break of ms milliseconds on the line; -EIO when a hangup cut it short. */
[[nodiscard]] int tty_break_for(tty *t, file *f, unsigned ms);
/* Kills every task of t's session and every task that holds t open. */
void tty_secure_attention(tty *t);
void tty_secure_attention_queued(tty *t);
/* The console-redirect request on file f of t. */
[[nodiscard]] int tty_console_redirect_set(tty *t, file *f);
/* The console's tty driver and line, from the preferred console's device hook. */
tty_driver *tty_console_device(int *index);

/* ---- Pseudo-terminals (pty.cc) ---- */
/* Opens the slave of master t (file f) as a new descriptor with the given open flags. */
[[nodiscard]] int pty_peer_descriptor(file *f, tty *t, int flags);
[[nodiscard]] bool tty_is_pty_master(const tty *t);

/* ---- Disciplines (tty_ldisc.cc) ---- */
[[nodiscard]] int tty_register_ldisc(const tty_ldisc_desc *desc);
void tty_unregister_ldisc(const tty_ldisc_desc *desc);
[[nodiscard]] tty_ldisc *tty_ldisc_acquire(tty *t, int num);
void tty_ldisc_drop(tty_ldisc *ld);
tty_ldisc *tty_ldisc_ref(tty *t);
tty_ldisc *tty_ldisc_ref_blocking(tty *t);
void tty_ldisc_deref(tty_ldisc *ld);
[[nodiscard]] int tty_ldisc_halt_lock(tty *t, long timeout);
void tty_ldisc_halt_unlock(tty *t);
[[nodiscard]] int tty_ldisc_switch(tty *t, int num);
[[nodiscard]] int tty_ldisc_reopen(tty *t, int num);
[[nodiscard]] int tty_ldisc_first_open(tty *t, tty *peer);
void tty_ldisc_on_hangup(tty *t, bool reinit);
void tty_ldisc_final_release(tty *t);
[[nodiscard]] int tty_ldisc_attach_default(tty *t);
void tty_ldisc_detach(tty *t);
void tty_ldisc_flush_input(tty *t);
void tty_ldisc_sem_init(tty_ldisc_sem *sem);
[[nodiscard]] int tty_ldisc_sem_down_read(tty_ldisc_sem *sem, long timeout);
[[nodiscard]] int tty_ldisc_sem_try_read(tty_ldisc_sem *sem);
void tty_ldisc_sem_up_read(tty_ldisc_sem *sem);
[[nodiscard]] int tty_ldisc_sem_down_write(tty_ldisc_sem *sem, long timeout);
void tty_ldisc_sem_up_write(tty_ldisc_sem *sem);
/* The discipline table, set up before the console start-up calls. */
void tty_ldisc_boot_init(void);
/* The /proc/tty/ldiscs text into buf; returns its length. */
[[nodiscard]] int tty_ldiscs_show(char *buf, size_t size);
extern const tty_ldisc_desc n_tty_ops, n_null_ops;

/* ---- Flip buffers and ports (tty_buffer.cc) ---- */
[[nodiscard]] size_t __tty_insert_flip_string_flags(tty_port *port, const u8 *chars,
						    const u8 *flags, bool mflags, size_t size);
static inline size_t tty_insert_flip_string(tty_port *port, const u8 *chars, size_t size)
{
	u8 normal = TTY_NORMAL;
	return __tty_insert_flip_string_flags(port, chars, &normal, false, size);
}
static inline size_t tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
	return __tty_insert_flip_string_flags(port, &ch, &flag, false, 1);
}
void tty_flip_buffer_push(tty_port *port);
[[nodiscard]] size_t tty_flip_insert_push(tty_port *port, const u8 *chars, size_t size);
[[nodiscard]] int tty_flip_space(tty_port *port);
[[nodiscard]] int tty_flip_set_limit(tty_port *port, int limit);
void tty_flip_flush(tty *t, tty_ldisc *ld);
void tty_flip_lock_exclusive(tty_port *port);
void tty_flip_unlock_exclusive(tty_port *port);
void tty_flip_kick(tty_port *port);
void tty_flip_wait_work(tty_port *port);
void tty_flip_cancel_work(tty_port *port);
void tty_flip_free_all(tty_port *port);
void tty_flip_init(tty_port *port);
/* The delivery worker's body (also run directly where no worker runs). */
void tty_flip_work(work_item *work);
[[nodiscard]] size_t tty_ldisc_deliver(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);

void tty_port_init(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
void tty_port_attach_line(tty_port *port, tty_driver *d, unsigned index);
[[nodiscard]] int tty_port_open(tty_port *port, tty *t, file *f);
void tty_port_close(tty_port *port, tty *t, file *f);
void tty_port_hangup(tty_port *port);
tty *tty_port_tty_get(tty_port *port);
void tty_port_tty_wakeup(tty_port *port);
bool tty_port_carrier(tty_port *port);
[[nodiscard]] bool tty_port_kernel_opened(const tty_port *port);
extern const tty_port_client_ops tty_port_default_client;

/* ---- Settings, requests and job control (tty_ioctl.cc) ---- */
[[nodiscard]] u32 tty_termios_baud_rate(const tty_termios *s);
[[nodiscard]] u32 tty_termios_input_speed(const tty_termios *s);
void tty_termios_encode_speed(tty_termios *s, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty *t, u32 ibaud, u32 obaud);
[[nodiscard]] unsigned tty_get_char_size(u32 cflag);
void tty_termios_copy_hw(tty_termios *n, const tty_termios *old);
[[nodiscard]] bool tty_termios_hw_change(const tty_termios *a, const tty_termios *b);
int tty_apply_termios(tty *t, const tty_termios *n);
[[nodiscard]] int tty_mode_ioctl(tty *t, unsigned cmd, unsigned long arg);
[[nodiscard]] int n_tty_ioctl_helper(tty *t, unsigned cmd, unsigned long arg);
[[nodiscard]] unsigned tty_chars_in_buffer(tty *t);
[[nodiscard]] unsigned tty_driver_write_room(tty *t);
void tty_driver_flush(tty *t);
void tty_drain_output(tty *t, long timeout);
void tty_unthrottle(tty *t);
[[nodiscard]] bool tty_throttle_checked(tty *t);
[[nodiscard]] bool tty_unthrottle_checked(tty *t);
[[nodiscard]] int tty_job_check(tty *t, int sig);
[[nodiscard]] int tty_job_check_write(tty *t);
tty *tty_of_current(void);
pid *tty_foreground_group(tty *t);
void tty_open_claim_controlling(file *f, tty *t);
void tty_set_controlling(tty *t);
void tty_clear_controlling(task_struct *task);
void tty_clear_session(pid *session);
int tty_signal_session(tty *t, bool exit_session);
void tty_disassociate_session(bool on_exit);
void tty_drop_controlling(void);
/* The session leader of a new session gives up its controlling terminal. */
void tty_session_drop(void);
[[nodiscard]] int tty_core_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg);
[[nodiscard]] int tty_job_ioctl(tty *t, tty *real_tty, file *f, unsigned cmd, unsigned long arg);
}
