/*
 * The key calls (add a key, request a key, key control), the permission
 * check, the resolution of key IDs with the caller's thread and process
 * keyrings, and the two /proc files that list keys and their owners.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/key.h>
#include <norva/panic.h>
#include <norva/proc_fs.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>

#include <asm/current.h>

#include "internal.h"

namespace
{

/*
 * Up to size bytes of a user string into dst: its length, size when no NUL
 * comes within them, or -EFAULT. A small buffer's worth is copied in at
 * most two goes when all of it is readable, the first short enough for the
 * usual names; near an unreadable page it goes by words.
 */
long key_copy_user_chars(char *dst, const char *src, long size)
{
	// With size 32 and the name "user", the first copy takes 8 bytes, the scan meets the NUL at
	// index 4 and 4 is returned. A 12-character name goes on to a second copy of the remaining 24
	// bytes and returns 12.
	constexpr long ONE_COPY_MAX = 64, FIRST_COPY = 8;
	if (size <= ONE_COPY_MAX && user_range_ok(src, size_t(size))) {
		long done = 0;
		for (long part = size < FIRST_COPY ? size : FIRST_COPY; part;
		     done += part, part = size - done) {
			/* The range is tested already: straight into the copy routine. A fault
			 * leaves the rest to the string copy, which reports it. */
			if (ppc_copy_tofrom_user(dst + done, src + done, size_t(part)))
				return user_strncpy(dst, src, size);
			/* A few bytes: looked through in line, not by a call of memchr. */
			for (long i = done; i < done + part; i++)
				if (!dst[i])
					return i;
		}
		// Here dst is full and has no NUL, so a caller has to compare the result with size before
		// it uses dst as a string.
		return size;
	}
	return user_strncpy(dst, src, size);
}

/* A string from user memory of at most max bytes with its NUL: its length, or an error. */
long key_copy_string(char *dst, const char *src, long max)
{
	long n = key_copy_user_chars(dst, src, max);
	if (n < 0)
		return n;
	// A result equal to max means that no NUL was found. For max 32, a name of 31 characters
	// passes and one of 32 is refused.
	if (n >= max)
		return -EINVAL;
	return n;
}

/* A string from user memory of at most max bytes with its NUL, in a buffer of its own size:
 * the buffer, or an error pointer. */
char *key_dup_string(const char *src, long max)
{
	/* The length with the NUL, or max + 1 when none lies within max bytes. */
	long n = user_strnlen(src, max);
	if (n == 0)
		return error_ptr<char>(-EFAULT);
	if (n > max)
		return error_ptr<char>(-EINVAL);
	char *dst = static_cast<char *>(kmalloc(size_t(n), GFP_KERNEL));
	if (!dst)
		return error_ptr<char>(-ENOMEM);
	// User memory can change between the measuring and this copy. For "abc" n is 4 and the copy
	// must report 3. Another count means the string has shrunk, grown or become unreadable, and
	// the buffer is then dropped, as it might lack its NUL or differ from what was measured.
	long copied = user_strncpy(dst, src, n);
	if (copied != n - 1) {
		kfree(dst);
		return error_ptr<char>(copied < 0 ? copied : -EFAULT);
	}
	return dst;
}

/* A type name: at most 31 characters, none beginning with ".". */
long key_get_type_name(char *dst, const char *src)
{
	long n = key_copy_string(dst, src, 32);
	if (n < 0)
		return n;
	if (n == 0)
		return -EINVAL;
	if (dst[0] == '.')
		return -EPERM;
	return 0;
}

// What one pass over the keys needs for its lines: the output, the reader's credentials and the
// time. The time is taken once, so that all lines of a listing measure expiry against the same
// moment.
struct proc_keys_ctx {
	seq_file *m;
	const cred *c;
	s64 now;
};

void proc_keys_line(kernel_key *k, void *arg)
{
	auto *ctx = static_cast<proc_keys_ctx *>(arg);
	user_namespace *ns = ctx->c->user_ns;
	// A key whose owner has no ID in the reader's user namespace is left out altogether. Past this
	// test the owner can be shown as a number the reader understands.
	if (from_kuid(ns, k->uid) == INVALID_UID_VALUE)
		return;
	// The possession test is made just for keys whose possessor bits include view. For the others
	// the check below runs as for a caller who does not possess the key.
	bool possessed = (k->perm & KEY_POS_VIEW) && key_is_possessed_by(k, ctx->c);
	if (key_check_permission(make_key_ref(k, possessed), ctx->c, KEY_NEED_VIEW) < 0)
		return;
	char left[24];
	key_time_left_text(left, sizeof(left), k->expiry, ctx->now);
	auto flag = [k](u32 bit, char c) { return key_test_flag(k, bit) ? c : '-'; };
	seq_printf(ctx->m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", unsigned(k->serial),
		   k->state != 0 ? 'I' : '-', flag(KEY_FLAG_REVOKED, 'R'), flag(KEY_FLAG_DEAD, 'D'),
		   flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'),
		   k->state < 0 ? 'N' : '-', flag(KEY_FLAG_INVALIDATED, 'i'),
		   atomic_read(&k->usage), left, k->perm, int(from_kuid_munged(ns, k->uid)),
		   int(from_kgid_munged(ns, k->gid)), k->index_key.type->name);
	if (k->index_key.type->describe)
		k->index_key.type->describe(k, ctx->m);
	seq_puts(ctx->m, "\n");
}

int proc_keys_show(seq_file *m, void *)
{
	proc_keys_ctx ctx{m, current_cred(), ktime_get_real_seconds()};
	key_for_each(proc_keys_line, &ctx);
	return 0;
}

void proc_key_users_line(key_owner_quota *u, void *arg)
{
	auto *m = static_cast<seq_file *>(arg);
	user_namespace *ns = current_cred()->user_ns;
	u32 uid = from_kuid(ns, u->uid);
	// As in the key list, an owner without an ID in the reader's namespace gets no line.
	if (uid == INVALID_UID_VALUE)
		return;
	// After the usage count come pairs: keys against instantiated keys, then the key count and the
	// byte count charged to the quota, each followed by the limit that holds for this owner.
	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", uid, atomic_read(&u->usage),
		   atomic_read(&u->nkeys), atomic_read(&u->nikeys), u->qnkeys,
		   int(key_owner_limit_keys(u->uid)), int(u->qnbytes),
		   int(key_owner_limit_bytes(u->uid)));
}

int proc_key_users_show(seq_file *m, void *)
{
	key_owner_for_each(proc_key_users_line, m);
	return 0;
}

int key_proc_init(void)
{
	if (!proc_create_single_data("keys", 0, nullptr, proc_keys_show, nullptr))
		panic("Cannot create /proc/keys\n");
	if (!proc_create_single_data("key-users", 0, nullptr, proc_key_users_show, nullptr))
		panic("Cannot create /proc/key-users\n");
	return 0;
}
device_initcall(key_proc_init);

/* Resolves id, retrying with set-attribute permission after -EACCES when asked. */
long keyctl_get_keyring_id(s32 id, int create)
{
	key_ref_t r = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	kernel_key *k = key_ref_to_ptr(r);
	// The serial is read while the reference is still held; after key_put the key may be freed.
	long serial = k->serial;
	key_put(k);
	return serial;
}

long keyctl_update(s32 id, const void *payload, size_t plen)
{
	// An update takes at most 4096 bytes, far fewer than the 1048575 that add_key_call accepts for
	// a new key.
	if (plen > 4096)
		return -EINVAL;
	void *buf = nullptr;
	if (plen) {
		buf = kmalloc(plen, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		// Even a copy that failed part of the way may have brought in secret bytes, so the buffer
		// is wiped as it is freed.
		if (_copy_from_user(buf, payload, plen)) {
			kfree_sensitive(buf);
			return -EFAULT;
		}
	}
	key_ref_t r = lookup_user_key(id, 0, KEY_NEED_WRITE);
	long ret;
	if (key_ref_is_error(r)) {
		ret = key_ref_error(r);
	} else {
		ret = key_update_payload(r, buf, plen);
		key_put(key_ref_to_ptr(r));
	}
	kfree_sensitive(buf);
	return ret;
}

/* Revokes or invalidates a looked-up key unless it is kept; drops the reference. */
long key_end_unless_kept(key_ref_t r, void (*end)(kernel_key *k))
{
	// The caller's reference is used up here on both paths, so keyctl_revoke and keyctl_invalidate
	// must not touch the key after this call.
	kernel_key *k = key_ref_to_ptr(r);
	long ret = 0;
	if (key_test_flag(k, KEY_FLAG_KEEP)) {
		ret = -EPERM;
	} else {
		end(k);
	}
	key_put(k);
	return ret;
}

long keyctl_revoke(s32 id)
{
	key_ref_t r = lookup_user_key(id, 0, KEY_NEED_WRITE);
	// Either write or set-attribute permission is enough to revoke. The second attempt is made
	// after a refusal alone; other errors, such as that of a missing key, go back unchanged.
	if (key_ref_is_error(r) && key_ref_error(r) == -EACCES)
		r = lookup_user_key(id, 0, KEY_NEED_SETATTR);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	return key_end_unless_kept(r, key_revoke);
}

long keyctl_chown(s32 id, u32 user, u32 group)
{
	const cred *c = current_cred();
	kuid_t uid = make_kuid(c->user_ns, user);
	kgid_t gid = make_kgid(c->user_ns, group);
	// The value u32(-1) stands for "leave this one as it is" and has no valid mapping, so it is
	// exempted from the validity test. Other values must map to an ID in the caller's namespace.
	if ((user != u32(-1) && !uid_valid(uid)) || (group != u32(-1) && !gid_valid(gid)))
		return -EINVAL;
	if (user == u32(-1) && group == u32(-1))
		return 0;
	key_ref_t r = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	kernel_key *k = key_ref_to_ptr(r);
	long ret = 0;
	// The semaphore is held from the ownership tests to the change, so that the owner and group
	// compared are still the ones being replaced.
	down_write(&k->sem);
	// Without the capability, the owner may just be restated, not changed. The group may be the
	// key's present one, the caller's filesystem group or one of the caller's supplementary
	// groups.
	if (!capable(CAP_SYS_ADMIN)) {
		if (user != u32(-1) && !uid_eq(uid, k->uid))
			ret = -EACCES;
		if (group != u32(-1) && !gid_eq(gid, k->gid) && !gid_eq(gid, c->fsgid) &&
		    !group_list_search(c->group_info, gid))
			ret = -EACCES;
	}
	// The owner goes first because that step can fail, while setting the group cannot. A failure
	// leaves the group untouched, so a call that asks for both never ends with just the group
	// changed.
	if (!ret && user != u32(-1) && !uid_eq(uid, k->uid))
		ret = key_change_owner(k, uid);
	if (!ret && group != u32(-1))
		k->gid = gid;
	up_write(&k->sem);
	key_put(k);
	return ret;
}

long keyctl_setperm(s32 id, u32 perm)
{
	if (perm & KEY_PERM_INVALID_BITS)
		return -EINVAL;
	key_ref_t r = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	kernel_key *k = key_ref_to_ptr(r);
	long ret = -EACCES;
	down_write(&k->sem);
	// Set-attribute permission got the caller past the lookup, but is not enough to change the
	// mask: the caller must also own the key or be an administrator. Ownership is tested under the
	// semaphore because keyctl_chown changes it there.
	if (capable(CAP_SYS_ADMIN) || uid_eq(k->uid, current_cred()->fsuid)) {
		k->perm = perm;
		ret = 0;
	}
	up_write(&k->sem);
	key_put(k);
	return ret;
}

/*
 * After -EACCES: the key again with the override of a caller that holds the
 * authorisation to build it. keep_first: a caller holding none keeps r's
 * error rather than that of the authorisation look-up.
 */
key_ref_t lookup_with_authority(s32 id, key_ref_t r, bool keep_first)
{
	// Just a refusal on a real serial number goes further. Special IDs, which are zero or
	// negative, cannot be matched with an authorisation, as that is found by the serial of the key
	// to be built.
	if (!key_ref_is_error(r) || key_ref_error(r) != -EACCES || id <= 0)
		return r;
	kernel_key *auth = key_auth_token_find(id);
	if (is_error_ptr(auth))
		return keep_first ? r : key_ref_of_error(ptr_error(auth));
	// Finding the token is the proof that was needed, so its reference can go at once. The second
	// lookup passes an override for which key_check_permission grants access without looking at
	// the key's mask.
	key_put(auth);
	return lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
}

long keyctl_describe(s32 id, char *buffer, size_t buflen)
{
	key_ref_t r =
	    lookup_with_authority(id, lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW), true);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	kernel_key *k = key_ref_to_ptr(r);
	user_namespace *ns = current_cred()->user_ns;
	// With a type name of 31 characters, the longest that key_get_type_name accepts, the text
	// takes 31 + 11 + 11 + 8 characters and 4 semicolons, 65 in all, which fits with its NUL.
	char head[80];
	int n =
	    snprintf(head, sizeof(head), "%s;%d;%d;%08x;", k->index_key.type->name,
		     int(from_kuid_munged(ns, k->uid)), int(from_kgid_munged(ns, k->gid)), k->perm);
	size_t dlen = KLIBC(strlen)(k->index_key.description);
	// The total counts the NUL. For type "user", IDs 1000 and 1000 and a full mask, the head has
	// 24 characters; with the description "foo" the total is 24 + 3 + 1 = 28. A buffer of 27 bytes
	// receives nothing, yet 28 is returned, so the caller can come back with enough room.
	long total = long(n) + long(dlen) + 1;
	long ret = total;
	if (buffer && buflen >= size_t(total)) {
		if (_copy_to_user(buffer, head, size_t(n)) ||
		    _copy_to_user(buffer + n, k->index_key.description, dlen + 1))
			ret = -EFAULT;
	}
	key_put(k);
	return ret;
}

/*
 * The key a command acts on: looked up with the caller's rights, or, when
 * that fails, by a system administrator on a key that lets root do it
 * (root_flag). The first lookup's error when neither works.
 */
key_ref_t lookup_or_root_override(s32 id, unsigned lookup, int need, int root_flag)
{
	key_ref_t r = lookup_user_key(id, lookup, need);
	if (!key_ref_is_error(r))
		return r;
	key_ref_t first = r;
	// From here on the first error is what the caller sees unless the override succeeds. An
	// administrator therefore gets the same answer as others for a key that does not carry
	// root_flag.
	if (!capable(CAP_SYS_ADMIN))
		return first;
	r = lookup_user_key(id, 0, KEY_SYSADMIN_OVERRIDE);
	if (key_ref_is_error(r))
		return first;
	// The override lookup hands out keys without a permission check, so this flag is what limits
	// an administrator to keys marked for the command. The reference has to be dropped when the
	// flag is absent.
	if (!key_test_flag(key_ref_to_ptr(r), root_flag)) {
		key_put(key_ref_to_ptr(r));
		return first;
	}
	return r;
}

long keyctl_clear(s32 id)
{
	key_ref_t r =
	    lookup_or_root_override(id, KEY_LOOKUP_CREATE, KEY_NEED_WRITE, KEY_FLAG_ROOT_CAN_CLEAR);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	kernel_key *k = key_ref_to_ptr(r);
	long ret = key_test_flag(k, KEY_FLAG_KEEP) ? -EPERM : keyring_empty(k);
	key_put(k);
	return ret;
}

long keyctl_link(s32 id, s32 ringid)
{
	key_ref_t ring = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (key_ref_is_error(ring))
		return key_ref_error(ring);
	key_ref_t key = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	long ret;
	if (key_ref_is_error(key)) {
		ret = key_ref_error(key);
	} else {
		ret = keyring_link_key(key_ref_to_ptr(ring), key_ref_to_ptr(key));
		key_put(key_ref_to_ptr(key));
	}
	key_put(key_ref_to_ptr(ring));
	return ret;
}

long keyctl_unlink(s32 id, s32 ringid)
{
	key_ref_t ring = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
	if (key_ref_is_error(ring))
		return key_ref_error(ring);
	// The right to unlink comes from write permission on the keyring: key_check_permission grants
	// KEY_NEED_UNLINK without consulting the key's mask. KEY_LOOKUP_PARTIAL lets a key be removed
	// whose construction has not finished.
	key_ref_t key = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
	long ret;
	if (key_ref_is_error(key)) {
		ret = key_ref_error(key);
	} else {
		kernel_key *k = key_ref_to_ptr(key), *kr = key_ref_to_ptr(ring);
		// The removal is refused when both the key and the keyring are marked to be kept. If just
		// one of them is, the link may go.
		if (key_test_flag(k, KEY_FLAG_KEEP) && key_test_flag(kr, KEY_FLAG_KEEP))
			ret = -EPERM;
		else
			ret = keyring_unlink_key(kr, k);
		key_put(k);
	}
	key_put(key_ref_to_ptr(ring));
	return ret;
}

long keyctl_search(s32 ringid, const char *type_name, const char *description, s32 destid)
{
	char type[32];
	long ret = key_get_type_name(type, type_name);
	if (ret < 0)
		return ret;
	/* Short descriptions, the usual ones, are copied to the stack in one pass. */
	char short_desc[64];
	char *desc = short_desc;
	long n = key_copy_user_chars(short_desc, description, sizeof(short_desc));
	if (n < 0)
		return n;
	// A description of 63 characters fits with its NUL and is used from the stack. From 64 on the
	// count comes back as 64, and the whole string is fetched again into a heap buffer.
	if (n >= long(sizeof(short_desc))) {
		desc = key_dup_string(description, 4096);
		if (is_error_ptr(desc))
			return ptr_error(desc);
		n = long(KLIBC(strlen)(desc));
	}
	// Zero means that no reference is held, which is what the cleanup at out tests. Failed lookups
	// therefore reset their variable to zero, or an error value would be released as a key. The
	// variables stand before the first goto because C++ forbids jumping over an initialisation.
	key_ref_t ring = 0, dest = 0;
	key_type *t = nullptr;
	key_ref_t found = 0;
	ring = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
	if (key_ref_is_error(ring)) {
		ret = key_ref_error(ring);
		ring = 0;
		goto out;
	}
	if (destid) {
		dest = lookup_user_key(destid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (key_ref_is_error(dest)) {
			ret = key_ref_error(dest);
			dest = 0;
			goto out;
		}
	}
	t = key_type_find(type);
	if (is_error_ptr(t)) {
		ret = ptr_error(t);
		t = nullptr;
		goto out;
	}
	/* lookup_user_key has checked the keyring's search permission. */
	found =
	    keyring_search_key_len(ring, t, desc, size_t(n), SEARCH_RECURSE | SEARCH_START_CHECKED);
	key_type_release(t);
	if (key_ref_is_error(found)) {
		ret = key_ref_error(found);
		// The search's -EAGAIN is turned into -ENOKEY, so the caller is told that the key was not
		// found rather than invited to try again.
		if (ret == -EAGAIN)
			ret = -ENOKEY;
		found = 0;
		goto out;
	}
	ret = key_ref_to_ptr(found)->serial;
	if (dest) {
		// Finding the key took search permission; putting it into another keyring also needs link
		// permission on it. A failure in this step replaces the serial, so a positive result means
		// that the requested link was made.
		long err = key_check_permission(found, current_cred(), KEY_NEED_LINK);
		if (!err)
			err = keyring_link_key(key_ref_to_ptr(dest), key_ref_to_ptr(found));
		if (err)
			ret = err;
	}
out:
	if (found)
		key_put(key_ref_to_ptr(found));
	if (dest)
		key_put(key_ref_to_ptr(dest));
	if (ring)
		key_put(key_ref_to_ptr(ring));
	if (desc != short_desc)
		kfree(desc);
	return ret;
}

long keyctl_read(s32 id, char *buffer, size_t buflen)
{
	// The permission check is put off because this function applies a rule of its own below, in
	// which possession can stand in for read permission. Until then the reference proves just that
	// the key exists.
	key_ref_t r = lookup_user_key(id, 0, KEY_DEFER_PERM_CHECK);
	if (key_ref_is_error(r))
		return -ENOKEY;
	kernel_key *k = key_ref_to_ptr(r);
	long ret;
	char *kbuf = nullptr;
	size_t ksize = 0;
	/*
	 * An invalidated key is gone, whether or not the collector has
	 * unlinked it yet (and so taken away its possession).
	 */
	if (key_test_flag(k, KEY_FLAG_INVALIDATED)) {
		ret = -ENOKEY;
		goto out;
	}
	// A negative state is the error with which the key was rejected, and the reader gets that same
	// error.
	if (k->state < 0) {
		ret = k->state;
		goto out;
	}
	ret = key_check_permission(r, current_cred(), KEY_NEED_READ);
	if (ret == -EACCES && is_key_possessed(r))
		ret = 0;
	if (ret)
		goto out;
	ret = -EOPNOTSUPP;
	if (!k->index_key.type->read)
		goto out;
	down_read(&k->sem);
	// The key is validated under the semaphore, just before its payload is read, since it may have
	// been revoked or have expired after the lookup.
	ret = key_validate(k);
	if (!ret && (!buffer || !buflen))
		ret = k->index_key.type->read(k, nullptr, 0);
	else if (!ret) {
		// A buffer of up to 4096 bytes is matched at once. For a larger one the first read gets no
		// buffer and just tells the length, so that a huge buflen does not lead to a huge
		// allocation. With buflen 1000000 and a payload of 5000 bytes, the first round returns
		// 5000 and the second allocates 5000 and reads it.
		ksize = buflen <= 4096 ? buflen : 0;
		for (;;) {
			if (ksize) {
				kbuf = static_cast<char *>(kmalloc(ksize, GFP_KERNEL));
				if (!kbuf) {
					ret = -ENOMEM;
					break;
				}
			}
			ret = k->index_key.type->read(k, kbuf, ksize);
			// A payload larger than the user's buffer is not copied even in part; its length is
			// returned so that the caller can make room.
			if (ret < 0 || size_t(ret) > buflen)
				break;
			if (size_t(ret) <= ksize) {
				// Copying to user memory can fault and sleep, so it is done without the semaphore,
				// from the private copy. The lock is taken again afterwards because the exit below
				// the loop releases it for all paths.
				up_read(&k->sem);
				if (_copy_to_user(buffer, kbuf, size_t(ret)))
					ret = -EFAULT;
				down_read(&k->sem);
				break;
			}
			// The payload did not fit, so the buffer is wiped and the next round uses the length
			// just reported. Clearing the pointer keeps the exit path from freeing it twice.
			kfree_sensitive(kbuf);
			kbuf = nullptr;
			ksize = size_t(ret);
		}
	}
	up_read(&k->sem);
out:
	kfree_sensitive(kbuf);
	key_put(k);
	return ret;
}

long keyctl_set_timeout(s32 id, unsigned seconds)
{
	key_ref_t r = lookup_with_authority(
	    id, lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR),
	    true);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	kernel_key *k = key_ref_to_ptr(r);
	long ret = 0;
	// A key marked to be kept gets no timeout, just as key_end_unless_kept refuses to end it;
	// expiry would be a way round that refusal.
	if (key_test_flag(k, KEY_FLAG_KEEP))
		ret = -EPERM;
	else
		key_set_timeout(k, seconds);
	key_put(k);
	return ret;
}

long keyctl_get_security(s32 id, char *buffer, size_t buflen)
{
	key_ref_t r = lookup_with_authority(
	    id, lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW), false);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	// The lookup serves just to check that the caller may view the key. The answer is the same for
	// all keys: an empty label, which is one NUL byte and a length of 1, reported even when no
	// buffer is given.
	key_put(key_ref_to_ptr(r));
	if (buffer && buflen) {
		char zero = 0;
		if (_copy_to_user(buffer, &zero, 1))
			return -EFAULT;
	}
	return 1;
}

long keyctl_invalidate(s32 id)
{
	key_ref_t r = lookup_or_root_override(id, 0, KEY_NEED_SEARCH, KEY_FLAG_ROOT_CAN_INVAL);
	if (key_ref_is_error(r))
		return key_ref_error(r);
	return key_end_unless_kept(r, key_invalidate);
}

long keyctl_restrict(s32 id, const char *type_name, const char *text)
{
	// Type and restriction text come together or not at all. Without them, null is passed for both
	// to keyring_set_restriction.
	if (!type_name != !text)
		return -EINVAL;
	char type[32];
	char *restriction = nullptr;
	if (type_name) {
		long ret = key_get_type_name(type, type_name);
		if (ret < 0)
			return ret;
		restriction = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
		if (!restriction)
			return -ENOMEM;
		ret = key_copy_string(restriction, text, 4096);
		if (ret < 0) {
			kfree(restriction);
			return ret;
		}
	}
	key_ref_t r = lookup_user_key(id, 0, KEY_NEED_SETATTR);
	long ret;
	if (key_ref_is_error(r)) {
		ret = key_ref_error(r);
	} else {
		ret = keyring_set_restriction(r, type_name ? type : nullptr, restriction);
		key_put(key_ref_to_ptr(r));
	}
	kfree(restriction);
	return ret;
}

long keyctl_move(s32 id, s32 from_id, s32 to_id, unsigned flags)
{
	// Bit 0 is the one flag accepted; a call with any other bit set is refused before a key is
	// looked up.
	if (flags & ~1u)
		return -EINVAL;
	key_ref_t key = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	if (key_ref_is_error(key))
		return key_ref_error(key);
	long ret;
	key_ref_t from = lookup_user_key(from_id, 0, KEY_NEED_WRITE);
	if (key_ref_is_error(from)) {
		ret = key_ref_error(from);
	} else {
		key_ref_t to = lookup_user_key(to_id, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (key_ref_is_error(to)) {
			ret = key_ref_error(to);
		} else {
			// Moving needs link permission on the key and write permission on both keyrings. The
			// nesting makes each failure release just the references taken before it.
			ret = keyring_move_key(key_ref_to_ptr(key), key_ref_to_ptr(from),
					       key_ref_to_ptr(to), flags);
			key_put(key_ref_to_ptr(to));
		}
		key_put(key_ref_to_ptr(from));
	}
	key_put(key_ref_to_ptr(key));
	return ret;
}

long keyctl_capabilities(unsigned char *buffer, size_t buflen)
{
	const unsigned char caps[2] = {0xe9, 0x03};
	if (buffer && buflen) {
		size_t n = buflen < 2 ? buflen : 2;
		if (_copy_to_user(buffer, caps, n))
			return -EFAULT;
		// The rest of a longer buffer is zeroed, so a caller that knows of more capability bytes
		// reads them as absent. With buflen 8, 2 bytes are copied and 6 cleared; the result is 2
		// whatever the buffer's size.
		if (buflen > 2 && __arch_clear_user(buffer + 2, buflen - 2))
			return -EFAULT;
	}
	return 2;
}

long keyctl_join_session(const char *name)
{
	if (!name)
		return session_keyring_join(nullptr);
	char *text = key_dup_string(name, 4096);
	if (is_error_ptr(text))
		return ptr_error(text);
	long ret = text[0] == '.' ? -EPERM : session_keyring_join(text);
	kfree(text);
	return ret;
}

/* Replaces the caller's assumed authorisation key (none drops it). */
long key_authority_change(kernel_key *authkey)
{
	// This takes over the caller's reference to authkey: it moves into the new credentials, or is
	// dropped when they cannot be made. The caller must not use or release the key afterwards.
	cred *c = prepare_creds();
	if (!c) {
		key_put(authkey);
		return -ENOMEM;
	}
	key_put(c->request_key_auth);
	c->request_key_auth = authkey;
	return cred_commit(c);
}

long keyctl_assume_authority(s32 id)
{
	if (id < 0)
		return -EINVAL;
	if (id == 0)
		return key_authority_change(nullptr);
	kernel_key *authkey = key_auth_token_find(id);
	if (is_error_ptr(authkey))
		return ptr_error(authkey);
	// The serial has to be read first, because the next call takes the reference away.
	long serial = authkey->serial;
	long ret = key_authority_change(authkey);
	return ret < 0 ? ret : serial;
}

/*
 * The record of the caller's assumed authority to build key id (with a
 * reference of its own), or the error of a caller without it.
 */
request_key_auth *authority_for(s32 id, long *err)
{
	kernel_key *instkey = current_cred()->request_key_auth;
	if (!instkey) {
		*err = -EPERM;
		return nullptr;
	}
	// The payload pointer is read and its count raised under the semaphore, so that the record
	// cannot be detached and freed between the two steps. A null pointer means it is already gone,
	// which is reported as a revoked key.
	down_read(&instkey->sem);
	auto *rka = static_cast<request_key_auth *>(instkey->payload[0]);
	if (rka)
		atomic_inc(&rka->usage);
	up_read(&instkey->sem);
	if (!rka) {
		*err = -EKEYREVOKED;
		return nullptr;
	}
	// The authority covers a single key. A request that names another one is refused, and the
	// reference just taken must be given back.
	if (rka->target_key->serial != id) {
		request_key_auth_put(rka);
		*err = -EPERM;
		return nullptr;
	}
	return rka;
}

/* The keyring an instantiation or rejection links the key into: none, a reference, or error. */
kernel_key *instantiation_keyring(s32 ringid, request_key_auth *rka)
{
	if (ringid == 0)
		return nullptr;
	if (ringid > 0) {
		key_ref_t r = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (key_ref_is_error(r))
			return error_ptr<kernel_key>(key_ref_error(r));
		return key_ref_to_ptr(r);
	}
	if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
		return error_ptr<kernel_key>(-EINVAL);
	// The negative IDs from -1 down to KEY_SPEC_REQUESTOR_KEYRING, apart from the one refused
	// above, all stand for the destination keyring recorded with the request. A hold is taken so
	// that callers can drop the result like that of a lookup.
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING)
		return key_hold(rka->dest_keyring);
	return error_ptr<kernel_key>(-ENOKEY);
}

/* One user vector element as this system's 32-bit programs lay it out. */
struct key_user_iovec {
	u32 base;
	u32 len;
};

/* Commands 12 and 20: count < 0 means one buffer of plen bytes at from. */
long keyctl_instantiate(s32 id, const void *from, size_t plen, int count, s32 ringid)
{
	void *payload = nullptr;
	key_user_iovec *vec = nullptr;
	if (count >= 0) {
		if (count > 1024)
			return -EINVAL;
		plen = 0;
		if (count) {
			vec = static_cast<key_user_iovec *>(
			    kmalloc(size_t(count) * sizeof(*vec), GFP_KERNEL));
			if (!vec)
				return -ENOMEM;
			if (_copy_from_user(vec, from, size_t(count) * sizeof(*vec))) {
				kfree(vec);
				return -EFAULT;
			}
			for (int i = 0; i < count; i++) {
				plen += vec[i].len;
				// The element is tested as well as the sum because one huge length could wrap the
				// sum back to a small value. Two elements of 1000000 and 100000 bytes pass singly,
				// but their sum of 1100000 exceeds 1048575 and is refused.
				if (vec[i].len > 1048575 || plen > 1048575) {
					kfree(vec);
					return -EINVAL;
				}
			}
		}
	}
	if (plen > 1048575) {
		kfree(vec);
		return -EINVAL;
	}
	long ret;
	// The authority is checked before the payload buffer is allocated, so a caller without it
	// cannot make the kernel copy up to a megabyte.
	request_key_auth *rka = authority_for(id, &ret);
	if (!rka) {
		kfree(vec);
		return ret;
	}
	kernel_key *dest = nullptr;
	if (plen) {
		payload = kmalloc(plen, GFP_KERNEL);
		ret = -ENOMEM;
		if (!payload)
			goto out;
		ret = -EFAULT;
		if (vec) {
			size_t at = 0;
			for (int i = 0; i < count; i++) {
				if (_copy_from_user(
					static_cast<char *>(payload) + at,
					reinterpret_cast<const void *>(uintptr_t(vec[i].base)),
					vec[i].len))
					goto out;
				// The pieces are laid end to end. Their lengths come from the kernel's copy of the
				// vector, the same numbers that were added up for the allocation, so a change in
				// user memory cannot make them overrun it.
				at += vec[i].len;
			}
		} else if (_copy_from_user(payload, from, plen)) {
			goto out;
		}
	}
	dest = instantiation_keyring(ringid, rka);
	if (is_error_ptr(dest)) {
		ret = ptr_error(dest);
		dest = nullptr;
		goto out;
	}
	ret = key_instantiate_and_link(rka->target_key, payload, plen, dest,
				       current_cred()->request_key_auth);
	// Once the key is built the authority has served its purpose and the caller gives it up. After
	// a failure it is kept, so the caller can try again.
	if (!ret)
		(void)key_authority_change(nullptr);
out:
	key_put(dest);
	if (payload) {
		KLIBC(memset)(payload, 0, plen);
		kfree_sensitive(payload);
	}
	kfree(vec);
	request_key_auth_put(rka);
	return ret;
}

/* Commands 13 and 19. */
long keyctl_reject(s32 id, unsigned timeout, unsigned error, s32 ringid)
{
	// Accepted are the codes 1 to 4094 except the four listed, so zero can never be recorded as
	// the reason for a rejection.
	if (error == 0 || error >= 4095 || error == 512 || error == 513 || error == 514 ||
	    error == 516)
		return -EINVAL;
	long ret;
	request_key_auth *rka = authority_for(id, &ret);
	if (!rka)
		return ret;
	kernel_key *dest = instantiation_keyring(ringid, rka);
	if (is_error_ptr(dest)) {
		ret = ptr_error(dest);
	} else {
		ret = key_instantiate_negative(rka->target_key, timeout, error, dest,
					       current_cred()->request_key_auth);
		if (!ret)
			(void)key_authority_change(nullptr);
		key_put(dest);
	}
	request_key_auth_put(rka);
	return ret;
}

long keyctl_set_request_keyring(int setting)
{
	const cred *old = current_cred();
	int previous = old->jit_keyring;
	if (setting == KEY_REQKEY_DEFL_NO_CHANGE)
		return previous;
	int ret = 0;
	switch (setting) {
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		break;
	default:
		return -EINVAL;
	}
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	// The thread or process keyring may not exist yet, so it is installed in the new credentials
	// before it becomes the default. The other settings need no such step.
	if (setting == KEY_REQKEY_DEFL_THREAD_KEYRING)
		ret = cred_install_thread_keyring(c);
	else if (setting == KEY_REQKEY_DEFL_PROCESS_KEYRING)
		ret = cred_install_process_keyring(c);
	// Just a negative result is a failure. The prepared credentials are then thrown away and the
	// old default stays in force.
	if (ret < 0) {
		cred_abort(c);
		return ret;
	}
	c->jit_keyring = u8(setting);
	(void)cred_commit(c);
	return previous;
}

} // namespace

extern "C" {

void key_time_left_text(char *buf, size_t size, s64 expiry, s64 now)
{
	if (expiry == KEY_EXPIRY_NEVER) {
		(void)snprintf(buf, size, "perm");
		return;
	}
	// A key counts as expired from the very second of its expiry time, so the difference below is
	// at least 1.
	if (now >= expiry) {
		(void)snprintf(buf, size, "expd");
		return;
	}
	// The time is given in the largest unit that fits, rounded down: 59 gives "59s", 90 gives
	// "1m", 86399 gives "23h" and 604800 gives "1w".
	unsigned long long t = (unsigned long long)(expiry - now);
	if (t < 60)
		(void)snprintf(buf, size, "%llus", t);
	else if (t < 3600)
		(void)snprintf(buf, size, "%llum", t / 60);
	else if (t < 86400)
		(void)snprintf(buf, size, "%lluh", t / 3600);
	else if (t < 604800)
		(void)snprintf(buf, size, "%llud", t / 86400);
	else
		(void)snprintf(buf, size, "%lluw", t / 604800);
}

int key_check_permission(key_ref_t key_ref, const cred *c, int need)
{
	u32 mask;
	switch (need) {
	case KEY_NEED_VIEW:
	case KEY_NEED_READ:
		// For view and read the value of need is itself the permission bit. The other needs are
		// translated to their bits one by one.
		mask = u32(need);
		break;
	case KEY_NEED_WRITE:
		mask = 0x04;
		break;
	case KEY_NEED_SEARCH:
		mask = 0x08;
		break;
	case KEY_NEED_LINK:
		mask = 0x10;
		break;
	case KEY_NEED_SETATTR:
		mask = 0x20;
		break;
	case KEY_NEED_UNLINK:
	case KEY_SYSADMIN_OVERRIDE:
	case KEY_AUTHTOKEN_OVERRIDE:
	case KEY_DEFER_PERM_CHECK:
		// These needs are granted here because their callers decide by other means: write
		// permission on the keyring, a flag on the key, an authorisation token, or the later check
		// in keyctl_read.
		return 0;
	default:
		WARN_ONCE(1, "Invalid permission %d\n", need);
		return -EACCES;
	}
	return key_perm_granted(key_ref_to_ptr(key_ref), is_key_possessed(key_ref), c, mask)
		   ? 0
		   : -EACCES;
}

long add_key_call(const char *type_name, const char *description, const void *payload, size_t plen,
		  s32 ringid)
{
	if (plen > 1048575)
		return -EINVAL;
	char type[32];
	long ret = key_get_type_name(type, type_name);
	if (ret < 0)
		return ret;
	char *desc = nullptr;
	void *data = nullptr;
	key_ref_t ring = 0;
	if (description) {
		desc = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
		if (!desc)
			return -ENOMEM;
		ret = key_copy_string(desc, description, 4096);
		if (ret < 0)
			goto out;
		// An empty description is treated like a missing one: the key type sees null in both
		// cases. Clearing desc matters, since the exit path frees it.
		if (!ret) {
			kfree(desc);
			desc = nullptr;
		} else if (desc[0] == '.' && !KLIBC(strncmp)(type, "keyring", 7)) {
			// Descriptions beginning with a dot are refused for keyrings, while other key types
			// may have them.
			ret = -EPERM;
			goto out;
		}
	}
	if (plen) {
		data = kmalloc(plen, GFP_KERNEL);
		// The error is set ahead of the test so that the jump to out returns it; the copy below
		// follows the same pattern.
		ret = -ENOMEM;
		if (!data)
			goto out;
		ret = -EFAULT;
		if (_copy_from_user(data, payload, plen))
			goto out;
	}
	ring = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (key_ref_is_error(ring)) {
		ret = key_ref_error(ring);
		ring = 0;
		goto out;
	}
	{
		// The inner block ends the life of k before the label out, which lets the earlier jumps
		// skip its initialisation. The serial is read before the reference goes.
		key_ref_t k = key_add_or_update(ring, type, desc, data, plen, KEY_PERM_UNDEF,
						KEY_ALLOC_IN_QUOTA);
		if (key_ref_is_error(k)) {
			ret = key_ref_error(k);
		} else {
			ret = key_ref_to_ptr(k)->serial;
			key_put(key_ref_to_ptr(k));
		}
	}
out:
	if (ring)
		key_put(key_ref_to_ptr(ring));
	if (data) {
		KLIBC(memset)(data, 0, plen);
		kfree_sensitive(data);
	}
	kfree(desc);
	return ret;
}

long request_key_call(const char *type_name, const char *description, const char *callout_info,
		      s32 destringid)
{
	char type[32];
	long ret = key_get_type_name(type, type_name);
	if (ret < 0)
		return ret;
	char *desc = key_dup_string(description, 4096);
	if (is_error_ptr(desc))
		return ptr_error(desc);
	char *callout = nullptr;
	size_t callout_len = 0;
	kernel_key *dest = nullptr;
	// These two are left without a value on purpose: a goto may pass a plain declaration, but not
	// one with an initialiser.
	key_type *t;
	kernel_key *key;
	if (callout_info) {
		callout = key_dup_string(callout_info, 4096);
		if (is_error_ptr(callout)) {
			ret = ptr_error(callout);
			callout = nullptr;
			goto out;
		}
		callout_len = KLIBC(strlen)(callout);
	}
	if (destringid) {
		key_ref_t r = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (key_ref_is_error(r)) {
			ret = key_ref_error(r);
			goto out;
		}
		dest = key_ref_to_ptr(r);
	}
	t = key_type_find(type);
	if (is_error_ptr(t)) {
		ret = ptr_error(t);
		goto out;
	}
	key = key_request_construct(t, desc, nullptr, callout, callout_len, nullptr, dest,
				    KEY_ALLOC_IN_QUOTA);
	key_type_release(t);
	if (is_error_ptr(key)) {
		ret = ptr_error(key);
		goto out;
	}
	// The key may still be under construction by another task. Its serial is handed out just when
	// the wait reports success; otherwise the wait's error is returned.
	ret = key_wait_constructed(key, true);
	if (!ret)
		ret = key->serial;
	key_put(key);
out:
	key_put(dest);
	kfree(callout);
	kfree(desc);
	return ret;
}

long keyctl_call(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	// A negative option becomes a large number and ends in the default case. The casts to s32
	// bring special key IDs back to negative numbers: 0xfffffffd arrives as -3.
	switch (unsigned(option)) {
	case 0:
		return keyctl_get_keyring_id(s32(a2), int(a3));
	case 1:
		return keyctl_join_session(reinterpret_cast<const char *>(a2));
	case 2:
		return keyctl_update(s32(a2), reinterpret_cast<const void *>(a3), size_t(a4));
	case 3:
		return keyctl_revoke(s32(a2));
	case 4:
		return keyctl_chown(s32(a2), u32(a3), u32(a4));
	case 5:
		return keyctl_setperm(s32(a2), u32(a3));
	case 6:
		return keyctl_describe(s32(a2), reinterpret_cast<char *>(a3), size_t(a4));
	case 7:
		return keyctl_clear(s32(a2));
	case 8:
		return keyctl_link(s32(a2), s32(a3));
	case 9:
		return keyctl_unlink(s32(a2), s32(a3));
	case 10:
		return keyctl_search(s32(a2), reinterpret_cast<const char *>(a3),
				     reinterpret_cast<const char *>(a4), s32(a5));
	case 11:
		return keyctl_read(s32(a2), reinterpret_cast<char *>(a3), size_t(a4));
	case 12:
		// The count of -1 selects the single buffer with its length in a4. Command 20 passes a
		// length of 0 instead, and the real length is summed from the vector.
		return keyctl_instantiate(s32(a2), reinterpret_cast<const void *>(a3), size_t(a4),
					  -1, s32(a5));
	case 13:
		return keyctl_reject(s32(a2), unsigned(a3), ENOKEY, s32(a4));
	case 14:
		return keyctl_set_request_keyring(int(a2));
	case 15:
		return keyctl_set_timeout(s32(a2), unsigned(a3));
	case 16:
		return keyctl_assume_authority(s32(a2));
	case 17:
		return keyctl_get_security(s32(a2), reinterpret_cast<char *>(a3), size_t(a4));
	case 18:
		return key_session_to_parent();
	case 19:
		return keyctl_reject(s32(a2), unsigned(a3), unsigned(a4), s32(a5));
	case 20:
		return keyctl_instantiate(s32(a2), reinterpret_cast<const void *>(a3), 0, int(a4),
					  s32(a5));
	case 21:
		return keyctl_invalidate(s32(a2));
	case 24:
		return keyctl_pkey_query(s32(a2), a3, reinterpret_cast<const char *>(a4),
					 reinterpret_cast<void *>(a5));
	case 25:
	case 26:
	case 27:
	case 28:
		// The four commands share one handler, which tells them apart by the option passed along.
		return keyctl_pkey_operate(int(option), reinterpret_cast<const void *>(a2),
					   reinterpret_cast<const char *>(a3),
					   reinterpret_cast<const void *>(a4),
					   reinterpret_cast<void *>(a5));
	case 29:
		return keyctl_restrict(s32(a2), reinterpret_cast<const char *>(a3),
				       reinterpret_cast<const char *>(a4));
	case 30:
		return keyctl_move(s32(a2), s32(a3), s32(a4), unsigned(a5));
	case 31:
		return keyctl_capabilities(reinterpret_cast<unsigned char *>(a2), size_t(a3));
	default:
		/* 22 and 23 wait for types that offer them. */
		return -EOPNOTSUPP;
	}
}

} // extern "C"
