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

extern notifier_chain_atomic restart_handlers;
extern notifier_chain_atomic power_off_handlers;

/* Runs the restart handlers with the command (or none). */
void reboot_run_restart_handlers(const char *cmd);
/* Runs the board's power-off routine, then the power-off handlers. */
void reboot_run_power_off_handlers(void);

extern "C" {
/* The "ctrl-alt-del" setting: non-zero restarts, 0 would signal the init process. */
extern int reboot_cad_setting;

/* The keyboard combination's action; callable from interrupt context. */
void reboot_ctrl_alt_del(void);
/* Requests handed to process context and not yet run. */
unsigned reboot_cad_pending(void);
/* Process context: runs a pending restart request (the restart does not return). */
void reboot_cad_run(void);
}
