/*
 * Restart and power-off, in their least form so far: the handler chains
 * that the platform's restart and power-off paths run (the registered
 * handlers, and the board's power-off routine, in order, nothing more),
 * and restart requests from the keyboard combination (and the console's
 * reset switch): with the "ctrl-alt-del" setting non-zero the request is
 * handed to process context, where reboot_cad_run restarts the machine;
 * the SIGINT of setting 0 waits for signals.
 */
#pragma once

#include <norva/notifier.h>
#include <norva/reboot_words.h>
#include <norva/types.h>

struct saved_regs;

/* Reboot modes. */
enum reboot_mode_t : int {
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

/* Modes of shutdown_hook_register. */
#define SHUTDOWN_POWER_OFF_PREPARE 0
#define SHUTDOWN_POWER_OFF         1
#define SHUTDOWN_RESTART_PREPARE   2
#define SHUTDOWN_RESTART           3
#define SHUTDOWN_PRIO_DEFAULT      0
#define SHUTDOWN_PRIO_PLATFORM     (-256)

/* What a shutdown hook's callback gets. */
struct shutdown_data {
	int mode;
	void *cb_data;
	const char *cmd;
	void *dev;
};

struct shutdown_hook {
	notifier_entry entry;
	int (*callback)(shutdown_data *data);
	void *cb_data;
	int mode;
	void *chain;
	bool blocking;
	void *dev;
};

extern notifier_chain_blocking reboot_notifiers;
extern notifier_chain_blocking restart_prepare_handlers;
extern notifier_chain_atomic restart_handlers;
extern notifier_chain_blocking power_off_prepare_handlers;
extern notifier_chain_atomic power_off_handlers;

/* Runs the restart handlers with the reboot mode and the command (or none). */
void reboot_run_restart_handlers(const char *cmd);
/* Runs the board's power-off routine, then the power-off handlers. */
void reboot_run_power_off_handlers(void);

extern "C" {
extern int reboot_mode;
extern int panic_reboot_mode;

/* System call 88: 0 or an error; restart, halt and power-off do not return. */
long reboot_system_call(u32 word1, u32 word2, u32 cmd, const char *arg);
long sys_reboot(saved_regs *regs);

[[noreturn]] void reboot_restart(const char *cmd);
/* A restart's first steps (reboot notifiers with cmd, device shutdown), for kexec. */
void reboot_restart_prepare(const char *cmd);
[[noreturn]] void reboot_halt(void);
[[noreturn]] void reboot_power_off(void);
[[noreturn]] void reboot_emergency_restart(void);
bool reboot_can_power_off(void);

/* Returns the hook or an error pointer (-EBUSY, -EINVAL, -ENOMEM, the chain's error). */
shutdown_hook *shutdown_hook_register(int mode, int priority, int (*callback)(shutdown_data *),
				      void *cb_data);
void shutdown_hook_unregister(shutdown_hook *hook);

/* The "mode" attribute of /sys/kernel/reboot: show and store. */
[[nodiscard]] int reboot_mode_show(char *buf);
[[nodiscard]] int reboot_mode_store(const char *buf, size_t len);
/* The "reboot=" option. */
int reboot_option_parse(char *str);
/* The "hw_protection" attribute ("shutdown" or "reboot") and its option "hw_protection=". */
[[nodiscard]] int reboot_hw_protection_show(char *buf);
[[nodiscard]] int reboot_hw_protection_store(const char *buf, size_t len);
int reboot_hw_protection_option(char *str);
/* Queues the deferred reboot: "/sbin/reboot" runs, or the machine restarts when it cannot. */
void reboot_orderly(void);
/* The "poweroff_cmd" setting (kept; nothing runs it). */
extern char reboot_poweroff_cmd[256];
/* "ctrl-alt-del", "cad_pid" and "poweroff_cmd" under "kernel". */
extern const struct sysctl_table_entry kern_reboot_table[3];
}

extern "C" {
/* The "ctrl-alt-del" setting: non-zero restarts, 0 sends SIGINT to "cad_pid". */
extern int reboot_cad_setting;
/* The process the combination signals: thread 1, set at start-up. */
extern struct pid *cad_pid;
/* Takes over the reference p; the old one is dropped after a grace period. */
void reboot_cad_pid_set(struct pid *p);
/* The "cad_pid" setting: the number as the reader sees it; a write must name a process (-ESRCH). */
[[nodiscard]] int reboot_cad_pid_handler(const struct sysctl_table_entry *e, int write, char *buf,
					 size_t *lenp, s64 *ppos);

/* The keyboard combination's action; callable from interrupt context. */
void reboot_ctrl_alt_del(void);
/* Requests handed to process context and not yet run. */
unsigned reboot_cad_pending(void);
/* Process context: runs a pending restart request (the restart does not return). */
void reboot_cad_run(void);
}
