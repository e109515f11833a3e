/*
 * The BER decoder, run by each input over three grammars: the decoder
 * tests' (optional explicit tags, SEQUENCE OF, CHOICE, ANY, an optional
 * tail, definite and indefinite lengths) with actions that check that
 * every value handed to them lies inside the input, and the RSA public
 * and private key grammars that certificates and key files reach, whose
 * raw key must lie inside the input too.
 */
#include "kmalloc_balance.h"
#include <cstddef>
#include <vector>

#include <norva/asn1_decoder.h>

#include "../../crypto/rsa/rsa_internal.h"

extern const asn1_grammar fuzz_asn1_outer_grammar;

namespace
{

struct span {
	const unsigned char *start;
	size_t len;
};

void check_inside(const span &in, const void *value, size_t vlen)
{
	auto *v = static_cast<const unsigned char *>(value);
	if (vlen &&
	    (v < in.start || size_t(v - in.start) > in.len || vlen > in.len - size_t(v - in.start)))
		__builtin_trap();
}

int check_action(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	check_inside(*static_cast<span *>(context), value, vlen);
	return 0;
}

} // namespace

#define FUZZ_ACTION(name)                                                                         \
	int name(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen) \
	{                                                                                         \
		return check_action(context, hdrlen, tag, value, vlen);                           \
	}
FUZZ_ACTION(t_any)
FUZZ_ACTION(t_item)
FUZZ_ACTION(t_items)
FUZZ_ACTION(t_num)
FUZZ_ACTION(t_str)
FUZZ_ACTION(t_tail)
FUZZ_ACTION(t_version)
FUZZ_ACTION(t_wrapped)

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	kmalloc_balance balance;
	/* An exact-size heap copy, so that a read past the end is caught. */
	std::vector<unsigned char> buf(data, data + size);
	span in = {buf.data(), size};
	(void)asn1_ber_decoder(&fuzz_asn1_outer_grammar, &in, buf.data(), size);

	rsa_raw_key key;
	for (int private_key = 0; private_key < 2; private_key++) {
		int err = private_key ? rsa_parse_private_key(&key, buf.data(), unsigned(size))
				      : rsa_parse_public_key(&key, buf.data(), unsigned(size));
		if (err)
			continue;
		check_inside(in, key.n, key.n_len);
		check_inside(in, key.e, key.e_len);
		check_inside(in, key.d, key.d_len);
		check_inside(in, key.p, key.p_len);
		check_inside(in, key.q, key.q_len);
		check_inside(in, key.dp, key.dp_len);
		check_inside(in, key.dq, key.dq_len);
		check_inside(in, key.qinv, key.qinv_len);
	}
	return 0;
}
