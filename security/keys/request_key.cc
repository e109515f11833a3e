/*
 * Keys built on request: when a search of the caller's keyrings finds
 * nothing, an uninstantiated key is linked where the caller wants it, an
 * authorisation key carrying the request is made, and the type's
 * constructor or the request program "/sbin/request-key" is run to
 * instantiate or reject the key; waiters sleep until it leaves that state.
 */
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/umh.h>
#include <norva/wait.h>

#include <asm/current.h>

#include "internal.h"

namespace
{

constexpr unsigned KEY_NEGATIVE_TIMEOUT = 60; /* seconds a failed construction is remembered */

request_key_auth *auth_record(const kernel_key *authkey)
{
	return static_cast<request_key_auth *>(authkey->payload[0]);
}

int auth_instantiate(kernel_key *key, key_prep_payload *prep)
{
	key->payload[0] = const_cast<void *>(prep->data);
	return 0;
}

int auth_parse(key_prep_payload *)
{
	return 0;
}

void auth_describe(const kernel_key *key, seq_file *m)
{
	seq_puts(m, "key:");
	seq_puts(m, key->index_key.description);
	request_key_auth *rka = auth_record(key);
	if (key->state == 1 && rka)
		seq_printf(m, " pid:%d ci:%zu", pid_vnr(rka->pid), rka->callout_len);
}

long auth_read(const kernel_key *key, char *buffer, size_t buflen)
{
	request_key_auth *rka = auth_record(key);
	if (!rka)
		return -EKEYREVOKED;
	size_t n = rka->callout_len;
	if (buffer && buflen) {
		if (buflen < n)
			n = buflen;
		KLIBC(memcpy)(buffer, rka->callout_info, n);
	}
	return long(rka->callout_len);
}

void auth_detach(kernel_key *key)
{
	request_key_auth *rka = auth_record(key);
	key->payload[0] = nullptr;
	if (rka)
		request_key_auth_put(rka);
}

/* The request program's keyring, installed as its session keyring before it runs. */
int upcall_init(usermodehelper_request *req, cred *c)
{
	auto *keyring = static_cast<kernel_key *>(req->data);
	key_put(c->session_keyring);
	c->session_keyring = key_hold(keyring);
	return 0;
}

void upcall_cleanup(usermodehelper_request *req)
{
	key_put(static_cast<kernel_key *>(req->data));
}

/* Runs "/sbin/request-key" for the authorisation key's target and waits for it. */
int request_program_run(kernel_key *authkey)
{
	request_key_auth *rka = auth_record(authkey);
	kernel_key *key = rka->target_key;
	const cred *c = current_cred();
	kernel_key *user_session;
	int ret = user_keyrings_get(nullptr, &user_session);
	if (ret < 0) {
		complete_request_key(authkey, ret);
		return ret;
	}
	char desc[20];
	(void)snprintf(desc, sizeof(desc), "_req.%u", unsigned(key->serial));
	kernel_key *keyring =
	    keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
			  KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (is_error_ptr(keyring)) {
		ret = int(ptr_error(keyring));
		key_put(user_session);
		complete_request_key(authkey, ret);
		return ret;
	}
	ret = keyring_link_key(keyring, authkey);
	if (!ret) {
		char serial[12], uid[12], gid[12], thread[12], process[12], session[12];
		kernel_key *ses = c->session_keyring ? c->session_keyring : user_session;
		(void)snprintf(serial, sizeof(serial), "%d", key->serial);
		(void)snprintf(uid, sizeof(uid), "%d", int(from_kuid(&init_user_ns, c->fsuid)));
		(void)snprintf(gid, sizeof(gid), "%d", int(from_kgid(&init_user_ns, c->fsgid)));
		(void)snprintf(thread, sizeof(thread), "%d",
			       c->thread_keyring ? c->thread_keyring->serial : 0);
		(void)snprintf(process, sizeof(process), "%d",
			       c->process_keyring ? c->process_keyring->serial : 0);
		(void)snprintf(session, sizeof(session), "%d", ses ? ses->serial : 0);
		char path[] = "/sbin/request-key";
		char home[] = "HOME=/";
		char env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
		char *argv[] = {path, rka->op, serial, uid, gid, thread, process, session, nullptr};
		char *envp[] = {home, env_path, nullptr};
		usermodehelper_request *req = usermodehelper_request_setup(
		    path, argv, envp, GFP_KERNEL, upcall_init, upcall_cleanup, key_hold(keyring));
		if (!req) {
			key_put(keyring);
			ret = -ENOMEM;
		} else {
			ret = usermodehelper_request_run(req, UMH_WAIT_PROC);
		}
		/* The program's exit status says nothing: the key's state does. */
		if (ret >= 0)
			ret = key_test_flag(key, KEY_FLAG_USER_CONSTRUCT) || key_validate(key) < 0
				  ? -ENOKEY
				  : 0;
	}
	key_put(keyring);
	key_put(user_session);
	complete_request_key(authkey, ret);
	return ret;
}

/* Where a key built on request is linked: a held reference, none, or an error. */
kernel_key *construction_destination(kernel_key *dest)
{
	if (dest)
		return key_hold(dest);
	const cred *c = current_cred();
	kernel_key *found = nullptr;
	switch (c->jit_keyring) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		if (c->request_key_auth) {
			down_read(&c->request_key_auth->sem);
			request_key_auth *rka = auth_record(c->request_key_auth);
			if (rka && !key_test_flag(c->request_key_auth, KEY_FLAG_REVOKED))
				found = key_hold(rka->dest_keyring);
			up_read(&c->request_key_auth->sem);
			if (found)
				return found;
		}
		[[fallthrough]];
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		if ((found = key_hold(c->thread_keyring)))
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		if ((found = key_hold(c->process_keyring)))
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
		if ((found = key_hold(c->session_keyring)))
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING: {
		int ret = user_keyrings_get(nullptr, &found);
		if (ret < 0)
			return error_ptr<kernel_key>(ret);
		break;
	}
	case KEY_REQKEY_DEFL_USER_KEYRING: {
		int ret = user_keyrings_get(&found, nullptr);
		if (ret < 0)
			return error_ptr<kernel_key>(ret);
		break;
	}
	default:
		return error_ptr<kernel_key>(-EINVAL);
	}
	int ret = key_check_permission(make_key_ref(found, true), c, KEY_NEED_WRITE);
	if (ret) {
		key_put(found);
		return error_ptr<kernel_key>(ret);
	}
	return found;
}

/*
 * Allocates the key to build and links it into dest, unless a key that
 * another task made meanwhile is found: then that one (*existing) is linked
 * and returned.
 */
kernel_key *construction_key_alloc(key_search *ctx, kernel_key *dest, bool *existing)
{
	const cred *c = ctx->c;
	key_type *type = ctx->type;
	key_owner_quota *user = key_owner_find(c->fsuid);
	if (!user)
		return error_ptr<kernel_key>(-ENOMEM);
	mutex *cons = key_owner_construct_mutex(user);
	mutex_lock(cons);
	u32 perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
	if (type->read)
		perm |= KEY_POS_READ;
	if (type == &key_type_keyring || type->update)
		perm |= KEY_POS_WRITE;
	kernel_key *key = key_allocate(type, ctx->description, c->fsuid, c->fsgid, c, perm,
				       KEY_ALLOC_IN_QUOTA, nullptr);
	if (is_error_ptr(key)) {
		mutex_unlock(cons);
		key_owner_drop(user);
		return key;
	}
	key->flags |= 1ul << KEY_FLAG_USER_CONSTRUCT;
	int ret = dest ? key_link_mutex(dest, &key->index_key) : 0;
	if (ret) {
		mutex_unlock(cons);
		key_owner_drop(user);
		key_put(key);
		return error_ptr<kernel_key>(ret);
	}
	mutex_lock(&key_construction_mutex);
	key_ref_t found = process_keyrings_search(ctx);
	kernel_key *result = key;
	*existing = false;
	if (!key_ref_is_error(found)) {
		result = key_ref_to_ptr(found);
		*existing = true;
	}
	assoc_array_edit_script *edit = nullptr;
	if (dest) {
		edit = key_link_begin(dest, &result->index_key);
		if (is_error_ptr(edit)) {
			ret = int(ptr_error(edit));
			edit = nullptr;
		} else {
			/* Only the new key meets the restriction; one found meanwhile is linked
			 * with the cycle check alone. */
			if (!*existing)
				ret = key_link_check_restriction(dest, result);
			if (!ret)
				ret = key_link_check_cycle(dest, result);
			if (!ret)
				key_link_commit(dest, result, &edit);
		}
	}
	mutex_unlock(&key_construction_mutex);
	if (dest)
		key_link_end(dest, &key->index_key, edit);
	mutex_unlock(cons);
	key_owner_drop(user);
	if (*existing)
		key_put(key);
	if (ret) {
		key_put(result);
		return error_ptr<kernel_key>(ret);
	}
	return result;
}

} // namespace

void request_key_auth_put(request_key_auth *rka)
{
	if (!atomic_dec_and_test(&rka->usage))
		return;
	cred_ref_drop(rka->cred);
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	put_pid(rka->pid);
	kfree_sensitive(rka->callout_info);
	kfree(rka);
}

key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(request_key_auth),
    .flags = 0,
    .check_description = nullptr,
    .parse = auth_parse,
    .free_parse = nullptr,
    .instantiate = auth_instantiate,
    .update = nullptr,
    .prepare_match = nullptr,
    .free_match = nullptr,
    .revoke = auth_detach,
    .destroy = auth_detach,
    .describe = auth_describe,
    .read = auth_read,
    .construct = nullptr,
    .find_restriction = nullptr,
    .asym_info = nullptr,
    .asym_transform = nullptr,
    .asym_verify = nullptr,
    .id = 0,
    .link = {},
};

extern "C" {

kernel_key *key_auth_token_create(kernel_key *target, const char *op, const void *callout_info,
				  size_t callout_len, kernel_key *dest_keyring)
{
	auto *rka = static_cast<request_key_auth *>(kzalloc(sizeof(request_key_auth), GFP_KERNEL));
	if (!rka)
		return error_ptr<kernel_key>(-ENOMEM);
	rka->callout_info = kmalloc(callout_len ? callout_len : 1, GFP_KERNEL);
	if (!rka->callout_info) {
		kfree(rka);
		return error_ptr<kernel_key>(-ENOMEM);
	}
	KLIBC(memcpy)(rka->callout_info, callout_info, callout_len);
	rka->callout_len = callout_len;
	atomic_set(&rka->usage, 1);
	(void)strscpy(rka->op, op);
	const cred *c = current_cred();
	if (c->request_key_auth) {
		/* A request made while building another key is made for the first requestor. */
		down_read(&c->request_key_auth->sem);
		request_key_auth *irka = auth_record(c->request_key_auth);
		if (!irka || key_test_flag(c->request_key_auth, KEY_FLAG_REVOKED)) {
			up_read(&c->request_key_auth->sem);
			kfree_sensitive(rka->callout_info);
			kfree(rka);
			return error_ptr<kernel_key>(-EKEYREVOKED);
		}
		rka->cred = get_cred(irka->cred);
		rka->pid = get_pid(irka->pid);
		up_read(&c->request_key_auth->sem);
	} else {
		rka->cred = get_cred(c);
		rka->pid = get_task_pid(get_current(), PIDTYPE_TGID);
	}
	rka->target_key = key_hold(target);
	rka->dest_keyring = key_hold(dest_keyring);
	char desc[12];
	(void)snprintf(desc, sizeof(desc), "%x", unsigned(target->serial));
	kernel_key *authkey =
	    key_allocate(&key_type_request_key_auth, desc, c->fsuid, c->fsgid, c,
			 KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
			 KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	if (is_error_ptr(authkey)) {
		request_key_auth_put(rka);
		return authkey;
	}
	int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
	if (ret) {
		request_key_auth_put(rka);
		key_put(authkey);
		return error_ptr<kernel_key>(ret);
	}
	return authkey;
}

kernel_key *key_auth_token_find(s32 target_serial)
{
	char desc[12];
	(void)snprintf(desc, sizeof(desc), "%x", unsigned(target_serial));
	key_search ctx;
	ctx.type = &key_type_request_key_auth;
	ctx.description = desc;
	ctx.c = current_cred();
	ctx.flags = SEARCH_DO_STATE_CHECK | SEARCH_RECURSE;
	key_search_prepare(&ctx);
	key_ref_t r = process_keyrings_search(&ctx);
	if (key_ref_is_error(r)) {
		long err = key_ref_error(r);
		return error_ptr<kernel_key>(err == -EAGAIN ? -ENOKEY : err);
	}
	kernel_key *authkey = key_ref_to_ptr(r);
	if (key_test_flag(authkey, KEY_FLAG_REVOKED)) {
		key_put(authkey);
		return error_ptr<kernel_key>(-EKEYREVOKED);
	}
	return authkey;
}

void complete_request_key(kernel_key *authkey, int error)
{
	request_key_auth *rka = auth_record(authkey);
	if (error < 0 && rka) {
		(void)key_instantiate_negative(rka->target_key, KEY_NEGATIVE_TIMEOUT, ENOKEY,
					       nullptr, authkey);
		return;
	}
	key_revoke(authkey);
}

int key_wait_constructed(kernel_key *key, bool interruptible)
{
	while (key_test_flag(key, KEY_FLAG_USER_CONSTRUCT)) {
		int ret = out_of_line_wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT, bit_wait,
						  interruptible ? TASK_INTERRUPTIBLE
								: TASK_UNINTERRUPTIBLE);
		if (ret)
			return -ERESTARTSYS;
	}
	if (key->state < 0)
		return key->state;
	return key_validate(key);
}

kernel_key *key_request_construct(key_type *type, const char *description, key_domain_tag *,
				  const void *callout_info, size_t callout_len, void *aux,
				  kernel_key *dest_keyring, unsigned)
{
	if (KLIBC(strlen)(description) > 4095)
		return error_ptr<kernel_key>(-EINVAL);
	key_search ctx;
	ctx.type = type;
	ctx.description = description;
	ctx.c = current_cred();
	ctx.flags = SEARCH_DO_STATE_CHECK | SEARCH_SKIP_EXPIRED | SEARCH_RECURSE;
	key_search_prepare(&ctx);
	/* The type's own match, released when the request ends. */
	if (int ret = key_search_match_prepare(&ctx))
		return error_ptr<kernel_key>(ret);
	struct match_release {
		key_search *ctx;
		~match_release() { key_search_match_release(ctx); }
	} release = {&ctx};
	key_ref_t found = process_keyrings_search(&ctx);
	if (!key_ref_is_error(found)) {
		kernel_key *key = key_ref_to_ptr(found);
		if (dest_keyring) {
			int ret = key_check_permission(found, ctx.c, KEY_NEED_LINK);
			if (!ret)
				ret = keyring_link_key(dest_keyring, key);
			if (ret) {
				key_put(key);
				return error_ptr<kernel_key>(ret);
			}
		}
		return key;
	}
	if (key_ref_error(found) != -EAGAIN)
		return error_ptr<kernel_key>(key_ref_error(found));
	if (!callout_info)
		return error_ptr<kernel_key>(-ENOKEY);
	if (type == &key_type_keyring)
		return error_ptr<kernel_key>(-EPERM);

	kernel_key *dest = construction_destination(dest_keyring);
	if (is_error_ptr(dest))
		return dest;
	bool existing;
	kernel_key *key = construction_key_alloc(&ctx, dest, &existing);
	if (is_error_ptr(key) || existing) {
		key_put(dest);
		return key;
	}
	kernel_key *authkey = key_auth_token_create(key, "create", callout_info, callout_len, dest);
	int ret;
	if (is_error_ptr(authkey)) {
		ret = int(ptr_error(authkey));
	} else {
		(void)aux;
		ret =
		    type->construct ? type->construct(key, authkey) : request_program_run(authkey);
		WARN_ON(ret < 0 && !key_test_flag(authkey, KEY_FLAG_INVALIDATED));
		key_put(authkey);
	}
	key_put(dest);
	if (ret < 0) {
		(void)key_instantiate_negative(key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, nullptr);
		key_put(key);
		return error_ptr<kernel_key>(ret);
	}
	return key;
}

kernel_key *request_key_with_auxdata(key_type *type, const char *description, key_domain_tag *tag,
				     const void *callout_info, size_t callout_len, void *aux)
{
	kernel_key *key = key_request_construct(type, description, tag, callout_info, callout_len,
						aux, nullptr, KEY_ALLOC_IN_QUOTA);
	if (is_error_ptr(key))
		return key;
	int ret = key_wait_constructed(key, false);
	if (ret < 0) {
		key_put(key);
		return error_ptr<kernel_key>(ret);
	}
	return key;
}

kernel_key *request_key_tag(key_type *type, const char *description, key_domain_tag *tag,
			    const char *callout_info)
{
	size_t len = callout_info ? KLIBC(strlen)(callout_info) : 0;
	return request_key_with_auxdata(type, description, tag, callout_info, len, nullptr);
}

} // extern "C"
