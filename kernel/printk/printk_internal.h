/*
 * What the parts of the kernel log share: the record store, the rendering
 * of records for readers, the log's settings.
 */
#pragma once

#include "printk_ringbuffer.h"

#include <norva/compiler.h>
#include <norva/console.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/ratelimit.h>
#include <norva/types.h>
#include <stdarg.h>

/* A rendered record for readers and consoles: the output and, for the extended form, the raw text.
 */
constexpr size_t PRINTK_OUTPUT_BYTES = 2048;
constexpr size_t PRINTK_SCRATCH_BYTES = 1024;

struct printk_message {
	char out[PRINTK_OUTPUT_BYTES];
	char scratch[PRINTK_SCRATCH_BYTES];
	size_t out_len;
	u64 seq;     /* the record rendered */
	u64 dropped; /* records lost before it */
};

/* The /dev/kmsg access modes. */
constexpr unsigned DEVKMSG_MODE_RATELIMIT = 0;
constexpr unsigned DEVKMSG_MODE_ON = 1;
constexpr unsigned DEVKMSG_MODE_OFF = 2;

/* Poll bits of /dev/kmsg. */
constexpr unsigned DEVKMSG_POLL_IN = 0x1;
constexpr unsigned DEVKMSG_POLL_PRI = 0x2;
constexpr unsigned DEVKMSG_POLL_ERR = 0x8;
constexpr unsigned DEVKMSG_POLL_RDNORM = 0x40;

/* One open /dev/kmsg. */
struct devkmsg_user {
	u64 seq GUARDED_BY(lock);
	ratelimit_state rs;
	mutex lock;
	printk_message msg GUARDED_BY(lock);
};

/* Room for the longest prefix: "<191>[99999999999.999999] " and the NUL. */
constexpr size_t PRINTK_PREFIX_MAX = 32;

struct waitqueue_head;
struct file;
struct poll_registration;
struct sysctl_table_entry;

/* The log's run-time settings under "kernel". */
constexpr unsigned PRINTK_SYSCTL_COUNT = 7;

/* The syslog call's actions and the sources that call it. */
enum {
	SYSLOG_ACTION_CLOSE = 0,
	SYSLOG_ACTION_OPEN = 1,
	SYSLOG_ACTION_READ = 2,
	SYSLOG_ACTION_READ_ALL = 3,
	SYSLOG_ACTION_READ_CLEAR = 4,
	SYSLOG_ACTION_CLEAR = 5,
	SYSLOG_ACTION_CONSOLE_OFF = 6,
	SYSLOG_ACTION_CONSOLE_ON = 7,
	SYSLOG_ACTION_CONSOLE_LEVEL = 8,
	SYSLOG_ACTION_SIZE_UNREAD = 9,
	SYSLOG_ACTION_SIZE_BUFFER = 10,
};
enum { SYSLOG_FROM_READER = 0, SYSLOG_FROM_PROC = 1 };

extern "C" {
/* Where actions 3 and 4 start. */
extern latched_seq clear_seq;
/* Readers of the log sleep here until records arrive. */
extern waitqueue_head printk_log_wait;
/* Whether reading the log needs the syslog capability ("dmesg_restrict"). */
extern int dmesg_restrict;
/* Whether rendered records carry time stamps ("printk.time"). */
extern bool printk_time;

/* Whether levels are ignored on the consoles; whether console lines carry syslog prefixes. */
extern bool printk_ignore_loglevel;
extern bool printk_syslog_format;
/* Sleeps until record `seq` (or a later one) can be read; 0 or -ERESTARTSYS. */
[[nodiscard]] long printk_wait_for_record(u64 seq);
/* The syslog read position (where replaying consoles start). */
u64 printk_syslog_next_seq(void);
/* The syslog clear position, read through its latch. */
u64 printk_clear_seq_value(void);
/* printk_emit with its arguments in place. */
__printf(3, 4) int printk_emit_args(int facility, int level, const char *fmt, ...);

/* The extended form of a record: header, escaped text, device lines. Its length. */
size_t printk_extended_text(const printk_info *info, const char *text, char *out, size_t size);
/* Renders the first readable record at or after seq; false when there is none. */
[[nodiscard]] bool printk_get_next_message(printk_message *m, u64 seq, bool extended,
					   bool may_suppress);

/* The "printk.devkmsg=" option, and the mode in force. */
[[nodiscard]] int printk_devkmsg_option(const char *value);
unsigned printk_devkmsg_mode(void);
/* A mode word ("on", "off", "ratelimit") as its mode, or -EINVAL. */
[[nodiscard]] int printk_devkmsg_parse(const char *word);
/* Whether the command line fixed the mode; setting the mode (kept fixed if it was). */
bool printk_devkmsg_locked(void);
void printk_devkmsg_mode_set(unsigned mode);

/* /dev/kmsg's file operations over its per-open state. */
[[nodiscard]] devkmsg_user *devkmsg_open(bool write_only);
[[nodiscard]] ssize_t devkmsg_read(devkmsg_user *u, char *buf, size_t count, bool nonblock);
[[nodiscard]] ssize_t devkmsg_write(devkmsg_user *u, const char *data, size_t len);
[[nodiscard]] loff_t devkmsg_llseek(devkmsg_user *u, loff_t offset, int whence);
unsigned devkmsg_poll(devkmsg_user *u, file *f, poll_registration *reg);
void devkmsg_release(devkmsg_user *u);

/* The settings table "printk_sysctls", and variables behind its entries (kptr_restrict: sprintf.h).
 */
extern const sysctl_table_entry printk_sysctls[PRINTK_SYSCTL_COUNT];
extern int printk_delay_msec;
extern ratelimit_state printk_ratelimit_state;
/* Busy-waits "printk_delay" milliseconds before a message is stored. */
void printk_delay(void);

/* The kernel-log operations of the syslog call and /proc/kmsg. */
[[nodiscard]] int printk_do_syslog(int type, char *buf, int len, int source);

/* Stores one message; the number of text bytes stored (0 when dropped). */
__printf(4, 0) int printk_store_record(int facility, int level, const dev_printk_info *dev_info,
				       const char *fmt, va_list args);
/* The current ring's text size. */
u32 printk_log_buf_len(void);

/* The "log_buf_len" option: a larger ring for printk_setup_log_buf. */
[[nodiscard]] int printk_log_buf_len_option(const char *value);
/* Whether the start-up has reached the point where per-CPU data is usable. */
bool printk_percpu_data_ready(void);
/* The ring was replaced and its records renumbered: `first` became sequence 0. */
void printk_console_rebase(u64 first);

/* The prefix of a record's lines into buf (PRINTK_PREFIX_MAX bytes); its length. */
size_t printk_print_prefix(const printk_info *info, bool syslog, bool time, char *buf);
/* Renders the record's text in place, every line prefixed; NUL-terminated, length without it. */
size_t printk_record_print_text(prb_record *r, bool syslog, bool time);
/* Whether legacy output is left to interrupt work (inside a printk-safe section). */
bool printk_legacy_deferred(void);
/* The processor hot-plug steps "printk:dead" and "printk:online", and their flush. */
void printk_cpuhp_register(void);
int printk_cpuhp_flush(unsigned cpu);
/* The buffer a rendered record needs, the NUL excluded. */
size_t printk_record_print_size(const printk_info *info, unsigned line_count, bool syslog,
				bool time);

/* The consoles, the preferred one first (changed under the list mutex; printers read it). */
/* What kinds of console are registered; whether the printer threads may start, and run. */
extern bool have_legacy_console;
extern bool have_boot_console;
extern bool have_nbcon_console;
extern bool printk_kthreads_ready;
extern bool printk_kthreads_running;
/* Set by the panic path: legacy consoles print synchronously even with atomic consoles. */
extern bool legacy_allow_panic_sync;
/* Set by the panic path while it flushes with leave to take consoles from unsafe owners. */
extern bool nbcon_allow_unsafe_takeover;
/* Whether the console lock's holder may sleep (taken by console_lock_acquire). */
extern bool console_may_schedule;

/* Puts a notice in front of the rendered text, cutting the text so that the whole fits. */
void console_prepend_notice(printk_message *m, const char *notice, size_t len);
/* The dropped notice, and reset of the count, when records were lost (plain consoles). */
void console_prepend_dropped(printk_message *m, unsigned long dropped);
/* Whether the console can print now: atomically (any context) or from a thread. */
bool console_is_usable(const console *c, bool use_atomic);
/* Starts or ends the printer threads after a change of the list (list mutex held). */
void printk_kthreads_check_locked(void);

/* How the consoles get a message: any of four ways, computed from the context's priority. */
struct printk_flush_plan {
	bool nbcon_atomic;   /* flush the non-blocking consoles at once */
	bool nbcon_offload;  /* wake their printer threads */
	bool legacy_direct;  /* print the legacy consoles under the console lock now */
	bool legacy_offload; /* leave legacy printing to interrupt work */
};
struct printk_flush_inputs {
	bool have_legacy, have_boot, have_nbcon;
	bool kthreads_running;
	bool output_blocked;  /* deferred output is blocked (consoles suspended) */
	bool legacy_deferred; /* inside a printk-safe section */
	bool legacy_allow_panic_sync;
};
printk_flush_plan printk_flush_plan_compute(unsigned prio, const printk_flush_inputs *in);
/* The plan of the calling context now. */
printk_flush_plan printk_flush_plan_now(void);
/* Carries out a plan's immediate parts: atomic flush, thread wake-up, direct legacy output. */
void console_flush_by_plan(printk_flush_plan plan);
/* 3 while this processor panics, 2 inside an emergency section, else 1. */
unsigned nbcon_default_prio(void);

/* Ownership of a non-blocking console: 0, -EPERM (a context of equal or higher priority owns
 * it), -EBUSY (the owner is in an unsafe section and no takeover is allowed). */
[[nodiscard]] int nbcon_try_acquire(nbcon_context *ctxt);
void nbcon_release(nbcon_context *ctxt);
/* Prints the context's next record; false when ownership was lost. */
[[nodiscard]] bool nbcon_emit_next_record(nbcon_write_context *w, bool use_atomic);
/* The console's next record (rebuilt from 32 bits against the ring's tail), and its reset. */
u64 nbcon_seq_read(const console *con);
void nbcon_seq_force(console *con, u64 seq);
/* Registration: buffers and the thread (false refuses the console), the start, the release. */
[[nodiscard]] bool nbcon_alloc(console *con);
void nbcon_init(console *con, u64 seq);
void nbcon_free(console *con);
/* The legacy loop's print of one record of a non-blocking console; whether one was printed. */
bool nbcon_legacy_emit_next_record(console *con, bool use_atomic);
/* Atomic flush of every usable non-blocking console up to the records reserved so far. */
void nbcon_atomic_flush_pending(void);
/* Wakes the printer threads that have work. */
void nbcon_kthreads_wake(void);
[[nodiscard]] bool nbcon_kthread_create(console *con);
void nbcon_kthread_stop(console *con);
/* Whether the printer thread has a record to print now. */
bool nbcon_kthread_should_wakeup(console *con);
/* The printer thread's work once woken: prints while records follow; the count printed. */
unsigned nbcon_kthread_print_backlog(console *con);
/* The shutdown hook: threads stop, then everything left is flushed atomically. */
void printk_kthreads_shutdown(void);
}
