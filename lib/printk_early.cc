/*
 * The least form of the kernel log's printing entry: until the message ring
 * and the consoles exist, _printk formats the message and hands its text,
 * level prefixes removed, to the early console's writer. Without a writer
 * the message is dropped (0 bytes stored). At most four nested messages (a
 * warning raised while a message is formatted) are printed, as the log
 * allows.
 */
#include <norva/printk.h>
#include <norva/sprintf.h>

#include <asm/irqflags.h>

namespace
{

constexpr int PRINTK_NEST_MAX = 4;
constexpr size_t PRINTK_LINE_MAX = 1024;

printk_early_write_fn early_write;
int nesting;
char lines[PRINTK_NEST_MAX][PRINTK_LINE_MAX];

} // namespace

extern "C" {

void printk_early_console_set(printk_early_write_fn write)
{
	store_once(early_write, write);
}

int printk_parse_prefix(const char *text, int *level, bool *cont)
{
	int n = 0;
	for (; text[n] == KERN_SOH_ASCII; n += 2) {
		char c = text[n + 1];
		if (c >= '0' && c <= '7') {
			if (level && *level == -1)
				*level = c - '0';
		} else if (c == 'c') {
			if (cont)
				*cont = true;
		} else {
			break;
		}
	}
	return n;
}

int vprintk(const char *fmt, va_list args)
{
	unsigned long flags = arch_local_irq_save();
	int stored = 0;

	if (nesting < PRINTK_NEST_MAX) {
		char *line = lines[nesting++];
		int len = vsnprintf_clamped(line, PRINTK_LINE_MAX, fmt, args);
		int level = -1;
		bool cont = false;
		int skip = printk_parse_prefix(line, &level, &cont);
		if (level == -1)
			level = cont ? LOGLEVEL_CONT : MESSAGE_LOGLEVEL_DEFAULT;
		printk_early_write_fn write = load_once(early_write);
		if (write) {
			write(level, line + skip, size_t(len - skip));
			stored = len - skip;
		}
		nesting--;
	}
	arch_local_irq_restore(flags);
	return stored;
}

int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

/* The early console has no deferred path: a deferred message is printed like any other. */
int printk_deferred_emit(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}
}
