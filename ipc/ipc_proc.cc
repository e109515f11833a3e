/*
 * The listings under /proc/sysvipc: one sequential file per kind (the
 * semaphore, message and shared-memory registries), a header line, then
 * one line per object in index order. An open file pins the opener's IPC
 * and process-id namespaces, so it goes on listing the namespace it was
 * opened in.
 */
/* The registry lock and each object's lock are taken in start and next and dropped in next
 * and stop: the analysis cannot follow those hand-offs. */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/ipc.h>
#include <norva/pid.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>

#include <asm/current.h>

namespace
{

struct listing {
	const char *name;
	int registry;
	const char *header;
	void (*show)(seq_file *m, sysv_ipc_perm *perm, pid_namespace *pid_ns);
};

const listing listings[] = {
    {"sem", IPC_SEM_IDS,
     "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
     sem_proc_show},
    {"msg", IPC_MSG_IDS,
     "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      "
     "stime      rtime      ctime\n",
     msg_proc_show},
    {"shm", IPC_SHM_IDS,
     "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      "
     "atime      dtime      ctime        rss       swap\n",
     shm_proc_show},
};

/* The state of one open listing. */
struct listing_state {
	const listing *kind;
	ipc_namespace *ns;
	pid_namespace *pid_ns;
};

listing_state *state_of(seq_file *m)
{
	return static_cast<listing_state *>(m->private_data);
}

sysv_ipc_ids *ids_of(seq_file *m)
{
	listing_state *st = state_of(m);
	return &st->ns->ids[st->kind->registry];
}

/* The first object at index *pos - 1 or above, locked, with *pos set past it; or none. */
sysv_ipc_perm *object_from(sysv_ipc_ids *ids, loff_t *pos)
{
	unsigned long next = static_cast<unsigned long>(*pos - 1);
	rcu_read_lock();
	auto *p = static_cast<sysv_ipc_perm *>(idr_get_next_from(&ids->index_map, &next));
	if (p) {
		spin_lock(&p->perm_lock);
		*pos = loff_t(next) + 1;
	}
	rcu_read_unlock();
	return p;
}

void *listing_start(seq_file *m, loff_t *pos)
{
	sysv_ipc_ids *ids = ids_of(m);
	down_read(&ids->rwsem);
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return object_from(ids, pos);
}

void *listing_next(seq_file *m, void *v, loff_t *pos)
{
	if (v != SEQ_START_TOKEN)
		spin_unlock(&static_cast<sysv_ipc_perm *>(v)->perm_lock);
	++*pos;
	return object_from(ids_of(m), pos);
}

void listing_stop(seq_file *m, void *v)
{
	if (v && v != SEQ_START_TOKEN && !is_error_ptr(v))
		spin_unlock(&static_cast<sysv_ipc_perm *>(v)->perm_lock);
	up_read(&ids_of(m)->rwsem);
}

int listing_show(seq_file *m, void *v)
{
	listing_state *st = state_of(m);
	if (v == SEQ_START_TOKEN)
		seq_puts(m, st->kind->header);
	else
		st->kind->show(m, static_cast<sysv_ipc_perm *>(v), st->pid_ns);
	return 0;
}

constexpr seq_iterator_ops listing_seq_ops = {
    .start = listing_start,
    .stop = listing_stop,
    .next = listing_next,
    .show = listing_show,
};

int listing_open(inode *i, file *f)
{
	auto *st = static_cast<listing_state *>(
	    seq_open_alloc_private(f, &listing_seq_ops, sizeof(listing_state)));
	if (!st)
		return -ENOMEM;
	st->kind = static_cast<const listing *>(proc_entry_data(i));
	st->ns = ipc_namespace_get(current_ipc_ns());
	st->pid_ns = pid_ns_get(task_active_pid_ns(get_current()));
	return 0;
}

int listing_release(inode *i, file *f)
{
	listing_state *st = state_of(static_cast<seq_file *>(f->private_data));
	ipc_namespace_put(st->ns);
	put_pid_ns(st->pid_ns);
	return seq_release_free_private(i, f);
}

constexpr proc_entry_ops listing_ops = {
    .flags = 0,
    .open = listing_open,
    .read = nullptr,
    .read_iter = seq_read_iter,
    .write = nullptr,
    .lseek = seq_lseek,
    .release = listing_release,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .find_unmapped_area = nullptr,
};

user_namespace *reader_ns(seq_file *m)
{
	return m->f && m->f->f_cred ? m->f->f_cred->user_ns : &init_user_ns;
}

} // namespace

extern "C" {

u32 sysv_ipc_proc_uid(seq_file *m, kuid_t uid)
{
	return from_kuid_munged(reader_ns(m), uid);
}

u32 sysv_ipc_proc_gid(seq_file *m, kgid_t gid)
{
	return from_kgid_munged(reader_ns(m), gid);
}

void sysvipc_listing_register(proc_dir_entry *dir, int registry)
{
	for (const listing &l : listings)
		if (l.registry == registry)
			(void)proc_create_data(l.name, 0444, dir, &listing_ops,
					       const_cast<listing *>(&l));
}

} // extern "C"
