/* The console's board operations. */
#pragma once

struct seq_file;

extern "C" {
/* Writes the board's vendor and machine lines of /proc/cpuinfo. */
void wii_cpuinfo(seq_file *m);
[[noreturn]] void wii_board_restart(char *cmd);
[[noreturn]] void wii_board_halt(void);
[[noreturn]] void wii_board_power_off(void);
}
