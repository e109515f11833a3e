/*
 * Keyrings: the "keyring" type, whose payload is a set of links to other
 * keys ordered by their index keys; linking, unlinking, moving and
 * clearing with a 4-byte charge per link; the nested search with its depth
 * limit, the cycle check, link restrictions and the collector's removal of
 * dead links.
 */
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/random.h>
#include <norva/seq_file.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/timekeeping.h>

#include "internal.h"

namespace
{

/*
 * The links of a keyring, in index order: payload word 2. Beside the key
 * pointers (capacity of them) sits each link's order word, so that a look-up
 * compares hashes without reading the linked keys.
 */
struct keyring_links {
	u32 nr;
	u32 capacity;
	kernel_key *key[];
};

u32 *order_of(const keyring_links *l)
{
	return reinterpret_cast<u32 *>(const_cast<kernel_key **>(&l->key[l->capacity]));
}

/* The hash rotated so that unsigned order is index order: low four bits first, then the rest. */
u32 index_order(u32 hash)
{
	return hash << 28 | hash >> 4;
}

constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

siphash_key_t keyring_hash_key;
bool keyring_hash_key_ready;

keyring_links *links_of(const kernel_key *keyring)
{
	return static_cast<keyring_links *>(keyring->payload[2]);
}

bool is_keyring(const kernel_key *k)
{
	return k->index_key.type == &key_type_keyring;
}

/* Index order: the hash's low four bits (keyrings, whose bits are zero, come first), the
 * hash, the type, the domain tag, then the description. */
int index_cmp(const key_index_key &a, const key_index_key &b)
{
	if ((a.hash & 0xf) != (b.hash & 0xf))
		return (a.hash & 0xf) < (b.hash & 0xf) ? -1 : 1;
	if (a.hash != b.hash)
		return a.hash < b.hash ? -1 : 1;
	if (a.type != b.type)
		return uintptr_t(a.type) < uintptr_t(b.type) ? -1 : 1;
	if (a.domain_tag != b.domain_tag)
		return uintptr_t(a.domain_tag) < uintptr_t(b.domain_tag) ? -1 : 1;
	return KLIBC(strcmp)(a.description, b.description);
}

void keyring_set_count(kernel_key *keyring)
{
	keyring_links *l = links_of(keyring);
	keyring->payload[3] = reinterpret_cast<void *>(uintptr_t(l ? l->nr : 0));
}

/* Removes slot i and gives back its charge; the link's reference is returned. */
kernel_key *links_remove(kernel_key *keyring, u32 i)
{
	keyring_links *l = links_of(keyring);
	kernel_key *k = l->key[i];
	KLIBC(memmove)(&l->key[i], &l->key[i + 1], (l->nr - i - 1) * sizeof(l->key[0]));
	u32 *order = order_of(l);
	KLIBC(memmove)(&order[i], &order[i + 1], (l->nr - i - 1) * sizeof(order[0]));
	l->nr--;
	keyring_set_count(keyring);
	(void)key_charge_payload(keyring, keyring->datalen - 4);
	return k;
}

void keyring_drop_all(kernel_key *keyring)
{
	keyring_links *l = links_of(keyring);
	if (!l)
		return;
	while (l->nr)
		key_put(links_remove(keyring, l->nr - 1));
}

/* The first slot whose order word is not below want. */
u32 links_lower_bound(const keyring_links *l, u32 want)
{
	const u32 *order = order_of(l);
	u32 lo = 0, hi = l->nr;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		if (order[mid] < want)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

/* The slot at which a link with this index key sits or would sit; *same when it is there. */
u32 links_find(const keyring_links *l, const key_index_key &index, bool *same)
{
	*same = false;
	if (!l)
		return 0;
	const u32 *order = order_of(l);
	u32 want = index_order(index.hash);
	u32 at = links_lower_bound(l, want);
	/* Equal order words are equal hashes: the rest of the index decides among them. */
	for (; at < l->nr && order[at] == want; at++) {
		int cmp = index_cmp(l->key[at]->index_key, index);
		if (cmp >= 0) {
			*same = cmp == 0;
			break;
		}
	}
	return at;
}

bool search_matches(const key_search &ctx, const kernel_key *k)
{
	if (ctx.target)
		return k == ctx.target;
	return k->index_key.type == ctx.type &&
	       !KLIBC(strcmp)(k->index_key.description, ctx.description);
}

bool search_meets_expired(const key_search &ctx, const kernel_key *k)
{
	return k->expiry != KEY_EXPIRY_NEVER && k->expiry <= ctx.now;
}

/*
 * 1: a match ends the walk; 0: go on (ctx.result may hold the reason for a
 * skip). indexed: k's index key equals the one searched for already.
 */
int search_offer(key_search &ctx, kernel_key *k, bool indexed = false)
{
	if (ctx.target ? k != ctx.target : !indexed && !search_matches(ctx, k))
		return 0;
	if (ctx.flags & SEARCH_DO_STATE_CHECK) {
		if (key_test_flag(k, KEY_FLAG_REVOKED) || key_test_flag(k, KEY_FLAG_INVALIDATED)) {
			ctx.result = -EKEYREVOKED;
			return 0;
		}
		if (search_meets_expired(ctx, k)) {
			if (!(ctx.flags & SEARCH_SKIP_EXPIRED))
				ctx.result = -EKEYEXPIRED;
			return 0;
		}
	}
	if (!(ctx.flags & SEARCH_NO_CHECK_PERM) &&
	    !key_perm_granted(k, ctx.possessed, ctx.c, KEY_SEARCH_BIT)) {
		ctx.result = -EACCES;
		return 0;
	}
	if ((ctx.flags & SEARCH_DO_STATE_CHECK) && k->state < 0) {
		ctx.result = k->state;
		return 0;
	}
	ctx.found = k;
	return 1;
}

/* 1 match, 0 nothing, -ELOOP too deep with the detecting flag. */
int search_tree(key_search &ctx, kernel_key *keyring, int depth)
{
	if (key_test_flag(keyring, KEY_FLAG_REVOKED) ||
	    key_test_flag(keyring, KEY_FLAG_INVALIDATED))
		return 0;
	keyring_links *l = links_of(keyring);
	if (!l)
		return 0;
	if (ctx.target) {
		/* One key sought: among the links of its hash, by identity alone. */
		const u32 *order = order_of(l);
		u32 want = index_order(ctx.index.hash);
		for (u32 lo = links_lower_bound(l, want); lo < l->nr && order[lo] == want; lo++)
			if (l->key[lo] == ctx.target && search_offer(ctx, l->key[lo], true))
				goto matched;
	} else {
		bool same;
		u32 at = links_find(l, ctx.index, &same);
		if (same && search_offer(ctx, l->key[at], true))
			goto matched;
	}
	if (!(ctx.flags & SEARCH_RECURSE))
		return 0;
	/* The index order keeps the keyrings together at its start. */
	for (u32 i = 0; i < l->nr; i++) {
		kernel_key *sub = l->key[i];
		if (!is_keyring(sub))
			break;
		if (!(ctx.flags & SEARCH_NO_CHECK_PERM) &&
		    !key_perm_granted(sub, ctx.possessed, ctx.c, KEY_SEARCH_BIT))
			continue;
		if (depth >= KEYRING_SEARCH_MAX_DEPTH) {
			if (ctx.flags & SEARCH_DETECT_TOO_DEEP)
				return -ELOOP;
			continue;
		}
		int r = search_tree(ctx, sub, depth + 1);
		if (r < 0)
			return r;
		if (r) {
			if (!(ctx.flags & SEARCH_NO_UPDATE_TIME))
				sub->last_used_at = ctx.now;
			return 1;
		}
	}
	return 0;
matched:
	if (!(ctx.flags & SEARCH_NO_UPDATE_TIME)) {
		ctx.found->last_used_at = ctx.now;
		keyring->last_used_at = ctx.now;
	}
	return 1;
}

/* The walk from a starting keyring, which is itself offered first. */
int search_from(key_search &ctx, kernel_key *keyring)
{
	if (!ctx.now)
		ctx.now = ktime_get_real_seconds();
	ctx.result = -EAGAIN;
	if (search_matches(ctx, keyring))
		return search_offer(ctx, keyring);
	return search_tree(ctx, keyring, 0);
}

/* -EDEADLK when linking keyring key into dest would close a loop. */
int keyring_check_cycle(kernel_key *dest, kernel_key *key)
{
	if (!is_keyring(key))
		return 0;
	key_search ctx;
	ctx.target = dest;
	ctx.index = dest->index_key;
	ctx.flags = SEARCH_NO_STATE_CHECK | SEARCH_NO_UPDATE_TIME | SEARCH_NO_CHECK_PERM |
		    SEARCH_DETECT_TOO_DEEP | SEARCH_RECURSE;
	int r = search_from(ctx, key);
	if (r < 0)
		return r;
	return r ? -EDEADLK : 0;
}

int keyring_parse(key_prep_payload *prep)
{
	return prep->datalen ? -EINVAL : 0;
}

void keyring_free_parse(key_prep_payload *) {}

DEFINE_SPINLOCK(keyring_name_lock);

/* Payload words 0 and 1: the link in the namespace's list of named keyrings. */
list_head *keyring_name_link(kernel_key *keyring)
{
	static_assert(sizeof(list_head) == 2 * sizeof(void *));
	return reinterpret_cast<list_head *>(&keyring->payload[0]);
}

int keyring_instantiate(kernel_key *keyring, key_prep_payload *)
{
	keyring->payload[2] = nullptr;
	keyring->payload[3] = nullptr;
	list_head *link = keyring_name_link(keyring);
	INIT_LIST_HEAD(link);
	const char *name = keyring->index_key.description;
	if (name && name[0] != '.') {
		unsigned long flags;
		spin_lock_irqsave(&keyring_name_lock, flags);
		list_add_tail(link, user_ns_keyring_names(current_cred()->user_ns));
		spin_unlock_irqrestore(&keyring_name_lock, flags);
	}
	return 0;
}

void keyring_revoke(kernel_key *keyring)
{
	keyring_drop_all(keyring);
	(void)key_charge_payload(keyring, 0);
}

void keyring_destroy(kernel_key *keyring)
{
	list_head *link = keyring_name_link(keyring);
	if (link->next) {
		unsigned long flags;
		spin_lock_irqsave(&keyring_name_lock, flags);
		list_del_init(link);
		spin_unlock_irqrestore(&keyring_name_lock, flags);
	}
	if (key_restriction *r = keyring->restrict_link) {
		key_put(r->key);
		kfree(r);
		keyring->restrict_link = nullptr;
	}
	keyring_links *l = links_of(keyring);
	if (l) {
		for (u32 i = 0; i < l->nr; i++)
			key_put(l->key[i]);
		kfree(l);
		keyring->payload[2] = nullptr;
	}
}

void keyring_describe(const kernel_key *keyring, seq_file *m)
{
	seq_puts(m, keyring->index_key.description ? keyring->index_key.description : "[anon]");
	if (keyring->state == 1) {
		keyring_links *l = links_of(keyring);
		if (l && l->nr)
			seq_printf(m, ": %lu", (unsigned long)l->nr);
		else
			seq_puts(m, ": empty");
	}
}

long keyring_read(const kernel_key *keyring, char *buffer, size_t buflen)
{
	if (buflen & 3)
		return -EINVAL;
	keyring_links *l = links_of(keyring);
	u32 nr = l ? l->nr : 0;
	if (buffer)
		for (u32 i = 0; i < nr && (i + 1) * 4 <= buflen; i++) {
			s32 serial = l->key[i]->serial;
			KLIBC(memcpy)(buffer + 4 * i, &serial, 4);
		}
	return long(nr) * 4;
}

} // namespace

key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .flags = 0,
    .check_description = nullptr,
    .parse = keyring_parse,
    .free_parse = keyring_free_parse,
    .instantiate = keyring_instantiate,
    .update = nullptr,
    .prepare_match = nullptr,
    .free_match = nullptr,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
    .construct = nullptr,
    .find_restriction = nullptr,
    .asym_info = nullptr,
    .asym_transform = nullptr,
    .asym_verify = nullptr,
    .id = 0,
    .link = {},
};

u32 key_description_hash(const char *description, size_t len, u64 type_id, u64 tag_id)
{
	if (!keyring_hash_key_ready) {
		get_random_bytes(&keyring_hash_key, sizeof(keyring_hash_key));
		keyring_hash_key_ready = true;
	}
	u64 h = siphash_buffer(description, len, &keyring_hash_key);
	u64 r = siphash_three_u64(type_id, tag_id, h, &keyring_hash_key);
	return u32(r) ^ u32(r >> 32);
}

u32 key_hash_low_bits(u32 hash, bool keyring)
{
	if (keyring) {
		if (hash & 0xf)
			hash = (hash * 17) & ~0xfu;
	} else if (!(hash & 0xf)) {
		hash |= (hash >> 28) | 1;
	}
	return hash;
}

void key_set_index_hash(key_index_key *index)
{
	size_t len = KLIBC(strlen)(index->description);
	u32 word = u32(len & 0xffff);
	if (len > 0)
		word |= u32(u8(index->description[0])) << 16;
	if (len > 1)
		word |= u32(u8(index->description[1])) << 24;
	index->len_desc = word;
	u32 h = key_description_hash(index->description, len, key_type_identifier(index->type),
				     key_tag_identifier(index->domain_tag));
	index->hash = key_hash_low_bits(h, index->type == &key_type_keyring);
}

int keyring_link_locked(kernel_key *keyring, kernel_key *key, bool)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	if (key_test_flag(keyring, KEY_FLAG_REVOKED))
		return -EKEYREVOKED;
	int ret = keyring_check_cycle(keyring, key);
	if (ret)
		return ret;
	keyring_links *l = links_of(keyring);
	bool same;
	u32 at = links_find(l, key->index_key, &same);
	if (same) {
		kernel_key *old = l->key[at];
		l->key[at] = key_hold(key);
		key_put(old);
		return 0;
	}
	ret = key_charge_payload(keyring, keyring->datalen + 4);
	if (ret)
		return ret;
	if (!l || l->nr == l->capacity) {
		u32 cap = l ? l->capacity * 2 : 8;
		auto *grown = static_cast<keyring_links *>(
		    kmalloc(sizeof(keyring_links) + cap * (sizeof(kernel_key *) + sizeof(u32)),
			    GFP_KERNEL));
		if (!grown) {
			(void)key_charge_payload(keyring, keyring->datalen - 4);
			return -ENOMEM;
		}
		grown->nr = l ? l->nr : 0;
		grown->capacity = cap;
		if (l) {
			KLIBC(memcpy)(grown->key, l->key, l->nr * sizeof(kernel_key *));
			KLIBC(memcpy)(order_of(grown), order_of(l), l->nr * sizeof(u32));
			kfree(l);
		}
		keyring->payload[2] = l = grown;
	}
	KLIBC(memmove)(&l->key[at + 1], &l->key[at], (l->nr - at) * sizeof(kernel_key *));
	u32 *order = order_of(l);
	KLIBC(memmove)(&order[at + 1], &order[at], (l->nr - at) * sizeof(u32));
	l->key[at] = key_hold(key);
	order[at] = index_order(key->index_key.hash);
	l->nr++;
	keyring_set_count(keyring);
	return 0;
}

int keyring_link_checked_locked(kernel_key *keyring, kernel_key *key)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	if (keyring->restrict_link) {
		int ret = keyring->restrict_link->check(keyring, key->index_key.type, key->payload,
							keyring->restrict_link->key);
		if (ret)
			return ret;
	}
	return keyring_link_locked(keyring, key, true);
}

extern "C" {

int keyring_link_reject(kernel_key *, const key_type *, void *const *, kernel_key *)
{
	return -EPERM;
}

kernel_key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const cred *c, u32 perm,
			  unsigned options, key_restriction *restrict_link, kernel_key *dest)
{
	kernel_key *keyring =
	    key_allocate(&key_type_keyring, description, uid, gid, c, perm, options, restrict_link);
	if (is_error_ptr(keyring))
		return keyring;
	int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
	if (ret) {
		key_put(keyring);
		return error_ptr<kernel_key>(ret);
	}
	return keyring;
}

int keyring_link_key(kernel_key *keyring, kernel_key *key)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	mutex_lock(&key_service_mutex);
	int ret = keyring_link_checked_locked(keyring, key);
	mutex_unlock(&key_service_mutex);
	return ret;
}

int keyring_unlink_key(kernel_key *keyring, kernel_key *key)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	mutex_lock(&key_service_mutex);
	bool same;
	keyring_links *l = links_of(keyring);
	u32 at = links_find(l, key->index_key, &same);
	int ret = -ENOENT;
	kernel_key *old = nullptr;
	if (same && l->key[at] == key) {
		old = links_remove(keyring, at);
		ret = 0;
	}
	mutex_unlock(&key_service_mutex);
	key_put(old);
	return ret;
}

int keyring_move_key(kernel_key *key, kernel_key *from, kernel_key *to, unsigned flags)
{
	if (from == to)
		return 0;
	if (!is_keyring(from) || !is_keyring(to))
		return -ENOTDIR;
	mutex_lock(&key_service_mutex);
	bool same;
	keyring_links *l = links_of(from);
	u32 at = links_find(l, key->index_key, &same);
	int ret = 0;
	if (!same || l->key[at] != key)
		ret = -ENOENT;
	if (!ret && (flags & 1)) {
		bool there;
		(void)links_find(links_of(to), key->index_key, &there);
		if (there)
			ret = -EEXIST;
	}
	if (!ret && to->restrict_link)
		ret = to->restrict_link->check(to, key->index_key.type, key->payload,
					       to->restrict_link->key);
	if (!ret)
		ret = keyring_link_locked(to, key, true);
	kernel_key *old = nullptr;
	if (!ret)
		old = links_remove(from, at);
	mutex_unlock(&key_service_mutex);
	key_put(old);
	return ret;
}

int keyring_empty(kernel_key *keyring)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	mutex_lock(&key_service_mutex);
	keyring_drop_all(keyring);
	(void)key_charge_payload(keyring, 0);
	mutex_unlock(&key_service_mutex);
	return 0;
}

key_ref_t keyring_search_key(key_ref_t keyring_ref, key_type *type, const char *description,
			     bool recurse)
{
	if (KLIBC(strlen)(description) > 4095)
		return key_ref_of_error(-EINVAL);
	key_search ctx;
	ctx.type = type;
	ctx.description = description;
	key_search_prepare(&ctx);
	ctx.c = current_cred();
	ctx.flags = SEARCH_DO_STATE_CHECK | (recurse ? SEARCH_RECURSE : 0);
	mutex_lock(&key_service_mutex);
	key_ref_t result = keyring_search_locked(keyring_ref, &ctx);
	mutex_unlock(&key_service_mutex);
	return result;
}

} // extern "C"

void key_search_prepare(key_search *ctx)
{
	if (ctx->target) {
		ctx->index = ctx->target->index_key;
		return;
	}
	ctx->index.type = ctx->type;
	ctx->index.description = ctx->description;
	ctx->index.domain_tag = key_default_domain_tag();
	key_set_index_hash(&ctx->index);
}

key_ref_t keyring_search_locked(key_ref_t keyring_ref, key_search *ctx)
{
	kernel_key *keyring = key_ref_to_ptr(keyring_ref);
	if (!is_keyring(keyring))
		return key_ref_of_error(-ENOTDIR);
	ctx->possessed = is_key_possessed(keyring_ref);
	if (!(ctx->flags & SEARCH_NO_CHECK_PERM)) {
		if (!key_perm_granted(keyring, ctx->possessed, ctx->c, KEY_SEARCH_BIT))
			return key_ref_of_error(-EACCES);
	}
	int r = search_from(*ctx, keyring);
	if (r > 0)
		return make_key_ref(key_hold(ctx->found), ctx->possessed);
	return key_ref_of_error(r < 0 ? r : ctx->result);
}

extern "C" {

key_ref_t keyring_find_to_update(key_ref_t keyring_ref, const key_type *type,
				 const char *description)
{
	kernel_key *keyring = key_ref_to_ptr(keyring_ref);
	keyring_links *l = links_of(keyring);
	if (!l)
		return 0;
	for (u32 i = 0; i < l->nr; i++) {
		kernel_key *k = l->key[i];
		if (k->index_key.type != type ||
		    KLIBC(strcmp)(k->index_key.description, description))
			continue;
		if (key_test_flag(k, KEY_FLAG_REVOKED) || key_test_flag(k, KEY_FLAG_INVALIDATED))
			return 0;
		return make_key_ref(key_hold(k), is_key_possessed(keyring_ref));
	}
	return 0;
}

int keyring_set_restriction(key_ref_t keyring_ref, const char *type_name, const char *text)
{
	kernel_key *keyring = key_ref_to_ptr(keyring_ref);
	if (!is_keyring(keyring))
		return -ENOTDIR;
	key_restriction *r;
	if (type_name) {
		key_type *t = key_type_find(type_name);
		if (is_error_ptr(t))
			return int(ptr_error(t));
		if (!t->find_restriction) {
			key_type_release(t);
			return -ENOENT;
		}
		r = t->find_restriction(text);
		key_type_release(t);
		if (is_error_ptr(r))
			return int(ptr_error(r));
	} else {
		r = static_cast<key_restriction *>(kzalloc(sizeof(*r), GFP_KERNEL));
		if (!r)
			return -ENOMEM;
		r->check = keyring_link_reject;
	}
	mutex_lock(&key_service_mutex);
	int ret = 0;
	if (keyring->restrict_link)
		ret = -EEXIST;
	for (kernel_key *k = r->key; !ret && k && is_keyring(k);
	     k = k->restrict_link ? k->restrict_link->key : nullptr)
		if (k == keyring)
			ret = -EDEADLK;
	if (!ret)
		keyring->restrict_link = r;
	mutex_unlock(&key_service_mutex);
	if (ret) {
		key_put(r->key);
		kfree(r);
	}
	return ret;
}

void keyring_collect_dead(kernel_key *keyring, s64 limit)
{
	if (key_test_flag(keyring, KEY_FLAG_REVOKED) ||
	    key_test_flag(keyring, KEY_FLAG_INVALIDATED))
		return;
	keyring_links *l = links_of(keyring);
	if (!l)
		return;
	for (u32 i = l->nr; i-- > 0;)
		if (key_link_is_dead(l->key[i], limit))
			key_put(links_remove(keyring, i));
}

void keyring_restriction_drop_type(kernel_key *keyring, key_type *dead_type)
{
	key_restriction *r = keyring->restrict_link;
	if (!r || r->keytype != dead_type)
		return;
	r->check = keyring_link_reject;
	key_put(r->key);
	r->key = nullptr;
	r->keytype = nullptr;
}

kernel_key *keyring_find_by_name(const char *name, bool uid_keyring)
{
	if (!name)
		return error_ptr<kernel_key>(-EINVAL);
	const cred *c = current_cred();
	list_head *names = user_ns_keyring_names(c->user_ns);
	kernel_key *found = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&keyring_name_lock, flags);
	list_head *pos;
	list_for_each(pos, names)
	{
		kernel_key *k = reinterpret_cast<kernel_key *>(
		    reinterpret_cast<char *>(pos) - __builtin_offsetof(kernel_key, payload));
		if (from_kuid(c->user_ns, k->uid) == INVALID_UID_VALUE ||
		    key_test_flag(k, KEY_FLAG_REVOKED) ||
		    KLIBC(strcmp)(k->index_key.description, name))
			continue;
		if (uid_keyring
			? !key_test_flag(k, KEY_FLAG_UID_KEYRING)
			: key_check_permission(make_key_ref(k, false), c, KEY_NEED_SEARCH) < 0)
			continue;
		if (!atomic_inc_not_zero(&k->usage))
			continue;
		found = k;
		break;
	}
	spin_unlock_irqrestore(&keyring_name_lock, flags);
	if (!found)
		return error_ptr<kernel_key>(-ENOKEY);
	found->last_used_at = ktime_get_real_seconds();
	return found;
}

void keyring_namespace_release(user_namespace *ns)
{
	key_user_register_release(ns);
	list_head *names = user_ns_keyring_names(ns);
	unsigned long flags;
	spin_lock_irqsave(&keyring_name_lock, flags);
	while (!list_empty(names))
		list_del_init(names->next);
	spin_unlock_irqrestore(&keyring_name_lock, flags);
}

bool keyring_reaches(kernel_key *keyring, const kernel_key *key, const cred *c)
{
	key_search ctx;
	ctx.target = key;
	ctx.index = key->index_key;
	ctx.c = c;
	ctx.possessed = true;
	ctx.flags = SEARCH_NO_STATE_CHECK | SEARCH_NO_UPDATE_TIME | SEARCH_RECURSE;
	return search_from(ctx, keyring) > 0;
}

} // extern "C"
