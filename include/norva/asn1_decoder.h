/*
 * The BER decoder: runs a compiled grammar (a byte program made at build time
 * by tools/asn1_compiler.py from an ASN.1 description) over a buffer and
 * calls the grammar's actions on the elements it matches. It never
 * allocates; its state lives on the caller's stack.
 */
#pragma once

#include <norva/types.h>

/* An action: 0 to continue, or a negative error that ends the decoding. For
 * the end of a constructed element the tag is 0 and the value covers its
 * contents. */
typedef int (*asn1_action)(void *context, size_t hdrlen, unsigned char tag, const void *value,
			   size_t vlen);

struct asn1_grammar {
	const unsigned char *program;
	size_t length;
	const asn1_action *actions;
};

/* The grammar's operations. Matching operations (up to 0x1b) combine the
 * bits of asn1_match_bits; end operations (0x20-0x27) those of
 * asn1_end_bits. */
enum class asn1_op : unsigned char {
	tag = 0x00,
	tag_opt = 0x01,
	tag_act = 0x02,
	tag_act_opt = 0x03,
	tag_call = 0x04,
	tag_call_opt = 0x05,
	any = 0x08,
	any_opt = 0x09,
	any_act = 0x0a,
	any_act_opt = 0x0b,
	alt_tag_opt = 0x11,
	alt_tag_act_opt = 0x13,
	alt_tag_call_opt = 0x15,
	alt_any = 0x18,
	alt_any_opt = 0x19,
	alt_any_act = 0x1a,
	alt_any_act_opt = 0x1b,
	alt_end = 0x1c,
	done = 0x1d,
	act = 0x1e,
	act_if_matched = 0x1f,
	end_seq = 0x20,
	end_set = 0x21,
	end_seq_of = 0x22,
	end_set_of = 0x23,
	end_seq_act = 0x24,
	end_set_act = 0x25,
	end_seq_of_act = 0x26,
	end_set_of_act = 0x27,
	ret = 0x28,
};

enum asn1_match_bits : unsigned char {
	asn1_match_optional = 0x01,
	asn1_match_action = 0x02,
	asn1_match_call = 0x04,
	asn1_match_any = 0x08,
	asn1_match_conditional = 0x10,
};

enum asn1_end_bits : unsigned char {
	asn1_end_set = 0x01,
	asn1_end_of = 0x02,
	asn1_end_action = 0x04,
};

extern "C" {
/* Decodes "length" bytes (at most 65535, else -EMSGSIZE): 0, -EBADMSG for
 * malformed data or a faulty program, or an action's error. */
[[nodiscard]] int asn1_ber_decoder(const asn1_grammar *grammar, void *context,
				   const unsigned char *data, size_t length);
}
