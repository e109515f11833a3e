/*
 * Restart and power-off: the handler chains that the platform's restart
 * and power-off paths run. So far in their least form: the registered
 * handlers (and the board's power-off routine) in order, nothing more.
 */
#pragma once

#include <norva/notifier.h>

extern notifier_chain_atomic restart_handlers;
extern notifier_chain_atomic power_off_handlers;

/* Runs the restart handlers with the command (or none). */
void reboot_run_restart_handlers(const char *cmd);
/* Runs the board's power-off routine, then the power-off handlers. */
void reboot_run_power_off_handlers(void);
