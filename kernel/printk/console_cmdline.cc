/*
 * The command-line console table: each "console=" adds an entry, and the
 * last one given is the preferred console.
 */
#include <norva/console.h>
#include <norva/tty.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/scanf.h>
#include <norva/sprintf.h>
#include <norva/string.h>

extern "C" {
console_cmdline console_cmdline_table[CONSOLE_CMDLINE_MAX];
int console_preferred = -1;
bool console_set_on_cmdline;
}

namespace
{

// Either name marks an entry as used, since one added by device name has an empty `name`. Entries
// fill from the front, so the first free one ends the search.
bool entry_free(const console_cmdline *c)
{
	return !c->name[0] && !c->devname[0];
}

void entry_prefer(int i, bool user_specified)
{
	console_preferred = i;
	if (user_specified) {
		console_cmdline_table[i].user_specified = true;
		console_set_on_cmdline = true;
	}
}

} // namespace

extern "C" {

// Looks for a match up to the first free entry. A repeat just becomes preferred again and keeps
// its stored options; otherwise the free entry is filled. `options` is stored as a pointer, so the
// string must outlive the table's use of it.
int console_add_preferred(const char *name, int index, const char *devname, char *options,
			  bool user_specified)
{
	if ((name && index < 0) || (!name && !devname))
		return -EINVAL;
	int i = 0;
	for (; i < CONSOLE_CMDLINE_MAX; i++) {
		console_cmdline *c = &console_cmdline_table[i];
		if (entry_free(c))
			break;
		if ((name && !KLIBC(strcmp)(c->name, name) && c->index == index) ||
		    (devname && !KLIBC(strcmp)(c->devname, devname))) {
			entry_prefer(i, user_specified);
			return 0;
		}
	}
	if (i == CONSOLE_CMDLINE_MAX)
		return -E2BIG;
	console_cmdline *c = &console_cmdline_table[i];
	if (name)
		(void)strscpy(c->name, name);
	if (devname)
		(void)strscpy(c->devname, devname);
	c->options = options;
	c->index = index;
	entry_prefer(i, user_specified);
	return 0;
}

int console_option(char *value)
{
	if (!*value || !KLIBC(strcmp)(value, "null")) {
		(void)console_add_preferred("ttynull", 0, nullptr, nullptr, true);
		return 1;
	}

	char buf[CONSOLE_DEVNAME_LEN];
	if (KLIBC(strchr)(value, ':')) {
		(void)strscpy(buf, value);
		// "uart8250:io,0x3f8,9600" gives the device name "uart8250:io" and the options
		// "0x3f8,9600": the cut is at the first comma.
		buf[KLIBC(strcspn)(buf, ",")] = '\0';
		char *comma = KLIBC(strchr)(value, ',');
		(void)console_add_preferred(nullptr, -1, buf, comma ? comma + 1 : nullptr, true);
		return 1;
	}

	// A bare number is short for a serial port: "0" becomes "ttyS0".
	if (isdigit(*value))
		KLIBC(snprintf)(buf, sizeof(buf), "ttyS%s", value);
	else
		(void)strscpy(buf, value);
	char *comma = KLIBC(strchr)(value, ',');
	char *options = comma ? comma + 1 : nullptr;
	// The options must go before the digit scan, or "tty,9600" would yield index 9600 instead of
	// 0.
	buf[KLIBC(strcspn)(buf, ",")] = '\0';

	/* The name ends at its first digit; the number there is the index. */
	char *s = buf;
	while (*s && !isdigit(*s))
		s++;
	int index = *s ? int(simple_strtoul(s, nullptr, 10)) : 0;
	*s = '\0';
	(void)console_add_preferred(buf, index, nullptr, options, true);
	return 1;
}

} // extern "C"

extern "C" {

void console_init(void)
{
	tty_ldisc_boot_init();
	// The calls run in table order, and a failing one does not stop the rest.
	for (initcall_t *fn = __con_initcall_start; fn < __con_initcall_end; fn++)
		(void)initcall_run_one(*fn);
}

} // extern "C"
