// The decoder: one instruction word to a handler and its fields. Every
// encoding no class claims is an illegal instruction.
#include "ops.h"

namespace sim
{

bool decode_dcbz_l(uint32_t w, Insn &i);

bool op_illegal(Core &c, const Insn &, uint32_t)
{
	return c.illegal();
}

// The sentinels set r.pc: the pair before one may have left it behind.
bool op_line_end(Core &c, const Insn &, uint32_t at)
{
	c.r.pc = at;
	return false;
}

// The sentinel's own address is the next line's.
bool op_line_next(Core &c, const Insn &, uint32_t at)
{
	c.r.pc = at;
	if (const Insn *next = chain_to(c, at)) [[clang::musttail]]
		return next->fn(c, *next, at);
	return false;
}

namespace
{
bool op_chain_refill(Core &c, const Insn &, uint32_t at)
{
	Line *line = c.fill_line(c.run_page, c.run_pa | (at & 0xfe0));
	const Insn *next = &line->insn[(at >> 2) & (LINE_INSNS - 1)];
	[[clang::musttail]] return next->fn(c, *next, at);
}
} // namespace

const Insn chain_refill = {op_chain_refill, 0, 0, 0, 0, 0, 0};

void decode(uint32_t w, Insn &i)
{
	i.raw = w;
	i.paired = 0;
	i.local = NOT_LOCAL;
	i.d = uint8_t(op_rd(w));
	i.a = uint8_t(op_ra(w));
	i.b = uint8_t(op_rb(w));
	i.c = uint8_t(op_rc(w));
	i.imm = 0;
	i.fn = op_illegal;
	if (decode_integer(w, i) || decode_memory(w, i) || decode_branch(w, i) ||
	    decode_system(w, i) || decode_fp(w, i) || decode_paired(w, i) || decode_dcbz_l(w, i))
		return;
	i.d = uint8_t(op_rd(w));
	i.a = uint8_t(op_ra(w));
	i.b = uint8_t(op_rb(w));
	i.imm = 0;
	i.fn = op_illegal;
}

} // namespace sim
