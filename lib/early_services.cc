/*
 * Least forms of the services the library calls and other subsystems own,
 * in both trees: panic and the taint word (core services), the warning
 * report, the call trace of the register dumps, the memory
 * and file-system helpers, path names, the page cache, the
 * identity of the running task and the kernel's release text. Each is
 * declared in its owner's header and is the smallest honest body: what it
 * does is what the owner's version does, minus what needs the owner's
 * machinery (noted at each). They go when their owners land.
 */
#include <norva/bug.h>
#include <norva/dentry.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_helpers.h>
#include <norva/kernel.h>
#include <norva/mm_helpers.h>
#include <norva/fs.h>
#include <norva/lru.h>
#include <norva/page_cache.h>
#include <norva/writeback.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/uts_namespace.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>
#include <asm/stop.h>

namespace
{

struct taint_flag {
	char set;
	char clear;
	const char *name;
};

constexpr taint_flag taint_flags[] = {
    {'P', 'G', "PROPRIETARY_MODULE"},
    {'F', ' ', "FORCED_MODULE"},
    {'S', ' ', "CPU_OUT_OF_SPEC"},
    {'R', ' ', "FORCED_RMMOD"},
    {'M', ' ', "MACHINE_CHECK"},
    {'B', ' ', "BAD_PAGE"},
    {'U', ' ', "USER"},
    {'D', ' ', "DIE"},
    {'A', ' ', "OVERRIDDEN_ACPI_TABLE"},
    {'W', ' ', "WARN"},
    {'C', ' ', "CRAP"},
    {'I', ' ', "FIRMWARE_WORKAROUND"},
    {'O', ' ', "OOT_MODULE"},
    {'E', ' ', "UNSIGNED_MODULE"},
    {'L', ' ', "SOFTLOCKUP"},
    {'K', ' ', "LIVEPATCH"},
    {'X', ' ', "AUX"},
    {'T', ' ', "RANDSTRUCT"},
    {'N', ' ', "TEST"},
    {'J', ' ', "FWCTL"},
};
constexpr unsigned TAINT_FLAGS = ARRAY_SIZE(taint_flags);

unsigned long taint_bits;
char taint_text[350];
int panic_cpu = -1;
char panic_buf[1024];

} // namespace

extern "C" {

const char kernel_release[] = "0.1.0";
const char kernel_version[] = "#1 PREEMPT";
const char kernel_preempt_model[] = "preempt";

/*
 * Least form: the message, the stack and the closing line, then the
 * processor stops (no notifiers, log dumpers or restart yet). The host tests
 * stop with a trap so that a death test sees the process end.
 */
void panic(const char *fmt, ...)
{
	arch_local_irq_disable();
	panic_cpu = 0;

	va_list args;
	va_start(args, fmt);
	size_t n = size_t(vsnprintf_clamped(panic_buf, sizeof(panic_buf), fmt, args));
	va_end(args);
	if (n && panic_buf[n - 1] == '\n')
		panic_buf[n - 1] = '\0';

	pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);
	if (!taint_test(7))
		dump_stack();
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
	cpu_stop_here();
}

bool panic_on_this_cpu(void)
{
	return load_once(panic_cpu) == 0;
}

/* Least form: no lock debugging to switch off and no panic-on-taint mask yet. */
void taint_add(unsigned flag, int lockdep_state)
{
	if (flag < TAINT_FLAGS)
		__atomic_fetch_or(&taint_bits, 1UL << flag, __ATOMIC_RELAXED);
}

bool taint_test(unsigned flag)
{
	return flag < TAINT_FLAGS && (load_once(taint_bits) >> flag) & 1;
}

unsigned long taint_mask_read(void)
{
	return load_once(taint_bits);
}

const char *taint_describe(void)
{
	unsigned long bits = taint_mask_read();
	if (!bits)
		return "Not tainted";
	char *p = taint_text + scnprintf(taint_text, sizeof(taint_text), "Tainted: ");
	for (unsigned i = 0; i < TAINT_FLAGS; i++)
		*p++ = (bits >> i) & 1 ? taint_flags[i].set : taint_flags[i].clear;
	*p = '\0';
	return taint_text;
}

const char *taint_describe_long(void)
{
	unsigned long bits = taint_mask_read();
	size_t len = 0;
	for (unsigned i = 0; i < TAINT_FLAGS; i++)
		if ((bits >> i) & 1)
			len += size_t(scnprintf(taint_text + len, sizeof(taint_text) - len,
						"%s[%c]=%s", len ? ", " : "", taint_flags[i].set,
						taint_flags[i].name));
	taint_text[len] = '\0';
	return taint_text;
}

/*
 * Least form of the warning report: location, the caller's text, the stack
 * (or nothing more for a register frame: the register dump comes with the
 * exception handlers), the end line and the taint. No module list, warning
 * limit or panic-on-warn yet.
 */
void warning_report(const char *file, int line, void *caller, unsigned taint, saved_regs *regs,
		    const char *fmt, va_list *args)
{
	if (file)
		pr_warn("WARNING: %s:%d at %pS, CPU#%d: %s/%d\n", file, line, caller, 0,
			early_task_comm(), early_task_pid());
	else
		pr_warn("WARNING: at %pS, CPU#%d: %s/%d\n", caller, 0, early_task_comm(),
			early_task_pid());
	if (fmt && args)
		vprintk(fmt, *args);
	if (!regs)
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	taint_add(taint, LOCK_DEBUG_STILL_OK);
}

void __warn_printk(const char *fmt, ...)
{
	pr_warn("------------[ cut here ]------------\n");
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

char *kstrndup(const char *s, size_t max, gfp_mask gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *p = static_cast<char *>(kmalloc(len + 1, gfp));
	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

char *kstrdup(const char *s, gfp_mask gfp)
{
	return kstrndup(s, SIZE_MAX, gfp);
}

/* Least form: no mounts or directory entries exist yet, so no path can be named. */
char *d_path(const path *path, char *buf, int buflen)
{
	return error_ptr<char>(-ENOENT);
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = char('0' + ((c & 0300) >> 6));
			*s++ = char('0' + ((c & 070) >> 3));
			*s++ = char('0' + (c & 07));
		}
	}
	return nullptr;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *pos, const void *from,
				size_t available)
{
	loff_t p = *pos;
	if (p < 0)
		return -EINVAL;
	if (u64(p) >= available || !count)
		return 0;
	count = min(count, available - size_t(p));
	memcpy(to, static_cast<const char *>(from) + p, count);
	*pos = p + loff_t(count);
	return ssize_t(count);
}

/* Least form: no page cache exists yet, so no folio of a file can be read. */
const void *page_cache_folio_get(file *f, u64 index, bool may_wait)
{
	return error_ptr(may_wait ? -EIO : -EFAULT);
}

void page_cache_folio_put(const void *folio) {}

/*
 * Least form until inode writeback exists: the inode carries the dirty
 * kinds in its state, on no writeback list.
 */
void __mark_inode_dirty(inode *i, int kinds)
{
	spin_lock(&i->lock);
	i->state |= u32(kinds) & I_DIRTY_ALL;
	spin_unlock(&i->lock);
}

/* No buffer layer exists yet, so private data is never its buffers: not freed here. */
bool buffer_folio_try_free(folio *, gfp_mask)
{
	return false;
}

/* No working-set detection exists yet: a refault counts as a fresh read. */
void workingset_note_refault(folio *, void *) {}

/* No work queues exist yet, so no task is a worker. */
void workqueue_print_worker_info(const char *log_lvl, task_struct *task) {}

/* Until task records exist, reports come from the initial task. */
const char *early_task_comm(void)
{
	return "idle";
}

int early_task_pid(void)
{
	return 0;
}

unsigned early_task_uid(void)
{
	return 0;
}
}
