/*
 * What the key service's files share: the service lock, the locked link
 * step, the index hash and the walks of the serial and owner lists.
 */
#pragma once

#include <norva/key.h>
#include <norva/mutex.h>

/* Serialises every change to keys and keyrings. */
extern mutex key_service_mutex;

/* Links key into keyring with the service lock held; replace_same drops an equal link. */
[[nodiscard]] int keyring_link_locked(kernel_key *keyring, kernel_key *key, bool replace_same);
/* Fills in the index key's hash and length word, with the keyring rule for the low bits. */
void key_set_index_hash(key_index_key *index);
/* The hash of a description for a type and tag identifier, before the low-bit rule. */
u32 key_description_hash(const char *description, size_t len, u64 type_id, u64 tag_id);
/* The low-bit rule: keyrings gather where no other key sits. */
u32 key_hash_low_bits(u32 hash, bool keyring);

void key_for_each(void (*fn)(kernel_key *key, void *arg), void *arg);
void key_owner_for_each(void (*fn)(key_owner_quota *u, void *arg), void *arg);
u64 key_type_identifier(key_type *type);
u64 key_tag_identifier(key_domain_tag *tag);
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
