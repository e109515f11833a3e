/*
 * Keyrings: the "keyring" type, whose payload is a set of links to other
 * keys ordered by their index keys; linking, unlinking, moving and
 * clearing with a 4-byte charge per link; the nested search with its depth
 * limit, the cycle check, link restrictions and the collector's removal of
 * dead links.
 */
#include <norva/assoc_array.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/preempt.h>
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

constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

/* Serialises links of keyrings into keyrings, so that a cycle check stays true. */
DEFINE_MUTEX(keyring_serialise_link_lock);
/* Taken after a keyring's semaphore to install a restriction. */
DEFINE_RWSEM(keyring_restriction_sem);

siphash_key_t keyring_hash_key;
bool keyring_hash_key_ready;

bool is_keyring(const kernel_key *k)
{
	return k->index_key.type == &key_type_keyring;
}

/* Payload words 2 and 3: the index of the links and their number. */
assoc_array *keyring_array(const kernel_key *keyring)
{
	static_assert(sizeof(assoc_array) == 2 * sizeof(void *));
	return reinterpret_cast<assoc_array *>(const_cast<void **>(&keyring->payload[2]));
}

/* A stored link: the key pointer, with bit 1 set when the key is a keyring. */
constexpr uintptr_t LINK_IS_KEYRING = 2;

void *link_of(const kernel_key *k)
{
	return reinterpret_cast<void *>(uintptr_t(k) | (is_keyring(k) ? LINK_IS_KEYRING : 0));
}

kernel_key *link_key(const void *leaf)
{
	return reinterpret_cast<kernel_key *>(uintptr_t(leaf) & ~uintptr_t(3));
}

bool link_is_keyring(const void *leaf)
{
	return uintptr_t(leaf) & LINK_IS_KEYRING;
}

u32 desc_len(const key_index_key *index)
{
	return index->len_desc & 0xffff;
}

/*
 * The index key in 32-bit chunks: the hash, the length word, the type and
 * tag identifiers (low half first), then the description from its third
 * byte on, first byte least significant and zero past the end.
 */
u32 index_chunk(const key_index_key *index, int level)
{
	unsigned n = unsigned(level) / ASSOC_ARRAY_CHUNK_BITS;
	switch (n) {
	case 0:
		return index->hash;
	case 1:
		return index->len_desc;
	case 2:
		return u32(index->type_id);
	case 3:
		return u32(index->type_id >> 32);
	case 4:
		return u32(index->tag_id);
	case 5:
		return u32(index->tag_id >> 32);
	default: {
		u32 len = desc_len(index), off = 4 * n - 22, chunk = 0;
		const u8 *d = reinterpret_cast<const u8 *>(index->description);
		for (u32 i = 0; i < 4 && off + i < len; i++)
			chunk |= u32(d[off + i]) << (8 * i);
		return chunk;
	}
	}
}

u32 keyring_index_chunk(const void *index_key, int level)
{
	return index_chunk(static_cast<const key_index_key *>(index_key), level);
}

u32 keyring_leaf_chunk(const void *leaf, int level)
{
	return index_chunk(&link_key(leaf)->index_key, level);
}

bool keyring_leaf_matches(const void *leaf, const void *index_key)
{
	const key_index_key *a = &link_key(leaf)->index_key;
	const key_index_key *b = static_cast<const key_index_key *>(index_key);
	/* Equal index keys have equal hashes: the hash turns most others away at once. The
	 * length word holds the first two description bytes. */
	if (a->hash != b->hash || a->type != b->type || a->domain_tag != b->domain_tag ||
	    a->len_desc != b->len_desc)
		return false;
	u32 len = desc_len(a);
	if (len <= 2)
		return true;
	/* The usual short descriptions are compared here; a call of memcmp costs more. */
	if (len <= 10) {
		for (u32 i = 2; i < len; i++)
			if (a->description[i] != b->description[i])
				return false;
		return true;
	}
	return !KLIBC(memcmp)(a->description + 2, b->description + 2, len - 2);
}

int keyring_first_difference(const void *leaf, const void *index_key)
{
	const key_index_key *a = &link_key(leaf)->index_key;
	const key_index_key *b = static_cast<const key_index_key *>(index_key);
	for (int n = 0; n < 6; n++) {
		u32 x = index_chunk(a, n * 32) ^ index_chunk(b, n * 32);
		if (x)
			return n * 32 + __builtin_ctz(x);
	}
	u32 la = desc_len(a), lb = desc_len(b), len = la > lb ? la : lb;
	for (u32 i = 2; i < len; i++) {
		u8 ca = i < la ? u8(a->description[i]) : 0, cb = i < lb ? u8(b->description[i]) : 0;
		if (ca != cb)
			return int(8 * (i + 22)) + __builtin_ctz(u32(ca ^ cb));
	}
	return -EINVAL;
}

void keyring_free_link(void *leaf)
{
	key_put(link_key(leaf));
}

} // namespace

const assoc_array_key_ops keyring_assoc_array_ops = {
    .index_key_chunk = keyring_index_chunk,
    .leaf_key_chunk = keyring_leaf_chunk,
    .leaf_matches = keyring_leaf_matches,
    .first_difference = keyring_first_difference,
    .free_leaf = keyring_free_link,
};

namespace
{

unsigned long keyring_nr_links(const kernel_key *keyring)
{
	return load_once(keyring_array(keyring)->nr_leaves_on_tree);
}

/*
 * The linked key with this index key, or none. The array's descent is done
 * here in line while the levels lie within the hash (the index key's first
 * chunk), and the leaves of the last node are turned away by their hashes
 * before whole index keys are compared; a shortcut or a level beyond the
 * hash takes the array's own look-up.
 */
__always_inline kernel_key *keyring_lookup(const kernel_key *keyring, const key_index_key *index)
{
	assoc_array *array = keyring_array(keyring);
	const assoc_array_ptr *p = rcu_dereference(array->root);
	if (!p)
		return nullptr;
	const u32 hash = index->hash;
	const assoc_array_node *node;
	for (int level = 0;; level += ASSOC_ARRAY_LEVEL_BITS) {
		if (assoc_array_ptr_is_shortcut(p) || level >= ASSOC_ARRAY_CHUNK_BITS) {
			void *leaf = assoc_array_lookup(array, &keyring_assoc_array_ops, index);
			return leaf ? link_key(leaf) : nullptr;
		}
		node = assoc_array_ptr_to_node(p);
		const assoc_array_ptr *next =
		    rcu_dereference(node->slots[(hash >> level) & ASSOC_ARRAY_FAN_MASK]);
		if (!next || !assoc_array_ptr_is_meta(next))
			break;
		p = next;
	}
	for (unsigned s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
		const assoc_array_ptr *q = rcu_dereference(node->slots[s]);
		if (!q || assoc_array_ptr_is_meta(q))
			continue;
		const void *leaf = assoc_array_ptr_to_leaf(q);
		if (link_key(leaf)->index_key.hash == hash && keyring_leaf_matches(leaf, index))
			return link_key(leaf);
	}
	return nullptr;
}

/* Drops every link and the charge for them. */
void keyring_drop_all(kernel_key *keyring)
{
	assoc_array_edit_script *edit =
	    assoc_array_prepare_clear(keyring_array(keyring), &keyring_assoc_array_ops);
	if (!is_error_ptr(edit) && edit)
		assoc_array_commit_edit(edit);
	(void)key_charge_payload(keyring, 0);
}

bool search_matches(const key_search &ctx, const kernel_key *k)
{
	if (ctx.target)
		return k == ctx.target;
	if (k->index_key.type != ctx.type)
		return false;
	if (ctx.match.cmp)
		return ctx.match.cmp(k, &ctx.match);
	return !KLIBC(strcmp)(k->index_key.description, ctx.description);
}

bool search_meets_expired(const key_search &ctx, const kernel_key *k)
{
	return k->expiry != KEY_EXPIRY_NEVER && k->expiry <= ctx.now;
}

/*
 * 1: a match ends the walk; 0: go on (ctx.result may hold the reason for a
 * skip). indexed: k's index key equals the one searched for already.
 */
__always_inline int search_offer(key_search &ctx, kernel_key *k, bool indexed = false)
{
	if (ctx.target ? k != ctx.target : !indexed && !search_matches(ctx, k))
		return 0;
	if (ctx.flags & SEARCH_DO_STATE_CHECK) {
		unsigned long flags = load_once(k->flags);
		if (flags & (1ul << KEY_FLAG_REVOKED | 1ul << KEY_FLAG_INVALIDATED)) {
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
	if (ctx.flags & SEARCH_DO_STATE_CHECK) {
		s16 state = load_once(k->state);
		if (state < 0) {
			ctx.result = state;
			return 0;
		}
	}
	ctx.found = k;
	return 1;
}

int search_tree(key_search &ctx, kernel_key *keyring, int depth);

/*
 * Enters the keyrings linked from one branch of a keyring's index. Keyrings
 * hash to slot 0 of the top level, so at level 0 only that slot's branch
 * and the leaves held in the top node itself can be keyrings.
 */
int search_nested(key_search &ctx, const assoc_array_ptr *p, int level, int depth)
{
	if (assoc_array_ptr_is_shortcut(p)) {
		const assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(p);
		if (level == 0 && (sc->index_key[0] & ASSOC_ARRAY_FAN_MASK))
			return 0;
		return search_nested(ctx, rcu_dereference(sc->next_node), sc->skip_to_level, depth);
	}
	const assoc_array_node *node = assoc_array_ptr_to_node(p);
	for (unsigned s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
		const assoc_array_ptr *q = rcu_dereference(node->slots[s]);
		if (!q)
			continue;
		if (assoc_array_ptr_is_meta(q)) {
			if (level != 0 || s == 0) {
				int r =
				    search_nested(ctx, q, level + ASSOC_ARRAY_LEVEL_BITS, depth);
				if (r)
					return r;
			}
			continue;
		}
		if (!link_is_keyring(q))
			continue;
		kernel_key *sub = link_key(q);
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
}

/* The first key of the keyring that the type's comparison accepts, or none. */
kernel_key *search_every_link(key_search &ctx, kernel_key *keyring)
{
	struct every_link {
		key_search *ctx;
		kernel_key *found;
	} walk = {&ctx, nullptr};
	(void)assoc_array_for_each(
	    keyring_array(keyring),
	    [](const void *leaf, void *data) {
		    auto *w = static_cast<every_link *>(data);
		    kernel_key *k = link_key(leaf);
		    if (!search_matches(*w->ctx, k) || !search_offer(*w->ctx, k, true))
			    return 0;
		    w->found = k;
		    return 1;
	    },
	    &walk);
	return walk.found;
}

/* 1 match, 0 nothing, -ELOOP too deep with the detecting flag. */
int search_tree(key_search &ctx, kernel_key *keyring, int depth)
{
	unsigned long flags = load_once(keyring->flags);
	if (flags & (1ul << KEY_FLAG_REVOKED | 1ul << KEY_FLAG_INVALIDATED))
		return 0;
	kernel_key *k;
	bool hit;
	if (ctx.match.lookup_type == KEY_LOOKUP_ITERATE) {
		k = search_every_link(ctx, keyring);
		hit = k != nullptr;
	} else {
		k = keyring_lookup(keyring, key_search_index(&ctx));
		hit = k && search_offer(ctx, k, !ctx.target && !ctx.match.cmp);
	}
	if (hit) {
		if (!(ctx.flags & SEARCH_NO_UPDATE_TIME)) {
			k->last_used_at = ctx.now;
			keyring->last_used_at = ctx.now;
		}
		return 1;
	}
	if (!(ctx.flags & SEARCH_RECURSE))
		return 0;
	const assoc_array_ptr *root = rcu_dereference(keyring_array(keyring)->root);
	return root ? search_nested(ctx, root, 0, depth) : 0;
}

/* The walk from a starting keyring, which is itself offered first. */
__always_inline int search_from(key_search &ctx, kernel_key *keyring)
{
	if (!ctx.now)
		ctx.now = ktime_get_real_seconds();
	ctx.result = -EAGAIN;
	rcu_read_lock();
	int r = search_matches(ctx, keyring) ? search_offer(ctx, keyring)
					     : search_tree(ctx, keyring, 0);
	rcu_read_unlock();
	return r;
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
	assoc_array_destroy(keyring_array(keyring), &keyring_assoc_array_ops);
}

void keyring_describe(const kernel_key *keyring, seq_file *m)
{
	seq_puts(m, keyring->index_key.description ? keyring->index_key.description : "[anon]");
	if (keyring->state == 1) {
		unsigned long nr = keyring_nr_links(keyring);
		if (nr)
			seq_printf(m, ": %lu", nr);
		else
			seq_puts(m, ": empty");
	}
}

long keyring_read(const kernel_key *keyring, char *buffer, size_t buflen)
{
	if (buflen & 3)
		return -EINVAL;
	struct read_state {
		char *buffer;
		size_t room;
	} st = {buffer, buffer ? buflen : 0};
	rcu_read_lock();
	unsigned long nr = keyring_nr_links(keyring);
	if (st.room)
		(void)assoc_array_for_each(
		    keyring_array(keyring),
		    [](const void *leaf, void *data) {
			    auto *rs = static_cast<read_state *>(data);
			    if (rs->room < 4)
				    return 1;
			    s32 serial = link_key(leaf)->serial;
			    KLIBC(memcpy)(rs->buffer, &serial, 4);
			    rs->buffer += 4;
			    rs->room -= 4;
			    return 0;
		    },
		    &st);
	rcu_read_unlock();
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

namespace
{

/*
 * The hash's second pass starts with the type's and the tag's identifiers,
 * which a few pairs share: the SipHash state after them is kept for the
 * pairs met last, one entry per low bits of the type identifier. An entry
 * is filled and used with preemption off (nothing hashes keys from an
 * interrupt).
 */
struct id_pair_prefix {
	u64 type_id, tag_id;
	siphash_prefix prefix;
};
id_pair_prefix id_pair_prefixes[4];

} // namespace

u32 key_description_hash(const char *description, size_t len, u64 type_id, u64 tag_id)
{
	if (!keyring_hash_key_ready) {
		get_random_bytes(&keyring_hash_key, sizeof(keyring_hash_key));
		keyring_hash_key_ready = true;
	}
	u64 h = siphash_buffer(description, len, &keyring_hash_key);
	id_pair_prefix *e = &id_pair_prefixes[type_id % 4];
	preempt_disable();
	if (e->type_id != type_id || e->tag_id != tag_id) {
		siphash_prefix_u64_pair(&e->prefix, type_id, tag_id, &keyring_hash_key);
		e->type_id = type_id;
		e->tag_id = tag_id;
	}
	u64 r = siphash_three_u64_from_prefix(&e->prefix, h);
	preempt_enable();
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
	key_set_index_hash_len(index, KLIBC(strlen)(index->description));
}

void key_set_index_hash_len(key_index_key *index, size_t len)
{
	u32 word = u32(len & 0xffff);
	if (len > 0)
		word |= u32(u8(index->description[0])) << 16;
	if (len > 1)
		word |= u32(u8(index->description[1])) << 24;
	index->len_desc = word;
	index->type_id = key_type_identifier(index->type);
	index->tag_id = key_tag_identifier(index->domain_tag);
	u32 h = key_description_hash(index->description, len, index->type_id, index->tag_id);
	index->hash = key_hash_low_bits(h, index->type == &key_type_keyring);
}

int key_link_mutex(kernel_key *keyring, const key_index_key *index) NO_THREAD_SAFETY_ANALYSIS
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	down_write(&keyring->sem);
	if (index->type == &key_type_keyring)
		mutex_lock(&keyring_serialise_link_lock);
	return 0;
}

void key_move_mutex(kernel_key *from, kernel_key *to,
		    const key_index_key *index) NO_THREAD_SAFETY_ANALYSIS
{
	kernel_key *first = uintptr_t(from) < uintptr_t(to) ? from : to;
	down_write(&first->sem);
	down_write(first == from ? &to->sem : &from->sem);
	if (index->type == &key_type_keyring)
		mutex_lock(&keyring_serialise_link_lock);
}

assoc_array_edit_script *key_link_begin(kernel_key *keyring, const key_index_key *index)
{
	if (!desc_len(index))
		return error_ptr<assoc_array_edit_script>(-EINVAL);
	if (key_test_flag(keyring, KEY_FLAG_REVOKED))
		return error_ptr<assoc_array_edit_script>(-EKEYREVOKED);
	/* The slot's key is set by the commit; until then the keyring itself holds its place. */
	assoc_array_edit_script *edit = assoc_array_prepare_insert(
	    keyring_array(keyring), &keyring_assoc_array_ops, index, keyring);
	if (is_error_ptr(edit))
		return edit;
	/* A link replacing one with the same index key is not charged again. */
	if (!edit->dead_leaf) {
		int ret = key_charge_payload(keyring, keyring->datalen + 4);
		if (ret) {
			assoc_array_discard_edit(edit);
			return error_ptr<assoc_array_edit_script>(ret);
		}
	}
	return edit;
}

int key_link_check_restriction(kernel_key *keyring, kernel_key *key)
{
	key_restriction *r = keyring->restrict_link;
	if (!r || !r->check)
		return 0;
	return r->check(keyring, key->index_key.type, key->payload, r->key);
}

int key_link_check_cycle(kernel_key *keyring, kernel_key *key)
{
	if (!is_keyring(key))
		return 0;
	key_search ctx;
	ctx.target = keyring;
	ctx.flags = SEARCH_NO_STATE_CHECK | SEARCH_NO_UPDATE_TIME | SEARCH_NO_CHECK_PERM |
		    SEARCH_DETECT_TOO_DEEP | SEARCH_RECURSE;
	int r = search_from(ctx, key);
	if (r < 0)
		return r;
	return r ? -EDEADLK : 0;
}

void key_link_commit(kernel_key *, kernel_key *key, assoc_array_edit_script **edit)
{
	key_hold(key);
	assoc_array_insert_set_leaf(*edit, link_of(key));
	assoc_array_commit_edit(*edit);
	*edit = nullptr;
}

void key_link_end(kernel_key *keyring, const key_index_key *index,
		  assoc_array_edit_script *edit) NO_THREAD_SAFETY_ANALYSIS
{
	if (edit) {
		if (!edit->dead_leaf)
			(void)key_charge_payload(keyring, keyring->datalen - 4);
		assoc_array_discard_edit(edit);
	}
	if (index->type == &key_type_keyring)
		mutex_unlock(&keyring_serialise_link_lock);
	up_write(&keyring->sem);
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
	int ret = key_link_mutex(keyring, &key->index_key);
	if (ret)
		return ret;
	assoc_array_edit_script *edit = key_link_begin(keyring, &key->index_key);
	if (is_error_ptr(edit)) {
		ret = int(ptr_error(edit));
		edit = nullptr;
	} else {
		ret = key_link_check_restriction(keyring, key);
		if (!ret)
			ret = key_link_check_cycle(keyring, key);
		if (!ret)
			key_link_commit(keyring, key, &edit);
	}
	key_link_end(keyring, &key->index_key, edit);
	return ret;
}

int keyring_unlink_key(kernel_key *keyring, kernel_key *key)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	down_write(&keyring->sem);
	int ret = -ENOENT;
	if (keyring_lookup(keyring, &key->index_key) == key) {
		assoc_array_edit_script *edit = assoc_array_prepare_delete(
		    keyring_array(keyring), &keyring_assoc_array_ops, &key->index_key);
		ret = is_error_ptr(edit) ? int(ptr_error(edit)) : 0;
		if (!ret && edit) {
			assoc_array_commit_edit(edit);
			(void)key_charge_payload(keyring, keyring->datalen - 4);
		}
	}
	up_write(&keyring->sem);
	return ret;
}

int keyring_move_key(kernel_key *key, kernel_key *from, kernel_key *to,
		     unsigned flags) NO_THREAD_SAFETY_ANALYSIS
{
	if (from == to)
		return 0;
	if (!is_keyring(from) || !is_keyring(to))
		return -ENOTDIR;
	const key_index_key *index = &key->index_key;
	key_move_mutex(from, to, index);
	assoc_array_edit_script *del = nullptr, *ins = nullptr;
	int ret = -ENOENT;
	if (keyring_lookup(from, index) == key) {
		del = assoc_array_prepare_delete(keyring_array(from), &keyring_assoc_array_ops,
						 index);
		ret = is_error_ptr(del) ? int(ptr_error(del)) : del ? 0 : -ENOENT;
		if (ret)
			del = nullptr;
	}
	if (!ret) {
		ins = key_link_begin(to, index);
		if (is_error_ptr(ins)) {
			ret = int(ptr_error(ins));
			ins = nullptr;
		} else if (ins->dead_leaf && (flags & 1)) {
			ret = -EEXIST;
		}
	}
	if (!ret)
		ret = key_link_check_restriction(to, key);
	if (!ret)
		ret = key_link_check_cycle(to, key);
	if (!ret) {
		/* The source's reference goes with its deleted leaf. */
		assoc_array_commit_edit(del);
		del = nullptr;
		(void)key_charge_payload(from, from->datalen - 4);
		key_link_commit(to, key, &ins);
	}
	if (del)
		assoc_array_discard_edit(del);
	key_link_end(to, index, ins);
	up_write(&from->sem);
	return ret;
}

int keyring_empty(kernel_key *keyring)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;
	down_write(&keyring->sem);
	keyring_drop_all(keyring);
	up_write(&keyring->sem);
	return 0;
}

key_ref_t keyring_search_key(key_ref_t keyring_ref, key_type *type, const char *description,
			     bool recurse)
{
	return keyring_search_key_len(keyring_ref, type, description, KLIBC(strlen)(description),
				      recurse ? SEARCH_RECURSE : 0);
}

} // extern "C"

key_ref_t keyring_search_key_len(key_ref_t keyring_ref, key_type *type, const char *description,
				 size_t len, unsigned flags)
{
	if (len > 4095)
		return key_ref_of_error(-EINVAL);
	key_search ctx;
	ctx.type = type;
	ctx.description = description;
	key_search_prepare_len(&ctx, len);
	ctx.c = current_cred();
	ctx.flags = SEARCH_DO_STATE_CHECK | (flags & (SEARCH_RECURSE | SEARCH_START_CHECKED));
	if (int ret = key_search_match_prepare(&ctx))
		return key_ref_of_error(ret);
	key_ref_t r = keyring_search_ctx(keyring_ref, &ctx);
	key_search_match_release(&ctx);
	return r;
}

void key_search_prepare(key_search *ctx)
{
	key_search_prepare_len(ctx, ctx->target ? 0 : KLIBC(strlen)(ctx->description));
}

void key_search_prepare_len(key_search *ctx, size_t len)
{
	/* A target is looked up by its own index key (key_search_index). */
	if (ctx->target)
		return;
	ctx->index.type = ctx->type;
	ctx->index.description = ctx->description;
	ctx->index.domain_tag = key_default_domain_tag();
	key_set_index_hash_len(&ctx->index, len);
}

key_ref_t keyring_search_ctx(key_ref_t keyring_ref, key_search *ctx)
{
	kernel_key *keyring = key_ref_to_ptr(keyring_ref);
	if (!is_keyring(keyring))
		return key_ref_of_error(-ENOTDIR);
	ctx->possessed = is_key_possessed(keyring_ref);
	if (!(ctx->flags & (SEARCH_NO_CHECK_PERM | SEARCH_START_CHECKED))) {
		if (!key_perm_granted(keyring, ctx->possessed, ctx->c, KEY_SEARCH_BIT))
			return key_ref_of_error(-EACCES);
	}
	int r = search_from(*ctx, keyring);
	if (r > 0)
		return make_key_ref(ctx->target_held ? ctx->found : key_hold(ctx->found),
				    ctx->possessed);
	return key_ref_of_error(r < 0 ? r : ctx->result);
}

extern "C" {

key_ref_t keyring_find_to_update(key_ref_t keyring_ref, const key_index_key *index)
{
	kernel_key *k = keyring_lookup(key_ref_to_ptr(keyring_ref), index);
	if (!k || key_test_flag(k, KEY_FLAG_REVOKED) || key_test_flag(k, KEY_FLAG_INVALIDATED))
		return 0;
	return make_key_ref(key_hold(k), is_key_possessed(keyring_ref));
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
	down_write(&keyring->sem);
	down_write(&keyring_restriction_sem);
	int ret = 0;
	if (keyring->restrict_link)
		ret = -EEXIST;
	for (kernel_key *k = r->key; !ret && k && is_keyring(k);
	     k = k->restrict_link ? k->restrict_link->key : nullptr)
		if (k == keyring)
			ret = -EDEADLK;
	if (!ret)
		store_once(keyring->restrict_link, r);
	up_write(&keyring_restriction_sem);
	up_write(&keyring->sem);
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
	struct dead_scan {
		s64 limit;
		bool found;
	} scan = {limit, false};
	rcu_read_lock();
	(void)assoc_array_for_each(
	    keyring_array(keyring),
	    [](const void *leaf, void *data) {
		    auto *ds = static_cast<dead_scan *>(data);
		    ds->found = key_link_is_dead(link_key(leaf), ds->limit);
		    return int(ds->found);
	    },
	    &scan);
	rcu_read_unlock();
	if (!scan.found)
		return;
	down_write(&keyring->sem);
	int ret = assoc_array_gc(
	    keyring_array(keyring), &keyring_assoc_array_ops,
	    [](void *leaf, void *data) {
		    return !key_link_is_dead(link_key(leaf), static_cast<dead_scan *>(data)->limit);
	    },
	    &scan);
	if (!ret)
		(void)key_charge_payload(keyring, keyring_nr_links(keyring) * 4);
	up_write(&keyring->sem);
}

void keyring_restriction_drop_type(kernel_key *keyring, key_type *dead_type)
{
	key_restriction *r = keyring->restrict_link;
	if (!r || r->keytype != dead_type)
		return;
	down_write(&keyring->sem);
	r->check = keyring_link_reject;
	key_put(r->key);
	r->key = nullptr;
	r->keytype = nullptr;
	up_write(&keyring->sem);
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
	ctx.c = c;
	ctx.possessed = true;
	ctx.flags = SEARCH_NO_STATE_CHECK | SEARCH_NO_UPDATE_TIME | SEARCH_RECURSE;
	return search_from(ctx, keyring) > 0;
}

} // extern "C"
