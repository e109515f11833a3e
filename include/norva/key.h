/*
 * The key-retention service: typed, reference-counted keys named by serial
 * numbers, charged to their owners' quotas, grouped by keyrings and reaped
 * by a background collector.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rbtree.h>
#include <norva/rwsem.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct cred;
struct seq_file;
struct kernel_key;
struct key_type;
struct key_restriction;

/* Key flags (bit numbers). */
enum : u32 {
	KEY_FLAG_DEAD = 0,
	KEY_FLAG_REVOKED = 1,
	KEY_FLAG_IN_QUOTA = 2,
	KEY_FLAG_USER_CONSTRUCT = 3,
	KEY_FLAG_ROOT_CAN_CLEAR = 4,
	KEY_FLAG_INVALIDATED = 5,
	KEY_FLAG_BUILTIN = 6,
	KEY_FLAG_ROOT_CAN_INVAL = 7,
	KEY_FLAG_KEEP = 8,
	KEY_FLAG_UID_KEYRING = 9,
	KEY_FLAG_USER_ALIVE = 10,
};

/* Allocation options. */
enum : u32 {
	KEY_ALLOC_IN_QUOTA = 0x00,
	KEY_ALLOC_QUOTA_OVERRUN = 0x01,
	KEY_ALLOC_NOT_IN_QUOTA = 0x02,
	KEY_ALLOC_BUILT_IN = 0x04,
	KEY_ALLOC_BYPASS_RESTRICTION = 0x08,
	KEY_ALLOC_UID_KEYRING = 0x10,
	KEY_ALLOC_SET_KEEP = 0x20,
};

/* Permission bits, one byte per class: possessor, user, group, other. */
enum : u32 {
	KEY_POS_VIEW = 0x01000000,
	KEY_POS_READ = 0x02000000,
	KEY_POS_WRITE = 0x04000000,
	KEY_POS_SEARCH = 0x08000000,
	KEY_POS_LINK = 0x10000000,
	KEY_POS_SETATTR = 0x20000000,
	KEY_POS_ALL = 0x3f000000,
	KEY_USR_VIEW = 0x00010000,
	KEY_USR_READ = 0x00020000,
	KEY_USR_WRITE = 0x00040000,
	KEY_USR_SEARCH = 0x00080000,
	KEY_USR_LINK = 0x00100000,
	KEY_USR_SETATTR = 0x00200000,
	KEY_USR_ALL = 0x003f0000,
	KEY_PERM_INVALID_BITS = 0xc0c0c0c0,
	KEY_PERM_UNDEF = 0xffffffff,
};

/* Requested permission codes. */
enum : int {
	KEY_NEED_VIEW = 1,
	KEY_NEED_READ = 2,
	KEY_NEED_WRITE = 3,
	KEY_NEED_SEARCH = 4,
	KEY_NEED_LINK = 5,
	KEY_NEED_SETATTR = 6,
	KEY_NEED_UNLINK = 7,
	KEY_SYSADMIN_OVERRIDE = 8,
	KEY_AUTHTOKEN_OVERRIDE = 9,
	KEY_DEFER_PERM_CHECK = 10,
};

/* Special key IDs. */
enum : s32 {
	KEY_SPEC_THREAD_KEYRING = -1,
	KEY_SPEC_PROCESS_KEYRING = -2,
	KEY_SPEC_SESSION_KEYRING = -3,
	KEY_SPEC_USER_KEYRING = -4,
	KEY_SPEC_USER_SESSION_KEYRING = -5,
	KEY_SPEC_GROUP_KEYRING = -6,
	KEY_SPEC_REQKEY_AUTH_KEY = -7,
	KEY_SPEC_REQUESTOR_KEYRING = -8,
};

/* Where a key constructed on request is linked when no destination is given. */
enum : int {
	KEY_REQKEY_DEFL_NO_CHANGE = -1,
	KEY_REQKEY_DEFL_DEFAULT = 0,
	KEY_REQKEY_DEFL_THREAD_KEYRING = 1,
	KEY_REQKEY_DEFL_PROCESS_KEYRING = 2,
	KEY_REQKEY_DEFL_SESSION_KEYRING = 3,
	KEY_REQKEY_DEFL_USER_KEYRING = 4,
	KEY_REQKEY_DEFL_USER_SESSION_KEYRING = 5,
	KEY_REQKEY_DEFL_GROUP_KEYRING = 6,
	KEY_REQKEY_DEFL_REQUESTOR_KEYRING = 7,
};

/* Look-up options of lookup_user_key. */
enum : unsigned {
	KEY_LOOKUP_CREATE = 0x01,
	KEY_LOOKUP_PARTIAL = 0x02,
};

constexpr s64 KEY_EXPIRY_NEVER = 0x7fffffffffffffffLL;

/* The user charged for keys. */
struct key_owner_quota {
	list_head link; /* in uid order */
	atomic_t usage;
	atomic_t nkeys;
	atomic_t nikeys;
	kuid_t uid;
	int qnkeys;
	unsigned qnbytes;
	mutex cons_lock; /* serialises this user's constructions on request */
};

struct key_domain_tag {
	u64 id;
	atomic_t usage;
	bool removed;
};

/* What parse, instantiate and update receive. */
struct key_prep_payload {
	const char *orig_description;
	char *description;
	void *payload[4];
	const void *data;
	size_t datalen;
	size_t quotalen;
	s64 expiry;
};

struct pkey_operation;
struct pkey_query_result;

/* How a search finds candidates: by index key in each keyring, or by offering every key. */
enum : unsigned {
	KEY_LOOKUP_DIRECT = 0,
	KEY_LOOKUP_ITERATE = 1,
};

/*
 * What a search compares keys with. A type's prepare_match may read the
 * description (raw_data) into preparsed and set its own comparison; without
 * one the description is compared as it stands.
 */
struct key_match_data {
	bool (*cmp)(const kernel_key *key, const key_match_data *match);
	const void *raw_data;
	void *preparsed;
	unsigned lookup_type;
};

struct key_type {
	const char *name;
	size_t def_datalen;
	unsigned flags;
	int (*check_description)(const char *description);
	int (*parse)(key_prep_payload *prep);
	void (*free_parse)(key_prep_payload *prep);
	int (*instantiate)(kernel_key *key, key_prep_payload *prep);
	int (*update)(kernel_key *key, key_prep_payload *prep);
	int (*prepare_match)(key_match_data *match);
	void (*free_match)(key_match_data *match);
	void (*revoke)(kernel_key *key);
	void (*destroy)(kernel_key *key);
	void (*describe)(const kernel_key *key, seq_file *m);
	long (*read)(const kernel_key *key, char *buffer, size_t buflen);
	/* Builds a key requested with callout data instead of the request program. */
	int (*construct)(kernel_key *key, kernel_key *authkey);
	key_restriction *(*find_restriction)(const char *params);
	/* The public-key commands (asymmetric keys). */
	int (*asym_info)(const pkey_operation *params, pkey_query_result *info);
	int (*asym_transform)(pkey_operation *params, const void *in, void *out);
	int (*asym_verify)(pkey_operation *params, const void *in, const void *in2);
	/* Internal: identifier and the link in the registered list. */
	u64 id;
	list_head link;
};

constexpr unsigned KEY_TYPE_NET_DOMAIN = 0x1;
constexpr unsigned KEY_TYPE_INSTANT_REAP = 0x2;

struct key_index_key {
	u32 hash;
	u32 len_desc;
	key_type *type;
	key_domain_tag *domain_tag;
	const char *description;
	/* The type's and the tag's identifiers, as the index reads them. */
	u64 type_id;
	u64 tag_id;
};

struct key_restriction {
	int (*check)(kernel_key *keyring, const key_type *type, void *const *payload,
		     kernel_key *restrict_key);
	kernel_key *key;
	key_type *keytype;
};

struct kernel_key {
	atomic_t usage;
	s32 serial;
	rbtree_node serial_node; /* in the tree of keys by serial */
	list_head serial_link;   /* the collector's graveyard once unreferenced */
	/* Written to change the payload, expiry, owner, permissions or a keyring's
	 * links; read to read the payload. */
	rwsem sem;
	key_owner_quota *user;
	s64 expiry;
	s64 last_used_at;
	kuid_t uid;
	kgid_t gid;
	u32 perm;
	u32 quotalen;
	u32 datalen;
	s16 state;
	unsigned long flags;
	key_index_key index_key;
	void *payload[4];
	key_restriction *restrict_link;
};

/* A key reference: bit 0 says that the caller possesses the key. */
typedef uintptr_t key_ref_t;

static inline key_ref_t make_key_ref(const kernel_key *k, bool possessed)
{
	return uintptr_t(k) | (possessed ? 1u : 0u);
}
static inline kernel_key *key_ref_to_ptr(key_ref_t r)
{
	return reinterpret_cast<kernel_key *>(r & ~uintptr_t(1));
}
static inline bool is_key_possessed(key_ref_t r)
{
	return r & 1;
}
static inline bool key_test_flag(const kernel_key *k, u32 bit)
{
	return (k->flags >> bit) & 1;
}

extern key_type key_type_keyring;
extern key_type key_type_dead;
extern key_type key_type_user;
extern key_type key_type_logon;
extern key_type key_type_request_key_auth;

struct pid;
struct task_work_entry;

/* The payload of an authorisation key: what a construction was asked with. */
struct request_key_auth {
	atomic_t usage;
	kernel_key *target_key;
	kernel_key *dest_keyring;
	const cred *cred;
	void *callout_info;
	size_t callout_len;
	struct pid *pid;
	char op[8];
};

extern "C" {
/* Settings. */
extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes,
    key_gc_delay;

void key_caches_boot_init(void);
[[nodiscard]] int register_key_type(key_type *type);
void unregister_key_type(key_type *type);
/* With the type list held for reading on success. */
[[nodiscard]] key_type *key_type_find(const char *name);
void key_type_release(key_type *type);

[[nodiscard]] kernel_key *key_allocate(key_type *type, const char *description, kuid_t uid,
				       kgid_t gid, const cred *c, u32 perm, unsigned options,
				       key_restriction *restrict_link);
[[nodiscard]] int key_charge_payload(kernel_key *key, size_t datalen);
[[nodiscard]] int generic_key_instantiate(kernel_key *key, key_prep_payload *prep);
[[nodiscard]] int key_instantiate_and_link(kernel_key *key, const void *data, size_t datalen,
					   kernel_key *keyring, kernel_key *authkey);
[[nodiscard]] int key_instantiate_negative(kernel_key *key, unsigned timeout, unsigned error,
					   kernel_key *keyring, kernel_key *authkey);
[[nodiscard]] int key_update_payload(key_ref_t key_ref, const void *data, size_t datalen);
[[nodiscard]] key_ref_t key_add_or_update(key_ref_t keyring_ref, const char *type,
					  const char *description, const void *data, size_t datalen,
					  u32 perm, unsigned options);
void key_revoke(kernel_key *key);
void key_invalidate(kernel_key *key);
void key_set_timeout(kernel_key *key, unsigned seconds);
[[nodiscard]] kernel_key *key_lookup(s32 serial);
[[nodiscard]] int key_validate(const kernel_key *key);
void key_put(kernel_key *key);
kernel_key *key_hold(kernel_key *key);
void key_domain_tag_remove(key_domain_tag *tag);
/* Asks the collector to run at the given time (seconds), or now. */
void key_schedule_gc(s64 at);
void key_schedule_gc_links(void);

/* Keyrings. */
[[nodiscard]] kernel_key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid,
					const cred *c, u32 perm, unsigned options,
					key_restriction *restrict_link, kernel_key *dest);
[[nodiscard]] int keyring_link_key(kernel_key *keyring, kernel_key *key);
[[nodiscard]] int keyring_unlink_key(kernel_key *keyring, kernel_key *key);
[[nodiscard]] int keyring_move_key(kernel_key *key, kernel_key *from, kernel_key *to,
				   unsigned flags);
[[nodiscard]] int keyring_empty(kernel_key *keyring);
[[nodiscard]] key_ref_t keyring_search_key(key_ref_t keyring_ref, key_type *type,
					   const char *description, bool recurse);
[[nodiscard]] int keyring_set_restriction(key_ref_t keyring_ref, const char *type,
					  const char *restriction);
/* The key in keyring with this index key, not revoked or invalidated (a new reference), or 0. */
[[nodiscard]] key_ref_t keyring_find_to_update(key_ref_t keyring_ref, const key_index_key *index);
int keyring_link_reject(kernel_key *keyring, const key_type *type, void *const *payload,
			kernel_key *restrict_key);
void keyring_collect_dead(kernel_key *keyring, s64 limit);
void keyring_restriction_drop_type(kernel_key *keyring, key_type *dead_type);
/* Whether key is reached from keyring (itself included) through searchable keyrings. */
[[nodiscard]] bool keyring_reaches(kernel_key *keyring, const kernel_key *key, const cred *c);

/* A named keyring of the caller's namespace (per-user keyrings only when uid_keyring). */
[[nodiscard]] kernel_key *keyring_find_by_name(const char *name, bool uid_keyring);
/* The list of a user namespace's named keyrings. */
list_head *user_ns_keyring_names(user_namespace *ns);
/* Detaches a dying namespace's named keyrings: none of them can be found by name any more. */
void keyring_namespace_release(user_namespace *ns);

/* Permissions and user look-ups. */
[[nodiscard]] int key_check_permission(key_ref_t key_ref, const cred *c, int need);
[[nodiscard]] key_ref_t lookup_user_key(s32 id, unsigned options, int need);
/* The time-left column of /proc/keys for an expiry, at now: "perm", "expd", "59s", ... */
void key_time_left_text(char *buf, size_t size, s64 expiry, s64 now);

/* Process keyrings and key requests. */
struct key_search;
[[nodiscard]] key_ref_t process_keyrings_search(key_search *ctx);
[[nodiscard]] int user_keyrings_get(kernel_key **user_keyring, kernel_key **user_session_keyring);
[[nodiscard]] long session_keyring_join(const char *name);
[[nodiscard]] int cred_install_thread_keyring(cred *new_cred);
[[nodiscard]] int cred_install_process_keyring(cred *new_cred);
[[nodiscard]] int cred_install_session_keyring(cred *new_cred, kernel_key *keyring);
void key_fs_uid_follow(cred *new_cred);
void key_fs_gid_follow(cred *new_cred);
void key_change_session_keyring(task_work_entry *work);
[[nodiscard]] kernel_key *request_key_tag(key_type *type, const char *description,
					  key_domain_tag *tag, const char *callout_info);
[[nodiscard]] kernel_key *request_key_with_auxdata(key_type *type, const char *description,
						   key_domain_tag *tag, const void *callout_info,
						   size_t callout_len, void *aux);
[[nodiscard]] kernel_key *key_request_construct(key_type *type, const char *description,
						key_domain_tag *tag, const void *callout_info,
						size_t callout_len, void *aux,
						kernel_key *dest_keyring, unsigned options);
[[nodiscard]] int key_wait_constructed(kernel_key *key, bool interruptible);
void complete_request_key(kernel_key *authkey, int error);
[[nodiscard]] kernel_key *key_auth_token_create(kernel_key *target, const char *op,
						const void *callout_info, size_t callout_len,
						kernel_key *dest_keyring);
[[nodiscard]] kernel_key *key_auth_token_find(s32 target_serial);

/* Calls 269, 270 and 271. */
[[nodiscard]] long request_key_call(const char *type, const char *description,
				    const char *callout_info, s32 destringid);
[[nodiscard]] long add_key_call(const char *type, const char *description, const void *payload,
				size_t plen, s32 ringid);
[[nodiscard]] long keyctl_call(int option, unsigned long arg2, unsigned long arg3,
			       unsigned long arg4, unsigned long arg5);
}

/* Key references return errors in the pointer's place. */
static inline bool key_ref_is_error(key_ref_t r)
{
	return r >= uintptr_t(-4095);
}
static inline long key_ref_error(key_ref_t r)
{
	return long(intptr_t(r));
}
static inline key_ref_t key_ref_of_error(long err)
{
	return key_ref_t(intptr_t(err));
}
