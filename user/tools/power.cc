/*
 * poweroff, reboot: ends the system (the program's name says how) through
 * the reboot call. They need the reboot capability.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv, char **)
{
	char name[16];
	base_name(argv[0], name, sizeof(name));
	bool restart = !strcmp(name, "reboot");
	if (argc > 1)
		return tool_usage(restart ? "reboot" : "poweroff");
	(void)sync();
	if (restart)
		(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_RESTART, REBOOT_CMD_RESTART, nullptr);
	else
		(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF,
			     nullptr);
	return tool_fail(name, "reboot call");
}
