/*
 * Component parameters: the typed set and get operations, the parameter
 * lock, and the argument-string parser the command-line passes run. The
 * /sys/module side is param_sysfs.cc.
 */
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/cmdline.h>
#include <norva/ctype.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/input.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/list.h>
#include <norva/module_loader.h>
#include <norva/moduleparam.h>
#include <norva/mmc.h>
#include <norva/sdhci.h>
#include <norva/mutex.h>
#include <norva/blkdev.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/crypto/api.h>
#include <norva/fb.h>
#include <norva/hid.h>
#include <norva/firmware.h>
#include <norva/i2c_bitbang.h>
#include <norva/random.h>
#include <norva/scsi.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <norva/sysrq.h>
#include <norva/tcp_cubic.h>
#include <norva/rawnand.h>
#include <norva/rfkill.h>
#include <norva/usb.h>
#include <norva/usb_storage.h>
#include <norva/vt.h>
#include <norva/zswap.h>

#include <asm/cpuoff.h>

#include "params_internal.h"
#include "printk/printk_internal.h"
#include "workqueue_internal.h"

extern "C" {
/* "initcall_debug": report every initialisation call. */
bool initcall_debug;
}

namespace
{

// The number handed to taint_add when an unsafe parameter is set. The parameter tests look for the
// same number with taint_test(6), so the two must change together.
constexpr unsigned TAINT_USER = 6;

/* The lock of built-in parameters; modules will carry their own. */
constinit mutex param_lock = MUTEX_INIT(param_lock);

// Ignores its argument, so a null module and a real one lead to the same lock and callers may pass
// null. Locking, unlocking and the locked check all come through here instead of naming
// param_lock, which keeps the three in agreement if the choice of lock ever changes.
mutex *param_lock_of(module *)
{
	return &param_lock;
}

// Makes dashes and underscores equal when names are compared, so "module.async-probe" on the
// command line finds "module.async_probe". It is applied to both names, so a table entry may use
// either form.
char dash_fold(char c)
{
	return c == '-' ? '_' : c;
}

/* The typed integer operations: parse into a wide value, check its range, store. */
template <typename T>
int set_ranged(const char *val, const kernel_param *kp, s64 lo, u64 hi, bool is_signed)
{
	if (!val)
		return -EINVAL;
	if (is_signed) {
		s64 v;
		// Base 0 lets the prefix choose the base, so "0x10" reads as 16. A parse error leaves the
		// function here, before anything is stored.
		TRY(kstrtoll(val, 0, &v));
		// The v > 0 test has to come before the cast. For a short, "-5" is above lo = -0x8000, but
		// as a u64 it would be a huge number and fail against hi = 0x7fff. "32768" is positive and
		// above hi, so it gives -ERANGE and the old value stays.
		if (v < lo || (v > 0 && u64(v) > hi))
			return -ERANGE;
		*static_cast<T *>(kp->arg) = T(v);
	} else {
		u64 v;
		TRY(kstrtoull(val, 0, &v));
		// With hi = 0xff, "255" is stored and "256" is refused; without this test the cast below
		// would store 256 as 0. The lower bound plays no part in this branch, as an unsigned value
		// cannot be below 0.
		if (v > hi)
			return -ERANGE;
		*static_cast<T *>(kp->arg) = T(v);
	}
	return 0;
}

int param_set_byte(const char *val, const kernel_param *kp)
{
	return set_ranged<u8>(val, kp, 0, 0xff, false);
}

// Returns the length written, newline included but not the terminating NUL: 255 gives "255\n" and
// 4. param_array_get depends on both the length and the final newline when it joins elements, so a
// getter used for array elements has to keep this form.
int param_get_byte(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%hhu\n", *static_cast<u8 *>(kp->arg));
}

int param_set_short(const char *val, const kernel_param *kp)
{
	return set_ranged<s16>(val, kp, -0x8000, 0x7fff, true);
}

int param_get_short(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%hi\n", *static_cast<s16 *>(kp->arg));
}

int param_set_ushort(const char *val, const kernel_param *kp)
{
	return set_ranged<u16>(val, kp, 0, 0xffff, false);
}

int param_get_ushort(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%hu\n", *static_cast<u16 *>(kp->arg));
}

int param_set_int(const char *val, const kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	// kstrtoint checks the range of int itself and stores only on success, so the wide step of
	// set_ranged isn't needed. "12a" gives -EINVAL and leaves the old value in place.
	return kstrtoint(val, 0, static_cast<int *>(kp->arg));
}

int param_get_int(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%i\n", *static_cast<int *>(kp->arg));
}

int param_set_uint(const char *val, const kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	return kstrtouint(val, 0, static_cast<unsigned *>(kp->arg));
}

int param_get_uint(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%u\n", *static_cast<unsigned *>(kp->arg));
}

// The limit is the 32-bit maximum whatever the width of unsigned long: 4294967295 is stored, and
// 4294967296 gives -ERANGE even where the type has 64 bits.
int param_set_ulong(const char *val, const kernel_param *kp)
{
	return set_ranged<unsigned long>(val, kp, 0, 0xffffffffull, false);
}

int param_get_ulong(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%lu\n",
			 *static_cast<unsigned long *>(kp->arg));
}

int param_set_ullong(const char *val, const kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	return kstrtoull(val, 0, static_cast<u64 *>(kp->arg));
}

int param_get_ullong(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%llu\n",
			 (unsigned long long)*static_cast<u64 *>(kp->arg));
}

/* No value means true. */
int param_set_bool(const char *val, const kernel_param *kp)
{
	return kstrtobool(val ? val : "1", static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%c\n",
			 *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

int param_set_bool_int(const char *val, const kernel_param *kp)
{
	bool b;
	// Parsed into a local because the target is an int. Writing through a bool pointer would
	// change one byte of it and leave the others as they were.
	TRY(kstrtobool(val ? val : "1", &b));
	*static_cast<int *>(kp->arg) = b;
	return 0;
}

/*
 * String-pointer values copied here, each after its list link; a value set
 * before the slab allocator runs points into the command line itself.
 */
struct charp_copy {
	// The parameter holds only the address of text, so this link is the one way back to the
	// allocation that has to be freed.
	list_head link;
	char text[];
};
// Has no lock of its own; setting through param_set_checked holds the parameter lock around
// changes to it. constinit makes the empty list valid before any code runs, which matters because
// an early set may already search it.
constinit list_head charp_copies = LIST_HEAD_INIT(charp_copies);

// Finds the copy by address, not by content. A compiled-in default or a piece of the command line
// therefore gives null, even if some copy holds the same characters.
charp_copy *charp_copy_of(const char *text)
{
	charp_copy *c;
	list_for_each_entry(c, &charp_copies, link)
	{
		if (c->text == text)
			return c;
	}
	return nullptr;
}

// Frees a value only if it is one of the copies made here. A null, a string literal used as
// default, or text inside the command line is left alone, so callers may pass whatever the
// parameter currently holds.
void charp_release(const char *text)
{
	charp_copy *c = text ? charp_copy_of(text) : nullptr;
	if (c) {
		list_del(&c->link);
		kfree(c);
	}
}

int param_set_charp(const char *val, const kernel_param *kp)
{
	if (!val)
		return -EINVAL;
	// Counting stops one past the limit. That is enough to tell a string of exactly the maximum
	// length, which is accepted, from a longer one, without reading the longer one to its end.
	size_t len = KLIBC(strnlen)(val, KERNEL_PARAM_CHARP_MAX + 1);
	if (len > KERNEL_PARAM_CHARP_MAX) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	const char **slot = static_cast<const char **>(kp->arg);
	const char *value = val;
	// Without the allocator the caller's text is stored as it is, so it must outlive the
	// parameter's use of it. With the allocator, "later" takes the header plus 6 bytes, the sixth
	// being the NUL that memcpy brings along.
	if (slab_allocator_ready()) {
		auto *c =
		    static_cast<charp_copy *>(kmalloc(sizeof(charp_copy) + len + 1, GFP_KERNEL));
		if (!c)
			return -ENOMEM;
		memcpy(c->text, val, len + 1);
		list_add(&c->link, &charp_copies);
		value = c->text;
	}
	// The old value is released only after the new one exists, so a string that is too long or a
	// failed allocation leaves the parameter unchanged. Releasing first would leave the slot
	// pointing at freed memory on those paths.
	charp_release(*slot);
	*slot = value;
	return 0;
}

int param_get_charp(char *buffer, const kernel_param *kp)
{
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%s\n",
			 *static_cast<const char **>(kp->arg));
}

// Warns once if nobody holds the parameter lock, then lets the caller go on. It tests that the
// mutex is locked, not that the current task is the one holding it.
void param_check_locked(const kernel_param *kp)
{
	WARN_ON_ONCE(!mutex_is_locked(param_lock_of(kp->module)));
}

int param_set_string(const char *val, const kernel_param *kp)
{
	// For this type arg points to a description with the buffer and its size, not to the text
	// itself. The size is what makes the check before strcpy possible.
	const auto *s = static_cast<const param_string_desc *>(kp->arg);
	if (!val)
		return -EINVAL;
	param_check_locked(kp);
	// maxlen counts the terminating NUL. With a buffer of 8, "defghij" needs 7 + 1 bytes and fits,
	// while "defghijk" needs 9 and gives -ENOSPC with the old text untouched; the message names
	// the 7 usable characters.
	if (strlen(val) + 1 > s->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, s->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(s->string, val);
	return 0;
}

int param_get_string(char *buffer, const kernel_param *kp)
{
	const auto *s = static_cast<const param_string_desc *>(kp->arg);
	return scnprintf(buffer, KERNEL_PARAM_GET_SIZE, "%s\n", s->string);
}

/*
 * Comma-separated elements, each set with the element operations. The
 * value is the caller's writable text (the command line or a store's
 * buffer): every piece is cut in place, so that string elements may keep
 * pointing into it.
 */
int param_array_set(const char *val, const kernel_param *kp)
{
	const auto *arr = static_cast<const param_array_desc *>(kp->arg);
	if (!val)
		return -EINVAL;
	// A description without a count still needs a counter for the limit check, so a local one
	// takes its place and is dropped at return.
	unsigned scratch;
	unsigned *count = arr->count ? arr->count : &scratch;
	// The element setter gets a copy of the parameter, so its messages carry the array's name,
	// while arg can move from element to element without touching the real entry.
	kernel_param elem = *kp;
	elem.arg = arr->elem;
	char *p = const_cast<char *>(val);
	char end;
	*count = 0;
	do {
		// Tested before the element is stored, so nothing is written past the array. With max = 3,
		// "1,2,3,4" stores 1, 2 and 3 and then fails on the fourth pass; the stored elements are
		// not rolled back and the count stays at 3.
		if (*count == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, int(arr->max));
			return -EINVAL;
		}
		size_t len = strcspn(p, ",");
		// The separator is saved before it is overwritten, as the loop condition needs it. For
		// "5,0x6" the first pass saves ',' and sets "5"; the second saves NUL, sets "0x6" and ends
		// the loop with a count of 2. Since even the last piece is written to, a string literal
		// can't be passed.
		end = p[len];
		p[len] = '\0';
		param_check_locked(kp);
		// The element's error is returned as it is. The count has not been raised yet, so it tells
		// how many elements were set before the failing one.
		TRY(arr->ops->set(p, &elem));
		elem.arg = static_cast<char *>(elem.arg) + arr->elemsize;
		p += len + 1;
		++*count;
	} while (end == ',');
	if (*count < 1) {
		pr_err("%s: needs at least %i arguments\n", kp->name, 1);
		return -EINVAL;
	}
	return 0;
}

/* The elements joined by ",", the last one's newline kept. */
int param_array_get(char *buffer, const kernel_param *kp)
{
	const auto *arr = static_cast<const param_array_desc *>(kp->arg);
	kernel_param elem = *kp;
	// Without a count there is no record of how many elements were set, so all max of them are
	// shown.
	unsigned n = arr->count ? *arr->count : arr->max;
	int off = 0;
	for (unsigned i = 0; i < n; i++) {
		// Replaces the newline of the element before. For 5 and 6, the first get writes "5\n" and
		// off becomes 2; buffer[1] turns into ',' and "6\n" follows, giving "5,6\n" and a length
		// of 4.
		if (i)
			buffer[off - 1] = ',';
		elem.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
		param_check_locked(kp);
		int ret = arr->ops->get(buffer + off, &elem);
		if (ret < 0)
			return ret;
		off += ret;
	}
	// Needed when there are no elements: no getter has run then, and this makes the result an
	// empty string of length 0.
	buffer[off] = '\0';
	return off;
}

void param_array_free(void *arg)
{
	const auto *arr = static_cast<const param_array_desc *>(arg);
	if (!arr->ops->free)
		return;
	// Without a count, elements that were not set are passed to free as well, so the element
	// operation has to accept the initial content. param_free_charp does so for null and for
	// pointers it made no copy for.
	unsigned n = arr->count ? *arr->count : arr->max;
	for (unsigned i = 0; i < n; i++)
		arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

// Looks the name up and sets the first entry that matches; later entries with an equal name are
// not reached. Only a name found nowhere in the table goes to the unknown callback, whose result
// is returned as the result of the whole call.
int parse_one(char *param, char *val, const char *doing, const kernel_param *params, unsigned num,
	      s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown)
{
	for (unsigned i = 0; i < num; i++) {
		const kernel_param *kp = &params[i];
		if (!param_name_equal(param, kp->name))
			continue;
		// A known parameter of another level counts as handled: 0 keeps the caller from reporting
		// it and from treating it as unknown. The same string can thus be parsed several times
		// with different level ranges.
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		// A bare name is accepted only by operations that declare they can take null, such as the
		// bool ones, which read it as true.
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		return param_set_checked(kp, val);
	}
	if (unknown)
		return unknown(param, val, doing, arg);
	return -ENOENT;
}

} // namespace

int param_set_checked(const kernel_param *kp, const char *val)
{
	kernel_param_lock(kp->module);
	// Comes before the set, so the system is tainted even if the value is then refused.
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		taint_add(TAINT_USER, LOCK_DEBUG_STILL_OK);
	}
	// The setter runs with the lock held, so it must not call kernel_param_lock itself: the mutex
	// would block on its own holder.
	int err = kp->ops->set(val, kp);
	kernel_param_unlock(kp->module);
	return err;
}

extern "C" {

const param_ops param_ops_byte = {0, param_set_byte, param_get_byte, nullptr};
const param_ops param_ops_short = {0, param_set_short, param_get_short, nullptr};
const param_ops param_ops_ushort = {0, param_set_ushort, param_get_ushort, nullptr};
const param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
const param_ops param_ops_uint = {0, param_set_uint, param_get_uint, nullptr};
const param_ops param_ops_ulong = {0, param_set_ulong, param_get_ulong, nullptr};
const param_ops param_ops_ullong = {0, param_set_ullong, param_get_ullong, nullptr};
const param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool,
				  nullptr};
// Shares the int getter, so it reads back as 0 or 1 and not as the Y or N of a plain bool.
const param_ops param_ops_bool_int = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_int, param_get_int,
				      nullptr};
// Charp and array are the types here with a free operation, because their values may own memory.
const param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};
const param_ops param_ops_string = {0, param_set_string, param_get_string, nullptr};
const param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

// Clearing the slot keeps the freed address from being read and makes a second call harmless,
// since a null is ignored on release.
void param_free_charp(void *arg)
{
	const char **slot = static_cast<const char **>(arg);
	charp_release(*slot);
	*slot = nullptr;
}

int param_set_uint_minmax(const char *val, const kernel_param *kp, unsigned min, unsigned max)
{
	if (!val)
		return -EINVAL;
	// A local value lets the bounds be checked before the parameter changes. Both bounds are
	// allowed: for 1 to 10, "10" is stored and "11" refused. A value out of bounds gives -EINVAL
	// here, unlike the -ERANGE of set_ranged.
	unsigned v;
	TRY(kstrtouint(val, 0, &v));
	if (v < min || v > max)
		return -EINVAL;
	*static_cast<unsigned *>(kp->arg) = v;
	return 0;
}

// Returns with the lock held, and its partner releases a lock it did not take, so both opt out of
// the thread safety analysis, which looks at one function at a time.
void kernel_param_lock(module *mod) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(param_lock_of(mod));
}

void kernel_param_unlock(module *mod) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(param_lock_of(mod));
}

void params_free_all(const kernel_param *params, unsigned num)
{
	for (unsigned i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}

// Compares at most n characters, so a true result can mean just an equal prefix. If one name ends
// earlier, its NUL differs from the other's character and the result is false; if both end
// together, the loop stops there and doesn't read beyond.
bool param_name_equal_n(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash_fold(a[i]) != dash_fold(b[i]))
			return false;
		if (!a[i])
			break;
	}
	return true;
}

bool param_name_equal(const char *a, const char *b)
{
	size_t la = KLIBC(strlen)(a), lb = KLIBC(strlen)(b);
	// The length test comes first because equal prefixes are not enough: "panic" must not match a
	// longer name that starts with it.
	return la == lb && param_name_equal_n(a, b, la);
}

// Parses the writable args in place, one parameter at a time. It returns null when everything was
// handled, an error pointer if something failed, or the text after a bare "--". After a bad
// parameter parsing goes on, so the rest still take effect and the last error is the one returned.
char *params_parse_string(const char *doing, char *args, const kernel_param *params, unsigned num,
			  s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	while (isspace(*args))
		args++;
	while (*args) {
		args = next_arg(args, &param, &val);
		// An error found before the "--" wins over the remaining text, so a caller that wants that
		// text has to check for an error pointer first.
		if (!val && !KLIBC(strcmp)(param, "--"))
			return err ?: args;
		// Taken before the setter so that the two states can be compared. The warning is given
		// only if interrupts were off before and on after, which is when a setter has broken the
		// state its caller relied on.
		bool irqs_off = arch_irqs_disabled_flags(arch_local_save_flags());
		int ret =
		    parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irqs_off && !arch_irqs_disabled_flags(arch_local_save_flags()))
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
		switch (ret) {
		case 0:
			// This continues the while loop, skipping the error assignment after the switch; the
			// break in the other cases leads to it.
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		err = error_ptr<char>(ret);
	}
	return err;
}

// The fields are filled by position: name, null, operations, file permissions, level, flags and
// target. The macro takes the address of the operations itself, so pass the object, not a pointer.
#define KERNEL_PARAM(pname, pops, parg)                                            \
	{                                                                          \
		pname, nullptr, &pops, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0, parg \
	}

/* A boot option in the parameter table: set from the command line, not shown in /sys. */
#define KERNEL_BOOT_PARAM(pname, pops, parg)                                    \
	{                                                                       \
		pname, nullptr, &pops, 0, KERNEL_PARAM_LEVEL_COMPONENT, 0, parg \
	}

// Targets are untyped pointers, so the compiler can't check that an entry's operations fit its
// variable; the two must be matched by hand. String and array entries point to a description
// instead of the value. Pairs such as slab_min_objects and slub_min_objects share one variable, so
// the one given last on the command line decides.
const kernel_param kernel_params_builtin[] = {
    KERNEL_PARAM("initcall_debug", param_ops_bool, &initcall_debug),
    KERNEL_PARAM("panic", param_ops_int, &panic_timeout),
    KERNEL_PARAM("printk.time", param_ops_bool, &printk_time),
    KERNEL_PARAM("printk.ignore_loglevel", param_ops_bool, &printk_ignore_loglevel),
    KERNEL_BOOT_PARAM("slab_min_objects", param_ops_uint, &slab_min_objects),
    KERNEL_BOOT_PARAM("slub_min_objects", param_ops_uint, &slab_min_objects),
    KERNEL_BOOT_PARAM("slab_max_order", slab_order_param_ops, &slab_max_order),
    KERNEL_BOOT_PARAM("slub_max_order", slab_order_param_ops, &slab_max_order),
    KERNEL_BOOT_PARAM("slab_min_order", slab_order_param_ops, &slab_min_order),
    KERNEL_BOOT_PARAM("slub_min_order", slab_order_param_ops, &slab_min_order),
    KERNEL_PARAM("workqueue.default_affinity_scope", workqueue_scope_param_ops, nullptr),
    KERNEL_PARAM("workqueue.debug_force_rr_cpu", param_ops_bool, &wq_debug_force_rr_cpu),
    {"workqueue.cache_shard_size", nullptr, &param_ops_uint, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &wq_cache_shard_size},
    {"workqueue.power_efficient", nullptr, &param_ops_bool, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &wq_power_efficient},
    KERNEL_PARAM("workqueue.cpu_intensive_thresh_us", param_ops_uint, &wq_cpu_heavy_thresh_us),
    KERNEL_PARAM("random.ratelimit_disable", param_ops_int, &random_ratelimit_disable),
    KERNEL_PARAM("mousedev.xres", param_ops_uint, &mousedev_xres),
    KERNEL_PARAM("mousedev.yres", param_ops_uint, &mousedev_yres),
    KERNEL_PARAM("mousedev.tap_time", param_ops_uint, &mousedev_tap_time),
    KERNEL_PARAM("cryptomgr.notests", param_ops_bool, &cryptomgr_notests),
    {"module_blacklist", nullptr, &param_ops_charp, 0400, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &module_blacklist},
    KERNEL_PARAM("module.async_probe", param_ops_bool, &module_async_probe_default),
    KERNEL_PARAM("firmware_class.path", param_ops_string, &firmware_path_param),
    KERNEL_PARAM("vt.color", param_ops_int, &vt_color_param),
    KERNEL_PARAM("vt.underline", param_ops_int, &vt_underline_param),
    KERNEL_PARAM("vt.italic", param_ops_int, &vt_italic_param),
    KERNEL_PARAM("vt.default_red", param_array_ops, &vt_default_red_desc),
    KERNEL_PARAM("vt.default_grn", param_array_ops, &vt_default_grn_desc),
    KERNEL_PARAM("vt.default_blu", param_array_ops, &vt_default_blu_desc),
    KERNEL_PARAM("vt.cur_default", param_ops_int, &vt_cur_default_param),
    KERNEL_PARAM("wii_pm.fan_on_suspend", param_ops_bool, &wii_pm_fan_on_suspend),
    KERNEL_PARAM("vt.global_cursor_default", param_ops_int, &vt_global_cursor_default),
    KERNEL_PARAM("vt.default_utf8", param_ops_int, &vt_default_utf8),
    {"consoleblank", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &vt_consoleblank},
    KERNEL_PARAM("block.events_dfl_poll_msecs", disk_events_dfl_poll_ops, nullptr),
    KERNEL_PARAM("keyboard.brl_timeout", param_ops_uint, &kbd_brl_timeout),
    KERNEL_PARAM("keyboard.brl_nbchords", param_ops_uint, &kbd_brl_nbchords),
    KERNEL_PARAM("sysrq.sysrq_downtime_ms", param_ops_uint, &sysrq_downtime_ms),
    KERNEL_PARAM("sysrq.reset_seq", param_array_ops, &sysrq_reset_seq_desc),
    KERNEL_PARAM("zswap.enabled", zswap_enabled_param_ops, &zswap_enabled),
    {"rfkill.default_state", nullptr, &param_ops_uint, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &rfkill_default_state},
    KERNEL_PARAM("zswap.compressor", zswap_compressor_param_ops, nullptr),
    KERNEL_PARAM("zswap.max_pool_percent", param_ops_uint, &zswap_max_pool_percent),
    KERNEL_PARAM("zswap.accept_threshold_percent", param_ops_uint, &zswap_accept_threshold_percent),
    KERNEL_PARAM("zswap.shrinker_enabled", param_ops_bool, &zswap_shrinker_enabled),
    KERNEL_BOOT_PARAM("scsi_mod.dev_flags", param_ops_string, &scsi_dev_flags_desc),
    KERNEL_PARAM("scsi_mod.default_dev_flags", param_ops_ullong, &scsi_default_dev_flags),
    KERNEL_PARAM("scsi_mod.scsi_logging_level", param_ops_int, &scsi_logging_level),
    KERNEL_PARAM("scsi_mod.eh_deadline", param_ops_int, &scsi_eh_deadline_param),
    KERNEL_PARAM("scsi_mod.scan", param_ops_string, &scsi_scan_type_desc),
    KERNEL_PARAM("scsi_mod.max_luns", param_ops_ullong, &scsi_max_luns),
    KERNEL_PARAM("scsi_mod.inq_timeout", param_ops_uint, &scsi_inq_timeout),
    {"usbcore.nousb", nullptr, &param_ops_bool, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &usbcore_nousb},
    KERNEL_PARAM("usbcore.autosuspend", param_ops_int, &usbcore_autosuspend),
    {"dodavaziv_nand.write_enable", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &dodavaziv_nand_write_enable},
    KERNEL_PARAM("usbcore.authorized_default", param_ops_int, &usbcore_authorized_default),
    KERNEL_PARAM("usbcore.old_scheme_first", param_ops_bool, &usbcore_old_scheme_first),
    KERNEL_PARAM("usbcore.use_both_schemes", param_ops_bool, &usbcore_use_both_schemes),
    KERNEL_PARAM("usbcore.initial_descriptor_timeout", param_ops_int,
		 &usbcore_initial_descriptor_timeout),
    {"usbcore.blinkenlights", nullptr, &param_ops_bool, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &usbcore_blinkenlights},
    {"ehci_hcd.ignore_oc", nullptr, &param_ops_bool, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &ehci_ignore_oc},
    {"ehci_hcd.park", nullptr, &param_ops_uint, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0, &ehci_park},
    {"ohci_hcd.no_handshake", nullptr, &param_ops_bool, 0, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &ohci_no_handshake},
    {"ohci_hcd.distrust_firmware", nullptr, &param_ops_bool, 0, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &ohci_distrust_firmware},
    {"ehci_hcd.log2_irq_thresh", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &ehci_log2_irq_thresh},
    KERNEL_PARAM("usbcore.quirks", usbcore_quirks_param_ops, &usbcore_quirks_desc),
    KERNEL_PARAM("usbcore.usbfs_memory_mb", param_ops_uint, &usbfs_memory_mb),
    KERNEL_PARAM("usbcore.usbfs_snoop", param_ops_bool, &usbfs_snoop),
    KERNEL_PARAM("usbcore.usbfs_snoop_max", param_ops_uint, &usbfs_snoop_max),
    KERNEL_PARAM("usb_storage.delay_use", storage_delay_use_ops, &storage_delay_use_ms),
    KERNEL_PARAM("usb_storage.quirks", param_ops_string, &storage_quirks_desc),
    {"hid.ignore_special_drivers", nullptr, &param_ops_int, 0600, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &hid_ignore_special_drivers},
    {"usbhid.quirks", nullptr, &param_array_ops, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &usbhid_quirks_desc},
    KERNEL_PARAM("usbhid.ignoreled", param_ops_uint, &usbhid_ignoreled),
    KERNEL_PARAM("usbhid.kbpoll", param_ops_uint, &usbhid_kbpoll),
    KERNEL_PARAM("usbhid.jspoll", param_ops_uint, &usbhid_jspoll),
    KERNEL_PARAM("usbhid.mousepoll", param_ops_uint, &usbhid_mousepoll),
    {"usb_storage.swi_tru_install", nullptr, &param_ops_uint, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &storage_swi_tru_install},
    {"usb_storage.option_zero_cd", nullptr, &param_ops_uint, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &storage_option_zero_cd},
    KERNEL_PARAM("mmc_core.use_spi_crc", param_ops_bool, &mmc_core_use_spi_crc),
    {"mmcblk.perdev_minors", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &mmcblk_perdev_minors},
    {"sdhci.debug_quirks", nullptr, &param_ops_uint, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &sdhci_debug_quirks},
    {"sdhci.debug_quirks2", nullptr, &param_ops_uint, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &sdhci_debug_quirks2},
    {"i2c_algo_bit.bit_test", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &i2c_bitbang_bit_test},
    {"fb.lockless_register_fb", nullptr, &param_ops_bool, 0400, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &fb_lockless_register_fb},
    {"tcp_cubic.fast_convergence", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::fast_convergence},
    {"tcp_cubic.beta", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::beta},
    {"tcp_cubic.initial_ssthresh", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::initial_ssthresh},
    {"tcp_cubic.bic_scale", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::bic_scale},
    {"tcp_cubic.tcp_friendliness", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::tcp_friendliness},
    {"tcp_cubic.hystart", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::hystart},
    {"tcp_cubic.hystart_detect", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::hystart_detect},
    {"tcp_cubic.hystart_low_window", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &tcp_cubic::hystart_low_window},
    {"tcp_cubic.hystart_ack_delta_us", nullptr, &param_ops_int, 0644, KERNEL_PARAM_LEVEL_COMPONENT,
     0, &tcp_cubic::hystart_ack_delta_us},
    {"ipv6.disable", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &ipv6_param_disable},
    {"ipv6.disable_ipv6", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &addrconf_param_disable_ipv6},
    {"ipv6.autoconf", nullptr, &param_ops_int, 0444, KERNEL_PARAM_LEVEL_COMPONENT, 0,
     &addrconf_param_autoconf},
};
// param_ops_uint writes through an unsigned pointer, and the untyped target would hide a variable
// of another size; this turns such a mismatch into a build error.
static_assert(sizeof(wq_cpu_heavy_thresh_us) == sizeof(unsigned));
const unsigned kernel_params_builtin_count = ARRAY_SIZE(kernel_params_builtin);

} // extern "C"
