/*
 * The RSA key parsers: the actions of the public and private key grammars
 * (rsapubkey.asn1, rsaprivkey.asn1), which record where each INTEGER's
 * contents lie in the DER key.
 */
#include <norva/errno.h>
#include <norva/string.h>

#include "rsa_internal.h"

namespace
{

// Turns a DER key into a record of pointers and lengths without copying the key bytes. The parse
// functions clear the record and run the decoder, which passes it to the actions as their context;
// each action checks one value and stores where it lies. The modulus has to come first, because
// its length is the upper bound for the other values. The DER buffer must stay valid for as long
// as the record is used.
rsa_raw_key *raw(void *context)
{
	return static_cast<rsa_raw_key *>(context);
}

/* A value the modulus bounds: present, not empty, no longer than n. */
int bounded(void *context, const void *value, size_t vlen, const u8 **where, size_t *len)
{
	// While n_len is still 0, a non-empty value counts as too long and is refused. This enforces
	// the order for p, q, dp, dq and qinv, whose actions have no test of their own. Lengths
	// include DER's leading zero byte, so a 2048-bit modulus has 257.
	if (!value || vlen == 0 || vlen > raw(context)->n_len)
		return -EINVAL;
	*where = static_cast<const u8 *>(value);
	*len = vlen;
	return 0;
}

} // namespace

int rsa_act_n(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	if (!value || vlen == 0)
		return -EINVAL;
	raw(context)->n = static_cast<const u8 *>(value);
	raw(context)->n_len = vlen;
	return 0;
}

int rsa_act_e(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	if (raw(context)->n_len == 0)
		return -EINVAL;
	return bounded(context, value, vlen, &raw(context)->e, &raw(context)->e_len);
}

int rsa_act_d(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	if (raw(context)->n_len == 0)
		return -EINVAL;
	return bounded(context, value, vlen, &raw(context)->d, &raw(context)->d_len);
}

int rsa_act_p(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	return bounded(context, value, vlen, &raw(context)->p, &raw(context)->p_len);
}

int rsa_act_q(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	return bounded(context, value, vlen, &raw(context)->q, &raw(context)->q_len);
}

int rsa_act_dp(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	return bounded(context, value, vlen, &raw(context)->dp, &raw(context)->dp_len);
}

int rsa_act_dq(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	return bounded(context, value, vlen, &raw(context)->dq, &raw(context)->dq_len);
}

int rsa_act_qinv(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	return bounded(context, value, vlen, &raw(context)->qinv, &raw(context)->qinv_len);
}

int rsa_parse_public_key(rsa_raw_key *key, const void *der, unsigned length)
{
	// The callers pass an uninitialised record, and the actions read n_len to tell whether the
	// modulus has been seen.
	memset(key, 0, sizeof(*key));
	return asn1_ber_decoder(&rsapubkey_grammar, key, static_cast<const unsigned char *>(der),
				length);
}

int rsa_parse_private_key(rsa_raw_key *key, const void *der, unsigned length)
{
	memset(key, 0, sizeof(*key));
	return asn1_ber_decoder(&rsaprivkey_grammar, key, static_cast<const unsigned char *>(der),
				length);
}
