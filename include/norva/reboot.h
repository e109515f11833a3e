/*
 * Restart requests from the keyboard combination (and the console's reset
 * switch). Least form: with the "ctrl-alt-del" setting non-zero the
 * request is handed to process context, where reboot_cad_run restarts the
 * machine; the SIGINT of setting 0 waits for signals.
 */
#pragma once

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
