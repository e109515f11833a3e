/*
 * Program execution: the registry of executable formats, the request that
 * carries one execution, the copy of the argument and environment strings
 * into the new address space's first stack area, and the search of the
 * formats, which a "#!" script or an ELF interpreter may send round again
 * with another file. The switch to the new program is fs/exec_commit.cc.
 */
#include "exec_internal.h"
#include "exec_services.h"

#include <asm/hash_defs.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <norva/binfmts.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/gup.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/module.h>
#include <norva/mutex.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/ptrace.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/rseq.h>
#include <norva/task_fs.h>
#include <norva/ucount.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>

namespace
{

// Bounds on the quarter of the stack limit that arguments and environment may use. An 8 MiB stack
// limit gives 2 MiB, a 256 KiB one gives 64 KiB and is raised to 128 KiB, and an unlimited one is
// cut to 6 MiB.
constexpr u32 STACK_LIMIT_CAP = 0x600000;
constexpr u32 STACK_LIMIT_FLOOR = 0x20000;

LIST_HEAD(binfmt_list);
DEFINE_SPINLOCK(binfmt_lock);

/* The credential guard of an execution: the process's own, which an attach takes too. */
mutex *exec_cred_guard(void)
{
	return &get_current()->signal->cred_guard_mutex;
}

bool fatal_pending()
{
	return signal_fatal_pending(get_current());
}

/* An argument vector: user (32-bit pointers) or kernel strings. */
struct string_vector {
	// A non-null kernel pointer selects the kernel form. With both null the vector counts as an
	// empty user vector.
	const u32 *user;
	const char *const *kernel;
};

/* Counts the elements: the count, -EFAULT or -ERESTARTNOHAND. */
int vector_count(string_vector v)
{
	int n = 0;
	if (v.kernel) {
		while (v.kernel[n])
			n++;
		return n;
	}
	if (!v.user)
		return 0;
	for (;; n++) {
		const u32 *slot = v.user + n;
		// Tested for each slot, since a vector without a terminator may run up to the end of user
		// space.
		if (reinterpret_cast<unsigned long>(slot) >= TASK_SIZE)
			return -EFAULT;
		u32 word;
		if (_copy_from_user(&word, slot, sizeof(word)))
			return -EFAULT;
		if (!word)
			return n;
		// Stops before the next n++ would overflow the int.
		if (n == 0x7fffffff)
			return -E2BIG;
		// A killed task need not finish counting a huge vector.
		if (fatal_pending())
			return -ERESTARTNOHAND;
	}
}

/* The page of the new address space at pos, referenced; null when none can be had. */
page *arg_page_get(exec_request *req, unsigned long pos, bool write) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = req->new_mm;
	vm_area_struct *area = req->stack_area;
	page *p = nullptr;
	// Growing changes the area, so it takes the map lock for writing. The lock is dropped again
	// before the page is fetched under the read lock.
	if (write && pos < area->start) {
		down_write(&mm->map_lock);
		int err = area_grow_down(area, pos);
		up_write(&mm->map_lock);
		if (err)
			return nullptr;
	}
	down_read(&mm->map_lock);
	long got =
	    gup_remote_pages(mm, pos, 1, write ? GUP_WRITE | GUP_FORCE : GUP_FORCE, &p, nullptr);
	up_read(&mm->map_lock);
	if (got <= 0)
		return nullptr;
	if (write) {
		/* The argument pages count against the caller's old address space meanwhile. */
		u32 pages = area_pages(area);
		mm_struct *old = get_current()->mm;
		// Only the difference to the last charge is added: when the area grows from 1 page to 3,
		// charged_pages is 1 and 2 more are counted.
		if (old && pages != req->charged_pages) {
			unsigned long flags = arch_local_irq_save();
			mm_rss_add(old, MM_ANONPAGES, long(pages) - long(req->charged_pages));
			arch_local_irq_restore(flags);
		}
		req->charged_pages = pages;
	}
	return p;
}

void arg_page_put(page *p)
{
	/* Written data must reach memory before user mode runs code from the page. */
	folio *f = page_folio(p);
	// Cleared while the reference is still held, as the folio may be gone after the put.
	folio_clear_flag(f, PG_arch_1); /* the data-cache-clean mark */
	folio_put(f);
}

} // namespace

// The pages come off the address space that is current at the time of the call, so this must run
// before the task leaves the one that was charged. A second call does nothing, because the charge
// is then zero.
extern "C" void exec_uncharge_arg_pages(exec_request *req)
{
	mm_struct *old = get_current()->mm;
	if (old && req->charged_pages) {
		unsigned long flags = arch_local_irq_save();
		mm_rss_add(old, MM_ANONPAGES, -long(req->charged_pages));
		arch_local_irq_restore(flags);
	}
	req->charged_pages = 0;
}

namespace
{

/*
 * Copies len bytes from src (user memory when from_user) to the stack at
 * req->arg_top, backwards a page piece at a time.
 */
int copy_backwards(exec_request *req, const char *src, unsigned long len, bool from_user)
{
	// The caller has already lowered arg_top to the string's start, so this is its end. With 4 KiB
	// pages, arg_top 0x1ff0 and len 0x20, pos starts at 0x2010: the first piece is 16 bytes at
	// 0x2000, the second 16 bytes at 0x1ff0.
	unsigned long pos = req->arg_top + len;
	page *held = nullptr;
	unsigned long held_base = 0;
	int err = 0;
	while (len) {
		unsigned long offset = pos & ~PAGE_MASK;
		// An offset of zero means that pos is on a page boundary, so the piece is taken from the
		// whole page below it.
		unsigned long chunk = offset ? offset : PAGE_SIZE;
		if (chunk > len)
			chunk = len;
		pos -= chunk;
		len -= chunk;
		if (from_user && fatal_pending()) {
			err = -ERESTARTNOHAND;
			break;
		}
		unsigned long base = pos & PAGE_MASK;
		if (!held || held_base != base) {
			if (held)
				arg_page_put(held);
			held = arg_page_get(req, pos, true);
			held_base = base;
			// A stack that cannot grow this far is reported as too many arguments.
			if (!held) {
				err = -E2BIG;
				break;
			}
		}
		char *to = static_cast<char *>(page_address(held)) + (pos - base);
		if (from_user) {
			// len has already been reduced by the piece, so src + len is the source of exactly
			// this piece.
			if (_copy_from_user(to, src + len, chunk)) {
				err = -EFAULT;
				break;
			}
		} else {
			memcpy(to, src + len, chunk);
			/* Kernel strings release the page per piece. */
			arg_page_put(held);
			// Keeps the put after the loop from dropping the same reference twice.
			held = nullptr;
		}
	}
	if (held)
		arg_page_put(held);
	return err;
}

/* One string onto the stack: its length rules, then the copy. */
int copy_one_string(exec_request *req, const char *str, bool from_user)
{
	long len;
	if (from_user) {
		len = user_strnlen(str, EXEC_MAX_ARG_STRLEN);
		if (!len)
			return -EFAULT;
	} else {
		// Both branches count the terminator. A kernel string with no terminator within the
		// maximum yields the maximum plus one and fails the test below.
		len = long(strnlen(str, EXEC_MAX_ARG_STRLEN)) + 1;
	}
	if (len > long(EXEC_MAX_ARG_STRLEN))
		return -E2BIG;
	// The first comparison keeps the subtraction in the second from wrapping below zero. arg_floor
	// is only meaningful after exec_compute_arg_limits(), so no string may be copied before that
	// call.
	if (req->arg_top < unsigned(len) || req->arg_top - unsigned(len) < req->arg_floor)
		return -E2BIG;
	req->arg_top -= unsigned(len);
	return copy_backwards(req, str, unsigned(len), from_user);
}

/* The vector's strings, last first, so that the first ends up lowest. */
int copy_vector(exec_request *req, string_vector v, int count)
{
	for (int i = count - 1; i >= 0; i--) {
		const char *str;
		if (v.kernel) {
			str = v.kernel[i];
		} else {
			u32 word;
			// The pointers are read a second time here. If another thread changed the vector since
			// it was counted, other strings are copied, but never more than count.
			if (_copy_from_user(&word, v.user + i, sizeof(word)))
				return -EFAULT;
			str = reinterpret_cast<const char *>(uintptr_t(word));
		}
		int err = copy_one_string(req, str, !v.kernel);
		if (err)
			return err;
		if (fatal_pending())
			return -ERESTARTNOHAND;
	}
	return 0;
}

/* Opens the file for execution (the first step of an allocation). */
file *exec_open_file(int dirfd, pathname *name, int flags)
{
	// On success the caller owns a reference and a denial of writers, which exec_file_release()
	// gives back together. Unknown flags are refused before anything is opened.
	if (flags & ~int(EXEC_AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | EXEC_AT_CHECK))
		return error_ptr<file>(-EINVAL);
	file *f = exec_open_by_walk(dirfd, name, !(flags & EXEC_AT_SYMLINK_NOFOLLOW));
	if (is_error_ptr(f))
		return f;
	int err = 0;
	if (exec_file_noexec(f)) {
		err = -EACCES;
	} else if (!mode_is_reg(f->f_inode->mode)) {
		WARN_ON_ONCE(1);
		err = -EACCES;
	} else {
		err = exec_deny_write(f);
	}
	if (err) {
		// A plain fput() is right here: in each failing case the denial of writers was not taken.
		fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

/* Reads the file's head into the request: 0 or the read's error. */
int read_head(exec_request *req)
{
	// A file shorter than the buffer leaves zeros behind its data, and nothing of an earlier
	// file's head survives into the next round.
	memset(req->head_bytes, 0, sizeof(req->head_bytes));
	long got = exec_kernel_read(req->load_file, req->head_bytes, sizeof(req->head_bytes), 0);
	return got < 0 ? int(got) : 0;
}

/* One pass over the registry: the first result that is not -ENOEXEC. */
int search_handlers(exec_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	int err = read_head(req);
	if (err)
		return err;
	int ret = -ENOEXEC;
	spin_lock(&binfmt_lock);
	binfmt_handler *h;
	list_for_each_entry(h, &binfmt_list, link)
	{
		// The module reference keeps the handler's code loaded while the spinlock is dropped for
		// try_load. A handler whose module cannot be referenced is passed over.
		if (!try_module_get(h->owner))
			continue;
		spin_unlock(&binfmt_lock);
		ret = h->try_load(req);
		spin_lock(&binfmt_lock);
		module_put(h->owner);
		// Once past_no_return is set, even -ENOEXEC ends the pass and no further format is tried.
		if (req->past_no_return || ret != -ENOEXEC)
			break;
	}
	spin_unlock(&binfmt_lock);
	return ret;
}

/* The searches, with the files that handlers asked to run next. */
int search_with_rewrites(exec_request *req)
{
	// Rounds 0 to EXEC_MAX_REWRITES each search once. A file requested by the last of them is
	// still moved into the request, which releases it, and then refused with -ELOOP.
	for (int round = 0;; round++) {
		int ret = search_handlers(req);
		if (ret < 0)
			return ret;
		if (!req->next_file)
			return 0;
		// exec_take_interpreter_file() hands out a preopened file whatever name is asked for, so
		// one left over must not reach the next file's handler.
		exec_drop_preopened_interp(req);
		file *old = req->load_file;
		req->load_file = req->next_file;
		req->next_file = nullptr;
		if (req->pass_exec_fd) {
			// Only one file can be passed on. A second request for it fails, and the old file,
			// which the request no longer holds, is released here.
			if (req->passed_file) {
				exec_file_release(old);
				return -ENOEXEC;
			}
			req->passed_file = old;
		} else {
			exec_file_release(old);
		}
		if (round == EXEC_MAX_REWRITES)
			return -ELOOP;
	}
}

/* The common body of the system calls and the kernel's executions. */
int exec_vectors(int dirfd, pathname *name, string_vector argv, string_vector envp, int flags)
{
	task_struct *me = get_current();
	exec_request *req = exec_request_alloc(dirfd, name, flags);
	if (is_error_ptr(req))
		return int(ptr_error(req));
	int ret = vector_count(argv);
	if (ret < 0)
		goto out;
	// A kernel caller must supply at least one argument, whereas an empty user vector gets an
	// empty string further down.
	if (ret == 0 && argv.kernel) {
		WARN_ON_ONCE(1);
		ret = -EINVAL;
		goto out;
	}
	req->arg_count = ret;
	ret = vector_count(envp);
	if (ret < 0)
		goto out;
	req->env_count = ret;
	ret = exec_compute_arg_limits(req);
	if (ret)
		goto out;
	// The copies go downwards: name, environment, arguments. From low to high addresses the stack
	// then holds argv, envp and the name, so arg_top is at argv[0], which remove_arg_zero() relies
	// on.
	ret = copy_string_kernel(req->shown_name, req);
	if (ret)
		goto out;
	req->name_addr = req->arg_top;
	ret = copy_vector(req, envp, req->env_count);
	if (ret)
		goto out;
	ret = copy_vector(req, argv, req->arg_count);
	if (ret)
		goto out;
	// The limits already reserved a pointer word for this string, as they count zero arguments as
	// one.
	if (req->arg_count == 0) {
		ret = copy_string_kernel("", req);
		if (ret)
			goto out;
		req->arg_count = 1;
		pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n",
			     me->comm, req->shown_name);
	}
	ret = exec_run_request(req);
out:
	exec_request_free(req);
	return ret;
}

} // namespace

extern "C" {

void __register_binfmt(binfmt_handler *handler, int insert) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock(&binfmt_lock);
	// A non-zero insert puts the handler ahead of all those registered so far, so it is tried
	// before them.
	if (insert)
		list_add(&handler->link, &binfmt_list);
	else
		list_add_tail(&handler->link, &binfmt_list);
	spin_unlock(&binfmt_lock);
}

void unregister_binfmt(binfmt_handler *handler) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock(&binfmt_lock);
	list_del(&handler->link);
	spin_unlock(&binfmt_lock);
}

void binfmt_boot_init(void)
{
	// Both go to the tail, so scripts are tried before ELF files.
	__register_binfmt(&script_binfmt, 0);
	__register_binfmt(&elf_binfmt, 0);
}

namespace
{
int binfmt_boot_initcall(void)
{
	binfmt_boot_init();
	return 0;
}
} // namespace
core_initcall(binfmt_boot_initcall);

// The inode's counter is positive while writers have it open and negative while executions deny
// them. Two executions take it from 0 to -1 to -2; a single writer, at 1, gives -ETXTBSY. A lost
// exchange reloads n, so the sign is tested again.
int exec_deny_write(file *f)
{
	atomic_t *writers = &f->f_inode->writers;
	int n = atomic_read(writers);
	do {
		if (n > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(writers, &n, n - 1));
	return 0;
}

void exec_file_release(file *f)
{
	// The denial is lifted first, because fput() may drop the last reference to the file and with
	// it the inode.
	atomic_inc(&f->f_inode->writers);
	fput(f);
}

file *open_exec(const char *name)
{
	pathname *n = pathname_from_kernel(name);
	if (is_error_ptr(n))
		return error_ptr<file>(int(ptr_error(n)));
	file *f = exec_open_file(EXEC_AT_FDCWD, n, 0);
	pathname_put(n);
	return f;
}

file *exec_take_interpreter_file(exec_request *req, const char *name)
{
	file *f = req->preopened_interp;
	if (f) {
		// Ownership moves to the caller; clearing the field keeps exec_request_free() from
		// releasing the file too.
		req->preopened_interp = nullptr;
		return f;
	}
	return open_exec(name);
}

void exec_drop_preopened_interp(exec_request *req)
{
	if (req->preopened_interp) {
		exec_file_release(req->preopened_interp);
		req->preopened_interp = nullptr;
	}
}

exec_request *exec_request_alloc(int dirfd, pathname *name, int flags)
{
	file *f = exec_open_file(dirfd, name, flags);
	if (is_error_ptr(f))
		return error_ptr<exec_request>(int(ptr_error(f)));
	// The zeroed request lets exec_request_free() undo an allocation that stopped halfway, since
	// unset fields are null.
	auto *req = static_cast<exec_request *>(kzalloc(sizeof(exec_request), GFP_KERNEL));
	if (!req) {
		exec_file_release(f);
		return error_ptr<exec_request>(-ENOMEM);
	}
	req->load_file = f;
	int err = -ENOMEM;
	const char *chars = name->chars;
	if (dirfd == EXEC_AT_FDCWD || chars[0] == '/') {
		// The characters are borrowed, not copied, so the pathname must outlive the request.
		req->shown_name = chars;
	} else {
		if (!chars[0]) {
			req->fd_name = kasprintf(GFP_KERNEL, "/dev/fd/%d", dirfd);
			req->name_from_dentry = 1;
		} else {
			// With dirfd 5, "bin/tool" becomes "/dev/fd/5/bin/tool", and an empty path becomes
			// "/dev/fd/5".
			req->fd_name = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", dirfd, chars);
		}
		if (!req->fd_name)
			goto fail;
		// A close-on-exec descriptor is gone in the new program, so a /dev/fd name built on it
		// cannot be opened there.
		if (exec_fd_is_close_on_exec(dirfd))
			req->handoff_flags |= EXEC_HANDOFF_PATH_UNREACHED;
		req->shown_name = req->fd_name;
	}
	// Equal pointers mean that loaded_name has no memory of its own; bprm_change_interp() and
	// exec_request_free() compare the two before freeing it.
	req->loaded_name = req->shown_name;
	req->check_only = (flags & EXEC_AT_CHECK) != 0;

	req->new_mm = mm_alloc_new();
	if (!req->new_mm)
		goto fail;
	req->owner_ns = current_cred()->user_ns;
	{
		task_struct *me = get_current();
		preempt_disable();
		// A snapshot: later changes of the limit do not affect this execution.
		req->stack_limit = me->signal ? me->signal->rlim[RLIMIT_STACK]
					      : resource_limit{RLIM_INFINITY, RLIM_INFINITY};
		preempt_enable();
	}
	err = exec_stack_area_create(req->new_mm, &req->stack_area, &req->arg_top);
	if (err)
		goto fail;
	return req;
fail:
	exec_request_free(req);
	return error_ptr<exec_request>(err);
}

int exec_compute_arg_limits(exec_request *req)
{
	unsigned long limit = req->stack_limit.cur / 4;
	if (limit > STACK_LIMIT_CAP)
		limit = STACK_LIMIT_CAP;
	if (limit < STACK_LIMIT_FLOOR)
		limit = STACK_LIMIT_FLOOR;
	if (req->arg_count < 0 || req->env_count < 0)
		return -E2BIG;
	// The pointer words share the budget with the strings. With a 2 MiB limit, 3 arguments and 20
	// environment strings, 23 words take 92 bytes and leave 2097060 for the strings.
	unsigned long words =
	    unsigned(req->arg_count ? req->arg_count : 1) + unsigned(req->env_count);
	// The first test keeps words * 4 from wrapping in 32 bits.
	if (words >= 0x40000000ul || words * 4 >= limit)
		return -E2BIG;
	limit -= words * 4;
	if (req->arg_top < limit)
		return -E2BIG;
	req->arg_floor = req->arg_top - limit;
	return 0;
}

int copy_string_kernel(const char *str, exec_request *req)
{
	return copy_one_string(req, str, false);
}

int remove_arg_zero(exec_request *req)
{
	// Moves arg_top past the lowest string: with "sh" and "-c" on the stack it advances 3 bytes,
	// over the terminator, to "-c". On a failed page lookup arg_top and the count stay as they
	// were.
	if (!req->arg_count)
		return 0;
	unsigned long pos = req->arg_top;
	for (;;) {
		page *p = arg_page_get(req, pos, false);
		if (!p)
			return -EFAULT;
		const char *base = static_cast<const char *>(page_address(p));
		unsigned long off = pos & ~PAGE_MASK;
		bool found = false;
		while (off < PAGE_SIZE) {
			pos++;
			if (!base[off++]) {
				found = true;
				break;
			}
		}
		// The page was only read, so its data-cache mark is left alone.
		folio_put(page_folio(p));
		if (found)
			break;
	}
	req->arg_top = pos;
	req->arg_count--;
	return 0;
}

int bprm_change_interp(const char *name, exec_request *req)
{
	// Copied before the old name is freed, so a failure keeps the old name and the argument may
	// itself be the old name.
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	if (req->loaded_name != req->shown_name)
		kfree(const_cast<char *>(req->loaded_name));
	req->loaded_name = copy;
	return 0;
}

int exec_run_request(exec_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	if (mutex_lock_interruptible(exec_cred_guard()))
		return -ERESTARTNOINTR;
	req->new_cred = prepare_creds();
	// From here on a non-null new_cred also means that the guard is held, and exec_request_free()
	// unlocks on that sign. This failure must therefore unlock by itself.
	if (!req->new_cred) {
		mutex_unlock(exec_cred_guard());
		return -ENOMEM;
	}
	if (ptrace_word_of(me) & PTRACE_WORD_TRACED)
		req->unsafe_bits |= EXEC_UNSAFE_TRACED;
	if (task_no_new_privileges(me))
		req->unsafe_bits |= EXEC_UNSAFE_NO_NEW_PRIVS;
	if (me->fs) {
		int sharing = me->signal ? me->signal->nr_threads : 1;
		// More users than threads means that someone outside the process shares the fs state. With
		// 3 threads, 3 users set in_exec, while 4 mark the execution unsafe.
		if (me->fs->users > sharing)
			req->unsafe_bits |= EXEC_UNSAFE_SHARED_FS;
		else
			me->fs->in_exec = 1;
	}
	me->flags |= TASK_FLAG_IN_EXEC;
	sched_exec_balance();
	int ret = 0;
	// Taken before the search, so that the tracer is told the pid the task had when it called.
	int old_pid = me->pid;
	if (!req->check_only)
		ret = search_with_rewrites(req);
	if (ret >= 0 && !req->check_only)
		(void)ptrace_event(PTRACE_EVENT_EXEC, unsigned(old_pid));
	if (ret >= 0) {
		/* The old program's restartable-sequence area went with its memory. */
		rseq_state_clear(me);
	} else {
		// The old program can no longer be resumed, so the task is killed unless a fatal signal is
		// already on its way.
		if (req->past_no_return && !fatal_pending())
			signal_force_segv(SIGSEGV);
		/* A registration still in place is checked again on the way back. */
		rseq_raise_event_for(me);
	}
	me->flags &= ~TASK_FLAG_IN_EXEC;
	return ret;
}

void exec_request_free(exec_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	if (req->new_mm) {
		exec_uncharge_arg_pages(req);
		mm_users_put(req->new_mm);
	}
	// Ends what exec_run_request() began: the in_exec mark, the guard and the prepared
	// credentials.
	if (req->new_cred) {
		task_struct *me = get_current();
		if (me->fs)
			me->fs->in_exec = 0;
		mutex_unlock(exec_cred_guard());
		cred_abort(req->new_cred);
	}
	if (req->old_mm)
		mm_users_put(req->old_mm);
	exec_drop_preopened_interp(req);
	if (req->load_file)
		exec_file_release(req->load_file);
	if (req->passed_file)
		exec_file_release(req->passed_file);
	if (req->loaded_name != req->shown_name)
		kfree(const_cast<char *>(req->loaded_name));
	// These two words must hold zero or slab memory owned by the request; kfree() ignores null.
	kfree(reinterpret_cast<void *>(req->handler_words[1]));
	kfree(reinterpret_cast<void *>(req->handler_words[3]));
	kfree(req->fd_name);
	kfree(req);
}

/* The guard is released by settling, which the committed request no longer owns. */
void exec_cred_guard_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(exec_cred_guard());
}

long execve_call(const char *path, const u32 *argv, const u32 *envp)
{
	pathname *name = pathname_from_user(path);
	if (is_error_ptr(name))
		return ptr_error(name);
	int ret = exec_from_user(EXEC_AT_FDCWD, name, argv, envp, 0);
	pathname_put(name);
	return ret;
}

long execveat_call(int dirfd, const char *path, const u32 *argv, const u32 *envp, int flags)
{
	// Only AT_EMPTY_PATH matters for reading the name; exec_open_file() checks the full set of
	// flags.
	pathname *name = pathname_from_user_at(path, unsigned(flags) & AT_EMPTY_PATH);
	if (is_error_ptr(name))
		return ptr_error(name);
	int ret = exec_from_user(dirfd, name, argv, envp, flags);
	pathname_put(name);
	return ret;
}

int exec_from_user(int dirfd, pathname *name, const u32 *argv, const u32 *envp, int flags)
{
	task_struct *me = get_current();
	// The mark alone does not fail the call: the count is compared again, and if it is back within
	// the limit the mark is cleared and execution goes on.
	if ((me->flags & TASK_FLAG_NPROC_EXCEEDED) &&
	    ucounts_rlimit_over(current_cred()->ucounts_ref, UCOUNT_RLIMIT_NPROC,
				me->signal->rlim[RLIMIT_NPROC].cur))
		return -EAGAIN;
	me->flags &= ~TASK_FLAG_NPROC_EXCEEDED;
	return exec_vectors(dirfd, name, {argv, nullptr}, {envp, nullptr}, flags);
}

int exec_from_kernel(const char *path, const char *const *argv, const char *const *envp)
{
	if (WARN_ON_ONCE(get_current()->flags & TASK_FLAG_KERNEL_THREAD))
		return -EINVAL;
	pathname *name = pathname_from_kernel(path);
	if (is_error_ptr(name))
		return int(ptr_error(name));
	// Stands in for a null vector, which would otherwise be taken for a user one. A null envp is
	// thus an empty environment, while a null argv ends in -EINVAL.
	static const char *const empty[] = {nullptr};
	int ret = exec_vectors(EXEC_AT_FDCWD, name, {nullptr, argv ? argv : empty},
			       {nullptr, envp ? envp : empty}, 0);
	pathname_put(name);
	return ret;
}
}
