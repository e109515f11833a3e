/*
 * Core dumps: whether a dump is written, the name the "core_pattern"
 * setting gives it, the file it goes to, the snapshot of the memory areas
 * the dump filter selects, and the emit helpers the executable format's
 * writer produces the file through. Also the dump settings under
 * "kernel".
 *
 * The other threads of the group are killed and parked at the dump's
 * rendezvous until it ends, so the writer sees them all stopped.
 *
 * A pipe helper asked for with "%F" finds a handle to the dumping process
 * at descriptor 3; with "core_pipe_limit" set the dump waits until the
 * helper has closed its input.
 *
 * A socket pattern connects to a local stream socket (fs/coredump_socket.cc);
 * in its protocol form the server chooses who writes the dump and whether
 * the kernel waits for it.
 */
#include <norva/binfmts.h>
#include <norva/coredump.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exec_state.h>
#include <norva/file.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/fs.h>
#include <norva/gup.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/namei_ops.h>
#include <norva/nsproxy.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/pipe.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signal_types.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/super_freeze.h>
#include <norva/sysctl.h>
#include <norva/timekeeping.h>
#include <norva/umh.h>
#include <norva/user_copy.h>
#include <norva/uts_namespace.h>

#include <asm/current.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>

namespace
{

constexpr u32 OPEN_FLAG_CREATE = 0x40, OPEN_FLAG_EXCLUSIVE = 0x80, OPEN_FLAG_NOFOLLOW = 0x8000;
constexpr u32 CORE_OPEN_FLAGS =
    OPEN_FLAG_CREATE | OPEN_FLAG_EXCLUSIVE | OPEN_WRONLY | OPEN_FLAG_NOFOLLOW | OPEN_LARGEFILE;
constexpr unsigned CORE_MODE = 0600;
constexpr size_t NAME_MAX_SIZE = 4096;
constexpr int DIRFD_CWD = -100;
/* The dump size of an area whose first bytes decide it (read after the map lock is gone). */
constexpr u32 DUMP_SIZE_PROBE = ~0u;

enum class core_target { file = 1, pipe = 2, socket = 3, socket_protocol = 4 };

/* The name being built: grown on demand. */
struct core_name {
	char *text;
	size_t used, size;
	core_target kind;
	u64 modes;
};

size_t name_size_hint = 128;
unsigned core_pipe_limit, core_sort_vma;

void core_warn(const char *what, const char *arg = nullptr)
{
	task_struct *t = get_current();
	if (!printk_ratelimit())
		return;
	if (arg)
		pr_warn("coredump: %d(%s): %s %s\n", task_tgid_number(t), t->comm, what, arg);
	else
		pr_warn("coredump: %d(%s): %s\n", task_tgid_number(t), t->comm, what);
}

bool name_reserve(core_name *cn, size_t more)
{
	if (cn->used + more + 1 <= cn->size)
		return true;
	size_t size = cn->size;
	while (cn->used + more + 1 > size)
		size *= 2;
	if (size > NAME_MAX_SIZE + 256)
		return false;
	char *fresh = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (!fresh)
		return false;
	memcpy(fresh, cn->text, cn->used + 1);
	kfree(cn->text);
	cn->text = fresh;
	cn->size = size;
	if (size > name_size_hint)
		name_size_hint = size;
	return true;
}

bool name_put(core_name *cn, const char *s, size_t n)
{
	if (!name_reserve(cn, n))
		return false;
	memcpy(cn->text + cn->used, s, n);
	cn->used += n;
	cn->text[cn->used] = 0;
	return true;
}

/* A number, with a leading dot when dotted. */
bool name_number(core_name *cn, long long v, bool dotted = false)
{
	char tmp[24];
	int n = snprintf(tmp, sizeof(tmp), dotted ? ".%lld" : "%lld", v);
	return n > 0 && name_put(cn, tmp, size_t(n));
}

/* A value that must not name another directory: "." and ".." start with "!", "/" become "!". */
bool name_put_escaped(core_name *cn, const char *s)
{
	size_t start = cn->used;
	size_t n = strlen(s);
	if (!n)
		return name_put(cn, "!", 1);
	if (!name_put(cn, s, n))
		return false;
	char *v = cn->text + start;
	if (!strcmp(v, ".") || !strcmp(v, ".."))
		v[0] = '!';
	for (char *c = v; *c; c++)
		if (*c == '/')
			*c = '!';
	return true;
}

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool has_dotdot_component(const char *p)
{
	size_t n = strlen(p);
	return !strcmp(p, "..") || !strncmp(p, "../", 3) || strstr(p, "/../") ||
	       (n >= 3 && !strcmp(p + n - 3, "/.."));
}

/* The executable's name or path: false when the path does not fit. */
bool name_put_exe(core_name *cn, bool full_path)
{
	task_struct *t = get_current();
	file *exe = t->mm ? t->mm->exe_file : nullptr;
	if (!exe) {
		char tmp[40];
		snprintf(tmp, sizeof(tmp), "%s (path unknown)", t->comm);
		return name_put(cn, tmp, strlen(tmp));
	}
	char *buf = static_cast<char *>(kmalloc(NAME_MAX_SIZE, GFP_KERNEL));
	if (!buf)
		return false;
	char *p = d_path(&exe->f_path, buf, int(NAME_MAX_SIZE));
	bool ok;
	if (is_error_ptr(p)) {
		ok = false;
	} else if (full_path) {
		size_t start = cn->used;
		ok = name_put(cn, p, strlen(p));
		for (size_t k = start; ok && k < cn->used; k++)
			if (cn->text[k] == '/')
				cn->text[k] = '!';
	} else {
		const char *base = strrchr(p, '/');
		ok = name_put_escaped(cn, base ? base + 1 : p);
	}
	kfree(buf);
	return ok;
}

/* Expands the pattern; for pipes, the argument starts go to argv_at (at most 64). */
int format_corename(core_name *cn, const char *pat, coredump_state *cs, unsigned *argv_at,
		    unsigned *argc)
{
	task_struct *t = get_current();
	cn->modes = COREDUMP_MODE_KERNEL | (load_once(core_pipe_limit) ? COREDUMP_MODE_WAIT : 0);
	cn->kind = core_target::file;
	if (pat[0] == '|')
		cn->kind = core_target::pipe;
	else if (pat[0] == '@')
		cn->kind = pat[1] == '@' ? core_target::socket_protocol : core_target::socket;
	cn->used = 0;
	cn->text[0] = 0;
	bool pid_used = false;
	if (cn->kind == core_target::socket || cn->kind == core_target::socket_protocol) {
		const char *path = pat + (cn->kind == core_target::socket ? 1 : 2);
		if (!*path)
			return -EINVAL;
		if (!name_put(cn, path, strlen(path)))
			return -ENOMEM;
		if (path[0] != '/')
			return -EINVAL;
		char msg[160];
		msg[0] = 0;
		for (const char *c = path; *c && !msg[0]; c++)
			if (is_space(*c))
				snprintf(msg, sizeof(msg),
					 "Coredump socket may not %s contain spaces", path);
		if (!msg[0] && has_dotdot_component(path))
			snprintf(msg, sizeof(msg), "Coredump socket may not %s contain '..' spaces",
				 path);
		if (!msg[0] && strlen(path) >= 108)
			snprintf(msg, sizeof(msg), "Coredump socket path %s too long", path);
		if (msg[0]) {
			core_warn(msg);
			return -EINVAL;
		}
		return 0;
	}
	if (cn->kind == core_target::pipe) {
		pat++;
		if (!*pat)
			return -EINVAL;
		*argc = 0;
		argv_at[(*argc)++] = 0;
	}
	bool new_arg = false;
	for (; *pat; pat++) {
		if (cn->kind == core_target::pipe) {
			if (is_space(*pat)) {
				if (cn->used)
					new_arg = true;
				continue;
			}
			if (new_arg) {
				if (*argc >= 64 || !name_put(cn, "", 1))
					return -ENOMEM;
				argv_at[(*argc)++] = unsigned(cn->used);
				new_arg = false;
			}
		}
		if (*pat != '%') {
			if (!name_put(cn, pat, 1))
				return -ENOMEM;
			continue;
		}
		pat++;
		bool ok = true;
		switch (*pat) {
		case 0:
			goto done;
		case '%':
			ok = name_put(cn, "%", 1);
			break;
		case 'p':
			pid_used = true;
			ok = name_number(cn, task_tgid_number(t));
			break;
		case 'P':
			ok = name_number(cn, t->tgid);
			break;
		case 'i':
			ok = name_number(cn, pid_vnr(t->thread_pid));
			break;
		case 'I':
			ok = name_number(cn, t->pid);
			break;
		case 'u':
			ok = name_number(cn, (long long)current_cred()->uid.val);
			break;
		case 'g':
			ok = name_number(cn, (long long)current_cred()->gid.val);
			break;
		case 'd':
			ok = name_number(cn, cs->dump_mode);
			break;
		case 's':
			ok = name_number(cn, cs->info->signo);
			break;
		case 't':
			ok = name_number(cn, ktime_get_real_seconds());
			break;
		case 'h': {
			char host[UTS_FIELD_SIZE + 1];
			uts_namespace *ns = t->nsproxy ? t->nsproxy->uts_ns : &init_uts_ns;
			down_read(&ns->sem);
			(void)strscpy(host, ns->name.nodename, sizeof(host));
			up_read(&ns->sem);
			ok = name_put_escaped(cn, host);
			break;
		}
		case 'e':
			ok = name_put_escaped(cn, t->comm);
			break;
		case 'f':
			ok = name_put_exe(cn, false);
			break;
		case 'E':
			ok = name_put_exe(cn, true);
			break;
		case 'c':
			ok = name_number(cn, (long long)rlimit_current(RLIMIT_CORE));
			break;
		case 'C':
			ok = name_number(cn, cs->cpu);
			break;
		case 'F':
			if (cn->kind == core_target::pipe) {
				ok = name_put(cn, "3", 1);
				if (!cs->process_handle)
					cs->process_handle =
					    get_pid(task_pid_of_kind(t, PIDTYPE_TGID));
			}
			break;
		default:
			break; /* an unknown specifier is dropped with its "%" */
		}
		if (!ok)
			return -ENOMEM;
	}
done:
	if (cn->kind == core_target::file && !pid_used && load_once(core_uses_pid))
		if (!name_number(cn, task_tgid_number(t), true))
			return -ENOMEM;
	return 0;
}

/* Opens the file target: the file, or null for no dump. */
file *open_core_file(coredump_state *cs, core_name *cn, const binfmt_handler *fmt)
{
	if (cs->limit < fmt->min_coredump)
		return nullptr;
	if (cs->dump_mode == 2 && cn->text[0] != '/') {
		core_warn(
		    "this process can only dump core to a fully qualified path, skipping core "
		    "dump");
		return nullptr;
	}
	if (cs->dump_mode != 2) {
		pathname *name = pathname_from_kernel(cn->text);
		if (!is_error_ptr(name))
			(void)unlink_at(DIRFD_CWD, name);
	}
	file *f = file_open_kernel_path(cn->text, CORE_OPEN_FLAGS, CORE_MODE);
	if (is_error_ptr(f))
		return nullptr;
	inode *i = f->f_inode;
	const char *refusal = nullptr;
	if (i->nlink > 1 || d_unhashed(f->f_path.dentry) || !mode_is_reg(i->mode))
		refusal = "";
	else if (!uid_eq(i->uid, current_cred()->fsuid))
		refusal = "cannot preserve file owner";
	else if ((i->mode & 0677) != 0600)
		refusal = "cannot preserve file permissions";
	else if (!(f->mode & FM_WRITE) || !f->ops || !f->ops->write_iterator)
		refusal = "";
	if (refusal) {
		if (*refusal)
			core_warn(refusal, cn->text);
		fput(f);
		return nullptr;
	}
	if (truncate_dentry(f->f_path.mnt->idmap, f->f_path.dentry, 0, 0, f)) {
		fput(f);
		return nullptr;
	}
	return f;
}

u32 pipe_dumps;

/* In the helper before its program runs: the pipe's read end as its input, no core of its own. */
int pipe_helper_setup(usermodehelper_request *req, cred *)
{
	auto *cs = static_cast<coredump_state *>(req->data);
	/* The handle of the dumping process, at descriptor 3, marked as dumping. */
	if (cs->process_handle) {
		file *h = pidfs_open_file(cs->process_handle, 0);
		if (is_error_ptr(h))
			return int(ptr_error(h));
		pidfs_record_coredump(cs->process_handle, cs->dump_mode, cs->info->signo,
				      cs->info->code);
		int herr = fd_replace(3, h, 0);
		fput(h);
		if (herr)
			return herr;
	}
	file *files[2];
	int err = pipe_create_files(files, 0);
	if (err)
		return err;
	err = fd_replace(0, files[0], 0);
	fput(files[0]);
	if (err) {
		fput(files[1]);
		return err;
	}
	cs->f = files[1];
	signal_state *ss = get_current()->signal;
	ss->rlim[RLIMIT_CORE].cur = ss->rlim[RLIMIT_CORE].max = 1;
	return 0;
}

/* Starts the helper of a pipe pattern: the write end of its input, or null for no dump. */
file *open_core_pipe(coredump_state *cs, core_name *cn, const unsigned *argv_at, unsigned argc,
		     bool *counted)
{
	if (cs->limit == 1) {
		core_warn("RLIMIT_CORE is set to 1, aborting core");
		return nullptr;
	}
	cs->limit = 0xffffffffu;
	u32 count = __atomic_add_fetch(&pipe_dumps, 1, __ATOMIC_RELAXED);
	*counted = true;
	if (load_once(core_pipe_limit) && count > load_once(core_pipe_limit)) {
		core_warn("over core_pipe_limit, skipping core dump");
		return nullptr;
	}
	auto **argv = static_cast<char **>(kcalloc(argc + 1, sizeof(char *), GFP_KERNEL));
	if (!argv) {
		core_warn("coredump_pipe failed to allocate memory");
		return nullptr;
	}
	for (unsigned k = 0; k < argc; k++)
		argv[k] = cn->text + argv_at[k];
	static char *no_environment[] = {nullptr};
	usermodehelper_request *req = usermodehelper_request_setup(
	    argv[0], argv, no_environment, GFP_KERNEL, pipe_helper_setup, nullptr, cs);
	char msg[96];
	if (req && usermodehelper_request_run(req, UMH_WAIT_EXEC)) {
		snprintf(msg, sizeof(msg), "|%s pipe failed", argv[0]);
		core_warn(msg);
	}
	if (req && !cs->f) {
		snprintf(msg, sizeof(msg), "Core dump to |%s disabled", argv[0]);
		core_warn(msg);
	}
	kfree(argv);
	return cs->f;
}

bool interrupted()
{
	return signal_pending_check(get_current());
}

/*
 * Waits until the pipe helper has closed its end. The kernel's end counts
 * as one more reader meanwhile, so the helper's close is seen, and no
 * longer as a writer, so that the helper reads the end of the dump.
 */
void wait_for_pipe_consumer(file *f)
{
	pipe_info *p = pipe_info_of_file(f);
	if (!p)
		return;
	pipe_lock(p);
	p->reader_count++;
	p->writer_count--;
	wait_entry w;
	init_wait_entry(&w, 0);
	while (p->reader_count > 1) {
		__wake_up(&p->rd_wait, TASK_NORMAL, 0, poll_key(POLL_READABLE | POLL_EVENT_HUP));
		kill_fasync(&p->reader_async_list, SIGIO_NUMBER, POLL_REASON_IN);
		if (prepare_to_wait_event(&p->rd_wait, &w, TASK_INTERRUPTIBLE)) {
			finish_wait(&p->rd_wait, &w);
			break;
		}
		pipe_unlock(p);
		schedule();
		finish_wait(&p->rd_wait, &w);
		pipe_lock(p);
	}
	p->reader_count--;
	p->writer_count++;
	pipe_unlock(p);
}

/* The bytes of an area the filter selects (0 until decided for ELF first pages). */
u32 area_dump_size(vm_area_struct *a, u32 filter, bool *probe_elf)
{
	u32 size = a->end - a->start;
	*probe_elf = false;
	if (a->flags & (VM_IO | VM_PFNMAP | VM_DONTDUMP))
		return 0;
	if (a->flags & VM_SHARED) {
		if (!a->file)
			return (filter & DUMP_ANON_SHARED) ? size : 0;
		bool unlinked = a->file->f_inode->nlink == 0;
		return (filter & (unlinked ? DUMP_ANON_SHARED : DUMP_FILE_SHARED)) ? size : 0;
	}
	if (a->anon_root && (filter & DUMP_ANON_PRIVATE))
		return size;
	if (!a->file)
		return 0;
	if (filter & DUMP_FILE_PRIVATE)
		return size;
	if ((filter & DUMP_ELF_HEADERS) && a->pgoff == 0 && (a->flags & VM_READ)) {
		if (a->file->f_inode->mode & 0111)
			return PAGE_SIZE;
		*probe_elf = true;
	}
	return 0;
}

/* The snapshot of the areas under the map lock: 0, or -ENOMEM / -EINTR. */
int snapshot_areas(coredump_state *cs)
{
	mm_struct *mm = get_current()->mm;
	if (down_read_killable(&mm->map_lock))
		return -EINTR;
	int count = mm->area_count;
	auto *areas = static_cast<coredump_area *>(
	    kcalloc(size_t(count ? count : 1), sizeof(coredump_area), GFP_KERNEL));
	if (!areas) {
		up_read(&mm->map_lock);
		return -ENOMEM;
	}
	area_iterator it;
	area_iter_init(&it, mm, 0);
	int n = 0;
	for (vm_area_struct *a = area_iter_next(&it); a && n < count; a = area_iter_next(&it)) {
		coredump_area *r = &areas[n];
		r->start = a->start;
		r->end = a->end;
		r->flags = a->flags;
		r->pgoff = a->pgoff;
		r->f = a->file ? get_file(a->file) : nullptr;
		bool probe = false;
		r->dump_size = area_dump_size(a, cs->mm_flags, &probe);
		if (probe)
			r->dump_size = DUMP_SIZE_PROBE;
		n++;
	}
	up_read(&mm->map_lock);
	/* First pages of private file mappings: kept when they hold an ELF header. */
	for (int k = 0; k < n; k++) {
		if (areas[k].dump_size != DUMP_SIZE_PROBE)
			continue;
		u8 magic[4];
		bool elf =
		    !_copy_from_user(magic, reinterpret_cast<const void *>(areas[k].start), 4) &&
		    magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
		areas[k].dump_size = elf ? PAGE_SIZE : 0;
	}
	cs->areas = areas;
	cs->area_count = n;
	cs->area_data_size = 0;
	for (int k = 0; k < n; k++)
		cs->area_data_size += areas[k].dump_size;
	return 0;
}

void release_areas(coredump_state *cs)
{
	for (int k = 0; k < cs->area_count; k++)
		if (cs->areas[k].f)
			fput(cs->areas[k].f);
	kfree(cs->areas);
	cs->areas = nullptr;
}

bool emit_raw(coredump_state *cs, const void *bytes, size_t len)
{
	if (cs->written + s64(len) > s64(cs->limit) || interrupted())
		return false;
	s64 pos = cs->f->pos;
	ssize_t n = __kernel_write(cs->f, bytes, len, &pos);
	if (n != ssize_t(len))
		return false;
	cs->f->pos = pos;
	cs->written += s64(len);
	cs->position += s64(len);
	return true;
}

bool flush_skip(coredump_state *cs)
{
	s64 skip = cs->pending_skip;
	cs->pending_skip = 0;
	if (!skip)
		return true;
	if (cs->f->mode & FM_SEEK) {
		if (interrupted() || vfs_llseek(cs->f, skip, SEEK_CUR) < 0)
			return false;
		cs->position += skip;
		return true;
	}
	static const char zeros[512] = {};
	while (skip) {
		size_t n = size_t(min<s64>(skip, sizeof(zeros)));
		if (!emit_raw(cs, zeros, n))
			return false;
		skip -= s64(n);
	}
	return true;
}

int core_pattern_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			 s64 *ppos);

int core_note_min = 4194304, core_note_max = 16777216, sort_max = 1, pipe_limit_max = 0x7fffffff,
    zero = 0;
char core_modes[] = "file\npipe\nsocket";

const sysctl_table_entry kernel_core_sysctls[] = {
    {"core_uses_pid", &core_uses_pid, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"core_pattern", core_pattern, sizeof(core_pattern), 0644, core_pattern_handler, nullptr,
     nullptr, nullptr},
    {"core_pipe_limit", &core_pipe_limit, sizeof(unsigned), 0644, proc_dointvec_minmax, nullptr,
     &zero, &pipe_limit_max},
    {"core_file_note_size_limit", &core_file_note_size_limit, sizeof(unsigned), 0644,
     proc_douintvec_minmax, nullptr, &core_note_min, &core_note_max},
    {"core_sort_vma", &core_sort_vma, sizeof(unsigned), 0644, proc_douintvec_minmax, nullptr, &zero,
     &sort_max},
    {"core_modes", core_modes, sizeof(core_modes), 0444, proc_dostring, nullptr, nullptr, nullptr},
};

int core_pattern_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (!write)
		return proc_dostring(e, write, buf, lenp, ppos);
	char old[sizeof(core_pattern)];
	memcpy(old, core_pattern, sizeof(old));
	int err = proc_dostring(e, write, buf, lenp, ppos);
	if (err)
		return err;
	if (core_pattern[0] == '@') {
		const char *path = core_pattern + 1;
		if (*path == '@')
			path++;
		task_struct *t = get_current();
		bool initial_ns = t->nsproxy && t->nsproxy->mnt_ns == &init_mnt_ns;
		if (!initial_ns || path[0] != '/' || strlen(path) >= 108 ||
		    has_dotdot_component(core_pattern)) {
			memcpy(core_pattern, old, sizeof(old));
			return -EINVAL;
		}
	}
	if (strcmp(old, core_pattern))
		validate_coredump_safety();
	return 0;
}

} // namespace

extern "C" {

int core_uses_pid;
char core_pattern[128] = "core";
unsigned core_file_note_size_limit = 4194304;

bool signal_dumps_core(int sig)
{
	switch (sig) {
	case 3:  /* SIGQUIT */
	case 4:  /* SIGILL */
	case 5:  /* SIGTRAP */
	case 6:  /* SIGABRT */
	case 7:  /* SIGBUS */
	case 8:  /* SIGFPE */
	case 11: /* SIGSEGV */
	case 24: /* SIGXCPU */
	case 25: /* SIGXFSZ */
	case 31: /* SIGSYS */
		return true;
	default:
		return false;
	}
}

void validate_coredump_safety(void)
{
	char c = core_pattern[0];
	if (load_once(suid_dumpable) == 2 && c != '/' && c != '|' && c != '@')
		pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully "
			"qualified core dump path required. Set kernel.core_pattern before "
			"fs.suid_dumpable.\n");
}

int coredump_name_of(const char *pattern, coredump_state *cs, char *out, size_t size,
		     unsigned *argc)
{
	core_name cn = {};
	cn.size = name_size_hint;
	cn.text = static_cast<char *>(kmalloc(cn.size, GFP_KERNEL));
	if (!cn.text)
		return -ENOMEM;
	unsigned argv_at[64];
	*argc = 0;
	int err = format_corename(&cn, pattern, cs, argv_at, argc);
	if (!err) {
		size_t n = min(cn.used + 1, size);
		memcpy(out, cn.text, n);
		out[size - 1] = 0;
		err = int(cn.kind);
	}
	kfree(cn.text);
	return err;
}

bool coredump_emit_bytes(coredump_state *cs, const void *bytes, size_t len)
{
	return flush_skip(cs) && emit_raw(cs, bytes, len);
}

bool coredump_skip_to(coredump_state *cs, s64 position)
{
	cs->pending_skip = position - cs->position;
	return true;
}

bool coredump_align(coredump_state *cs, u32 alignment)
{
	if (alignment & (alignment - 1))
		return false;
	s64 at = cs->position + cs->pending_skip;
	s64 mod = at & (alignment - 1);
	if (mod)
		cs->pending_skip += alignment - mod;
	return true;
}

bool coredump_dump_pages(coredump_state *cs, u32 start, u32 len)
{
	for (u32 addr = start; addr < start + len; addr += PAGE_SIZE) {
		page *pg = gup_dump_page(addr, nullptr);
		if (!pg) {
			cs->pending_skip += PAGE_SIZE; /* nothing there: a hole */
			continue;
		}
		bool ok = coredump_emit_bytes(cs, page_address(pg), PAGE_SIZE);
		folio_put(page_folio(pg));
		if (!ok)
			return false;
	}
	return true;
}

namespace
{

constexpr u32 TASK_FLAG_PAST_DUMP = 0x8u;

/*
 * Stops the other threads for the dump: the group is marked exiting with
 * the core state and every other thread not yet past the rendezvous gets a
 * kill; waits until all of them have arrived. False when the group is
 * already exiting or executing a new program.
 */
bool stop_other_threads(task_struct *t, core_state *core, int code)
{
	signal_state *ss = t->signal;
	unsigned long irq = spin_lock_irqsave_flags(&t->sighand->siglock);
	if ((ss->flags & SIGNAL_STATE_GROUP_EXIT) || ss->group_exec_task ||
	    (t->job_state & JOB_TRAP_FREEZE)) {
		spin_unlock_irqrestore(&t->sighand->siglock, irq);
		return false;
	}
	ss->group_exit_code = code;
	ss->flags = SIGNAL_STATE_GROUP_EXIT;
	ss->group_stop_count = 0;
	ss->core_state = core;
	(void)thread_flags_clear(&t->thread_info, THREAD_SIGNAL_PENDING);
	int others = 0;
	for (list_head *n = ss->thread_head.next; n != &ss->thread_head; n = n->next) {
		auto *th = static_cast<task_struct *>(record_of(n, task_head, thread_node));
		if (th == t || (th->flags & TASK_FLAG_PAST_DUMP))
			continue;
		th->job_state &= ~(JOB_STOP_PENDING | JOB_STOP_CONSUME | JOB_STOP_SIGMASK);
		signal_set_add(&th->pending.signal, SIGKILL);
		signal_wake_task(th, true);
		others++;
	}
	atomic_set(&core->nr_threads, others);
	spin_unlock_irqrestore(&t->sighand->siglock, irq);
	/* The threads are killed already: they arrive without being woken again. */
	if (others)
		wait_for_completion(&core->startup);
	return true;
}

/* Ends the dump: the core-dumped bit, the core state detached, the parked threads let go. */
void release_other_threads(task_struct *t, core_state *core, bool dumped)
{
	signal_state *ss = t->signal;
	unsigned long irq = spin_lock_irqsave_flags(&t->sighand->siglock);
	if (dumped && !signal_set_has(&t->pending.signal, SIGKILL))
		ss->group_exit_code |= 0x80;
	ss->core_state = nullptr;
	spin_unlock_irqrestore(&t->sighand->siglock, irq);
	core_thread *c = core->dumper.next;
	while (c) {
		/* The node lives on the parked thread's stack: read on before letting it go. */
		core_thread *next = c->next;
		task_struct *th = c->task;
		store_once(c->task, nullptr);
		(void)wake_up_process(th);
		c = next;
	}
}

/*
 * Writes the dump into the opened target as its modes say: the kernel
 * writes it (the area snapshot and the format's writer) or user space did;
 * then the consumer is waited for when asked. True when it counts as dumped.
 */
bool write_to_target(coredump_state *cs, core_name *cn, binfmt_handler *fmt)
{
	bool dumped = false;
	if (cn->modes & COREDUMP_MODE_KERNEL) {
		if (snapshot_areas(cs))
			return false;
		bool regular = mode_is_reg(cs->f->f_inode->mode);
		if (regular)
			sb_start_write(cs->f->f_inode->sb);
		dumped = fmt->write_core(cs);
		/* A hole at the end: one zero byte gives the file its full length. */
		if (dumped && cs->pending_skip) {
			cs->pending_skip--;
			char zero_byte = 0;
			dumped = coredump_emit_bytes(cs, &zero_byte, 1);
		}
		if (regular)
			sb_end_write(cs->f->f_inode->sb);
		release_areas(cs);
	}
	bool to_socket =
	    cn->kind == core_target::socket || cn->kind == core_target::socket_protocol;
	if (to_socket) {
		if (cn->modes & COREDUMP_MODE_USER)
			dumped = true;
		coredump_sock_finish(cs, cn->modes);
	} else if (cn->kind == core_target::pipe && (cn->modes & COREDUMP_MODE_WAIT)) {
		wait_for_pipe_consumer(cs->f);
	}
	return dumped;
}

} // namespace

bool coredump_rendezvous(task_struct *t, unsigned long irq)
{
	auto *core = static_cast<core_state *>(t->signal->core_state);
	if (!core || core->dumper.task == t) {
		spin_unlock_irqrestore(&t->sighand->siglock, irq);
		return false;
	}
	/* Each new arrival goes right after the dumping thread. */
	core_thread self = {t, core->dumper.next};
	core->dumper.next = &self;
	if (atomic_dec_return(&core->nr_threads) == 0)
		complete(&core->startup);
	spin_unlock_irqrestore(&t->sighand->siglock, irq);
	for (;;) {
		store_once(t->run_state, u32(TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FREEZABLE));
		if (!load_once(self.task))
			break;
		schedule();
	}
	store_once(t->run_state, u32(TASK_RUNNING));
	return true;
}

bool coredump_run(const signal_info *info)
{
	task_struct *t = get_current();
	mm_struct *mm = t->mm;
	binfmt_handler *fmt = mm ? mm->core_format : nullptr;
	if (!fmt || !fmt->write_core)
		return false;
	coredump_state cs = {};
	cs.info = info;
	cs.limit = u32(min<unsigned long>(rlimit_current(RLIMIT_CORE), 0xffffffffu));
	cs.mm_flags = mm->flags;
	cs.dump_mode = s32(exec_state_get_dumpable(t));
	if (!cs.dump_mode)
		return false;
	cred *c = prepare_creds();
	if (!c)
		return false;
	core_state core = {};
	core.dumper.task = t;
	completion_init(&core.startup);
	if (!stop_other_threads(t, &core, info->signo)) {
		cred_ref_drop(c);
		return false;
	}
	if (cs.dump_mode == 2)
		c->fsuid = kuid_t{0};
	const cred *own = t->cred;
	t->cred = c;
	/* The dump itself must not see the fatal signal as an interruption. */
	(void)thread_flags_clear(&t->thread_info, THREAD_SIGNAL_PENDING);
	bool dumped = false, counted = false;
	core_name cn = {};
	cn.size = name_size_hint;
	cn.text = static_cast<char *>(kmalloc(cn.size, GFP_KERNEL));
	unsigned argv_at[64], argc = 0;
	int err = cn.text ? format_corename(&cn, core_pattern, &cs, argv_at, &argc) : -ENOMEM;
	bool to_socket = cn.kind == core_target::socket || cn.kind == core_target::socket_protocol;
	if (err) {
		core_warn("format_corename failed, aborting core");
	} else if (cn.kind == core_target::pipe) {
		cs.f = open_core_pipe(&cs, &cn, argv_at, argc, &counted);
	} else if (to_socket) {
		cs.f = coredump_sock_connect(&cs, cn.text);
		if (cs.f && cn.kind == core_target::socket_protocol &&
		    !coredump_sock_request(&cs, &cn.modes)) {
			fput(cs.f);
			cs.f = nullptr;
		}
	} else {
		cs.f = open_core_file(&cs, &cn, fmt);
	}
	/* The writer works on a descriptor table of its own. */
	if (cs.f && !(cn.modes & COREDUMP_MODE_NONE) && !task_files_unshare())
		dumped = write_to_target(&cs, &cn, fmt);
	if (cs.f)
		fput(cs.f);
	if (counted)
		__atomic_sub_fetch(&pipe_dumps, 1, __ATOMIC_RELAXED);
	kfree(cn.text);
	if (cs.process_handle)
		put_pid(cs.process_handle);
	t->cred = own;
	release_other_threads(t, &core, dumped);
	cred_ref_drop(c);
	return dumped;
}

} // extern "C"

SYSCTL_TABLE_LATE(core_sysctls_init, "kernel", kernel_core_sysctls,
		  sizeof(kernel_core_sysctls) / sizeof(kernel_core_sysctls[0]));
