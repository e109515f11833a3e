/*
 * What the key service's files share: the service lock, the link steps,
 * the index hash and the walks of the serial and owner lists.
 */
#pragma once

#include <norva/assoc_array.h>
#include <norva/key.h>
#include <norva/cred.h>
#include <norva/mutex.h>

/*
 * Link editing in steps, for callers that link under their own locks:
 * key_link_mutex (or key_move_mutex), key_link_begin, the checks, then
 * key_link_commit, and key_link_end on every path once begin has run.
 */
/* Locks keyring for a link of a key with index: its semaphore, and for a keyring being linked
 * the mutex that keeps cycle checks stable. 0, or -ENOTDIR with nothing locked. */
[[nodiscard]] int key_link_mutex(kernel_key *keyring, const key_index_key *index);
/* Locks both keyrings for a move, lower address first, and the link mutex for a keyring. */
void key_move_mutex(kernel_key *from, kernel_key *to, const key_index_key *index);
/* Prepares keyring's slot for index, charging 4 bytes unless it replaces an equal link: the
 * edit, or -EINVAL, -EKEYREVOKED, -EDQUOT, -ENOMEM. */
[[nodiscard]] assoc_array_edit_script *key_link_begin(kernel_key *keyring,
						      const key_index_key *index);
/* The keyring's restriction on linking key: 0 or its error. */
[[nodiscard]] int key_link_check_restriction(kernel_key *keyring, kernel_key *key);
/* -EDEADLK when keyring key would reach keyring, -ELOOP when nested too deep, else 0. */
[[nodiscard]] int key_link_check_cycle(kernel_key *keyring, kernel_key *key);
/* Puts key in the prepared slot (with a new reference) and applies the edit; *edit becomes none. */
void key_link_commit(kernel_key *keyring, kernel_key *key, assoc_array_edit_script **edit);
/* Discards an edit that was not applied, giving its charge back, and unlocks. */
void key_link_end(kernel_key *keyring, const key_index_key *index, assoc_array_edit_script *edit);

/* How a keyring's index reads, compares and frees its links. */
extern const assoc_array_key_ops keyring_assoc_array_ops;
/* Fills in the index key's hash and length word, with the keyring rule for the low bits. */
void key_set_index_hash(key_index_key *index);
/* The same for a description of len bytes. */
void key_set_index_hash_len(key_index_key *index, size_t len);
/* The hash of a description for a type and tag identifier, before the low-bit rule. */
u32 key_description_hash(const char *description, size_t len, u64 type_id, u64 tag_id);
/* The low-bit rule: keyrings gather where no other key sits. */
u32 key_hash_low_bits(u32 hash, bool keyring);

void key_for_each(void (*fn)(kernel_key *key, void *arg), void *arg);
void key_owner_for_each(void (*fn)(key_owner_quota *u, void *arg), void *arg);
/* Assigns *id from the global counter when it has none yet; returns it. */
u64 key_assign_id(u64 *id);
/* The identifiers of a type and a tag: assigned once, then only read. */
static inline u64 key_type_identifier(key_type *type)
{
	u64 v = load_once(type->id);
	return v ? v : key_assign_id(&type->id);
}
static inline u64 key_tag_identifier(key_domain_tag *tag)
{
	u64 v = load_once(tag->id);
	return v ? v : key_assign_id(&tag->id);
}
unsigned key_owner_limit_keys(kuid_t uid);
unsigned key_owner_limit_bytes(kuid_t uid);
[[nodiscard]] int key_change_owner(kernel_key *key, kuid_t uid);
/* Whether the caller's own keyrings reach key (possession). */
[[nodiscard]] bool key_is_possessed_by(const kernel_key *key, const cred *c);
void key_user_types_init(void);
/* Whether a link to k is dead at limit: expired past the collector delay, dead, invalidated. */
[[nodiscard]] bool key_link_is_dead(const kernel_key *k, s64 limit);
/* The tag of keys whose type is not tagged by network namespace. */
key_domain_tag *key_default_domain_tag(void);

/* A search of keyrings: by type and description, or for one key (target). */
struct key_search {
	key_type *type = nullptr;
	const char *description = nullptr;
	const kernel_key *target = nullptr; /* matched by identity instead of by description */
	/* The caller keeps target alive: a match returns it without a new reference. */
	bool target_held = false;
	key_index_key index; /* looked up directly in each keyring (prepared; not for a target) */
	key_match_data match = {}; /* the type's comparison, when it has one */
	const cred *c = nullptr;
	bool possessed = false;
	unsigned flags = 0;
	s64 now = 0;
	long result = 0;
	kernel_key *found = nullptr;
};

constexpr unsigned SEARCH_NO_STATE_CHECK = 0x01, SEARCH_DO_STATE_CHECK = 0x02,
		   SEARCH_NO_UPDATE_TIME = 0x04, SEARCH_NO_CHECK_PERM = 0x08,
		   SEARCH_DETECT_TOO_DEEP = 0x10, SEARCH_SKIP_EXPIRED = 0x20, SEARCH_RECURSE = 0x40;
/* The caller has checked the starting keyring's search permission already. */
constexpr unsigned SEARCH_START_CHECKED = 0x80;

/* The search bit of a class byte. */
constexpr u32 KEY_SEARCH_BIT = 0x08;

/*
 * Whether the permission word grants every bit of mask (one class byte's
 * bits) to the credentials, the possessor byte included when possessed.
 */
static inline bool key_perm_granted(const kernel_key *k, bool possessed, const cred *c, u32 mask)
{
	u32 perm = k->perm, kperm;
	if (uid_eq(k->uid, c->fsuid))
		kperm = perm >> 16;
	else if (gid_valid(k->gid) && (perm & 0x0000ff00) &&
		 (gid_eq(k->gid, c->fsgid) || group_list_search(c->group_info, k->gid)))
		kperm = perm >> 8;
	else
		kperm = perm;
	if (possessed)
		kperm |= perm >> 24;
	return (kperm & mask) == mask;
}

/* Fills in the index key from the type and description; a target needs none. */
void key_search_prepare(key_search *ctx);
/* The same for a description of len bytes (none for a target). */
void key_search_prepare_len(key_search *ctx, size_t len);
/* The type's own comparison for the description, when it has one: 0 or its error. */
[[nodiscard]] static inline int key_search_match_prepare(key_search *ctx)
{
	ctx->match.raw_data = ctx->description;
	int ret = ctx->type->prepare_match ? ctx->type->prepare_match(&ctx->match) : 0;
	return ret < 0 ? ret : 0;
}
/* Releases what key_search_match_prepare made. */
static inline void key_search_match_release(key_search *ctx)
{
	if (ctx->type->free_match)
		ctx->type->free_match(&ctx->match);
}
/* keyring_search_key for a description of len bytes, with SEARCH_RECURSE and
 * SEARCH_START_CHECKED from flags. */
[[nodiscard]] key_ref_t keyring_search_key_len(key_ref_t keyring_ref, key_type *type,
					       const char *description, size_t len, unsigned flags);
/* The index key a search looks up: the target's own or the prepared one. */
static inline const key_index_key *key_search_index(const key_search *ctx)
{
	return ctx->target ? &ctx->target->index_key : &ctx->index;
}
/*
 * The key found in the keyring (a new reference, possessed when the keyring
 * reference is), -EAGAIN when nothing matched, or the reason a match was
 * skipped (-ENOKEY negative, -EKEYREVOKED, -EACCES...). Takes no lock: the
 * walk runs under the RCU read lock.
 */
[[nodiscard]] key_ref_t keyring_search_ctx(key_ref_t keyring_ref, key_search *ctx);
/* The user keyrings' register of a namespace, or none yet. */
kernel_key *key_user_register_of(user_namespace *ns);
/* The per-user construction lock. */
mutex *key_owner_construct_mutex(key_owner_quota *u);
[[nodiscard]] key_owner_quota *key_owner_find(kuid_t uid);
void key_owner_drop(key_owner_quota *u);
/* Serialises the re-search and link of a key built on request against its instantiation. */
extern mutex key_construction_mutex;
void key_user_register_release(user_namespace *ns);
/* Control command 18. */
[[nodiscard]] long key_session_to_parent(void);
/* Puts a reference on an authorisation record. */
void request_key_auth_put(request_key_auth *rka);

/* The public-key commands (keyctl_pkey.cc): 24, and 25-28 by command. */
long keyctl_pkey_query(s32 id, unsigned long reserved, const char *info, void *result);
long keyctl_pkey_operate(int cmd, const void *params, const char *info, const void *in, void *out);
