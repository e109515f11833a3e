/*
 * The "asymmetric" key type: key identifiers, the parsers that turn a blob
 * into a key's payload, the subtype that does the cryptography, the
 * public-key record and the signature record, and the parameters and
 * answer of the public-key key-control commands.
 */
#pragma once

#include <norva/key.h>
#include <norva/list.h>
#include <norva/types.h>

struct seq_file;

/* The four payload words of an asymmetric key. */
enum : unsigned {
	asym_crypto = 0,
	asym_subtype = 1,
	asym_key_ids = 2,
	asym_auth = 3,
};

struct asym_key_id {
	u16 len;
	u8 data[];
};

struct asym_key_id_set {
	asym_key_id *id[3];
};

/* Key-usage flags of a public key. */
enum : u32 {
	public_key_ca = 0x1,
	public_key_digital_signature = 0x2,
	public_key_may_sign_certificates = 0x4,
};

struct public_key {
	void *key;
	u32 keylen;
	u32 algo; /* an identifier number of the OID registry */
	void *params;
	u32 paramlen;
	bool key_is_private;
	const char *id_type;
	const char *pkey_algo;
	u32 key_usage;
};

struct key_signature {
	asym_key_id *auth_ids[3];
	u8 *s;
	u32 s_size;
	u8 *digest;
	u32 digest_size;
	bool digest_owned;
	bool data_instead_of_digest;
	const char *pkey_algo;
	const char *hash_algo;
	const char *encoding;
};

/* Operations of the public-key key-control commands. */
enum pkey_op : int {
	pkey_encrypt = 0,
	pkey_decrypt = 1,
	pkey_sign = 2,
	pkey_verify = 3,
};

struct pkey_operation {
	kernel_key *key;
	const char *encoding;
	const char *hash_algo;
	char *info; /* the info text the two fields point into */
	u32 in_len;
	union {
		u32 out_len;
		u32 in2_len;
	};
	pkey_op op;
};

/* Supported-operation bits of a query answer. */
enum : u32 {
	pkey_supports_encrypt = 0x1,
	pkey_supports_decrypt = 0x2,
	pkey_supports_sign = 0x4,
	pkey_supports_verify = 0x8,
};

struct pkey_query_result {
	u32 supported_ops;
	u32 key_size;
	u16 max_data_size;
	u16 max_sig_size;
	u16 max_enc_size;
	u16 max_dec_size;
};
static_assert(sizeof(pkey_query_result) == 16);

struct asymmetric_subtype {
	void *owner;
	const char *name;
	u16 name_len;
	void (*describe)(const kernel_key *key, seq_file *m);
	void (*destroy)(void *payload_crypto, void *payload_auth);
	int (*query)(const pkey_operation *params, pkey_query_result *info);
	int (*transform)(pkey_operation *params, const void *in, void *out);
	int (*verify_signature)(const kernel_key *key, const key_signature *sig);
};

struct asymmetric_parser {
	list_head link;
	void *owner;
	const char *name;
	int (*parse)(key_prep_payload *prep);
};

/* What "ca_keys=" set: a certificate-authority key identifier, and
 * whether signing keys must be built in. */
struct ca_keys_setting {
	u16 id_len;
	u8 id[10];
	bool builtin_only;
};

extern "C" {
extern ca_keys_setting ca_keys;
/* The option's handler (always 1: taken). */
int ca_keys_setup(char *value);

extern key_type key_type_asymmetric;
extern const asymmetric_subtype public_key_operations;

[[nodiscard]] int asymmetric_parser_register(asymmetric_parser *parser);
/* Both exist and a ends with b. */
[[nodiscard]] bool asym_key_id_tail(const asym_key_id *a, const asym_key_id *b);
/*
 * The key of the keyring (searched recursively, as possessed) with
 * identifier id0, else id1 (partial: ending with it), else the subject name
 * id2; with both id0 and id1, its identifier 1 must be id1 (-EKEYREJECTED).
 * A new reference, or -ENOKEY, -EKEYREJECTED, -ENOMEM.
 */
[[nodiscard]] kernel_key *asymmetric_key_find(kernel_key *keyring, const asym_key_id *id0,
					      const asym_key_id *id1, const asym_key_id *id2,
					      bool partial);
/* Keyring restrictions: signed by a key of the trust keyring, or by the given key or
 * a key of the given keyring (the chain form also looks in the destination). */
[[nodiscard]] int asymmetric_restrict_by_signature(kernel_key *dest, const key_type *type,
						   void *const *payload, kernel_key *trust_keyring);
[[nodiscard]] int asymmetric_restrict_by_key_or_keyring(kernel_key *dest, const key_type *type,
							void *const *payload, kernel_key *trusted);
[[nodiscard]] int asymmetric_restrict_by_key_or_keyring_chain(kernel_key *dest,
							      const key_type *type,
							      void *const *payload,
							      kernel_key *trusted);
/* "builtin_trusted" (and "builtin_and_secondary_trusted"): signed by a built-in trusted key. */
[[nodiscard]] int builtin_trusted_restriction(kernel_key *dest, const key_type *type,
					      void *const *payload, kernel_key *restrict_key);
/* The type's restriction by name: the two above or "key_or_keyring:<serial>[:chain]". */
[[nodiscard]] key_restriction *asymmetric_find_restriction(const char *text);
[[nodiscard]] int asymmetric_verify_signature(const kernel_key *key, const key_signature *sig);
[[nodiscard]] int public_key_verify(const public_key *pkey, const key_signature *sig);
void public_key_release(public_key *pkey);
void key_signature_free(key_signature *sig);

/* The asymmetric type's public-key slots (key_type asym_info, asym_transform,
 * asym_verify). */
[[nodiscard]] int asymmetric_key_query(const pkey_operation *params, pkey_query_result *info);
[[nodiscard]] int asymmetric_key_transform(pkey_operation *params, const void *in, void *out);
[[nodiscard]] int asymmetric_key_verify(pkey_operation *params, const void *in, const void *in2);
}
