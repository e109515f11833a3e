/*
 * Consoles: the drivers that print kernel messages. This part holds the
 * table the "console=" options fill: which consoles the user asked for, and
 * which of them is preferred (the one behind /dev/console).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

/* Entries of the command-line console table. */
#define CONSOLE_CMDLINE_MAX 8
#define CONSOLE_NAME_LEN    16 /* a console's name with its terminator */
#define CONSOLE_DEVNAME_LEN 32 /* a device name ("console=" with ":") with its terminator */

struct console_cmdline {
	char name[CONSOLE_NAME_LEN];
	int index;
	char devname[CONSOLE_DEVNAME_LEN];
	char *options;
	bool user_specified;
};

extern "C" {
extern console_cmdline console_cmdline_table[CONSOLE_CMDLINE_MAX];
/* The preferred entry (-1: none); whether "console=" chose a console. */
extern int console_preferred;
extern bool console_set_on_cmdline;

/*
 * Adds an entry (or makes the existing one with the same name and index,
 * or the same device name, preferred). -EINVAL without a name or device
 * name, or with a name and a negative index; -E2BIG when the table is full.
 */
[[nodiscard]] int console_add_preferred(const char *name, int index, const char *devname,
					char *options, bool user_specified);
/* One "console=" value; 1 (the word is consumed). */
int console_option(char *value);

/* Start-up: runs the console initialisation calls. */
void console_init(void);
}
