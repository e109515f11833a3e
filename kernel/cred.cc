/*
 * Credential records: the initial one, preparing a private copy, committing
 * it as the running task's identity and dropping references.
 */
#include <norva/cred.h>
#include <norva/key.h>
#include <norva/exec_state.h>
#include <norva/binfmts.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/task_create.h>
#include <norva/ucount.h>
#include <norva/uid_cache.h>
#include <norva/panic.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/current.h>

extern "C" {

/* The identity of the initial task: root with every capability. */
constinit cred init_cred = {
    .usage = {4},
    .uid = {0},
    .gid = {0},
    .suid = {0},
    .sgid = {0},
    .euid = {0},
    .egid = {0},
    .fsuid = {0},
    .fsgid = {0},
    .securebits = 0,
    .cap_inheritable = 0,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = 0,
    .jit_keyring = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &uid_entry_root,
    .user_ns = &init_user_ns,
    .ucounts_ref = nullptr,
    .group_info = nullptr,
    .non_rcu = 0,
};

} // extern "C"

namespace
{

constinit kmem_cache *cred_cache;

/*
 * A misuse of the life cycle stops the kernel. A panic rather than a check
 * site: a check site would keep the release path linked in before the slab
 * allocator exists on the console.
 */
void cred_stop_if(bool misuse, const char *what, const cred *c)
{
	if (misuse)
		panic("CRED: %s %p (usage %d)", what, static_cast<const void *>(c),
		      atomic_read(&c->usage));
}

/* The key references a record holds. */
void cred_keyrings_drop(cred *c)
{
	key_put(static_cast<kernel_key *>(c->session_keyring));
	key_put(static_cast<kernel_key *>(c->process_keyring));
	key_put(static_cast<kernel_key *>(c->thread_keyring));
	key_put(static_cast<kernel_key *>(c->request_key_auth));
}

void cred_free_now(cred *c)
{
	if (atomic_read(&c->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld", static_cast<void *>(c),
		      static_cast<long>(atomic_read(&c->usage)));
	cred_keyrings_drop(c);
	group_list_ref_drop(c->group_info);
	uid_entry_put(c->user);
	if (c->ucounts_ref)
		ucounts_put(c->ucounts_ref);
	kmem_cache_free(cred_cache, c);
}

void cred_free_rcu(rcu_callback *head)
{
	cred_free_now(reinterpret_cast<cred *>(reinterpret_cast<char *>(head) -
					       __builtin_offsetof(cred, rcu)));
}

} // namespace

extern "C" {

void cred_boot_init(void)
{
	cache_create_args args{};
	args.align = 8;
	cred_cache = __kmem_cache_create_args("cred", sizeof(cred), &args, SLABF_PANIC);
	uid_cache_boot_init();
	/* The processes of the initial root user are counted from here on. */
	if (!init_cred.ucounts_ref)
		init_cred.ucounts_ref = ucounts_alloc(&init_user_ns, kuid_t{0});
}

const cred *current_cred(void)
{
	return get_current()->cred;
}

} // extern "C"

/* A private copy of src with usage 1 and its own references on what it points to. */
static cred *cred_copy_of(const cred *src)
{
	cred *c = static_cast<cred *>(kmem_cache_alloc(cred_cache, GFP_KERNEL));
	if (!c)
		return nullptr;
	memcpy(c, src, sizeof(*c));
	atomic_set(&c->usage, 1);
	c->non_rcu = 0;
	if (c->group_info)
		refcount_inc(&c->group_info->usage);
	if (c->user)
		uid_entry_hold(c->user);
	if (c->ucounts_ref)
		ucounts_hold(c->ucounts_ref);
	(void)key_hold(static_cast<kernel_key *>(c->session_keyring));
	(void)key_hold(static_cast<kernel_key *>(c->process_keyring));
	(void)key_hold(static_cast<kernel_key *>(c->thread_keyring));
	(void)key_hold(static_cast<kernel_key *>(c->request_key_auth));
	return c;
}

extern "C" {

cred *prepare_creds(void)
{
	return cred_copy_of(current_cred());
}

cred *cred_prepare_for_exec(void)
{
	cred *c = prepare_creds();
	if (!c)
		return nullptr;
	key_put(static_cast<kernel_key *>(c->thread_keyring));
	key_put(static_cast<kernel_key *>(c->process_keyring));
	c->thread_keyring = nullptr;
	c->process_keyring = nullptr;
	c->fsuid = c->suid = c->euid;
	c->fsgid = c->sgid = c->egid;
	return c;
}

cred *cred_alloc_empty(void)
{
	cred *c = static_cast<cred *>(kmem_cache_zalloc(cred_cache, GFP_KERNEL));
	if (c)
		atomic_set(&c->usage, 1);
	return c;
}

const cred *get_task_cred(task_struct *t)
{
	const cred *c;
	rcu_read_lock();
	do {
		c = rcu_dereference(t->real_cred);
		if (!c)
			panic("CRED: task %p has no credentials", static_cast<void *>(t));
		/* A record whose usage reached 0 is being freed: read the pointer again. */
	} while (!atomic_inc_not_zero(const_cast<atomic_t *>(&c->usage)));
	rcu_read_unlock();
	const_cast<cred *>(c)->non_rcu = 0;
	return c;
}

cred *prepare_kernel_cred(task_struct *daemon)
{
	if (WARN_ON_ONCE(!daemon))
		return nullptr;
	const cred *old = get_task_cred(daemon);
	cred *c = cred_copy_of(old);
	cred_ref_drop(old);
	if (!c)
		return nullptr;
	cred_keyrings_drop(c);
	c->session_keyring = c->process_keyring = c->thread_keyring = nullptr;
	c->request_key_auth = nullptr;
	c->jit_keyring = 1;
	return c;
}

/* The order of two group lists: a missing list first, then the shorter, then by element. */
static int group_list_cmp(const group_info *a, const group_info *b)
{
	if (a == b)
		return 0;
	if (!a || !b)
		return a ? 1 : -1;
	if (a->ngroups != b->ngroups)
		return a->ngroups < b->ngroups ? -1 : 1;
	for (u32 i = 0; i < a->ngroups; i++)
		if (a->gid[i].val != b->gid[i].val)
			return a->gid[i].val < b->gid[i].val ? -1 : 1;
	return 0;
}

int cred_fscmp(const cred *a, const cred *b)
{
	if (a == b)
		return 0;
	if (a->fsuid.val != b->fsuid.val)
		return a->fsuid.val < b->fsuid.val ? -1 : 1;
	if (a->fsgid.val != b->fsgid.val)
		return a->fsgid.val < b->fsgid.val ? -1 : 1;
	return group_list_cmp(a->group_info, b->group_info);
}

/*
 * Whether the new record grants privileges the old lacked: other effective
 * or file-system ids, or permitted capabilities outside the old set.
 */
static bool cred_gains_privilege(const cred *old, const cred *new_cred)
{
	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid))
		return true;
	if (old->user_ns == new_cred->user_ns)
		return !cap_issubset(new_cred->cap_permitted, old->cap_permitted);
	/* A namespace of the old owner's below the old one keeps nothing it lacked. */
	for (const user_namespace *ns = new_cred->user_ns; ns; ns = ns->parent)
		if (ns->parent == old->user_ns)
			return !uid_eq(ns->owner, old->euid);
	return true;
}

int cred_commit(cred *new_cred)
{
	task_struct *t = get_current();
	const cred *old = t->real_cred;

	cred_stop_if(t->cred != old, "commit while acting with other credentials than", old);
	cred_stop_if(atomic_read(&new_cred->usage) < 1, "commit of unreferenced", new_cred);
	get_cred(new_cred);
	/* A change of identity or new capabilities: the dump mode and the parent-death signal
	 * go. */
	if (cred_gains_privilege(old, new_cred)) {
		if (t->exec_state && t->exec_state != &init_task_exec_state)
			exec_state_set_dumpable(u32(suid_dumpable));
		t->pdeath_signal = 0;
	}
	/* A new user or namespace: the task's process count moves to the new per-user counts. */
	bool moved = (new_cred->user != old->user || new_cred->user_ns != old->user_ns) &&
		     new_cred->ucounts_ref && old->ucounts_ref;
	if (moved)
		(void)ucounts_rlimit_add(new_cred->ucounts_ref, UCOUNT_RLIMIT_NPROC, 1);
	rcu_assign_pointer(t->real_cred, new_cred);
	rcu_assign_pointer(t->cred, new_cred);
	if (moved)
		(void)ucounts_rlimit_sub(old->ucounts_ref, UCOUNT_RLIMIT_NPROC, 1);
	cred_put_many(old, 2);
	return 0;
}

int cred_ucounts_update(cred *c)
{
	ucounts *old = c->ucounts_ref;
	if (old && old->ns == c->user_ns && uid_eq(old->uid, c->uid))
		return 0;
	ucounts *fresh = ucounts_alloc(c->user_ns, c->uid);
	if (!fresh)
		return -EAGAIN;
	c->ucounts_ref = fresh;
	if (old)
		ucounts_put(old);
	return 0;
}

int cred_copy_for_fork(task_struct *t, u64 flags)
{
	const cred *shared = t->cred;
	if ((flags & CL_THREAD) && !shared->thread_keyring) {
		atomic_add(2, const_cast<atomic_t *>(&shared->usage));
		const_cast<cred *>(shared)->non_rcu = 0;
		if (shared->ucounts_ref)
			(void)ucounts_rlimit_add(shared->ucounts_ref, UCOUNT_RLIMIT_NPROC, 1);
		return 0;
	}
	/* The copy is made from the caller's identity, which the child holds now. */
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (flags & CL_NEWUSER) {
		int err = user_ns_create(c);
		if (!err)
			err = cred_ucounts_update(c);
		if (err) {
			cred_abort(c);
			return err;
		}
	}
	key_put(static_cast<kernel_key *>(c->thread_keyring));
	c->thread_keyring = nullptr;
	if (!(flags & CL_THREAD)) {
		key_put(static_cast<kernel_key *>(c->process_keyring));
		c->process_keyring = nullptr;
	}
	atomic_inc(&c->usage);
	t->real_cred = t->cred = c;
	if (c->ucounts_ref)
		(void)ucounts_rlimit_add(c->ucounts_ref, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}

void cred_release_of_task(task_struct *t)
{
	const cred *real = t->real_cred;
	const cred *subjective = t->cred;
	t->real_cred = t->cred = nullptr;
	if (real == subjective) {
		cred_put_many(real, 2);
	} else {
		cred_ref_drop(real);
		cred_ref_drop(subjective);
	}
}

void cred_abort(cred *new_cred)
{
	cred_stop_if(atomic_read(&new_cred->usage) < 1, "abort of unreferenced", new_cred);
	cred_ref_drop(new_cred);
}

void cred_put_many(const cred *c, int n)
{
	cred *m = const_cast<cred *>(c);
	if (atomic_sub_return(n, &m->usage) == 0)
		__put_cred(m);
}

void __put_cred(cred *c)
{
	task_struct *t = get_current();
	cred_stop_if(atomic_read(&c->usage) != 0, "release of referenced", c);
	cred_stop_if(c == t->cred || c == t->real_cred || c == &init_cred, "release of in-use", c);
	if (c->non_rcu)
		cred_free_now(c);
	else
		call_rcu(&c->rcu, cred_free_rcu);
}

} // extern "C"
