/*
 * The core of /dev/kmsg: per-open state that reads one record per call in
 * the extended form, reports lost records once per gap, and writes one
 * message per call; the extended rendering shared with the consoles; and
 * the log-dump hook, whose list this system leaves empty.
 */
#define pr_fmt(fmt) "printk: " fmt

#include "printk_internal.h"

#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/err.h>
#include <norva/kmsg_dump.h>
#include <norva/sched.h>
#include <norva/wait.h>

namespace
{

/* The access mode, bit 4 set when the command line chose it (then it is fixed). */
constexpr unsigned DEVKMSG_MODE_MASK = 3;
constexpr unsigned DEVKMSG_MODE_LOCKED = 16;
constinit unsigned devkmsg_mode = DEVKMSG_MODE_RATELIMIT;

constexpr int LOG_USER_FACILITY = 1;

/* Appends `len` bytes to out at *pos, unprintable bytes and backslashes escaped. */
size_t append_escaped(char *out, size_t size, size_t pos, const char *text, size_t len)
{
	// One byte is held back for the terminator that the caller writes.
	for (size_t i = 0; i < len && pos + 1 < size; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		// A newline inside the text becomes "\x0a", so a raw newline in the output marks the end
		// of a line and not part of a message. An escape takes four characters plus the NUL from
		// snprintf; where five bytes are not left, the text ends before it and no escape is cut in
		// half.
		if (c < 0x20 || c > 0x7e || c == '\\') {
			if (pos + 5 > size)
				break;
			pos += size_t(KLIBC(snprintf)(out + pos, size - pos, "\\x%02x", c));
		} else {
			out[pos++] = char(c);
		}
	}
	return pos;
}

// Adds a line such as " DEVICE=value" after the message, its leading space setting it apart from a
// new record. An empty value adds nothing. `max` bounds the scan for a field that fills its array
// without a NUL.
size_t append_dict(char *out, size_t size, size_t pos, const char *key, const char *value,
		   size_t max)
{
	size_t vlen = strnlen(value, max);
	if (!vlen || pos + 2 >= size)
		return pos;
	out[pos++] = ' ';
	pos = append_escaped(out, size, pos, key, KLIBC(strlen)(key));
	if (pos + 1 < size)
		out[pos++] = '=';
	pos = append_escaped(out, size, pos, value, vlen);
	if (pos + 1 < size)
		out[pos++] = '\n';
	return pos;
}

} // namespace

extern "C" {

// The prefix holds priority, sequence number, time in microseconds and a continuation mark.
// Facility 1 with level 4 gives 1 * 8 + 4 = 12, and 5,000,000 ns gives 5000. `size` must not be
// zero, since the terminator needs a byte.
size_t printk_extended_text(const printk_info *info, const char *text, char *out, size_t size)
{
	size_t pos = size_t(KLIBC(snprintf)(
	    out, size, "%u,%llu,%llu,%c;", info->facility * 8u + printk_info_level(info),
	    (unsigned long long)info->seq, (unsigned long long)(info->ts_nsec / 1000),
	    (printk_info_flags(info) & LOG_CONT) ? 'c' : '-'));
	// snprintf returns the length it would have needed, so a cut prefix could put `pos` past the
	// buffer.
	if (pos >= size)
		pos = size - 1;
	pos = append_escaped(out, size, pos, text, info->text_len);
	if (pos + 1 < size)
		out[pos++] = '\n';
	pos = append_dict(out, size, pos, "SUBSYSTEM", info->dev_info.subsystem,
			  sizeof(info->dev_info.subsystem));
	pos = append_dict(out, size, pos, "DEVICE", info->dev_info.device,
			  sizeof(info->dev_info.device));
	out[pos] = '\0';
	return pos;
}

bool printk_get_next_message(printk_message *m, u64 seq, bool extended, bool may_suppress)
{
	printk_info info;
	// The extended form is built from the raw text into another buffer, so the record is read into
	// the scratch area. The plain form is expanded in place in `out`.
	char *buf = extended ? m->scratch : m->out;
	size_t buf_size = extended ? PRINTK_SCRATCH_BYTES : PRINTK_OUTPUT_BYTES;
	prb_record r = {.info = &info, .text_buf = buf, .text_buf_size = u32(buf_size)};
	if (!prb_read_record(prb, seq, &r))
		return false;
	m->seq = info.seq;
	// The ring returns the next record still present: asking for 10 and getting 13 means three
	// were lost.
	m->dropped = info.seq - seq;
	bool forced = printk_info_flags(&info) & LOG_FORCE_CON;
	// A lower level is more urgent: with a console level of 7, level 6 is printed and level 7 is
	// not. A suppressed record still returns true, with length zero, so the caller can step past
	// it.
	if (may_suppress && !forced && !printk_ignore_loglevel &&
	    int(printk_info_level(&info)) >= console_levels[0]) {
		m->out_len = 0;
		return true;
	}
	if (extended)
		m->out_len = printk_extended_text(&info, m->scratch, m->out, PRINTK_OUTPUT_BYTES);
	else
		m->out_len = printk_record_print_text(&r, printk_syslog_format, printk_time);
	return true;
}

int printk_devkmsg_parse(const char *word)
{
	if (!KLIBC(strcmp)(word, "on"))
		return int(DEVKMSG_MODE_ON);
	if (!KLIBC(strcmp)(word, "off"))
		return int(DEVKMSG_MODE_OFF);
	if (!KLIBC(strcmp)(word, "ratelimit"))
		return int(DEVKMSG_MODE_RATELIMIT);
	return -EINVAL;
}

// A bad word is reported and leaves the mode unchanged and unlocked, yet returns 0. Only a missing
// value is an error.
int printk_devkmsg_option(const char *value)
{
	if (!value)
		return -EINVAL;
	int mode = printk_devkmsg_parse(value);
	if (mode < 0) {
		pr_warn("printk.devkmsg: bad option string '%s'\n", value);
		return 0;
	}
	devkmsg_mode = unsigned(mode) | DEVKMSG_MODE_LOCKED;
	return 0;
}

bool printk_devkmsg_locked(void)
{
	return devkmsg_mode & DEVKMSG_MODE_LOCKED;
}

void printk_devkmsg_mode_set(unsigned mode)
{
	// The lock bit survives the change and the new mode is cut to two bits: 18 set to 1 becomes
	// 17.
	devkmsg_mode = (devkmsg_mode & DEVKMSG_MODE_LOCKED) | (mode & DEVKMSG_MODE_MASK);
}

unsigned printk_devkmsg_mode(void)
{
	return devkmsg_mode & DEVKMSG_MODE_MASK;
}

/* The state is not shared until it is returned. */
devkmsg_user *devkmsg_open(bool write_only) NO_THREAD_SAFETY_ANALYSIS
{
	if (printk_devkmsg_mode() == DEVKMSG_MODE_OFF)
		return static_cast<devkmsg_user *>(error_ptr(-EPERM));
	// A write-only opener sees no records, so the restriction on reading the log does not apply to
	// it.
	if (!write_only && load_once(dmesg_restrict) && !capable(CAP_SYSLOG))
		return static_cast<devkmsg_user *>(error_ptr(-EPERM));
	auto *u = static_cast<devkmsg_user *>(kmalloc(sizeof(devkmsg_user), GFP_KERNEL));
	if (!u)
		return static_cast<devkmsg_user *>(error_ptr(-ENOMEM));
	memset(u, 0, sizeof(*u));
	mutex_init_generic(&u->lock);
	u->rs.interval = DEFAULT_RATELIMIT_INTERVAL;
	u->rs.burst = DEFAULT_RATELIMIT_BURST;
	u->rs.flags = RATELIMIT_MSG_ON_RELEASE;
	u->seq = prb_first_readable_seq(prb);
	return u;
}

// Waits for the record at `seq` or later, then returns exactly one. A gap is reported first, by
// itself.
ssize_t devkmsg_read(devkmsg_user *u, char *buf, size_t count, bool nonblock)
{
	mutex_lock(&u->lock);
	ssize_t ret;
	while (!printk_get_next_message(&u->msg, u->seq, true, false)) {
		if (nonblock) {
			ret = -EAGAIN;
			goto out;
		}
		// The lock is dropped while sleeping so that other users of this open state are not
		// blocked. Another reader or a seek may move `seq` meanwhile, so the loop looks again
		// after waking.
		u64 seq = u->seq;
		mutex_unlock(&u->lock);
		long err = printk_wait_for_record(seq);
		mutex_lock(&u->lock);
		if (err) {
			ret = err;
			goto out;
		}
	}
	// The position moves to the surviving record without consuming it. With `seq` 10 and 13 the
	// oldest left, this call returns -EPIPE and the next one reads 13.
	if (u->msg.dropped) {
		u->seq = u->msg.seq;
		ret = -EPIPE;
		goto out;
	}
	// The record counts as read from here on, so after a short buffer or a failed copy the next
	// read continues with the following one.
	u->seq = u->msg.seq + 1;
	if (u->msg.out_len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (_copy_to_user(buf, u->msg.out, u->msg.out_len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = ssize_t(u->msg.out_len);
out:
	mutex_unlock(&u->lock);
	return ret;
}

ssize_t devkmsg_write(devkmsg_user *u, const char *data, size_t len)
{
	if (len > PRB_RECORD_MAX)
		return -EINVAL;
	// A message dropped by the mode or the rate limit is reported as fully written, so the writer
	// sees no error and has no reason to retry.
	if (printk_devkmsg_mode() == DEVKMSG_MODE_OFF)
		return ssize_t(len);
	if (printk_devkmsg_mode() != DEVKMSG_MODE_ON && !___ratelimit(&u->rs, "devkmsg_write"))
		return ssize_t(len);
	char *text = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	if (_copy_from_user(text, data, len)) {
		kfree(text);
		return -EFAULT;
	}
	text[len] = '\0';

	int facility = LOG_USER_FACILITY;
	int level = MESSAGE_LOGLEVEL_DEFAULT;
	const char *line = text;
	// "<30>text" gives level 30 & 7 = 6 and facility 30 / 8 = 3. "<4>text" has facility 0, which
	// leaves the user facility in place. Without a closing '>' the whole text is the message, with
	// the default level.
	if (line[0] == '<') {
		const char *p = line + 1;
		unsigned n = 0;
		while (*p >= '0' && *p <= '9')
			n = n * 10 + unsigned(*p++ - '0');
		if (*p == '>') {
			level = int(n & 7);
			if ((n / 8) & 255)
				facility = int((n / 8) & 255);
			line = p + 1;
		}
	}
	/* One message: the text is the argument, never the format. */
	(void)printk_emit_args(facility, level, "%s", line);
	kfree(text);
	return ssize_t(len);
}

// Moves to one of three positions: the oldest readable record, the point of the last clear, or the
// next record to come. A non-zero offset is refused, as records have no byte positions.
loff_t devkmsg_llseek(devkmsg_user *u, loff_t offset, int whence)
{
	if (offset)
		return -ESPIPE;
	mutex_lock(&u->lock);
	loff_t ret = 0;
	switch (whence) {
	case 0:
		u->seq = prb_first_readable_seq(prb);
		break;
	case 3:
		u->seq = printk_clear_seq_value();
		break;
	case 2:
		u->seq = prb_next_unread_seq(prb);
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&u->lock);
	return ret;
}

unsigned devkmsg_poll(devkmsg_user *u, file *f, poll_registration *reg)
{
	// Registering before the check means a record stored in between still wakes the poller.
	poll_wait(f, &printk_log_wait, reg);
	mutex_lock(&u->lock);
	u64 seq = u->seq;
	mutex_unlock(&u->lock);
	printk_info info;
	if (!prb_read_record_info(prb, seq, &info, nullptr))
		return 0;
	unsigned mask = DEVKMSG_POLL_IN | DEVKMSG_POLL_RDNORM;
	// A different number means records were lost, the same gap that the next read reports as
	// -EPIPE.
	if (info.seq != seq)
		mask |= DEVKMSG_POLL_ERR | DEVKMSG_POLL_PRI;
	return mask;
}

void devkmsg_release(devkmsg_user *u)
{
	// The count lives in the state being freed, so it is read and reported first. The caller must
	// not use `u` afterwards.
	int missed = atomic_read(&u->rs.missed);
	if (missed)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", early_task_comm(),
			missed);
	kfree(u);
}

void kmsg_dump_run(int reason, const char *desc)
{
	/* No dumper can be registered on this system: the walk is over an empty list. */
	(void)reason;
	(void)desc;
}
}
