/*
 * Process keyrings: the thread, process and session keyrings of a task's
 * credentials, the per-user keyrings kept in a register of each user
 * namespace, the resolution of key IDs (special IDs included) with
 * possession, and the search order over a task's keyrings.
 */
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/task_work.h>
#include <norva/timekeeping.h>
#include <norva/ucount.h>
#include <norva/uid_cache.h>

#include <asm/current.h>

#include "internal.h"

namespace
{

constexpr kgid_t KEY_NO_GID = {INVALID_UID_VALUE};

/* A namespace's register of user keyrings and the semaphore guarding it. */
struct user_register {
	list_head link;
	user_namespace *ns;
	kernel_key *reg;
	/* Written while the register or a user keyring of the namespace is made. */
	rwsem sem;
};

/* Guards the list of registers (each namespace's entry is made once). */
DEFINE_SPINLOCK(key_user_registers_lock);
/* Serialises joining named session keyrings. */
DEFINE_MUTEX(key_session_mutex);
LIST_HEAD(key_user_registers);

user_register *register_entry(user_namespace *ns)
{
	list_head *pos;
	list_for_each(pos, &key_user_registers)
	{
		auto *r = list_entry(pos, user_register, link);
		if (r->ns == ns)
			return r;
	}
	return nullptr;
}

/* The namespace's entry, made on first use; none without memory. */
user_register *register_entry_get(user_namespace *ns)
{
	unsigned long flags;
	spin_lock_irqsave(&key_user_registers_lock, flags);
	user_register *r = register_entry(ns);
	spin_unlock_irqrestore(&key_user_registers_lock, flags);
	if (r)
		return r;
	auto *fresh = static_cast<user_register *>(kzalloc(sizeof(user_register), GFP_KERNEL));
	if (!fresh)
		return nullptr;
	fresh->ns = ns;
	__init_rwsem(&fresh->sem, "&user_ns->keyring_sem", nullptr);
	spin_lock_irqsave(&key_user_registers_lock, flags);
	r = register_entry(ns);
	if (!r) {
		list_add_tail(&fresh->link, &key_user_registers);
		r = fresh;
		fresh = nullptr;
	}
	spin_unlock_irqrestore(&key_user_registers_lock, flags);
	kfree(fresh);
	return r;
}

/* The register keyring of an entry, made on first use; with the entry's semaphore written. */
kernel_key *register_get_locked(user_register *r, user_namespace *ns)
{
	if (r->reg)
		return r->reg;
	kernel_key *reg =
	    keyring_alloc(".user_reg", ns->owner, KEY_NO_GID, &init_cred,
			  KEY_POS_WRITE | KEY_POS_SEARCH | KEY_USR_VIEW | KEY_USR_READ,
			  KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
	if (is_error_ptr(reg))
		return reg;
	store_once(r->reg, reg);
	return reg;
}

/* The keyring named desc directly in the register, or -EAGAIN. */
key_ref_t register_find(kernel_key *reg, const char *desc)
{
	key_search ctx;
	ctx.type = &key_type_keyring;
	ctx.description = desc;
	ctx.c = current_cred();
	ctx.flags = SEARCH_DO_STATE_CHECK;
	key_search_prepare(&ctx);
	return keyring_search_ctx(make_key_ref(reg, true), &ctx);
}

u32 user_keyring_uid(const cred *c)
{
	return from_kuid(c->user_ns, c->uid);
}

/*
 * The user session keyring of the credentials' uid when it exists already,
 * with a reference. Out of line: its search context would weigh on the
 * frame of every search of the process keyrings.
 */
__noinline kernel_key *user_session_stand_in(const cred *c)
{
	kernel_key *reg = key_user_register_of(c->user_ns);
	if (!reg)
		return nullptr;
	char desc[24];
	(void)snprintf(desc, sizeof(desc), "_uid_ses.%u", user_keyring_uid(c));
	key_search inner;
	inner.type = &key_type_keyring;
	inner.description = desc;
	inner.c = c;
	inner.flags = SEARCH_DO_STATE_CHECK;
	key_search_prepare(&inner);
	key_ref_t r = keyring_search_ctx(make_key_ref(reg, true), &inner);
	return key_ref_is_error(r) ? nullptr : key_ref_to_ptr(r);
}

/* One search over a set of credentials' keyrings, with the error priorities. */
key_ref_t search_cred_keyrings(key_search *ctx)
{
	const cred *c = ctx->c;
	key_ref_t ret = 0, err = key_ref_of_error(-EAGAIN);
	kernel_key *user_session = nullptr;
	kernel_key *session = c->session_keyring;
	kernel_key *rings[3] = {c->thread_keyring, c->process_keyring, session};
	for (int i = 0; i < 3; i++) {
		/* The user session keyring stands in for a missing session keyring; it is
		 * looked up only when the thread and process keyrings found nothing. */
		if (i == 2 && !session)
			rings[2] = session = user_session = user_session_stand_in(c);
		kernel_key *ring = rings[i];
		if (!ring)
			continue;
		key_ref_t r = keyring_search_ctx(make_key_ref(ring, true), ctx);
		if (!key_ref_is_error(r)) {
			if (user_session)
				key_put(user_session);
			return r;
		}
		switch (key_ref_error(r)) {
		case -EAGAIN:
			if (ret)
				break;
			[[fallthrough]];
		case -ENOKEY:
			ret = r;
			break;
		default:
			err = r;
			break;
		}
	}
	key_put(user_session);
	return ret ? ret : err;
}

/* Installs a new keyring in fresh credentials through install and commits them. */
long install_and_commit(int (*install)(cred *c))
{
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	int ret = install(c);
	if (ret < 0) {
		cred_abort(c);
		return ret;
	}
	return cred_commit(c);
}

int install_user_session(cred *c)
{
	kernel_key *us;
	int ret = user_keyrings_get(nullptr, &us);
	if (ret < 0)
		return ret;
	ret = cred_install_session_keyring(c, us);
	key_put(us);
	return ret;
}

/* The parent's replacement session keyring, run as task work at its return to user space. */
struct session_replacement {
	task_work_entry work;
	cred *c;
};

void session_replacement_free(session_replacement *p)
{
	if (p->c)
		cred_ref_drop(p->c);
	kfree(p);
}

} // namespace

kernel_key *key_user_register_of(user_namespace *ns)
{
	unsigned long flags;
	spin_lock_irqsave(&key_user_registers_lock, flags);
	user_register *r = register_entry(ns);
	kernel_key *reg = r ? load_once(r->reg) : nullptr;
	spin_unlock_irqrestore(&key_user_registers_lock, flags);
	return reg;
}

/* Drops a dying namespace's register of user keyrings. */
void key_user_register_release(user_namespace *ns)
{
	unsigned long flags;
	spin_lock_irqsave(&key_user_registers_lock, flags);
	user_register *r = register_entry(ns);
	if (r)
		list_del(&r->link);
	spin_unlock_irqrestore(&key_user_registers_lock, flags);
	if (r) {
		key_put(r->reg);
		kfree(r);
	}
}

bool key_is_possessed_by(const kernel_key *key, const cred *c)
{
	key_search ctx;
	ctx.target = key;
	ctx.target_held = true;
	ctx.c = c;
	ctx.flags = SEARCH_NO_STATE_CHECK | SEARCH_NO_UPDATE_TIME | SEARCH_RECURSE;
	key_search_prepare(&ctx);
	return !key_ref_is_error(process_keyrings_search(&ctx));
}

extern "C" {

int cred_install_thread_keyring(cred *c)
{
	if (c->thread_keyring)
		return 0;
	kernel_key *k = keyring_alloc("_tid", c->uid, c->gid, c, KEY_POS_ALL | KEY_USR_VIEW,
				      KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (is_error_ptr(k))
		return int(ptr_error(k));
	c->thread_keyring = k;
	return 0;
}

int cred_install_process_keyring(cred *c)
{
	if (c->process_keyring)
		return 0;
	kernel_key *k = keyring_alloc("_pid", c->uid, c->gid, c, KEY_POS_ALL | KEY_USR_VIEW,
				      KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (is_error_ptr(k))
		return int(ptr_error(k));
	c->process_keyring = k;
	return 0;
}

int cred_install_session_keyring(cred *c, kernel_key *keyring)
{
	if (!keyring) {
		unsigned options =
		    c->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = keyring_alloc("_ses", c->uid, c->gid, c,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, options, nullptr,
					nullptr);
		if (is_error_ptr(keyring))
			return int(ptr_error(keyring));
	} else {
		(void)key_hold(keyring);
	}
	key_put(c->session_keyring);
	c->session_keyring = keyring;
	return 0;
}

int user_keyrings_get(kernel_key **user_keyring, kernel_key **user_session_keyring)
{
	const cred *c = current_cred();
	user_namespace *ns = c->user_ns;
	u32 uid = user_keyring_uid(c);
	char desc[24], ses_desc[24];
	(void)snprintf(desc, sizeof(desc), "_uid.%u", uid);
	(void)snprintf(ses_desc, sizeof(ses_desc), "_uid_ses.%u", uid);
	const u32 perm = KEY_POS_ALL & ~KEY_POS_SETATTR;
	user_register *entry = register_entry_get(ns);
	if (!entry)
		return -ENOMEM;
	down_write(&entry->sem);
	kernel_key *reg = register_get_locked(entry, ns);
	kernel_key *uk = nullptr, *usk = nullptr;
	int ret = 0;
	if (is_error_ptr(reg)) {
		ret = int(ptr_error(reg));
		goto out;
	}
	{
		key_ref_t r = register_find(reg, desc);
		if (!key_ref_is_error(r)) {
			uk = key_ref_to_ptr(r);
		} else if (key_ref_error(r) != -EAGAIN) {
			ret = int(key_ref_error(r));
			goto out;
		} else {
			uk =
			    keyring_alloc(desc, c->uid, KEY_NO_GID, c, perm | KEY_USR_ALL,
					  KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, reg);
			if (is_error_ptr(uk)) {
				ret = int(ptr_error(uk));
				uk = nullptr;
				goto out;
			}
		}
		r = register_find(reg, ses_desc);
		if (!key_ref_is_error(r)) {
			usk = key_ref_to_ptr(r);
		} else if (key_ref_error(r) != -EAGAIN) {
			ret = int(key_ref_error(r));
			goto out;
		} else {
			usk = keyring_alloc(ses_desc, c->uid, KEY_NO_GID, c, perm | KEY_USR_ALL,
					    KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr,
					    nullptr);
			if (is_error_ptr(usk)) {
				ret = int(ptr_error(usk));
				usk = nullptr;
				goto out;
			}
			ret = keyring_link_key(usk, uk);
			if (!ret)
				ret = keyring_link_key(reg, usk);
			if (ret)
				goto out;
		}
	}
out:
	up_write(&entry->sem);
	if (ret) {
		key_put(uk);
		key_put(usk);
		return ret;
	}
	if (user_keyring)
		*user_keyring = uk;
	else
		key_put(uk);
	if (user_session_keyring)
		*user_session_keyring = usk;
	else
		key_put(usk);
	return 0;
}

long session_keyring_join(const char *name)
{
	const cred *old = current_cred();
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (!name) {
		int ret = cred_install_session_keyring(c, nullptr);
		if (ret < 0) {
			cred_abort(c);
			return ret;
		}
		long serial = c->session_keyring->serial;
		(void)cred_commit(c);
		return serial;
	}
	mutex_lock(&key_session_mutex);
	long ret;
	/* The caller's own session keyring of that name is joined already: it needs no search
	 * permission to be recognised. */
	kernel_key *own = old->session_keyring;
	kernel_key *keyring;
	if (own && !key_test_flag(own, KEY_FLAG_UID_KEYRING) &&
	    !key_test_flag(own, KEY_FLAG_REVOKED) &&
	    !KLIBC(strcmp)(own->index_key.description, name)) {
		ret = 0;
		goto out_abort;
	}
	keyring = keyring_find_by_name(name, false);
	if (is_error_ptr(keyring) && ptr_error(keyring) == -ENOKEY) {
		keyring = keyring_alloc(name, old->uid, old->gid, old,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK,
					KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
	}
	if (is_error_ptr(keyring)) {
		ret = ptr_error(keyring);
		goto out_abort;
	}
	if (keyring == old->session_keyring) {
		key_put(keyring);
		ret = 0;
		goto out_abort;
	}
	ret = cred_install_session_keyring(c, keyring);
	key_put(keyring);
	if (ret < 0)
		goto out_abort;
	ret = c->session_keyring->serial;
	(void)cred_commit(c);
	mutex_unlock(&key_session_mutex);
	return ret;
out_abort:
	mutex_unlock(&key_session_mutex);
	cred_abort(c);
	return ret;
}

key_ref_t process_keyrings_search(key_search *ctx)
{
	key_ref_t first = search_cred_keyrings(ctx);
	if (!key_ref_is_error(first))
		return first;
	const cred *c = ctx->c;
	key_ref_t second = 0;
	kernel_key *auth = c->request_key_auth;
	if (auth && c == current_cred() &&
	    key_search_index(ctx)->type != &key_type_request_key_auth && key_validate(auth) == 0) {
		auto *rka = static_cast<request_key_auth *>(auth->payload[0]);
		if (rka) {
			ctx->c = rka->cred;
			second = search_cred_keyrings(ctx);
			ctx->c = c;
			if (!key_ref_is_error(second))
				return second;
		}
	}
	if (key_ref_error(first) == -ENOKEY || (second && key_ref_error(second) == -ENOKEY))
		return key_ref_of_error(-ENOKEY);
	if (key_ref_error(first) == -EACCES && second)
		return second;
	return first;
}

namespace
{

/*
 * The steps after an ID names a key: the wait for (or validation of) its
 * construction, the permission check and the last-used time. now is the
 * clock as a possession search read it, or 0.
 */
__always_inline key_ref_t lookup_user_key_check(kernel_key *key, key_ref_t ref, const cred *c,
						unsigned options, int need, s64 now)
{
	long ret = 0;
	if (need != KEY_NEED_UNLINK) {
		if (!(options & KEY_LOOKUP_PARTIAL)) {
			/* A key under construction is waited for; any other only validated. */
			if (key_test_flag(key, KEY_FLAG_USER_CONSTRUCT) || key->state < 0) {
				/* The clock is read again after a wait. */
				now = 0;
				ret = key_wait_constructed(key, true);
			} else {
				ret = key_validate(key);
			}
			if (ret == -ERESTARTSYS ||
			    (ret && need != KEY_AUTHTOKEN_OVERRIDE && need != KEY_DEFER_PERM_CHECK))
				goto fail;
			ret = 0;
			if (key->state == 0) {
				ret = -EIO;
				goto fail;
			}
		} else if (need != KEY_DEFER_PERM_CHECK) {
			ret = key_validate(key);
			if (ret)
				goto fail;
		}
	}
	ret = key_check_permission(ref, c, need);
	if (ret)
		goto fail;
	/* A possession search has read the clock already in this call. */
	key->last_used_at = now ? now : ktime_get_real_seconds();
	return ref;
fail:
	key_put(key);
	return key_ref_of_error(ret);
}

/* A positive ID: its key, possessed when the process keyrings hold it. */
__always_inline key_ref_t lookup_user_key_serial(s32 id, unsigned options, int need)
{
	const cred *c = current_cred();
	kernel_key *key = key_lookup(id);
	if (is_error_ptr(key))
		return key_ref_of_error(ptr_error(key));
	key_search ctx;
	ctx.target = key;
	ctx.target_held = true;
	ctx.c = c;
	ctx.flags = SEARCH_NO_STATE_CHECK | SEARCH_RECURSE;
	key_ref_t ref = make_key_ref(key, !key_ref_is_error(process_keyrings_search(&ctx)));
	return lookup_user_key_check(key, ref, c, options, need, ctx.now);
}

/* The special IDs, out of line: a positive ID takes the short path. */
__noinline key_ref_t lookup_user_key_special(s32 id, unsigned options, int need)
{
	kernel_key *key;
	long ret;
	const cred *c;
try_again:
	c = current_cred();
	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
	case KEY_SPEC_PROCESS_KEYRING: {
		bool thread = id == KEY_SPEC_THREAD_KEYRING;
		kernel_key *ring = thread ? c->thread_keyring : c->process_keyring;
		if (!ring) {
			if (!(options & KEY_LOOKUP_CREATE))
				return key_ref_of_error(-ENOKEY);
			ret = install_and_commit(thread ? cred_install_thread_keyring
							: cred_install_process_keyring);
			if (ret < 0)
				return key_ref_of_error(ret);
			goto try_again;
		}
		key = key_hold(ring);
		break;
	}
	case KEY_SPEC_SESSION_KEYRING:
		if (!c->session_keyring) {
			ret = (options & KEY_LOOKUP_CREATE)
				  ? session_keyring_join(nullptr)
				  : install_and_commit(install_user_session);
			if (ret < 0)
				return key_ref_of_error(ret);
			goto try_again;
		}
		if (key_test_flag(c->session_keyring, KEY_FLAG_UID_KEYRING) &&
		    (options & KEY_LOOKUP_CREATE)) {
			ret = session_keyring_join(nullptr);
			if (ret < 0)
				return key_ref_of_error(ret);
			goto try_again;
		}
		key = key_hold(c->session_keyring);
		break;
	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING: {
		bool user = id == KEY_SPEC_USER_KEYRING;
		int err =
		    user ? user_keyrings_get(&key, nullptr) : user_keyrings_get(nullptr, &key);
		if (err < 0)
			return key_ref_of_error(err);
		break;
	}
	case KEY_SPEC_GROUP_KEYRING:
		return key_ref_of_error(-EINVAL);
	case KEY_SPEC_REQKEY_AUTH_KEY:
		if (!c->request_key_auth)
			return key_ref_of_error(-ENOKEY);
		key = key_hold(c->request_key_auth);
		break;
	case KEY_SPEC_REQUESTOR_KEYRING: {
		kernel_key *auth = c->request_key_auth;
		if (!auth)
			return key_ref_of_error(-ENOKEY);
		down_read(&auth->sem);
		auto *rka = static_cast<request_key_auth *>(auth->payload[0]);
		if (key_test_flag(auth, KEY_FLAG_REVOKED) || !rka) {
			up_read(&auth->sem);
			return key_ref_of_error(-EKEYREVOKED);
		}
		key = key_hold(rka->dest_keyring);
		up_read(&auth->sem);
		if (!key)
			return key_ref_of_error(-ENOKEY);
		break;
	}
	default:
		return key_ref_of_error(-EINVAL);
	}
	/* Special keyrings are always possessed. */
	return lookup_user_key_check(key, make_key_ref(key, true), c, options, need, 0);
}

} // namespace

key_ref_t lookup_user_key(s32 id, unsigned options, int need)
{
	return id > 0 ? lookup_user_key_serial(id, options, need)
		      : lookup_user_key_special(id, options, need);
}

void key_fs_uid_follow(cred *c)
{
	if (!c->thread_keyring)
		return;
	down_write(&c->thread_keyring->sem);
	c->thread_keyring->uid = c->fsuid;
	up_write(&c->thread_keyring->sem);
}

void key_fs_gid_follow(cred *c)
{
	if (!c->thread_keyring)
		return;
	down_write(&c->thread_keyring->sem);
	c->thread_keyring->gid = c->fsgid;
	up_write(&c->thread_keyring->sem);
}

void key_change_session_keyring(task_work_entry *work)
{
	auto *p = record_of(work, session_replacement, work);
	cred *c = p->c;
	task_struct *me = get_current();
	if (me->flags & TASK_FLAG_EXITING) {
		session_replacement_free(p);
		return;
	}
	const cred *old = current_cred();
	if (!old->ucounts_ref) {
		pr_warn_once("In %s get_ucounts failed\n", "key_change_session_keyring");
		session_replacement_free(p);
		return;
	}
	c->uid = old->uid;
	c->euid = old->euid;
	c->suid = old->suid;
	c->fsuid = old->fsuid;
	c->gid = old->gid;
	c->egid = old->egid;
	c->sgid = old->sgid;
	c->fsgid = old->fsgid;
	c->user = uid_entry_hold(old->user);
	c->ucounts_ref = ucounts_hold(old->ucounts_ref);
	c->user_ns = old->user_ns;
	c->group_info = old->group_info;
	if (c->group_info)
		refcount_inc(&c->group_info->usage);
	c->securebits = old->securebits;
	c->cap_inheritable = old->cap_inheritable;
	c->cap_permitted = old->cap_permitted;
	c->cap_effective = old->cap_effective;
	c->cap_bset = old->cap_bset;
	c->cap_ambient = old->cap_ambient;
	c->jit_keyring = old->jit_keyring;
	c->thread_keyring = key_hold(old->thread_keyring);
	c->process_keyring = key_hold(old->process_keyring);
	p->c = nullptr;
	(void)cred_commit(c);
	kfree(p);
}

} // extern "C"

/* Command 18: the caller's session keyring becomes its parent's at the parent's next return. */
long key_session_to_parent(void)
{
	key_ref_t r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	auto *p =
	    static_cast<session_replacement *>(kzalloc(sizeof(session_replacement), GFP_KERNEL));
	cred *blank = p ? cred_alloc_empty() : nullptr;
	if (!blank) {
		kfree(p);
		key_put(key_ref_to_ptr(r));
		return -ENOMEM;
	}
	blank->session_keyring = key_ref_to_ptr(r);
	p->c = blank;
	p->work.func = key_change_session_keyring;
	task_struct *me = get_current();
	const cred *mine = current_cred();
	task_work_entry *cancelled = nullptr;
	long ret = -EPERM;
	unsigned long flags;
	spin_lock_irqsave(&tasklist_lock, flags);
	task_struct *parent = me->real_parent;
	const cred *pc = parent ? parent->real_cred : nullptr;
	if (!parent || parent->tgid <= 1 || !parent->mm ||
	    (parent->signal && parent->signal->nr_threads > 1))
		goto unlock;
	if (pc == mine || pc->session_keyring == mine->session_keyring) {
		ret = 0;
		goto unlock;
	}
	if (!uid_eq(pc->uid, mine->euid) || !uid_eq(pc->euid, mine->euid) ||
	    !uid_eq(pc->suid, mine->euid) || !gid_eq(pc->gid, mine->egid) ||
	    !gid_eq(pc->egid, mine->egid) || !gid_eq(pc->sgid, mine->egid))
		goto unlock;
	if ((pc->session_keyring && !uid_eq(pc->session_keyring->uid, mine->euid)) ||
	    !uid_eq(mine->session_keyring->uid, mine->euid))
		goto unlock;
	cancelled = task_work_cancel_by_func(parent, key_change_session_keyring);
	ret = task_work_push(parent, &p->work, TASK_WORK_NOTIFY_RESUME);
	if (!ret)
		p = nullptr;
unlock:
	spin_unlock_irqrestore(&tasklist_lock, flags);
	if (cancelled)
		session_replacement_free(record_of(cancelled, session_replacement, work));
	if (p)
		session_replacement_free(p);
	return ret;
}
