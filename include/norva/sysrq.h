/*
 * The system-request keys: emergency operations run by a key character
 * from the keyboard (Alt+SysRq+key), from /proc/sysrq-trigger or from
 * other callers, limited on the keyboard by an enable mask.
 */
#pragma once

#include <norva/types.h>

struct sysrq_operation {
	void (*handler)(u8 key);
	const char *help;
	const char *action;
	u32 enable_mask;
};

/* Enable-mask bits. */
constexpr u32 SYSRQ_ENABLE_LOG = 0x2, SYSRQ_ENABLE_KEYBOARD = 0x4, SYSRQ_ENABLE_DUMP = 0x8,
	      SYSRQ_ENABLE_SYNC = 0x10, SYSRQ_ENABLE_REMOUNT = 0x20, SYSRQ_ENABLE_SIGNAL = 0x40,
	      SYSRQ_ENABLE_BOOT = 0x80, SYSRQ_ENABLE_RTNICE = 0x100;

extern "C" {
extern int sysrq_enable_mask;
extern bool sysrq_always;
extern unsigned sysrq_downtime_ms;

/* Runs the key's operation; with check_mask the enable mask decides. */
void sysrq_handle(u8 key, bool check_mask);
/* Installs op in key's slot when the slot holds old (-1 otherwise). */
[[nodiscard]] int sysrq_swap_op(u8 key, const sysrq_operation *op, const sysrq_operation *old);
[[nodiscard]] int sysrq_register_op(u8 key, const sysrq_operation *op);
[[nodiscard]] int sysrq_unregister_op(u8 key, const sysrq_operation *op);
/* Sets the enable mask; registers or removes the keyboard filter when SysRq turns on or off. */
int sysrq_toggle(int mask);
int sysrq_always_enabled_option(char *value);
/* Sets the reset sequence (key codes 1-767) and the hold time. */
[[nodiscard]] int sysrq_reset_seq_set(const u16 *keys, unsigned count);
/* The "sysrq.reset_seq" parameter: up to 20 key codes below 768. */
extern struct param_array_desc sysrq_reset_seq_desc;

/* The dumps the keyboard's special functions share with the SysRq keys. */
void sysrq_show_registers(void);
void sysrq_show_memory(void);
void sysrq_show_tasks(void);
}
