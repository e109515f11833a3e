/*
 * The guard words of the reboot system call (88): a caller passes the
 * first word and one of the second words, or gets EINVAL. Kernel and user
 * programs include this one header; it has no dependencies.
 */
#pragma once

#define REBOOT_GUARD_WORD      0x4e525641u /* "NRVA" */
#define REBOOT_GUARD_RESTART   0x52535452u /* "RSTR" */
#define REBOOT_GUARD_HALT      0x48414c54u /* "HALT" */
#define REBOOT_GUARD_POWER_OFF 0x504f4646u /* "POFF" */
#define REBOOT_GUARD_ANY       0x414e5921u /* "ANY!" */

/* Commands. */
#define REBOOT_CMD_RESTART      0x01234567u
#define REBOOT_CMD_RESTART_TEXT 0xa1b2c3d4u
#define REBOOT_CMD_HALT         0xcdef0123u
#define REBOOT_CMD_POWER_OFF    0x4321fedcu
#define REBOOT_CMD_KEXEC        0x45584543u
#define REBOOT_CMD_CAD_ON       0x89abcdefu
#define REBOOT_CMD_CAD_OFF      0x00000000u
