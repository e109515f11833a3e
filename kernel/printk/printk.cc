/*
 * Kernel messages: _printk and its relatives store each message as one
 * record of the message ring (level prefixes parsed and removed, the final
 * newline kept as a flag, continuations appended to the open line of the
 * same caller), and render records as text for readers.
 *
 * Until the consoles exist, the stored records are handed, in order, to the
 * early console's writer when one is installed.
 */
#include "printk_internal.h"

#include <norva/console.h>
#include <norva/device.h>

#include <norva/bug.h>
#include <norva/irq_work.h>
#include <norva/kernel.h>
#include <norva/math64.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/wait.h>

#include <asm/irqflags.h>

namespace
{

/* At most this many nested messages are stored (printk from a console driver from printk ...). */
constexpr int PRINTK_NEST_MAX = 4;
constexpr char PRINTK_TRUNC_MARK[] = "<truncated>";
constexpr u32 PRINTK_TRUNC_LEN = sizeof(PRINTK_TRUNC_MARK) - 1;
/* A writer in interrupt context is named by this bit and the processor number. */
constexpr u32 PRINTK_CALLER_IRQ = 0x80000000;

constinit int printk_recursion;
constinit int force_console_count;
constinit int deferred_section_count;

/* The early writer and the next record it is owed. */
constinit printk_early_write_fn early_write;
constinit u64 early_seq;
constinit bool early_flushing;
constinit char early_line[PRB_RECORD_MAX + 1];
constinit printk_info early_info = {};

/* What the wake-up work has to do: wake the log's readers, print deferred legacy output. */
constexpr u32 PRINTK_PENDING_WAKEUP = 0x1;
constexpr u32 PRINTK_PENDING_OUTPUT = 0x2;
constinit u32 wake_pending;

void printk_wake_work_fn(irq_work *)
{
	unsigned long irq = arch_local_irq_save();
	u32 pending = wake_pending;
	wake_pending = 0;
	arch_local_irq_restore(irq);
	if (pending & PRINTK_PENDING_OUTPUT)
		console_flush_on_store();
	if (pending & PRINTK_PENDING_WAKEUP)
		__wake_up(&printk_log_wait, TASK_NORMAL, 0, poll_key(POLL_READABLE));
}

constinit irq_work printk_wake_work = IRQ_WORK_INIT_LAZY(printk_wake_work_fn);

/*
 * Readers are woken, and deferred output printed, from interrupt work:
 * the storing context may hold scheduler locks. A wake-up is asked for
 * only when someone waits.
 */
void printk_wake_request(u32 what)
{
	if (!printk_percpu_data_ready())
		return;
	if (WARN_ON_ONCE(load_once(printk_deferred_blocked)))
		return;
	if ((what & PRINTK_PENDING_WAKEUP) && !waitqueue_active(&printk_log_wait))
		what &= ~PRINTK_PENDING_WAKEUP;
	if (!what)
		return;
	unsigned long irq = arch_local_irq_save();
	wake_pending |= what;
	arch_local_irq_restore(irq);
	irq_work_queue(&printk_wake_work);
}

/* Whether the format begins with the n formatted bytes (short: no library call). */
bool printk_same_start(const char *fmt, const char *text, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (fmt[i] != text[i])
			return false;
	return true;
}

u32 printk_caller_id(void)
{
	int pid = early_task_pid();
	return pid >= 0 ? u32(pid) : PRINTK_CALLER_IRQ;
}

/*
 * The outermost message's text, formatted whole once: its length sizes the
 * record, and the record takes it by a copy instead of a second formatting.
 * Nested messages (interrupts are off while storing) format twice instead.
 */
constinit char printk_text[PRB_RECORD_MAX];

/*
 * Finishes the `len` bytes at `text`: the final newline becomes
 * LOG_NEWLINE, and kernel messages lose their level prefixes.
 */
u32 printk_text_finish(char *text, u32 len, int facility, unsigned *flags)
{
	if (len && text[len - 1] == '\n') {
		len--;
		*flags |= LOG_NEWLINE;
	}
	if (facility == 0) {
		u32 skip = u32(printk_parse_prefix(text, nullptr, nullptr));
		if (skip > len)
			skip = len;
		if (skip) {
			len -= skip;
			memmove(text, text + skip, len);
		}
	}
	return len;
}

/* Formats into `text` (room for `size` bytes, NUL included), then finishes it. */
__printf(5, 0) u32 printk_sprint(char *text, u32 size, int facility, unsigned *flags,
				 const char *fmt, va_list args)
{
	return printk_text_finish(text, u32(vsnprintf_clamped(text, size, fmt, args)), facility,
				  flags);
}

/* The formatted text of a message, when it was kept: its bytes and their number. */
struct printk_formatted {
	const char *text;
	u32 len;
};

/*
 * The record's text in at most `size` bytes (NUL included): a copy of the
 * kept text when there is one, else a second formatting; then finished.
 */
__printf(6, 0) u32 printk_text_into(char *text, u32 size, printk_formatted kept, int facility,
				    unsigned *flags, const char *fmt, va_list args)
{
	if (!kept.text)
		return printk_sprint(text, size, facility, flags, fmt, args);
	if (!size)
		return 0;
	u32 len = min(kept.len, size - 1);
	memcpy(text, kept.text, len);
	text[len] = '\0';
	return printk_text_finish(text, len, facility, flags);
}

/* Hands the records the early writer has not seen to it, oldest first. */
void printk_flush_early(void)
{
	if (!load_once(early_write))
		return;
	unsigned long irq = arch_local_irq_save();
	printk_early_write_fn write = load_once(early_write);
	if (!write || early_flushing) {
		arch_local_irq_restore(irq);
		return;
	}
	early_flushing = true;
	for (;;) {
		prb_record r = {
		    .info = &early_info, .text_buf = early_line, .text_buf_size = PRB_RECORD_MAX};
		if (!prb_read_record(prb, early_seq, &r))
			break;
		early_seq = early_info.seq + 1;
		u32 len = min<u32>(early_info.text_len, PRB_RECORD_MAX);
		if (printk_info_flags(&early_info) & LOG_NEWLINE)
			early_line[len++] = '\n';
		write(int(printk_info_level(&early_info)), early_line, len);
	}
	early_flushing = false;
	arch_local_irq_restore(irq);
}

} // namespace

extern "C" {

constinit int console_levels[4] = {CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT,
				   CONSOLE_LOGLEVEL_MIN, CONSOLE_LOGLEVEL_DEFAULT};
constinit bool printk_suppress_all;
constinit bool printk_ignore_loglevel;

/* The console level of "everything", set when a panic or oops must be seen. */
constexpr int CONSOLE_LOGLEVEL_VERBOSE = 15;

void console_verbose_enable(void)
{
	if (load_once(console_levels[0]))
		store_once(console_levels[0], CONSOLE_LOGLEVEL_VERBOSE);
}
constinit bool printk_syslog_format;

int printk_emit_args(int facility, int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = printk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
	return n;
}

void printk_early_console_set(printk_early_write_fn write)
{
	unsigned long irq = arch_local_irq_save();
	early_seq = prb_next_unread_seq(prb);
	store_once(early_write, write);
	arch_local_irq_restore(irq);
}

void printk_console_rebase(u64 first)
{
	early_seq = early_seq > first ? early_seq - first : 0;
}

void printk_early_console_replay(printk_early_write_fn write)
{
	unsigned long irq = arch_local_irq_save();
	early_seq = prb_first_readable_seq(prb);
	store_once(early_write, write);
	arch_local_irq_restore(irq);
	printk_flush_early();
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

void printk_force_console_enter(void)
{
	force_console_count++;
}
void printk_force_console_exit(void)
{
	force_console_count--;
}
bool printk_force_console_active(void)
{
	return load_once(force_console_count) > 0;
}
void printk_deferred_section_enter(void)
{
	deferred_section_count++;
}
void printk_deferred_section_exit(void)
{
	deferred_section_count--;
}
bool printk_legacy_deferred(void)
{
	return load_once(deferred_section_count) > 0;
}

u32 printk_log_buf_len(void)
{
	return u32(1) << prb->text_data_ring.size_bits;
}

int printk_store_record(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
			va_list args)
{
	unsigned long irq = arch_local_irq_save();
	if (printk_recursion >= PRINTK_NEST_MAX) {
		arch_local_irq_restore(irq);
		return 0;
	}
	printk_recursion++;

	u64 ts_nsec = sched_clock_gated(); /* the local clock: 0 until timekeeping runs */
	u32 caller = printk_caller_id();
	int stored = 0;

	/*
	 * The length, and the prefixes, from a first pass: the whole text for
	 * the outermost message, kept for the record; a small scratch buffer
	 * for a nested one. The prefixes are read from the first bytes alike.
	 */
	char scratch[8];
	printk_formatted kept = {nullptr, 0};
	int full;
	if (printk_recursion == 1) {
		full = KLIBC(vsnprintf)(printk_text, sizeof(printk_text), fmt, args);
		kept = {printk_text, min<u32>(u32(full < 0 ? 0 : full), sizeof(printk_text) - 1)};
		memcpy(scratch, printk_text, sizeof(scratch) - 1);
		scratch[sizeof(scratch) - 1] = '\0';
	} else {
		va_list probe;
		va_copy(probe, args);
		full = KLIBC(vsnprintf)(scratch, sizeof(scratch), fmt, probe);
		va_end(probe);
	}
	u32 reserve_size = min<u32>(u32(full < 0 ? 0 : full) + 1, PRB_RECORD_MAX);

	unsigned flags = 0;
	bool cont = false;
	if (facility == 0) {
		size_t skip = size_t(printk_parse_prefix(scratch, &level, &cont));
		/* Prefixes written in the format itself are skipped there, sparing a move of the
		 * text. */
		if (skip && skip < sizeof(scratch) && printk_same_start(fmt, scratch, skip)) {
			fmt += skip;
			if (kept.text) {
				kept.text += skip;
				kept.len -= u32(skip);
			}
			reserve_size -= u32(skip);
		}
	}
	if (level == -1)
		level = console_levels[1];
	if (dev_info)
		flags |= LOG_NEWLINE;
	if (printk_force_console_active())
		flags |= LOG_FORCE_CON;

	prb_writer_entry e;
	prb_record r;
	if (cont) {
		r.text_buf_size = reserve_size;
		if (prb_extend_last_record(&e, prb, &r, caller, PRB_RECORD_MAX)) {
			u32 old_len = r.info->text_len;
			unsigned more = 0;
			u32 n = printk_text_into(r.text_buf + old_len, reserve_size, kept, facility,
						 &more, fmt, args);
			r.info->text_len = u16(old_len + n);
			unsigned now = printk_info_flags(r.info) | (flags & LOG_FORCE_CON) | more;
			printk_info_set(r.info, printk_info_level(r.info), now);
			if (more & LOG_NEWLINE)
				prb_finalize_record(&e);
			else
				prb_commit_record(&e);
			stored = int(n);
			goto out;
		}
	}

	{
		u32 trunc_len = 0;
		r.text_buf_size = reserve_size;
		if (!prb_reserve_record(&e, prb, &r)) {
			reserve_size = min(reserve_size, printk_log_buf_len() / 4);
			if (reserve_size > PRINTK_TRUNC_LEN - 1) {
				reserve_size -= PRINTK_TRUNC_LEN;
				trunc_len = PRINTK_TRUNC_LEN;
			}
			r.text_buf_size = reserve_size + trunc_len;
			if (!prb_reserve_record(&e, prb, &r))
				goto out;
		}
		u32 n =
		    printk_text_into(r.text_buf, reserve_size, kept, facility, &flags, fmt, args);
		if (trunc_len)
			memcpy(r.text_buf + n, PRINTK_TRUNC_MARK, trunc_len);
		r.info->text_len = u16(n + trunc_len);
		r.info->facility = u8(facility);
		printk_info_set(r.info, unsigned(level), flags);
		r.info->ts_nsec = ts_nsec;
		r.info->caller_id = caller;
		if (dev_info)
			r.info->dev_info = *dev_info;
		if (flags & LOG_NEWLINE)
			prb_finalize_record(&e);
		else
			prb_commit_record(&e);
		stored = int(n + trunc_len);
	}

out:
	printk_recursion--;
	arch_local_irq_restore(irq);
	return stored;
}

int printk_emit_with_tags(int facility, int level, const dev_log_tags *tags, const char *fmt,
			  va_list args)
{
	static_assert(sizeof(dev_log_tags) == sizeof(dev_printk_info));
	return printk_emit(facility, level, reinterpret_cast<const dev_printk_info *>(tags), fmt,
			   args);
}

int printk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
		va_list args)
{
	if (load_once(printk_suppress_all))
		return 0;
	bool sched = level == LOGLEVEL_SCHED;
	if (sched)
		level = LOGLEVEL_DEFAULT;
	if (load_once(printk_delay_msec))
		printk_delay();
	int n = printk_store_record(facility, level, dev_info, fmt, args);
	if (load_once(early_write))
		printk_flush_early();

	printk_flush_plan plan = {};
	if (load_once(have_legacy_console) || load_once(have_boot_console) ||
	    load_once(have_nbcon_console)) {
		plan = printk_flush_plan_now();
		/* The deferred form leaves legacy consoles to interrupt work (refused while
		 * blocked). */
		if (sched && plan.legacy_direct) {
			plan.legacy_direct = false;
			plan.legacy_offload = true;
		}
		console_flush_by_plan(plan);
	}
	u32 wake = 0;
	if (plan.legacy_offload)
		wake |= PRINTK_PENDING_OUTPUT;
	if (!load_once(printk_deferred_blocked))
		wake |= PRINTK_PENDING_WAKEUP;
	if (wake)
		printk_wake_request(wake);
	return n;
}

int vprintk(const char *fmt, va_list args)
{
	return printk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

int printk_deferred_emit(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = printk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
	va_end(args);
	return n;
}

size_t printk_print_prefix(const printk_info *info, bool syslog, bool time, char *buf)
{
	size_t len = 0;
	if (syslog)
		len += size_t(KLIBC(sprintf)(buf + len, "<%u>",
					     info->facility * 8u + printk_info_level(info)));
	if (time) {
		u32 nsec;
		u64 sec = div_u64_rem(info->ts_nsec, 1000000000, &nsec);
		len += size_t(KLIBC(sprintf)(buf + len, "[%5lu.%06lu]", (unsigned long)sec,
					     (unsigned long)(nsec / 1000)));
	}
	if (len)
		buf[len++] = ' ';
	buf[len] = '\0';
	return len;
}

size_t printk_record_print_text(prb_record *r, bool syslog, bool time)
{
	size_t buf_size = r->text_buf_size;
	size_t text_len = min<size_t>(r->info->text_len, buf_size);
	char *text = r->text_buf;
	char prefix[PRINTK_PREFIX_MAX];
	size_t prefix_len = printk_print_prefix(r->info, syslog, time, prefix);
	size_t len = 0;
	bool truncated = false;

	for (;;) {
		const char *nl = static_cast<const char *>(memchr(text, '\n', text_len));
		size_t line_len;
		if (nl) {
			line_len = size_t(nl - text);
		} else {
			if (truncated)
				break;
			line_len = text_len;
		}
		/* Room for the prefix, the rest of the text, a newline and the NUL? */
		if (len + prefix_len + text_len + 2 > buf_size) {
			if (len + prefix_len + line_len + 2 > buf_size)
				break; /* not even this line */
			text_len = buf_size - len - prefix_len - 2;
			truncated = true;
		}
		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);
		len += prefix_len + line_len + 1;
		if (text_len == line_len) {
			text[prefix_len + line_len] = '\n';
			break;
		}
		text += prefix_len + line_len + 1;
		text_len -= line_len + 1;
	}
	if (buf_size)
		r->text_buf[len] = '\0';
	return len;
}

size_t printk_record_print_size(const printk_info *info, unsigned line_count, bool syslog,
				bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	size_t prefix_len = printk_print_prefix(info, syslog, time, prefix);
	return info->text_len + 1 + prefix_len * line_count;
}
}
