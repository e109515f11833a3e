/* The console's board operations. */
#pragma once

extern "C" {
[[noreturn]] void wii_board_restart(char *cmd);
[[noreturn]] void wii_board_halt(void);
[[noreturn]] void wii_board_power_off(void);
}
