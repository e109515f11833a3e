/*
 * Consoles: the drivers that print kernel messages. This part holds the
 * table the "console=" options fill: which consoles the user asked for, and
 * which of them is preferred (the one behind /dev/console).
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/irq_work.h>
#include <norva/list.h>
#include <norva/types.h>

struct task_struct;
struct printk_message;

/* Entries of the command-line console table. */
#define CONSOLE_CMDLINE_MAX 8
#define CONSOLE_NAME_LEN    16 /* a console's name with its terminator */
#define CONSOLE_DEVNAME_LEN 32 /* a device name ("console=" with ":") with its terminator */

/* Console flags. */
#define CON_PRINTBUFFER         0x0001 /* replay the whole log when registered */
#define CON_CONSDEV             0x0002 /* preferred: the first console of the list */
#define CON_ENABLED             0x0004
#define CON_BOOT                0x0008
#define CON_ANYTIME             0x0010
#define CON_BRAILLE             0x0020 /* a braille console */
#define CON_EXTENDED            0x0040
#define CON_SUSPENDED           0x0080
#define CON_NBCON               0x0100 /* non-blocking: printed by its thread or under ownership */
#define CON_NBCON_ATOMIC_UNSAFE 0x0200 /* the atomic write only as a last resort in panic */

/* Owner priorities of a non-blocking console. */
enum nbcon_prio : unsigned {
	NBCON_PRIO_NONE = 0,
	NBCON_PRIO_NORMAL = 1,
	NBCON_PRIO_EMERGENCY = 2,
	NBCON_PRIO_PANIC = 3,
};

struct console;

/* One printing context of a non-blocking console: who prints, at what priority, from where. */
struct nbcon_context {
	console *con;
	unsigned prio;
	bool allow_unsafe_takeover;
	bool backlog; /* a record was printed: more may follow */
	u64 seq;
	printk_message *pbufs;
};

/* What a non-blocking driver's write hooks get: the text, and whether the hardware may be
 * inconsistent (a takeover happened while it was in an unsafe section). */
struct nbcon_write_context {
	nbcon_context ctxt;
	char *outbuf; /* cleared when ownership was lost during the write */
	unsigned len;
	bool unsafe_takeover;
};

struct console {
	char name[CONSOLE_NAME_LEN];
	void (*write)(console *con, const char *text, unsigned len);
	int (*setup)(console *con, char *options);
	int (*exit)(console *con);
	int (*match)(console *con, char *name, int index, char *options);
	void *(*device)(console *con, int *index);
	void (*unblank)(console *con);
	u16 flags;
	s16 index;
	u64 seq;
	u32 dropped;
	void *data;
	list_head node;
	/* Non-blocking consoles. */
	void (*write_atomic)(console *con, nbcon_write_context *w);
	void (*write_thread)(console *con, nbcon_write_context *w);
	void (*device_lock)(console *con, unsigned long *flags);
	void (*device_unlock)(console *con, unsigned long flags);
	atomic_t nbcon_state;    /* the ownership word */
	atomic_t nbcon_seq;      /* next record, low 32 bits */
	atomic_t nbcon_prev_seq; /* the record last begun (low 32 bits), for the replay notice */
	printk_message *pbufs;
	task_struct *kthread; /* "pr/%s%d" */
	irq_work kthread_wake;
};

struct console_cmdline {
	char name[CONSOLE_NAME_LEN];
	int index;
	char devname[CONSOLE_DEVNAME_LEN];
	char *options;
	bool user_specified;
};

extern "C" {
extern console_cmdline console_cmdline_table[CONSOLE_CMDLINE_MAX];
/* The preferred entry (-1: none); whether "console=" chose a console. */
extern int console_preferred;
extern bool console_set_on_cmdline;

/*
 * Adds an entry (or makes the existing one with the same name and index,
 * or the same device name, preferred). -EINVAL without a name or device
 * name, or with a name and a negative index; -E2BIG when the table is full.
 */
[[nodiscard]] int console_add_preferred(const char *name, int index, const char *devname,
					char *options, bool user_specified);
/* One "console=" value; 1 (the word is consumed). */
int console_option(char *value);

/* Boot consoles stay registered when a real console arrives ("keep_bootcon"). */
extern bool console_keep_bootcon;

/* 0, -EEXIST (already listed), -EPERM (a boot console too late), -ENODEV (not enabled), or
 * the setup hook's error. */
[[nodiscard]] int console_register(console *con);
/* A registered boot console stays when real consoles arrive. */
void console_boot_flag_clear(console *con);
/* -ENODEV when not listed; else the exit hook's result. */
[[nodiscard]] int console_unregister(console *con);

/*
 * Waits until the given console (null: every usable one) has printed all
 * records reserved so far: true when done, false when timeout_ms passed
 * first or the system is still booting. With reset_on_progress the wait
 * starts over whenever a console moved on.
 */
bool printk_flush_wait(console *con, unsigned timeout_ms, bool reset_on_progress);

/* The console lock: a semaphore of count 1; console_trylock is true when it was taken. */
void console_lock_acquire(void);
[[nodiscard]] bool console_trylock(void);
/* Prints every record the consoles are owed, then releases the lock. */
void console_unlock_flush(void);
bool console_lock_held(void);
/* The registered consoles (their node links) and the mutex registrations change them under. */
extern list_head console_list;
void console_list_mutex_lock(void);
void console_list_mutex_unlock(void);
/* After a message is stored: prints it unless the lock holder will. */
void console_flush_on_store(void);

/* Suspend and resume: consoles print nothing between the two (unless "no_console_suspend"),
 * and resume prints the backlog. Deferred output is refused meanwhile. */
extern bool console_suspend_enabled;
extern bool printk_deferred_blocked;
void console_suspend_all(void);
void console_resume_all(void);
/* The "no_console_suspend" option; 1 (the word is consumed). */
int option_no_console_suspend(char *value);

/* Unregisters the boot consoles whose record, hooks or data lie in [begin, end) (the init
 * area, freed after start-up). */
void console_drop_boot_in(uintptr_t begin, uintptr_t end);

/* The terminal driver (a tty_driver) of the first console with a device hook, with its line. */
void *console_device(int *index);
/* Up to max enabled consoles that have a device hook and a write hook, in list order. */
int console_list_devices(console **out, int max);

/*
 * Non-blocking consoles. A driver's write hooks bracket the accesses that
 * leave the hardware inconsistent with these two; false means ownership
 * was lost: the driver stops at once (outbuf is then cleared).
 */
[[nodiscard]] bool nbcon_enter_unsafe(nbcon_write_context *w);
[[nodiscard]] bool nbcon_exit_unsafe(nbcon_write_context *w);

/* Emergency sections (warnings, oops, reboot): non-blocking consoles print at once inside. */
void printk_emergency_enter(void);
void printk_emergency_exit(void);
/* The panic path: flush non-blocking consoles allowing unsafe takeovers. */
void nbcon_atomic_flush_unsafe(void);
/* The panic path: legacy consoles may print synchronously from now on, and are flushed. */
void printk_legacy_allow_panic_sync(void);
/* Unblanks every usable console that can (an oops or panic is on screen). */
void console_unblank_all(void);
/* Rewinds every console to the oldest readable record and prints it all again. */
void console_flush_all_replay(void);
/* The panic path's final flush; with replay_all every console first rewinds. */
void console_flush_after_panic(bool replay_all);

/* Start-up: runs the console initialisation calls. */
void console_init(void);
}
