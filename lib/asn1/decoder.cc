/*
 * The BER decoder engine. It walks a compiled grammar (a byte program of
 * matching, end, call and action operations) over the data once, keeping a
 * jump stack and a stack of open constructed elements of 10 entries each.
 * Definite and indefinite lengths are accepted; multi-byte tags are not.
 */
#include <norva/asn1_decoder.h>
#include <norva/errno.h>
#include <norva/printk.h>

namespace
{

constexpr unsigned stack_depth = 10;

/* Operation lengths (opcode plus arguments); reserved values below alt_end
 * count as 0 and are refused by the dispatcher. */
constexpr unsigned char op_lengths[] = {
    2, 2, 3, 3, 3, 3, 0, 0, /* 0x00-0x07 */
    1, 1, 2, 2, 0, 0, 0, 0, /* 0x08-0x0f */
    0, 2, 0, 3, 0, 3, 0, 0, /* 0x10-0x17 */
    1, 1, 2, 2, 1, 1, 2, 2, /* 0x18-0x1f */
    1, 1, 2, 2, 2, 2, 3, 3, /* 0x20-0x27 */
    1,                      /* 0x28 */
};
static_assert(sizeof(op_lengths) == 0x29);

/* Flags of the last element. */
enum : unsigned char {
	flag_indefinite = 0x01,
	flag_matched = 0x02,
	flag_last_matched = 0x04,
	flag_constructed = 0x20,
};

constexpr unsigned char tag_constructed = 0x20;
constexpr unsigned char tag_number_mask = 0x1f;

/*
 * Finds the length of an element given in the constructed indefinite form:
 * from its contents at *pos, walks the nested elements until the
 * end-of-contents marker that closes it. The length covers the contents and
 * the marker; *pos moves past the marker.
 */
int find_indefinite_length(const unsigned char *data, size_t end, size_t *pos, size_t *len)
{
	size_t dp = *pos;
	unsigned depth = 1;

	for (;;) {
		if (end - dp < 2)
			return -EBADMSG;
		unsigned char tag = data[dp++];
		if (tag == 0) {
			if (data[dp++] != 0)
				return -EBADMSG;
			if (--depth == 0) {
				*len = dp - *pos;
				*pos = dp;
				return 0;
			}
			continue;
		}
		if ((tag & tag_number_mask) == tag_number_mask) {
			unsigned char more;
			do {
				if (dp >= end)
					return -EBADMSG;
				more = data[dp++];
			} while (more & 0x80);
		}
		if (dp >= end)
			return -EBADMSG;
		size_t l = data[dp++];
		if (l == 0x80) {
			if (!(tag & tag_constructed))
				return -EBADMSG;
			depth++;
			continue;
		}
		if (l > 0x80) {
			size_t n = l & 0x7f;
			if (n > 3 || end - dp < n)
				return -EBADMSG;
			for (l = 0; n > 0; n--)
				l = (l << 8) | data[dp++];
		}
		if (l > end - dp)
			return -EBADMSG;
		dp += l;
	}
}

} // namespace

int asn1_ber_decoder(const asn1_grammar *grammar, void *context, const unsigned char *data,
		     size_t length)
{
	const unsigned char *program = grammar->program;
	const size_t program_len = grammar->length;
	const asn1_action *actions = grammar->actions;

	/* Last element: header length, tag, contents start and length. */
	size_t hdr = 0, tdp = 0, len = 0;
	unsigned char tag = 0, flags = 0;
	size_t pc = 0, dp = 0, dend = length;

	unsigned char jump_stack[stack_depth];
	unsigned jsp = 0;
	u16 cons_start[stack_depth], cons_end[stack_depth];
	unsigned char cons_hdr[stack_depth];
	unsigned csp = 0;

	if (length > 65535)
		return -EMSGSIZE;

	for (;;) {
		if (pc >= program_len)
			return -EBADMSG;
		const unsigned char op = program[pc];
		if (op >= sizeof(op_lengths) || program_len - pc < op_lengths[op])
			return -EBADMSG;
		const size_t oplen = op_lengths[op];

		if (op <= static_cast<unsigned char>(asn1_op::alt_any_act_opt)) {
			if (oplen == 0)
				goto reserved;
			/* Skip an alternative after a match, and an optional
			 * element once the data is exhausted. */
			if (((op & asn1_match_conditional) && (flags & flag_matched)) ||
			    ((op & asn1_match_optional) && dp == dend)) {
				flags &= ~flag_last_matched;
				pc += oplen;
				continue;
			}

			flags = 0;
			hdr = 2;
			if (dend - dp < 2)
				return -EBADMSG;
			tag = data[dp++];
			if ((tag & tag_number_mask) == tag_number_mask)
				return -EBADMSG;

			if (!(op & asn1_match_any)) {
				const unsigned char want = program[pc + 1];
				unsigned char diff = want ^ tag;
				if (want & tag_constructed)
					diff &= ~tag_constructed;
				if (diff != 0) {
					if (op & asn1_match_optional) {
						dp--;
						pc += oplen;
						continue;
					}
					return -EBADMSG;
				}
				flags |= want & tag_constructed;
			}
			flags |= flag_matched;

			len = data[dp++];
			if (len > 0x7f) {
				if (len == 0x80) {
					if (!(tag & tag_constructed) || dend - dp < 2)
						return -EBADMSG;
					flags |= flag_indefinite;
					len = 0;
				} else {
					size_t n = len & 0x7f;
					if (n > 2 || dend - dp < n)
						return -EBADMSG;
					hdr += n;
					for (len = 0; n > 0; n--)
						len = (len << 8) | data[dp++];
				}
			}
			if (len > dend - dp)
				return -EBADMSG;

			if (flags & flag_constructed) {
				if (csp >= stack_depth)
					return -EBADMSG;
				cons_start[csp] = static_cast<u16>(dp);
				cons_hdr[csp] = static_cast<unsigned char>(hdr);
				if (flags & flag_indefinite) {
					cons_end[csp] = 0;
				} else {
					cons_end[csp] = static_cast<u16>(dend);
					dend = dp + len;
				}
				csp++;
			}

			if (!(op & asn1_match_call)) {
				tdp = dp;
				if ((flags & (flag_indefinite | flag_constructed)) ==
				    flag_indefinite) {
					int ret = find_indefinite_length(data, dend, &dp, &len);
					if (ret < 0)
						return ret;
					/* dp already stands past the element. */
					if (op & asn1_match_action) {
						ret = actions[program[pc + oplen - 1]](
						    context, hdr, tag, data + tdp, len);
						if (ret < 0)
							return ret;
					}
					pc += oplen;
					continue;
				}
				if (op & asn1_match_action) {
					int ret = actions[program[pc + oplen - 1]](
					    context, hdr, tag, data + tdp, len);
					if (ret < 0)
						return ret;
				}
				if (!(flags & flag_constructed))
					dp += len;
				pc += oplen;
				continue;
			}

			/* A jump into a sub-grammar. */
			if (jsp >= stack_depth)
				return -EBADMSG;
			tdp = dp;
			jump_stack[jsp++] = static_cast<unsigned char>(pc + oplen);
			pc = program[pc + 2];
			continue;
		}

		switch (static_cast<asn1_op>(op)) {
		case asn1_op::alt_end:
			if (!(flags & flag_matched))
				return -EBADMSG;
			pc += oplen;
			continue;

		case asn1_op::done:
			if (jsp != 0 || csp != 0) {
				pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, "
				       "%u)\n",
				       jsp, csp);
				return -EBADMSG;
			}
			return 0;

		case asn1_op::act_if_matched:
			if (!(flags & flag_last_matched)) {
				pc += oplen;
				continue;
			}
			[[fallthrough]];
		case asn1_op::act: {
			int ret = actions[program[pc + 1]](context, hdr, tag, data + tdp, len);
			if (ret < 0)
				return ret;
			pc += oplen;
			continue;
		}

		case asn1_op::end_seq:
		case asn1_op::end_set:
		case asn1_op::end_seq_of:
		case asn1_op::end_set_of:
		case asn1_op::end_seq_act:
		case asn1_op::end_set_act:
		case asn1_op::end_seq_of_act:
		case asn1_op::end_set_of_act: {
			if ((op == static_cast<unsigned char>(asn1_op::end_set) ||
			     op == static_cast<unsigned char>(asn1_op::end_set_act)) &&
			    !(flags & flag_matched))
				return -EBADMSG;
			if (csp == 0)
				return -EBADMSG;
			csp--;
			const size_t start = cons_start[csp];
			const size_t saved_end = cons_end[csp];
			const size_t element_hdr = cons_hdr[csp];
			size_t element_len;
			if (saved_end == 0) {
				/* Indefinite length: an end-of-contents marker
				 * closes the element, anything else is another
				 * member of a SEQUENCE OF or SET OF. */
				if (dend - dp < 2)
					return -EBADMSG;
				if (data[dp] != 0) {
					if (!(op & asn1_end_of))
						return -EBADMSG;
					csp++;
					pc = program[pc + 1];
					continue;
				}
				if (data[dp + 1] != 0)
					return -EBADMSG;
				element_len = dp - start;
				dp += 2;
			} else {
				if (dp < dend && (op & asn1_end_of)) {
					csp++;
					pc = program[pc + 1];
					continue;
				}
				if (dp != dend)
					return -EBADMSG;
				dend = saved_end;
				element_len = dp - start;
			}
			if (op & asn1_end_action) {
				const unsigned char action = program[pc + oplen - 1];
				int ret = actions[action](context, element_hdr, 0, data + start,
							  element_len);
				if (ret < 0)
					return ret;
			}
			pc += oplen;
			continue;
		}

		case asn1_op::ret:
			if (jsp == 0)
				return -EBADMSG;
			pc = jump_stack[--jsp];
			flags |= flag_matched | flag_last_matched;
			continue;

		default:
			break;
		}
	reserved:
		pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
		return -EBADMSG;
	}
}
