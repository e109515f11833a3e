/*
 * The syslog call: reading the kernel log (waiting, all, and clearing),
 * its sizes, and the console level switches, with their permission rules.
 */
#include "printk_internal.h"

#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/user_copy.h>
#include <norva/vmcore_info.h>
#include <norva/wait.h>

#include <asm/user_limit.h>

namespace
{

/* Records are rendered through a buffer that holds the longest one with its prefixes. */
constexpr size_t SYSLOG_RENDER_BYTES = 2048;

// Guards the read position that the waiting read shares between its callers. Writers of clear_seq
// take it too, so that two of them cannot interleave their latch steps.
DEFINE_MUTEX(syslog_lock);
constinit u64 syslog_seq GUARDED_BY(syslog_lock);
constinit size_t syslog_partial GUARDED_BY(syslog_lock);
// The time-prefix setting in force when the current record was begun, kept so that the rest of a
// split record is rendered with the same length and offsets.
constinit bool syslog_time GUARDED_BY(syslog_lock);
constinit int saved_console_loglevel = -1;

// Keeps two copies so that readers need no lock. An odd latch sends them to val[1] while val[0]
// changes, an even one to val[0] while val[1] changes; from latch 4 the steps are 5, val[0], 6,
// val[1]. Callers must hold syslog_lock.
void clear_seq_write(u64 v)
{
	store_once(clear_seq.latch, clear_seq.latch + 1);
	store_once(clear_seq.val[0], v);
	store_once(clear_seq.latch, clear_seq.latch + 1);
	store_once(clear_seq.val[1], v);
}

// Picks the copy by the latch's low bit and retries if the latch moved in between, so the value
// returned was not being rewritten during the load.
u64 clear_seq_read(void)
{
	for (;;) {
		u32 latch = load_once(clear_seq.latch);
		u64 v = load_once(clear_seq.val[latch & 1]);
		if (load_once(clear_seq.latch) == latch)
			return v;
	}
}

bool user_buffer_ok(const char *buf, int len)
{
	// The length is tested first, so the subtraction cannot wrap; a sum of address and length
	// could.
	uintptr_t a = reinterpret_cast<uintptr_t>(buf);
	return u32(len) <= arch_user_limit() && a <= arch_user_limit() - u32(len);
}

int syslog_print(char *buf, int size)
{
	char *text = static_cast<char *>(kmalloc(SYSLOG_RENDER_BYTES, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	printk_info info;
	int len = 0;

	mutex_lock(&syslog_lock);
	// The wait runs without the lock, so another reader may have advanced syslog_seq meanwhile; in
	// that case the loop waits again for the new position.
	u64 seq;
	do {
		seq = syslog_seq;
		mutex_unlock(&syslog_lock);
		long err = printk_wait_for_record(seq);
		mutex_lock(&syslog_lock);
		if (err) {
			len = int(err);
			goto out;
		}
	} while (syslog_seq != seq);

	do {
		prb_record r = {
		    .info = &info, .text_buf = text, .text_buf_size = SYSLOG_RENDER_BYTES};
		if (!prb_read_record(prb, syslog_seq, &r))
			break;
		if (info.seq != syslog_seq) {
			/* Lost under the reader: go on at the oldest record left. */
			syslog_seq = info.seq;
			syslog_partial = 0;
		}
		if (!syslog_partial)
			syslog_time = printk_time;
		// With 100 bytes rendered, 30 of them read earlier and size 50, the 70 left do not fit:
		// the call hands out 50 and sets syslog_partial to 80. Once something has been copied, a
		// record that does not fit is left whole for the next call.
		size_t skip = syslog_partial;
		size_t n = printk_record_print_text(&r, true, syslog_time);
		if (n - syslog_partial <= size_t(size)) {
			syslog_seq = info.seq + 1;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			n = size_t(size);
			syslog_partial += n;
		} else {
			n = 0;
		}
		if (!n)
			break;
		mutex_unlock(&syslog_lock);
		unsigned long left = _copy_to_user(buf, text + skip, n);
		mutex_lock(&syslog_lock);
		if (left) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += int(n);
		size -= int(n);
		buf += n;
	} while (size);
out:
	mutex_unlock(&syslog_lock);
	kfree(text);
	return len;
}

int syslog_print_all(char *buf, int size, bool clear)
{
	char *text = static_cast<char *>(kmalloc(SYSLOG_RENDER_BYTES, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	bool time = printk_time;
	printk_info info;
	unsigned lines;

	/* The newest whole records that fit, starting no earlier than clear_seq. */
	u64 start = clear_seq_read();
	// The first pass adds up the rendered sizes, the second drops the oldest until the rest fits:
	// sizes 40, 50 and 60 with room for 120 total 150, so the first goes and 110 remain. The bound
	// on end keeps records that were not counted from being subtracted.
	size_t total = 0;
	u64 end = start;
	for (u64 s = start; prb_read_record_info(prb, s, &info, &lines); s = info.seq + 1) {
		total += printk_record_print_size(&info, lines, true, time);
		end = info.seq + 1;
	}
	for (u64 s = start;
	     total > size_t(size) && prb_read_record_info(prb, s, &info, &lines) && info.seq < end;
	     s = info.seq + 1) {
		total -= printk_record_print_size(&info, lines, true, time);
		start = info.seq + 1;
	}

	int len = 0;
	u64 seq = start;
	for (;;) {
		prb_record r = {
		    .info = &info, .text_buf = text, .text_buf_size = SYSLOG_RENDER_BYTES};
		if (!prb_read_record(prb, seq, &r))
			break;
		seq = info.seq;
		size_t n = printk_record_print_text(&r, true, time);
		if (size_t(len) + n > size_t(size)) {
			/* Records arrived since the start was chosen: stop before this one. */
			seq--;
			break;
		}
		if (_copy_to_user(buf + len, text, n)) {
			len = -EFAULT;
			break;
		}
		len += int(n);
		seq++;
	}

	if (clear) {
		mutex_lock(&syslog_lock);
		clear_seq_write(seq);
		mutex_unlock(&syslog_lock);
	}
	kfree(text);
	return len;
}

/* Actions an unprivileged reader may not use. */
bool syslog_action_restricted(int type)
{
	if (load_once(dmesg_restrict))
		return true;
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

} // namespace

extern "C" u64 printk_syslog_next_seq(void)
{
	mutex_lock(&syslog_lock);
	u64 seq = syslog_seq;
	mutex_unlock(&syslog_lock);
	return seq;
}

extern "C" {

constinit latched_seq clear_seq = {.latch = 0, .pad = 0, .val = {0, 0}};
constinit DEFINE_WAITQUEUE_HEAD(printk_log_wait);
constinit int dmesg_restrict;
constinit bool printk_time = true;

/* Sleeps until record `seq` (or a later one) can be read; 0 or -ERESTARTSYS. */
long printk_wait_for_record(u64 seq)
{
	if (prb_read_record(prb, seq, nullptr))
		return 0;
	wait_entry w;
	init_wait_entry(&w, 0);
	long err;
	for (;;) {
		// Queuing before the second look at the ring means a record stored in between still wakes
		// this task. A record that is ready wins over a pending signal.
		err = prepare_to_wait_event(&printk_log_wait, &w, TASK_INTERRUPTIBLE);
		if (prb_read_record(prb, seq, nullptr)) {
			err = 0;
			break;
		}
		if (err)
			break;
		schedule();
	}
	finish_wait(&printk_log_wait, &w);
	return err;
}

u64 printk_clear_seq_value(void)
{
	return clear_seq_read();
}

int printk_do_syslog(int type, char *buf, int len, int source)
{
	// For the proc file the open action carries the permission test; its other actions pass here
	// without one.
	if (!(source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN) &&
	    syslog_action_restricted(type) && !capable(CAP_SYSLOG))
		return -EPERM;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!user_buffer_ok(buf, len))
			return -EFAULT;
		if (type == SYSLOG_ACTION_READ)
			return syslog_print(buf, len);
		return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR:
		mutex_lock(&syslog_lock);
		clear_seq_write(prb_next_unread_seq(prb));
		mutex_unlock(&syslog_lock);
		return 0;
	case SYSLOG_ACTION_CONSOLE_OFF:
		// A second switch-off must not overwrite the saved level with the lowered one.
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_levels[0];
		console_levels[0] = console_levels[2];
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != -1) {
			console_levels[0] = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		// console_levels[2] is the floor: with it at 4, a request for 2 sets 4. The saved level is
		// dropped, so a later switch-on leaves this choice alone.
		console_levels[0] = max(len, console_levels[2]);
		saved_console_loglevel = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		mutex_lock(&syslog_lock);
		u64 first = prb_first_readable_seq(prb);
		if (syslog_seq < first) {
			syslog_seq = first;
			syslog_partial = 0;
		}
		int count;
		if (source == SYSLOG_FROM_PROC) {
			count = int(prb_next_unread_seq(prb) - syslog_seq);
		} else {
			// A record already begun counts at the prefix setting it was begun with, later ones at
			// the present setting; the bytes already read come off at the end. The proc source
			// gets a record count instead.
			bool time = syslog_partial ? syslog_time : printk_time;
			printk_info info;
			unsigned lines;
			size_t bytes = 0;
			for (u64 s = syslog_seq; prb_read_record_info(prb, s, &info, &lines);
			     s = info.seq + 1) {
				bytes += printk_record_print_size(&info, lines, true, time);
				time = printk_time;
			}
			count = int(bytes - syslog_partial);
		}
		mutex_unlock(&syslog_lock);
		return count;
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return int(printk_log_buf_len());
	default:
		return -EINVAL;
	}
}
}

/* The message ring's lines of the crash-dump information text. */
void printk_vmcoreinfo_lines(void)
{
	prb_vmcoreinfo_append(&clear_seq);
}
