/*
 * Keyring restrictions for asymmetric keys: a key may be linked only when
 * its certificate's signature checks out with a trusted key, found in a
 * trust keyring ("builtin_trusted"), or given as a key or a keyring
 * ("key_or_keyring:<serial>", whose chain form also looks in the
 * destination keyring itself).
 */
#include <norva/asymmetric.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>
#include <norva/kstrtox.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "asymmetric_internal.h"

namespace
{

/* Whether a trusted asymmetric key is the one the authority identifiers name. */
bool names_key(const key_signature *sig, const kernel_key *key)
{
	// A null identifier on the key's side matches nothing, because asym_key_id_equal returns false
	// for null. So the third identifier, the issuer's full name in a parsed certificate, counts
	// just when the first two are both absent.
	const asym_key_id *a0 = sig->auth_ids[0], *a1 = sig->auth_ids[1];
	if (!a0 && !a1)
		return asym_key_id_equal(asym_key_id_of(key, 2), sig->auth_ids[2]);
	// A lone identifier may equal either of the key's first two, whichever slot it came from.
	if (!a0 || !a1) {
		const asym_key_id *a = a0 ? a0 : a1;
		return asym_key_id_equal(asym_key_id_of(key, 0), a) ||
		       asym_key_id_equal(asym_key_id_of(key, 1), a);
	}
	// With both given, the key's second identifier must equal a1, and a0 must also match. A key
	// that agrees on a0 alone is refused.
	return asym_key_id_equal(asym_key_id_of(key, 1), a1) &&
	       (asym_key_id_equal(asym_key_id_of(key, 0), a0) ||
		asym_key_id_equal(asym_key_id_of(key, 1), a0));
}

/* The signing key in a keyring by the authority identifiers, or none. */
kernel_key *find_signer(kernel_key *keyring, const key_signature *sig)
{
	kernel_key *key = asymmetric_key_find(keyring, sig->auth_ids[0], sig->auth_ids[1],
					      sig->auth_ids[2], false);
	// A failed lookup of whatever kind becomes null, which the callers report as -ENOKEY. A key
	// that is found comes with a reference the caller must drop with key_put.
	return is_error_ptr(key) ? nullptr : key;
}

/*
 * The signature a candidate asymmetric key carries, as the restrictions
 * need it: -EOPNOTSUPP for another type, -ENOPKG without a signature and
 * -ENOKEY when it names no authority.
 */
int signature_of(const key_type *type, void *const *payload, const key_signature **out)
{
	if (type != &key_type_asymmetric)
		return -EOPNOTSUPP;
	// x509_key_parse leaves this slot null when the certificate's signature uses an unsupported
	// algorithm, so such a key parses but ends here with -ENOPKG.
	auto *sig = static_cast<const key_signature *>(payload[asym_auth]);
	if (!sig)
		return -ENOPKG;
	if (!sig->auth_ids[0] && !sig->auth_ids[1] && !sig->auth_ids[2])
		return -ENOKEY;
	*out = sig;
	return 0;
}

// Looks for the signer in trusted first and, for the chain form, then in dest, and verifies the
// candidate's signature with it. Returns 0 to permit the link or a negative error to refuse it.
int key_or_keyring_common(kernel_key *dest, const key_type *type, void *const *payload,
			  kernel_key *trusted, bool check_dest)
{
	if (!dest)
		return -ENOKEY;
	if (dest->index_key.type != &key_type_keyring)
		return -EOPNOTSUPP;
	// Without a trusted key and without the chain form there is nowhere to look for a signer.
	if (!trusted && !check_dest)
		return -ENOKEY;
	const key_signature *sig = nullptr;
	if (int err = signature_of(type, payload, &sig))
		return err;
	kernel_key *key = nullptr;
	if (trusted) {
		if (trusted->index_key.type == &key_type_keyring) {
			key = find_signer(trusted, sig);
		} else if (trusted->index_key.type == &key_type_asymmetric) {
			// The extra hold gives this path a reference of its own, like the one find_signer
			// returns, so the single key_put below balances both.
			if (names_key(sig, trusted))
				key = key_hold(trusted);
		} else {
			return -EOPNOTSUPP;
		}
	}
	// This lets a key already linked in dest vouch for the next one, building a chain link by
	// link.
	if (check_dest && !key)
		key = find_signer(dest, sig);
	if (!key)
		return -ENOKEY;
	// A signer that key_validate refuses ends the check with that error, before any signature
	// work.
	int ret = key_validate(key);
	if (!ret)
		ret = asymmetric_verify_signature(key, sig);
	key_put(key);
	return ret;
}

// Takes over the caller's reference on key: it moves into the restriction, or is dropped here when
// the allocation fails.
key_restriction *restriction_make(decltype(key_restriction::check) check, kernel_key *key)
{
	auto *r = static_cast<key_restriction *>(kzalloc(sizeof(key_restriction), GFP_KERNEL));
	if (!r) {
		key_put(key);
		return error_ptr<key_restriction>(-ENOMEM);
	}
	r->check = check;
	r->key = key;
	r->keytype = &key_type_asymmetric;
	return r;
}

} // namespace

extern "C" {

// Ignores the destination and looks for the signer in trust_keyring alone. With ca_keys set, the
// candidate must also name the configured authority, or the signer must be built in.
int asymmetric_restrict_by_signature(kernel_key *, const key_type *type, void *const *payload,
				     kernel_key *trust_keyring)
{
	if (!trust_keyring)
		return -ENOKEY;
	const key_signature *sig = nullptr;
	if (int err = signature_of(type, payload, &sig))
		return err;
	if (ca_keys.id_len) {
		// Builds a temporary identifier on the stack, with room for the header and the whole
		// configured id, so id_len must not exceed sizeof(ca_keys.id).
		alignas(asym_key_id) u8 space[sizeof(asym_key_id) + sizeof(ca_keys.id)];
		auto *ca = reinterpret_cast<asym_key_id *>(space);
		ca->len = ca_keys.id_len;
		memcpy(ca->data, ca_keys.id, ca_keys.id_len);
		if (!asym_key_id_tail(sig->auth_ids[1], ca))
			return -EPERM;
	}
	kernel_key *key = find_signer(trust_keyring, sig);
	if (!key)
		return -ENOKEY;
	int ret;
	if (ca_keys.builtin_only && !key_test_flag(key, KEY_FLAG_BUILTIN))
		ret = -ENOKEY;
	else
		ret = asymmetric_verify_signature(key, sig);
	key_put(key);
	return ret;
}

int asymmetric_restrict_by_key_or_keyring(kernel_key *dest, const key_type *type,
					  void *const *payload, kernel_key *trusted)
{
	return key_or_keyring_common(dest, type, payload, trusted, false);
}

int asymmetric_restrict_by_key_or_keyring_chain(kernel_key *dest, const key_type *type,
						void *const *payload, kernel_key *trusted)
{
	return key_or_keyring_common(dest, type, payload, trusted, true);
}

// Turns the restriction text into a restriction or an error pointer. For example
// "key_or_keyring:0x10:chain" gives n = 4, serial 16 and the chain check.
key_restriction *asymmetric_find_restriction(const char *text)
{
	// Both names give the same check, which uses the built-in trusted keyring itself and ignores
	// the key argument, hence null.
	if (!strcmp(text, "builtin_trusted") || !strcmp(text, "builtin_and_secondary_trusted"))
		return restriction_make(builtin_trusted_restriction, nullptr);
	static constexpr char prefix[] = "key_or_keyring:";
	if (strncmp(text, prefix, sizeof(prefix) - 1))
		return error_ptr<key_restriction>(-EINVAL);
	const char *serial_text = text + sizeof(prefix) - 1;
	char number[24];
	const char *colon = strchr(serial_text, ':');
	const size_t n = colon ? size_t(colon - serial_text) : strlen(serial_text);
	bool chain = false;
	if (colon) {
		if (strcmp(colon + 1, "chain"))
			return error_ptr<key_restriction>(-EINVAL);
		chain = true;
	}
	// The digits are copied out because kstrtoint needs a terminated string and ":chain" may
	// follow. At most 23 characters fit beside the terminator.
	if (n == 0 || n >= sizeof(number))
		return error_ptr<key_restriction>(-EINVAL);
	memcpy(number, serial_text, n);
	number[n] = '\0';
	int serial;
	if (kstrtoint(number, 0, &serial))
		return error_ptr<key_restriction>(-EINVAL);
	kernel_key *key = nullptr;
	// Serial 0 with ":chain" means no trusted key, so the signer is sought in the destination
	// keyring alone. Without ":chain" even 0 goes to key_lookup.
	if (!chain || serial != 0) {
		key = key_lookup(serial);
		if (is_error_ptr(key))
			return error_ptr<key_restriction>(ptr_error(key));
	}
	return restriction_make(chain ? asymmetric_restrict_by_key_or_keyring_chain
				      : asymmetric_restrict_by_key_or_keyring,
				key);
}
}
