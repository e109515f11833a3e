/*
 * The random generator's user interfaces: /dev/random and /dev/urandom
 * (rows of the memory-device table), their requests, the getrandom call,
 * the settings under kernel/random, the start-up options and the warning
 * of /dev/urandom reads before the generator is ready.
 */
#define pr_fmt(fmt) "random: " fmt

#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/mem_devices.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/sysctl.h>
#include <norva/user_copy.h>
#include <norva/uuid.h>

#include <asm/current.h>

#include "random_internal.h"

namespace
{

/* getrandom flags. */
constexpr unsigned GRND_NONBLOCK = 0x1, GRND_RANDOM = 0x2, GRND_INSECURE = 0x4;

/* The requests of the two files (type 'R'). */
constexpr unsigned RANDOM_GET_ENTROPY_COUNT = 0x40045200;
constexpr unsigned RANDOM_ADD_ENTROPY_COUNT = 0x80045201;
constexpr unsigned RANDOM_ADD_ENTROPY = 0x80085203;
constexpr unsigned RANDOM_ZAP_COUNT = 0x20005204;
constexpr unsigned RANDOM_CLEAR_POOL = 0x20005206;
constexpr unsigned RANDOM_FORCE_RESEED = 0x20005207;

/* At most ten warnings of early /dev/urandom reads, three a second. */
constinit int urandom_warning_budget = 10;
constinit ratelimit_state urandom_warning =
    RATELIMIT_STATE_INIT_FLAGS(urandom_warning, HZ, 3, RATELIMIT_MSG_ON_RELEASE);

// Either the single request or the whole open file can rule out sleeping. One flag from either
// side is enough, whichever way the other is set.
bool may_not_wait(kiocb *req)
{
	return (req->flags & (IOCB_NOWAIT | IOCB_NOIO)) || (req->f->flags & FILE_O_NONBLOCK);
}

ssize_t random_dev_read(kiocb *req, iov_iter *to)
{
	// This test precedes the wait, so a caller that may not sleep gets -EAGAIN at once. After the
	// generator is ready the flags no longer matter here.
	if (!random_ready() && may_not_wait(req))
		return -EAGAIN;
	if (int err = wait_for_random_bytes())
		return err;
	return random_read_user(to);
}

// Unlike random_dev_read, this does not wait for readiness. It makes one attempt to gather
// entropy, warns if that was not enough, and hands out bytes in either case.
ssize_t urandom_read_iter(kiocb *, iov_iter *to)
{
	if (!random_ready())
		random_jitter_collect();
	// Tested a second time because the collection just above may have made the generator ready, in
	// which case no warning is due.
	if (!random_ready()) {
		if (!random_ratelimit_disable && urandom_warning_budget <= 0) {
			// With the budget spent, ___ratelimit is not called, so the suppressed warning is
			// counted by hand. random_urandom_warnings_missed reads the same counter.
			atomic_inc(&urandom_warning.missed);
		} else if (random_ratelimit_disable || ___ratelimit(&urandom_warning, __func__)) {
			// The budget falls only when a message is printed. With random_ratelimit_disable set,
			// printing goes on and the count may run below zero.
			--urandom_warning_budget;
			pr_notice("%s: uninitialized urandom read (%zu bytes read)\n",
				  current->comm, iov_iter_count(to));
		}
	}
	return random_read_user(to);
}

ssize_t random_dev_write(kiocb *, iov_iter *from)
{
	if (!iov_iter_count(from))
		return 0;
	return random_write_user(from);
}

u32 random_dev_poll(file *f, poll_registration *reg)
{
	// Registering before testing readiness matters: a change that falls between the two steps
	// still wakes the poller. Until the generator is ready the file reports itself writable, not
	// readable.
	poll_wait(f, &random_ready_wait, reg);
	return random_ready() ? POLL_READABLE : POLL_WRITABLE;
}

int random_dev_fasync(int fd, file *f, int on)
{
	return fasync_helper(fd, f, on, &random_fasync_list);
}

// The entropy count can be read through any open file, while the other requests need CAP_SYS_ADMIN
// before they touch the caller's memory or the generator.
long random_dev_ioctl(file *, unsigned cmd, unsigned long arg)
{
	int *p = reinterpret_cast<int *>(arg);
	int value;
	switch (cmd) {
	case RANDOM_GET_ENTROPY_COUNT:
		value = int(__atomic_load_n(&input_pool.init_bits, __ATOMIC_RELAXED));
		return _copy_to_user(p, &value, sizeof(value)) ? -EFAULT : 0;
	case RANDOM_ADD_ENTROPY_COUNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (_copy_from_user(&value, p, sizeof(value)))
			return -EFAULT;
		// A negative count would turn into a huge one when cast to size_t, so it is refused before
		// the credit.
		if (value < 0)
			return -EINVAL;
		random_credit_bits(size_t(value));
		return 0;
	// The argument is two ints followed by the data: the bits to credit at p, the byte length at p
	// + 1 and the bytes from p + 2, which is offset 8.
	case RANDOM_ADD_ENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		int length;
		if (_copy_from_user(&value, p, sizeof(value)))
			return -EFAULT;
		if (value < 0)
			return -EINVAL;
		if (_copy_from_user(&length, p + 1, sizeof(length)))
			return -EFAULT;
		iov_iter it;
		// Going through unsigned stops sign extension: a length of -1 becomes 4294967295, not the
		// largest size_t.
		if (int err = import_ubuf(iter_source, p + 2, size_t(unsigned(length)), &it))
			return err;
		ssize_t taken = random_write_user(&it);
		if (taken < 0)
			return taken;
		// Credit is given only when the whole buffer was taken. A short copy ends in -EFAULT with
		// nothing credited.
		if (size_t(taken) < size_t(unsigned(length)))
			return -EFAULT;
		random_credit_bits(size_t(value));
		return 0;
	}
	case RANDOM_ZAP_COUNT:
	case RANDOM_CLEAR_POOL:
		/* Entropy once credited is never taken back. */
		return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
	case RANDOM_FORCE_RESEED:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!random_ready())
			return -ENODATA;
		random_reseed();
		return 0;
	default:
		return -EINVAL;
	}
}

/* A write is accepted and changes nothing. */
int random_sysctl_int_readonly(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			       s64 *ppos)
{
	if (write)
		return 0;
	return proc_dointvec(e, write, buf, lenp, ppos);
}

constinit u8 boot_id[UUID_SIZE];
constinit DEFINE_SPINLOCK(boot_id_lock);

/* "boot_id" (made at the first read, then fixed) and "uuid" (fresh at every read). */
int random_sysctl_uuid(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (write)
		return -EPERM;
	u8 fresh[UUID_SIZE];
	// The table row selects the behaviour: "boot_id" supplies its array as data, "uuid" supplies
	// null and gets a fresh identifier on the stack.
	u8 *uuid = static_cast<u8 *>(e->data);
	if (uuid) {
		// The lock covers both the test and the making, so two simultaneous first readers cannot
		// end up with different boot identifiers.
		spin_lock(&boot_id_lock);
		/* A made identifier has its variant bits in byte 8. */
		if (!uuid[8])
			generate_random_uuid(uuid);
		spin_unlock(&boot_id_lock);
	} else {
		generate_random_uuid(fresh);
		uuid = fresh;
	}
	// Thirty-two hex digits and four hyphens make 36 characters, plus the terminating NUL.
	char text[37];
	(void)snprintf(text, sizeof(text), "%pU", uuid);
	// A temporary row pointing at the text lets proc_dostring do the copying and the handling of
	// the read position.
	sysctl_table_entry shown = {e->procname, text,    36,      0444,
				    nullptr,     nullptr, nullptr, nullptr};
	return proc_dostring(&shown, 0, buf, lenp, ppos);
}

constinit int pool_size = RANDOM_POOL_BITS;
constinit int write_wakeup_threshold = RANDOM_POOL_BITS;
constinit int urandom_min_reseed_secs = 60;

// The two 0644 rows use random_sysctl_int_readonly, so writing to them succeeds while the stored
// number stays as it was.
const sysctl_table_entry random_table[] = {
    {"poolsize", &pool_size, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
    {"entropy_avail", &input_pool.init_bits, sizeof(int), 0444, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"write_wakeup_threshold", &write_wakeup_threshold, sizeof(int), 0644,
     random_sysctl_int_readonly, nullptr, nullptr, nullptr},
    {"urandom_min_reseed_secs", &urandom_min_reseed_secs, sizeof(int), 0644,
     random_sysctl_int_readonly, nullptr, nullptr, nullptr},
    {"boot_id", boot_id, UUID_SIZE, 0444, random_sysctl_uuid, nullptr, nullptr, nullptr},
    {"uuid", nullptr, UUID_SIZE, 0444, random_sysctl_uuid, nullptr, nullptr, nullptr},
};

} // namespace

extern "C" {

int random_settings_register(void)
{
	(void)sysctl_register_init_table("kernel/random", random_table, "random_table",
					 ARRAY_SIZE(random_table));
	return 0;
}
device_initcall(random_settings_register);

constinit int random_ratelimit_disable;

const file_ops random_dev_ops = {
    .seek = noop_llseek,
    .read_iterator = random_dev_read,
    .write_iterator = random_dev_write,
    .poll = random_dev_poll,
    .ioctl = reinterpret_cast<file_op_slot>(random_dev_ioctl),
    .async_notify = random_dev_fasync,
};

// No poll operation is set here, in contrast to random_dev_ops. Writes and requests share the same
// functions as /dev/random.
const file_ops urandom_dev_ops = {
    .seek = noop_llseek,
    .read_iterator = urandom_read_iter,
    .write_iterator = random_dev_write,
    .ioctl = reinterpret_cast<file_op_slot>(random_dev_ioctl),
    .async_notify = random_dev_fasync,
};

int random_urandom_warnings_missed(void)
{
	return atomic_read(&urandom_warning.missed);
}

long getrandom_call(char *buf, size_t count, unsigned flags)
{
	// The three flags add up to 7, so a value of 8 or more carries an unknown bit.
	if (flags > (GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	// These two contradict each other: 2 + 4 = 6 is refused, while 1 + 2 = 3 passes.
	if ((flags & (GRND_RANDOM | GRND_INSECURE)) == (GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	// GRND_INSECURE skips both the refusal and the wait, so its caller may get bytes before the
	// generator is ready.
	if (!random_ready() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		if (int err = wait_for_random_bytes())
			return err;
	}
	iov_iter it;
	if (int err = import_ubuf(iter_dest, buf, count, &it))
		return err;
	return random_read_user(&it);
}

int random_trust_cpu_option(char *value)
{
	return kstrtobool(value, &random_trust_cpu);
}

int random_trust_bootloader_option(char *value)
{
	return kstrtobool(value, &random_trust_bootloader);
}
}
