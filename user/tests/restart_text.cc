/*
 * A first program that restarts the machine with a command text of 300
 * bytes through the reboot call: the kernel takes its first 255. Without
 * the boot capability's guard words the call is refused first.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int, char **, char **)
{
	open_console_descriptors();
	char text[301];
	for (int i = 0; i < 300; i++)
		text[i] = char('a' + i % 26);
	text[300] = '\0';
	if (reboot(REBOOT_GUARD_WORD, 0x12345678u, REBOOT_CMD_RESTART_TEXT, text) != -1 ||
	    errno != EINVAL)
		printf("restart_text: a bad second guard word was not refused\n");
	if (reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_RESTART, REBOOT_CMD_RESTART_TEXT,
		   reinterpret_cast<void *>(16)) != -1 ||
	    errno != EFAULT)
		printf("restart_text: an unreadable text was not refused\n");
	reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_RESTART, REBOOT_CMD_RESTART_TEXT, text);
	printf("restart_text: the restart returned\n");
	return 1;
}
