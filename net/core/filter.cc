/*
 * Classic packet-filter programs (norva/filter.h): the common checks, the
 * conversion into extended programs and the path from a user descriptor
 * to a finished program. A in R0, X in R7, the context in R1 (where the
 * entry point puts it: converted programs call nothing, so it stays), the
 * sixteen scratch words in the 64 bytes below the frame pointer. A and X
 * start at 0 because every entry point zeroes the register file, so a
 * converted program needs no prologue. Classic programs
 * jump forward only, so one pass in order settles every question a check
 * asks about the paths reaching an instruction.
 */
#include <norva/bpf.h>
#include <norva/errno.h>
#include <norva/filter.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/pgtable.h>

namespace
{

constexpr u8 R_A = 0, R_X = 7, R_CTX = 1, R_FP = BPF_REG_FP;
/* Scratch registers of the packet loads: the offset, the size, the failure test, A saved. */
constexpr u8 R_OFF = 2, R_SIZE = 3, R_TEST = 4, R_SAVE = 6;

/* The byte width of a classic load (word, half-word, byte). */
s32 load_size(u16 c)
{
	switch (c & 0x18) {
	case 0x00:
		return 4;
	case 0x08:
		return 2;
	default:
		return 1;
	}
}

s32 helper_offset(u64 (*fn)(u64, u64, u64, u64, u64))
{
	return s32(reinterpret_cast<unsigned long>(fn) -
		   reinterpret_cast<unsigned long>(&bpf_helper_anchor));
}

/* Offsets below zero reach the ancillary data, the network header or the link-layer header. */
constexpr s32 SKF_AD_OFF = -0x1000, SKF_NET_OFF = -0x100000, SKF_LL_OFF = -0x200000;
constexpr s32 SKF_AD_PROTOCOL = 0, SKF_AD_PKTTYPE = 4, SKF_AD_IFINDEX = 8, SKF_AD_MARK = 20,
	      SKF_AD_QUEUE = 24, SKF_AD_HATYPE = 28, SKF_AD_RXHASH = 32, SKF_AD_CPU = 36,
	      SKF_AD_RANDOM = 56;
constexpr u64 LOAD_FAILED = u64(1) << 32;

bool ancillary(const skbuff *skb, s32 which, u32 *out)
{
	switch (which) {
	case SKF_AD_PROTOCOL:
		*out = be16_to_cpu(skb->protocol);
		return true;
	case SKF_AD_PKTTYPE:
		*out = skb->pkt_type;
		return true;
	case SKF_AD_IFINDEX:
		if (!skb->dev)
			return false;
		*out = u32(skb->dev->ifindex);
		return true;
	case SKF_AD_MARK:
		*out = skb->mark;
		return true;
	case SKF_AD_QUEUE:
		*out = skb->queue_mapping;
		return true;
	case SKF_AD_HATYPE:
		if (!skb->dev)
			return false;
		*out = skb->dev->type;
		return true;
	case SKF_AD_RXHASH:
		*out = skb->hash;
		return true;
	case SKF_AD_CPU:
		*out = 0;
		return true;
	case SKF_AD_RANDOM:
		*out = get_random_u32();
		return true;
	default:
		return false;
	}
}

/* Classic extended code of a load's result: the value, or LOAD_FAILED when out of the packet. */
u64 skb_load_helper(u64 ctx, u64 offset, u64 size, u64, u64)
{
	const auto *skb = reinterpret_cast<const skbuff *>(static_cast<unsigned long>(ctx));
	s32 k = s32(u32(offset));
	u32 n = u32(size);
	long base = 0;
	if (k >= SKF_AD_OFF && k < 0) {
		u32 v;
		return ancillary(skb, k - SKF_AD_OFF, &v) ? v : LOAD_FAILED;
	}
	if (k < SKF_LL_OFF)
		return LOAD_FAILED;
	if (k < SKF_NET_OFF) {
		if (!skb_mac_header_was_set(skb))
			return LOAD_FAILED;
		base = skb_mac_header(skb) - skb->data;
		k -= SKF_LL_OFF;
	} else if (k < SKF_AD_OFF) {
		base = skb_network_header(skb) - skb->data;
		k -= SKF_NET_OFF;
	}
	long at = base + k;
	if (at < 0 || u64(at) + n > skb->len)
		return LOAD_FAILED;
	u8 bytes[4] = {};
	if (skb_copy_bits(skb, u32(at), bytes, n))
		return LOAD_FAILED;
	u32 v = 0;
	for (u32 i = 0; i < n; i++)
		v = v << 8 | bytes[i];
	return v;
}

bool is_return(u16 c)
{
	return c == 0x06 || c == 0x0e || c == 0x16;
}

bool is_cond_jump(u16 c)
{
	switch (c) {
	case 0x15:
	case 0x1d:
	case 0x25:
	case 0x2d:
	case 0x35:
	case 0x3d:
	case 0x45:
	case 0x4d:
		return true;
	default:
		return false;
	}
}

bool is_alu(u16 c)
{
	if ((c & 7) != 4 || c > 0xac)
		return false;
	u16 op = c & 0xf0;
	if (op == 0x80)
		return c == 0x84;
	return op != 0xb0;
}

bool known(u16 c)
{
	switch (c) {
	case 0x00:
	case 0x20:
	case 0x28:
	case 0x30:
	case 0x40:
	case 0x48:
	case 0x50:
	case 0x60:
	case 0x80:
	case 0x01:
	case 0x61:
	case 0x81:
	case 0xb1:
	case 0x02:
	case 0x03:
	case 0x05:
	case 0x06:
	case 0x0e:
	case 0x16:
	case 0x07:
	case 0x87:
		return true;
	default:
		return is_alu(c) || is_cond_jump(c);
	}
}

bool reads_slot(u16 c)
{
	return c == 0x60 || c == 0x61;
}

bool writes_slot(u16 c)
{
	return c == 0x02 || c == 0x03;
}

/* The extended jump whose condition is the opposite of a classic one's (0: none). */
u8 inverse_jump(u16 c)
{
	switch (c & 0xf0) {
	case 0x10:
		return u8(0x56 | (c & 0x08)); /* eq: ne */
	case 0x20:
		return u8(0xb6 | (c & 0x08)); /* gt: le */
	case 0x30:
		return u8(0xa6 | (c & 0x08)); /* ge: lt */
	default:
		return 0; /* set has no opposite */
	}
}

/*
 * Extended instructions one classic instruction becomes. A conditional
 * jump is one jump when one of its ways is the next instruction, else a
 * jump and a jump always.
 */
u32 converted_len(const bpf_classic_insn &in)
{
	u16 c = in.code;
	if (c == 0x3c || c == 0x9c)
		return 4; /* guarded register division */
	if (is_cond_jump(c))
		return in.jf == 0 || (in.jt == 0 && inverse_jump(c)) ? 1 : 2;
	if (c == 0x06 || c == 0x0e)
		return 2;
	/* Offset and size, the call, the failure test with its early return. */
	if (c == 0x20 || c == 0x28 || c == 0x30)
		return 2 + 1 + 5 + 1;
	if (c == 0x40 || c == 0x48 || c == 0x50)
		return 3 + 1 + 5 + 1;
	if (c == 0xb1)
		return 1 + 2 + 1 + 5 + 4;
	return 1;
}

s16 slot_offset(u32 k)
{
	return s16(-BPF_CLASSIC_STACK + 4 * s32(k));
}

} // namespace

extern "C" {

int bpf_classic_check(const bpf_classic_insn *insns, u32 len)
{
	if (!len || len > BPF_CLASSIC_MAX_INSNS)
		return -EINVAL;
	/*
	 * The scratch words stored on every path into each instruction (bit
	 * 16: some path reaches it): a load of a word some path leaves
	 * unstored would read old kernel stack.
	 */
	constexpr u32 REACHED = 1u << 16;
	u32 *state = static_cast<u32 *>(kzalloc(len * sizeof(u32), GFP_KERNEL));
	if (!state)
		return -ENOMEM;
	state[0] = REACHED;
	auto flow = [&](u32 to, u32 set) {
		state[to] = (state[to] & REACHED) ? (state[to] & set) | REACHED : set | REACHED;
	};
	int err = 0;
	for (u32 pc = 0; pc < len && !err; pc++) {
		const bpf_classic_insn &in = insns[pc];
		err = -EINVAL;
		if (!known(in.code))
			break;
		if ((reads_slot(in.code) || writes_slot(in.code)) && in.k >= BPF_CLASSIC_MEM_WORDS)
			break;
		if ((in.code == 0x34 || in.code == 0x94) && in.k == 0)
			break;
		if (in.code == 0x05 && u64(in.k) >= u64(len) - pc - 1)
			break;
		if (is_cond_jump(in.code) && (pc + 1 + in.jt >= len || pc + 1 + in.jf >= len))
			break;
		err = 0;
		if (!(state[pc] & REACHED))
			continue;
		u32 have = state[pc] & 0xffff;
		if (reads_slot(in.code) && !(have & (1u << in.k))) {
			err = -EINVAL;
			break;
		}
		if (writes_slot(in.code))
			have |= 1u << in.k;
		if (is_return(in.code))
			continue;
		if (in.code == 0x05) {
			flow(pc + 1 + in.k, have);
		} else if (is_cond_jump(in.code)) {
			flow(pc + 1 + in.jt, have);
			flow(pc + 1 + in.jf, have);
		} else if (pc + 1 < len) {
			flow(pc + 1, have);
		}
	}
	kfree(state);
	if (err)
		return err;
	return is_return(insns[len - 1].code) ? 0 : -EINVAL;
}

bpf_prog *bpf_classic_convert(const bpf_classic_insn *insns, u32 len, int *err)
{
	*err = 0;
	u32 *start = static_cast<u32 *>(kmalloc((len + 1) * sizeof(u32), GFP_KERNEL));
	if (!start) {
		*err = -ENOMEM;
		return nullptr;
	}
	u32 total = 0;
	for (u32 pc = 0; pc < len; pc++) {
		start[pc] = total;
		total += converted_len(insns[pc]);
	}
	start[len] = total;
	bpf_prog *p = bpf_prog_new(bpf_prog_size(total), 0);
	if (!p) {
		kfree(start);
		*err = -ENOMEM;
		return nullptr;
	}
	bpf_instruction *o = p->insns;
	for (u32 pc = 0; pc < len && !*err; pc++) {
		const bpf_classic_insn &in = insns[pc];
		s32 k = s32(in.k);
		/* Offset from the extended instruction at index from to classic target to. */
		auto jump = [&](u32 from, u32 to) { return s16(s32(start[to]) - s32(from) - 1); };
		u32 here = start[pc];
		switch (in.code) {
		case 0x00:
			*o++ = bpf_insn(0xb4, R_A, 0, 0, k);
			break;
		case 0x01:
			*o++ = bpf_insn(0xb4, R_X, 0, 0, k);
			break;
		case BPF_CLASSIC_LD_CTX_W:
			*o++ = bpf_insn(0x61, R_A, R_CTX, s16(in.k), 0);
			break;
		case 0x60:
			*o++ = bpf_insn(0x61, R_A, R_FP, slot_offset(in.k), 0);
			break;
		case 0x61:
			*o++ = bpf_insn(0x61, R_X, R_FP, slot_offset(in.k), 0);
			break;
		case 0x02:
			*o++ = bpf_insn(0x63, R_FP, R_A, slot_offset(in.k), 0);
			break;
		case 0x03:
			*o++ = bpf_insn(0x63, R_FP, R_X, slot_offset(in.k), 0);
			break;
		case 0x07:
			*o++ = bpf_insn(0xbc, R_X, R_A, 0, 0);
			break;
		case 0x87:
			*o++ = bpf_insn(0xbc, R_A, R_X, 0, 0);
			break;
		case 0x05:
			*o++ = bpf_insn(0x05, 0, 0, jump(here, pc + 1 + in.k), 0);
			break;
		case 0x06:
			*o++ = bpf_insn(0xb4, R_A, 0, 0, k);
			*o++ = bpf_insn(0x95, 0, 0, 0, 0);
			break;
		case 0x0e:
			*o++ = bpf_insn(0xbc, R_A, R_X, 0, 0);
			*o++ = bpf_insn(0x95, 0, 0, 0, 0);
			break;
		case 0x16:
			*o++ = bpf_insn(0x95, 0, 0, 0, 0);
			break;
		case 0x80:
			*o++ = bpf_insn(0x61, R_A, R_CTX, s16(__builtin_offsetof(skbuff, len)), 0);
			break;
		case 0x81:
			*o++ = bpf_insn(0x61, R_X, R_CTX, s16(__builtin_offsetof(skbuff, len)), 0);
			break;
		case 0x20:
		case 0x28:
		case 0x30:
		case 0x40:
		case 0x48:
		case 0x50:
		case 0xb1: {
			/* A load from the packet through the helper; outside it the program gives
			 * 0. */
			if (in.code == 0xb1)
				*o++ = bpf_insn(0xbf, R_SAVE, R_A, 0, 0);
			if ((in.code & 0xe0) == 0x40) {
				*o++ = bpf_insn(0xbc, R_OFF, R_X, 0, 0);
				*o++ = bpf_insn(0x04, R_OFF, 0, 0, k);
			} else {
				*o++ = bpf_insn(0xb4, R_OFF, 0, 0, k);
			}
			*o++ =
			    bpf_insn(0xb4, R_SIZE, 0, 0, in.code == 0xb1 ? 1 : load_size(in.code));
			*o++ = bpf_insn(0x85, 0, 0, 0, helper_offset(skb_load_helper));
			*o++ = bpf_insn(0xbf, R_TEST, R_A, 0, 0);
			*o++ = bpf_insn(0x77, R_TEST, 0, 0, 32);
			*o++ = bpf_insn(0x15, R_TEST, 0, 2, 0);
			*o++ = bpf_insn(0xb4, R_A, 0, 0, 0);
			*o++ = bpf_insn(0x95, 0, 0, 0, 0);
			if (in.code == 0xb1) {
				*o++ = bpf_insn(0xbc, R_X, R_A, 0, 0);
				*o++ = bpf_insn(0x54, R_X, 0, 0, 0xf);
				*o++ = bpf_insn(0x64, R_X, 0, 0, 2);
				*o++ = bpf_insn(0xbf, R_A, R_SAVE, 0, 0);
			} else {
				*o++ = bpf_insn(0xbc, R_A, R_A, 0, 0);
			}
			break;
		}
		case 0x3c:
		case 0x9c:
			/* A zero divisor ends the program with 0. */
			*o++ = bpf_insn(0x56, R_X, 0, 2, 0);
			*o++ = bpf_insn(0xb4, R_A, 0, 0, 0);
			*o++ = bpf_insn(0x95, 0, 0, 0, 0);
			*o++ = bpf_insn(u8(in.code), R_A, R_X, 0, 0);
			break;
		default:
			if (is_alu(in.code)) {
				*o++ = bpf_insn(u8(in.code), R_A, (in.code & 0x08) ? R_X : 0, 0, k);
			} else if (is_cond_jump(in.code)) {
				u8 code = u8((in.code & 0xf8) | 0x06);
				u8 src = (in.code & 0x08) ? R_X : 0;
				if (in.jf == 0) {
					*o++ =
					    bpf_insn(code, R_A, src, jump(here, pc + 1 + in.jt), k);
				} else if (in.jt == 0 && inverse_jump(in.code)) {
					*o++ = bpf_insn(inverse_jump(in.code), R_A, src,
							jump(here, pc + 1 + in.jf), k);
				} else {
					*o++ =
					    bpf_insn(code, R_A, src, jump(here, pc + 1 + in.jt), k);
					*o++ =
					    bpf_insn(0x05, 0, 0, jump(here + 1, pc + 1 + in.jf), 0);
				}
			} else {
				*err = -EINVAL;
			}
			break;
		}
	}
	kfree(start);
	if (*err) {
		bpf_prog_release_now(p);
		return nullptr;
	}
	p->len = total;
	p->type = BPF_PROG_TYPE_SOCKET_FILTER;
	p->aux->stack_depth = BPF_CLASSIC_STACK;
	return p;
}

int bpf_classic_prog_from_user(bpf_prog **out, const bpf_classic_descriptor *desc,
			       bpf_classic_check_fn check, bool keep)
{
	u32 len = desc->len;
	if (!len || len > BPF_CLASSIC_MAX_INSNS)
		return -EINVAL;
	unsigned long bytes = len * sizeof(bpf_classic_insn);
	if (desc->insns >= TASK_SIZE || bytes > TASK_SIZE - desc->insns)
		return -EFAULT;
	auto *classic =
	    static_cast<bpf_classic_prog *>(kmalloc(sizeof(bpf_classic_prog), GFP_KERNEL));
	auto *insns = static_cast<bpf_classic_insn *>(kmalloc(bytes, GFP_KERNEL));
	if (!classic || !insns) {
		kfree(classic);
		kfree(insns);
		return -ENOMEM;
	}
	int err = 0;
	if (_copy_from_user(insns, reinterpret_cast<const void *>(desc->insns), bytes))
		err = -EFAULT;
	if (!err)
		err = bpf_classic_check(insns, len);
	if (!err && check)
		err = check(insns, len);
	bpf_prog *p = nullptr;
	if (!err)
		p = bpf_classic_convert(insns, len, &err);
	if (!err && keep) {
		/* Before the pages turn read-only. */
		*classic = {len, insns};
		p->orig = classic;
	}
	if (!err) {
		p = bpf_prog_pick_runtime(p, &err);
		if (err) {
			bpf_prog_release_now(p);
			p = nullptr;
		}
	}
	if (err || !keep) {
		kfree(insns);
		kfree(classic);
	}
	if (err)
		return err;
	*out = p;
	return 0;
}

void bpf_prog_destroy(bpf_prog *prog)
{
	if (!prog)
		return;
	if (prog->orig) {
		kfree(prog->orig->insns);
		kfree(prog->orig);
	}
	bpf_prog_release(prog);
}

} // extern "C"
