/*
 * The "asymmetric" key type: the parser registry (blobs are offered to the
 * parsers in registration order), the payload's life, the description and
 * the public-key slots that lead to the key's subtype.
 */
#define pr_fmt(fmt) "Asymmetric key parser '" fmt

#include <norva/asymmetric.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hexdump.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "asymmetric_internal.h"

namespace
{

// Takes key blobs in through the parser list and later reaches the resulting keys through their
// payload slots. Each operation on a key first finds its subtype in one slot and then calls
// through that subtype's function pointers; the identifier slot serves searches and the
// description. A search makes a round trip: asymmetric_key_find writes an identifier as
// hexadecimal text, and asymmetric_match_prepare turns that text back into bytes for the match
// functions. The parser list is shared state, read under parsers_sem while parsing and changed
// under it when a parser registers.
LIST_HEAD(parsers);
constinit rwsem parsers_sem = RWSEM_INIT(parsers_sem);

const asymmetric_subtype *subtype_of(const kernel_key *key)
{
	return static_cast<const asymmetric_subtype *>(key->payload[asym_subtype]);
}

int asymmetric_parse(key_prep_payload *prep)
{
	if (prep->datalen == 0)
		return -EINVAL;
	// -EBADMSG is how a parser says the blob is not in its format, so it is also the answer when
	// the list is empty. Any other result, success or a different error, ends the walk and is
	// final.
	int ret = -EBADMSG;
	down_read(&parsers_sem);
	list_head *pos;
	list_for_each(pos, &parsers)
	{
		auto *parser = list_entry(pos, asymmetric_parser, link);
		ret = parser->parse(prep);
		if (ret != -EBADMSG)
			break;
	}
	up_read(&parsers_sem);
	return ret;
}

// Empty slots are skipped and all slots end up null, so a payload that was never filled, or was
// already freed, can pass through here. The subtype's destroy must run before the slots are
// cleared because it is handed their contents.
void free_payload(void **payload)
{
	auto *subtype = static_cast<const asymmetric_subtype *>(payload[asym_subtype]);
	auto *ids = static_cast<asym_key_id_set *>(payload[asym_key_ids]);
	if (subtype)
		subtype->destroy(payload[asym_crypto], payload[asym_auth]);
	if (ids) {
		for (asym_key_id *id : ids->id)
			kfree(id);
		kfree(ids);
	}
	for (unsigned i = 0; i < 4; i++)
		payload[i] = nullptr;
}

void asymmetric_free_parse(key_prep_payload *prep)
{
	free_payload(prep->payload);
	kfree(prep->description);
	prep->description = nullptr;
}

void asymmetric_destroy(kernel_key *key)
{
	free_payload(key->payload);
}

void asymmetric_describe(const kernel_key *key, seq_file *m)
{
	const asymmetric_subtype *subtype = subtype_of(key);
	auto *ids = static_cast<const asym_key_id_set *>(key->payload[asym_key_ids]);
	seq_puts(m, key->index_key.description);
	if (!subtype)
		return;
	seq_puts(m, ": ");
	subtype->describe(key, m);
	if (ids && ids->id[1]) {
		const asym_key_id *kid = ids->id[1];
		// At most the last four bytes are shown: a 20-byte identifier prints bytes 16 to 19, a
		// 3-byte one prints whole.
		unsigned n = kid->len < 4 ? kid->len : 4;
		seq_puts(m, " ");
		for (unsigned i = kid->len - n; i < kid->len; i++)
			seq_printf(m, "%02x", kid->data[i]);
	}
	seq_puts(m, " [");
	seq_puts(m, "]");
}

/* The key must be asymmetric with a subtype and crypto data. */
int check_key(const kernel_key *key)
{
	// The type is compared first because the payload slots have this meaning only for asymmetric
	// keys.
	if (key->index_key.type != &key_type_asymmetric || !subtype_of(key) ||
	    !key->payload[asym_crypto])
		return -EINVAL;
	return 0;
}

const asym_key_id *match_id(const key_match_data *match)
{
	return static_cast<const asym_key_id *>(match->preparsed);
}

/* "id:": identifier 0 or 1 ends with the bytes. */
bool match_tail(const kernel_key *key, const key_match_data *match)
{
	// A key lacking one of the identifiers simply fails that half of the test, as the comparison
	// treats null as no match.
	return asym_key_id_tail(asym_key_id_of(key, 0), match_id(match)) ||
	       asym_key_id_tail(asym_key_id_of(key, 1), match_id(match));
}

/* "ex:": identifier 0 or 1 is the bytes. */
bool match_exact(const kernel_key *key, const key_match_data *match)
{
	return asym_key_id_equal(asym_key_id_of(key, 0), match_id(match)) ||
	       asym_key_id_equal(asym_key_id_of(key, 1), match_id(match));
}

/* "dn:": identifier 2 (the subject name) is the bytes. */
bool match_name(const kernel_key *key, const key_match_data *match)
{
	return asym_key_id_equal(asym_key_id_of(key, 2), match_id(match));
}

/*
 * A description "id:", "ex:" or "dn:" followed by an even, non-zero
 * number of hexadecimal digits matches by identifier, visiting every key;
 * any other keeps the plain comparison.
 */
int asymmetric_match_prepare(key_match_data *match)
{
	const char *text = static_cast<const char *>(match->raw_data);
	bool (*cmp)(const kernel_key *, const key_match_data *);
	if (!strncmp(text, "id:", 3))
		cmp = match_tail;
	else if (!strncmp(text, "ex:", 3))
		cmp = match_exact;
	else if (!strncmp(text, "dn:", 3))
		cmp = match_name;
	else
		return 0;
	const char *hex = text + 3;
	const size_t n = strlen(hex);
	// "id:0a1b2c" has n = 6 and gives 3 bytes, while "id:" and "id:abc" are refused instead of
	// falling back to the plain comparison. The upper bound exists because the length is stored in
	// 16 bits.
	if (n == 0 || n % 2 || n / 2 > 0xffff)
		return -EINVAL;
	auto *id = static_cast<asym_key_id *>(kmalloc(sizeof(asym_key_id) + n / 2, GFP_KERNEL));
	if (!id)
		return -ENOMEM;
	if (hex2bin(id->data, hex, n / 2) < 0) {
		// The match data does not hold the buffer yet, so asymmetric_match_free could not release
		// it.
		kfree(id);
		return -EINVAL;
	}
	id->len = u16(n / 2);
	// From here the match data owns the identifier, and asymmetric_match_free releases it.
	match->preparsed = id;
	match->cmp = cmp;
	match->lookup_type = KEY_LOOKUP_ITERATE;
	return 0;
}

void asymmetric_match_free(key_match_data *match)
{
	kfree(match->preparsed);
	match->preparsed = nullptr;
}

/* The parsers in their order, then the type. */
int register_asymmetric_type(void)
{
	// The type comes last, so that its parse hook finds both parsers already listed.
	int err = asymmetric_parser_register(&x509_parser);
	if (!err)
		err = asymmetric_parser_register(&pkcs8_parser);
	if (err)
		return err;
	return register_key_type(&key_type_asymmetric);
}
device_initcall(register_asymmetric_type);

} // namespace

extern "C" {

key_type key_type_asymmetric = {
    .name = "asymmetric",
    .def_datalen = 0,
    .flags = 0,
    .check_description = nullptr,
    .parse = asymmetric_parse,
    .free_parse = asymmetric_free_parse,
    .instantiate = generic_key_instantiate,
    .update = nullptr,
    .prepare_match = asymmetric_match_prepare,
    .free_match = asymmetric_match_free,
    .revoke = nullptr,
    .destroy = asymmetric_destroy,
    .describe = asymmetric_describe,
    .read = nullptr,
    .construct = nullptr,
    .find_restriction = asymmetric_find_restriction,
    .asym_info = asymmetric_key_query,
    .asym_transform = asymmetric_key_transform,
    .asym_verify = asymmetric_key_verify,
    .id = 0,
    .link = {},
};

// The name check and the insertion share one write lock, so two parsers of the same name cannot
// both get in. The parser is linked in place, not copied, and must stay valid while it is listed.
int asymmetric_parser_register(asymmetric_parser *parser)
{
	down_write(&parsers_sem);
	list_head *pos;
	list_for_each(pos, &parsers)
	{
		if (strcmp(list_entry(pos, asymmetric_parser, link)->name, parser->name) == 0) {
			up_write(&parsers_sem);
			pr_err("%s' already registered\n", parser->name);
			return -EEXIST;
		}
	}
	list_add_tail(&parser->link, &parsers);
	up_write(&parsers_sem);
	// The prefix from pr_fmt ends with an opening quote, which the quote after the name closes.
	pr_notice("%s' registered\n", parser->name);
	return 0;
}

bool asym_key_id_tail(const asym_key_id *a, const asym_key_id *b)
{
	// With 20 bytes in a and 4 in b, the comparison starts at offset 16 of a. An empty b would
	// match every a, which is one reason the search text must contain digits.
	return a && b && a->len >= b->len && !memcmp(a->data + a->len - b->len, b->data, b->len);
}

// Searches by the first identifier given, in the order id0, id1, id2. The key comes back with a
// reference that the caller must drop with key_put; failures come back as error pointers, never
// null.
kernel_key *asymmetric_key_find(kernel_key *keyring, const asym_key_id *id0, const asym_key_id *id1,
				const asym_key_id *id2, bool partial)
{
	const asym_key_id *id = id0 ? id0 : id1 ? id1 : id2;
	if (WARN_ON(!id))
		return error_ptr<kernel_key>(-EINVAL);
	// A lone id2 is compared whole even when partial is set.
	const char *prefix = !id0 && !id1 ? "dn:" : partial ? "id:" : "ex:";
	// Prefix, two digits per byte and the terminator: a 20-byte identifier needs 3 + 40 + 1 = 44
	// bytes.
	char *text = static_cast<char *>(kmalloc(3 + 2 * size_t(id->len) + 1, GFP_KERNEL));
	if (!text)
		return error_ptr<kernel_key>(-ENOMEM);
	memcpy(text, prefix, 3);
	*bin2hex(text + 3, id->data, id->len) = '\0';
	key_ref_t ref =
	    keyring_search_key(make_key_ref(keyring, true), &key_type_asymmetric, text, true);
	kfree(text);
	if (key_ref_is_error(ref)) {
		long err = key_ref_error(ref);
		// Callers see these three search failures as one plain "no such key".
		if (err == -EACCES || err == -ENOTDIR || err == -EAGAIN)
			err = -ENOKEY;
		return error_ptr<kernel_key>(err);
	}
	kernel_key *key = key_ref_to_ptr(ref);
	// The search looked at id0 alone. When id1 is given too, it must equal the key's identifier 1
	// in full, even for a partial search, and a key without that identifier is rejected.
	if (id0 && id1 && !asym_key_id_equal(asym_key_id_of(key, 1), id1)) {
		key_put(key);
		return error_ptr<kernel_key>(-EKEYREJECTED);
	}
	return key;
}

int asymmetric_verify_signature(const kernel_key *key, const key_signature *sig)
{
	if (check_key(key))
		return -EINVAL;
	const asymmetric_subtype *subtype = subtype_of(key);
	// An operation the subtype does not provide gives -ENOTSUPP, distinct from the -EINVAL for an
	// unusable key.
	if (!subtype->verify_signature)
		return -ENOTSUPP;
	return subtype->verify_signature(key, sig);
}

int asymmetric_key_query(const pkey_operation *params, pkey_query_result *info)
{
	if (check_key(params->key))
		return -EINVAL;
	const asymmetric_subtype *subtype = subtype_of(params->key);
	if (!subtype->query)
		return -ENOTSUPP;
	return subtype->query(params, info);
}

int asymmetric_key_transform(pkey_operation *params, const void *in, void *out)
{
	if (check_key(params->key))
		return -EINVAL;
	const asymmetric_subtype *subtype = subtype_of(params->key);
	if (!subtype->transform)
		return -ENOTSUPP;
	return subtype->transform(params, in, out);
}

// Wraps the two buffers, the digest in "in" and the signature in "in2", in a temporary signature
// record. The record only borrows them, so nothing is freed here.
int asymmetric_key_verify(pkey_operation *params, const void *in, const void *in2)
{
	key_signature sig{};
	sig.digest = static_cast<u8 *>(const_cast<void *>(in));
	sig.digest_size = params->in_len;
	sig.s = static_cast<u8 *>(const_cast<void *>(in2));
	sig.s_size = params->in2_len;
	sig.encoding = params->encoding;
	sig.hash_algo = params->hash_algo;
	return asymmetric_verify_signature(params->key, &sig);
}
}
