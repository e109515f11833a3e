/*
 * The ELF handler's core writer: an ELF32 core file of the dumping
 * process (header, one note header and a load header per memory area,
 * the notes, then the dumped bytes of each area), written through the
 * core-dump emit helpers. Every thread of the dump gets its status and
 * register notes: the dumping thread first, then the others as the dump's
 * rendezvous list holds them.
 */
#include <norva/coredump.h>
#include <norva/cred.h>
#include <norva/dentry.h>
#include <norva/elf.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/kernel.h>
#include <norva/mm_area.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/regset.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signal_types.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>

#include <asm/current.h>
#include <asm/pgtable.h>
#include <asm/ppc_ptrace.h>

namespace
{

constexpr u16 ELF_TYPE_CORE = 4;
constexpr u32 ELF_PT_LOAD = 1, ELF_PT_NOTE = 4;
constexpr u32 NOTE_PRSTATUS = 1, NOTE_FPREGSET = 2, NOTE_PRPSINFO = 3, NOTE_AUXV = 6;
constexpr u32 NOTE_SIGINFO = 0x53494749, NOTE_FILE = 0x46494c45;
constexpr u32 PRSTATUS_SIZE = 268, PRPSINFO_SIZE = 128, SIGINFO_SIZE = 128;
constexpr u32 GREG_BYTES = 192;
constexpr u32 HEADER_COUNT_LIMIT = 0xffff;

struct timeval32 {
	s32 sec, usec;
};

struct prstatus32 {
	s32 signo, code, error;
	u16 cursig, pad;
	u32 sigpend, sighold;
	s32 pid, ppid, pgrp, sid;
	timeval32 utime, stime, cutime, cstime;
	u32 greg[GREG_BYTES / 4];
	s32 fpvalid;
};
static_assert(sizeof(prstatus32) == PRSTATUS_SIZE);
static_assert(__builtin_offsetof(prstatus32, greg) == 72);

struct prpsinfo32 {
	u8 state;
	char sname;
	u8 zombie;
	s8 nice;
	u32 flag;
	u32 uid, gid;
	s32 pid, ppid, pgrp, sid;
	char fname[16];
	char psargs[80];
};
static_assert(sizeof(prpsinfo32) == PRPSINFO_SIZE);

/* One note to write. */
struct core_note {
	const char *name;
	u32 type;
	u32 size;
	const void *data;
};

u32 pad4(u32 n)
{
	return (n + 3) & ~3u;
}

u32 note_size(const core_note *n)
{
	return 12 + pad4(u32(strlen(n->name)) + 1) + pad4(n->size);
}

bool note_write(coredump_state *cs, const core_note *n)
{
	elf_note h = {u32(strlen(n->name)) + 1, n->size, n->type};
	return coredump_emit_bytes(cs, &h, sizeof(h)) &&
	       coredump_emit_bytes(cs, n->name, h.n_namesz) && coredump_align(cs, 4) &&
	       coredump_emit_bytes(cs, n->data, n->size) && coredump_align(cs, 4);
}

timeval32 timeval_of(u64 ns)
{
	return {s32(ns / 1000000000u), s32((ns % 1000000000u) / 1000u)};
}

int nr_in_ns(task_struct *t, int kind)
{
	return __task_pid_nr_ns(t, kind, task_active_pid_ns(get_current()));
}

void fill_prstatus(prstatus32 *p, task_struct *t, int sig)
{
	memset(p, 0, sizeof(*p));
	p->signo = sig;
	p->cursig = u16(sig);
	p->sigpend = t->pending.signal.sig[0];
	p->sighold = t->blocked.sig[0];
	p->pid = nr_in_ns(t, PIDTYPE_PID);
	p->ppid = t->real_parent ? task_tgid_number(t->real_parent) : 0;
	p->pgrp = nr_in_ns(t, PIDTYPE_PGID);
	p->sid = nr_in_ns(t, PIDTYPE_SID);
	p->utime = timeval_of(t->user_ns);
	p->stime = timeval_of(t->system_ns);
}

void fill_prpsinfo(prpsinfo32 *p, task_struct *t)
{
	memset(p, 0, sizeof(*p));
	static const char letters[] = "RSDTZW";
	u32 state = t->run_state;
	p->state = state ? u8(__builtin_ctz(state) + 1) : 0;
	p->sname = p->state > 5 ? '.' : letters[p->state];
	p->zombie = p->sname == 'Z';
	p->nice = s8(nice_of_prio(t->base_prio));
	p->flag = t->flags;
	const cred *c = t->cred;
	p->uid = from_kuid_munged(c->user_ns, c->uid);
	p->gid = from_kgid_munged(c->user_ns, c->gid);
	p->pid = nr_in_ns(t, PIDTYPE_PID);
	p->ppid = t->real_parent ? task_tgid_number(t->real_parent) : 0;
	p->pgrp = nr_in_ns(t, PIDTYPE_PGID);
	p->sid = nr_in_ns(t, PIDTYPE_SID);
	(void)strscpy(p->fname, t->comm, sizeof(p->fname));
	mm_struct *mm = t->mm;
	u32 len = mm->arg_end > mm->arg_start ? mm->arg_end - mm->arg_start : 0;
	len = min<u32>(len, sizeof(p->psargs) - 1);
	if (len &&
	    !_copy_from_user(p->psargs, reinterpret_cast<const void *>(mm->arg_start), len)) {
		for (u32 k = 0; k < len; k++)
			if (!p->psargs[k])
				p->psargs[k] = ' ';
	}
	p->psargs[len] = 0;
}

/* The mapped-files note: null when it is omitted. */
u32 *make_file_note(coredump_state *cs, u32 *size_out)
{
	if (cs->area_count >= 0x4000000)
		return nullptr;
	u32 size = u32(cs->area_count) * 64;
	for (;;) {
		if (size >= core_file_note_size_limit) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn(
				    "coredump Note size too large: %u (does "
				    "kernel.core_file_note_size_limit sysctl need adjustment?\n",
				    size);
			}
			return nullptr;
		}
		size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
		if (!size)
			size = PAGE_SIZE;
		auto *buf = static_cast<u32 *>(kmalloc(size, GFP_KERNEL));
		if (!buf)
			return nullptr;
		u32 head_words = 2 + 3 * u32(cs->area_count);
		char *names = reinterpret_cast<char *>(buf + head_words);
		char *end = reinterpret_cast<char *>(buf) + size;
		if (names > end) {
			kfree(buf);
			size = size * 5 / 4;
			continue;
		}
		u32 *triple = buf + 2;
		char *at = names;
		u32 files = 0;
		bool retry = false;
		for (int k = 0; k < cs->area_count; k++) {
			coredump_area *a = &cs->areas[k];
			if (!a->f)
				continue;
			char *p = d_path(&a->f->f_path, at, int(end - at));
			if (is_error_ptr(p)) {
				if (ptr_error(p) == -ENAMETOOLONG) {
					retry = true;
					break;
				}
				continue;
			}
			size_t n = strlen(p) + 1;
			memmove(at, p, n);
			at += n;
			triple[0] = a->start;
			triple[1] = a->end;
			triple[2] = a->pgoff;
			triple += 3;
			files++;
		}
		if (retry) {
			kfree(buf);
			size = size * 5 / 4;
			continue;
		}
		buf[0] = files;
		buf[1] = PAGE_SIZE;
		/* The paths move down over the triples of areas without a file. */
		char *packed = reinterpret_cast<char *>(triple);
		memmove(packed, names, size_t(at - names));
		*size_out = u32(packed + (at - names) - reinterpret_cast<char *>(buf));
		return buf;
	}
}

/* One thread's notes: its status and its other register sets. */
struct thread_notes {
	prstatus32 status;
	core_note extra[8];
	unsigned nextra;
};

void fill_thread_notes(thread_notes *tn, task_struct *t, const regset_view *view, int sig)
{
	fill_prstatus(&tn->status, t, sig);
	const regset *gregs = &view->sets[0];
	if (gregs->writeback)
		(void)gregs->writeback(t, gregs, 1);
	void *g = tn->status.greg;
	if (regset_fetch(t, gregs, GREG_BYTES, g) < 0)
		memset(tn->status.greg, 0, sizeof(tn->status.greg));
	/* The other register sets with a note type. */
	for (unsigned k = 1; k < view->n && tn->nextra < 8; k++) {
		const regset *rs = &view->sets[k];
		if (rs->writeback)
			(void)rs->writeback(t, rs, 1);
		if (!rs->core_note_type || (rs->active && rs->active(t, rs) <= 0))
			continue;
		void *buf = nullptr;
		int n = regset_fetch_alloc(t, rs, rs->n * rs->size, &buf);
		if (n < 0)
			continue;
		bool fp = rs->core_note_type == NOTE_FPREGSET;
		if (fp)
			tn->status.fpvalid = 1;
		tn->extra[tn->nextra++] = {fp ? "CORE" : "NORVA", rs->core_note_type, u32(n), buf};
	}
}

u32 thread_notes_size(const thread_notes *tn)
{
	core_note status = {"CORE", NOTE_PRSTATUS, PRSTATUS_SIZE, &tn->status};
	u32 size = note_size(&status);
	for (unsigned k = 0; k < tn->nextra; k++)
		size += note_size(&tn->extra[k]);
	return size;
}

bool thread_extra_write(coredump_state *cs, const thread_notes *tn)
{
	for (unsigned k = 0; k < tn->nextra; k++)
		if (!note_write(cs, &tn->extra[k]))
			return false;
	return true;
}

/* The dump's threads: the dumping one, then those parked at its rendezvous. */
unsigned dump_threads(task_struct *t, task_struct **out, unsigned room)
{
	unsigned n = 0;
	out[n++] = t;
	auto *core = static_cast<core_state *>(t->signal->core_state);
	for (core_thread *c = core ? core->dumper.next : nullptr; c && n < room; c = c->next)
		out[n++] = c->task;
	return n;
}

unsigned dump_thread_count(task_struct *t)
{
	unsigned n = 1;
	auto *core = static_cast<core_state *>(t->signal->core_state);
	for (core_thread *c = core ? core->dumper.next : nullptr; c; c = c->next)
		n++;
	return n;
}

} // namespace

extern "C" bool elf_write_core(void *state)
{
	auto *cs = static_cast<coredump_state *>(state);
	task_struct *t = get_current();
	const regset_view *view = ppc_task_regset_view(t);
	if (!view->n || view->sets[0].core_note_type != NOTE_PRSTATUS) {
		WARN_ON_ONCE(true);
		return false;
	}
	u32 headers = u32(cs->area_count) + 1;
	bool extended = headers >= HEADER_COUNT_LIMIT;

	unsigned nthreads = dump_thread_count(t);
	auto *info = static_cast<prpsinfo32 *>(kmalloc(sizeof(prpsinfo32), GFP_KERNEL));
	auto *threads =
	    static_cast<thread_notes *>(kcalloc(nthreads, sizeof(thread_notes), GFP_KERNEL));
	auto **tasks =
	    static_cast<task_struct **>(kcalloc(nthreads, sizeof(task_struct *), GFP_KERNEL));
	u32 file_size = 0;
	u32 *files = nullptr;
	bool ok = false;
	u8 siginfo[SIGINFO_SIZE] = {};
	if (!info || !threads || !tasks)
		goto out;

	nthreads = dump_threads(t, tasks, nthreads);
	for (unsigned k = 0; k < nthreads; k++)
		fill_thread_notes(&threads[k], tasks[k], view, cs->info->signo);
	fill_prpsinfo(info, t->group_leader);
	memcpy(siginfo, cs->info, sizeof(signal_info));
	files = make_file_note(cs, &file_size);
	{
		mm_struct *mm = t->mm;
		u32 auxv_words = 0;
		while (auxv_words + 2 <= MM_SAVED_AUXV_WORDS && mm->saved_auxv[auxv_words])
			auxv_words += 2;
		auxv_words = min<u32>(auxv_words + 2, MM_SAVED_AUXV_WORDS);
		/* The process's own notes, after the first thread's status. */
		core_note notes[5] = {
		    {"CORE", NOTE_PRPSINFO, PRPSINFO_SIZE, info},
		    {"CORE", NOTE_SIGINFO, SIGINFO_SIZE, siginfo},
		    {"CORE", NOTE_AUXV, auxv_words * 4, mm->saved_auxv},
		};
		unsigned nnotes = 3;
		if (files)
			notes[nnotes++] = {"CORE", NOTE_FILE, file_size, files};
		u32 notes_size = 0;
		for (unsigned k = 0; k < nnotes; k++)
			notes_size += note_size(&notes[k]);
		for (unsigned k = 0; k < nthreads; k++)
			notes_size += thread_notes_size(&threads[k]);

		u32 note_offset = sizeof(elf32_hdr) + sizeof(elf32_phdr) * headers;
		u32 data_offset = (note_offset + notes_size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
		elf32_hdr eh = {};
		eh.e_ident[0] = 0x7f;
		eh.e_ident[1] = 'E';
		eh.e_ident[2] = 'L';
		eh.e_ident[3] = 'F';
		eh.e_ident[EI_CLASS] = ELFCLASS32;
		eh.e_ident[5] = 2; /* big-endian */
		eh.e_ident[6] = 1;
		eh.e_type = ELF_TYPE_CORE;
		eh.e_machine = view->machine;
		eh.e_flags = view->flags;
		eh.e_version = 1;
		eh.e_phoff = sizeof(elf32_hdr);
		eh.e_ehsize = sizeof(elf32_hdr);
		eh.e_phentsize = sizeof(elf32_phdr);
		eh.e_phnum = u16(extended ? HEADER_COUNT_LIMIT : headers);
		if (extended) {
			eh.e_shoff = data_offset + cs->area_data_size;
			eh.e_shentsize = sizeof(elf32_shdr);
			eh.e_shnum = 1;
		}
		if (!coredump_emit_bytes(cs, &eh, sizeof(eh)))
			goto out;
		elf32_phdr note_ph = {ELF_PT_NOTE, note_offset, 0, 0, notes_size, 0, 0, 4};
		if (!coredump_emit_bytes(cs, &note_ph, sizeof(note_ph)))
			goto out;
		u32 offset = data_offset;
		for (int k = 0; k < cs->area_count; k++) {
			coredump_area *a = &cs->areas[k];
			elf32_phdr ph = {};
			ph.p_type = ELF_PT_LOAD;
			ph.p_offset = offset;
			ph.p_vaddr = a->start;
			ph.p_filesz = a->dump_size;
			ph.p_memsz = a->end - a->start;
			ph.p_flags = ((a->flags & VM_READ) ? 4 : 0) |
				     ((a->flags & VM_WRITE) ? 2 : 0) |
				     ((a->flags & VM_EXEC) ? 1 : 0);
			ph.p_align = PAGE_SIZE;
			offset += a->dump_size;
			if (!coredump_emit_bytes(cs, &ph, sizeof(ph)))
				goto out;
		}
		/* The first thread's status, the process's notes, the first thread's register
		 * sets; then each other thread's status and register sets. */
		for (unsigned k = 0; k < nthreads; k++) {
			core_note status = {"CORE", NOTE_PRSTATUS, PRSTATUS_SIZE,
					    &threads[k].status};
			if (!note_write(cs, &status))
				goto out;
			if (k == 0)
				for (unsigned j = 0; j < nnotes; j++)
					if (!note_write(cs, &notes[j]))
						goto out;
			if (!thread_extra_write(cs, &threads[k]))
				goto out;
		}
		if (!coredump_skip_to(cs, data_offset))
			goto out;
		for (int k = 0; k < cs->area_count; k++) {
			coredump_area *a = &cs->areas[k];
			if (a->dump_size && !coredump_dump_pages(cs, a->start, a->dump_size))
				goto out;
		}
		if (extended) {
			elf32_shdr sh = {};
			sh.sh_size = 1;
			sh.sh_info = headers;
			if (!coredump_emit_bytes(cs, &sh, sizeof(sh)))
				goto out;
		}
		ok = true;
	}
out:
	if (threads)
		for (unsigned k = 0; k < nthreads; k++)
			for (unsigned j = 0; j < threads[k].nextra; j++)
				kvfree(const_cast<void *>(threads[k].extra[j].data));
	kfree(files);
	kfree(info);
	kfree(threads);
	kfree(tasks);
	return ok;
}
