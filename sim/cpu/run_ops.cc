// Runs of three or four simple operations in one handler, chosen when a
// line is decoded (fuse_runs, called by fuse_line).
//
// A run's handler is generated for one shape (run_shapes.h): the exact
// operation of each record and, for each operand, whether it comes from
// the register file (or the immediate) or from the result of an earlier
// operation of the run, which the handler keeps in a host register.
// Registers, immediates and masks still come from the records, so one
// handler serves every run of its shape. The handler reads the operands
// it needs from the register file before it writes anything and writes
// the results back in order at the end, as the instructions would have
// one by one. Nothing in a run but its loads and stores can fail, and
// they only ever touch RAM through the fast data cache: on a miss the
// results before the access are written back and the access runs its own
// handler at its own address, which takes the slow path (a device, a
// fault) exactly as a single step would.
#include <algorithm>
#include <array>
#include <utility>

#include "alu.h"
#include "ops.h"
#include "run_shapes.h"

namespace sim
{

namespace
{

constexpr bool op_reads_a(RunOpKind k)
{
	return k != RunOpKind::li;
}
constexpr bool op_reads_b(RunOpKind k)
{
	return k == RunOpKind::add || k == RunOpKind::subf || k == RunOpKind::and_ ||
	       k == RunOpKind::or_ || k == RunOpKind::xor_ || k == RunOpKind::cmpw ||
	       k == RunOpKind::cmplw || k == RunOpKind::lwzx || k == RunOpKind::stwx;
}
constexpr bool op_reads_s(RunOpKind k)
{
	return k == RunOpKind::stw || k == RunOpKind::stwx;
}
constexpr bool op_compares(RunOpKind k)
{
	return k == RunOpKind::cmpw || k == RunOpKind::cmplw || k == RunOpKind::cmpwi ||
	       k == RunOpKind::cmplwi;
}
constexpr bool op_writes(RunOpKind k)
{
	return !op_compares(k) && !op_reads_s(k);
}

struct Operands {
	uint32_t a = 0, b = 0, s = 0;
};

template <RunOp P>
[[gnu::always_inline]] inline Operands file_operands(const Core &c, const Insn &o)
{
	Operands f;
	if constexpr (op_reads_a(P.kind) && !P.a)
		f.a = c.r.gpr[o.a];
	if constexpr (op_reads_b(P.kind) && !P.b)
		f.b = c.r.gpr[o.b];
	if constexpr (op_reads_s(P.kind) && !P.s)
		f.s = c.r.gpr[o.d];
	return f;
}

inline uint32_t compare_bits(uint32_t a, uint32_t b)
{
	return a < b ? 8 : a > b ? 4 : 2;
}

// Runs op `k` of a run; false when it is an access that the fast data
// cache cannot serve.
template <RunOp P, size_t k, size_t N>
[[gnu::always_inline]] inline bool run_step(Core &c, const Insn &o, const Operands &f,
					    uint32_t (&v)[N])
{
	constexpr RunOpKind K = P.kind;
	uint32_t a = 0, b = 0;
	if constexpr (P.a)
		a = v[k - P.a];
	else
		a = f.a;
	if constexpr (P.b)
		b = v[k - P.b];
	else
		b = f.b;
	// A signed compare is an unsigned one with the sign bits flipped.
	constexpr uint32_t SIGN = 0x80000000u;
	if constexpr (K == RunOpKind::addi)
		v[k] = a + o.imm;
	else if constexpr (K == RunOpKind::li)
		v[k] = o.imm;
	else if constexpr (K == RunOpKind::add)
		v[k] = a + b;
	else if constexpr (K == RunOpKind::subf)
		v[k] = b - a;
	else if constexpr (K == RunOpKind::and_)
		v[k] = a & b;
	else if constexpr (K == RunOpKind::or_)
		v[k] = a | b;
	else if constexpr (K == RunOpKind::ori)
		v[k] = a | o.imm;
	else if constexpr (K == RunOpKind::xor_)
		v[k] = a ^ b;
	else if constexpr (K == RunOpKind::xori)
		v[k] = a ^ o.imm;
	else if constexpr (K == RunOpKind::rlwinm)
		v[k] = rotl(a, o.b) & o.imm;
	else if constexpr (K == RunOpKind::cmpw)
		v[k] = compare_bits(a ^ SIGN, b ^ SIGN);
	else if constexpr (K == RunOpKind::cmplw)
		v[k] = compare_bits(a, b);
	else if constexpr (K == RunOpKind::cmpwi)
		v[k] = compare_bits(a ^ SIGN, o.imm ^ SIGN);
	else if constexpr (K == RunOpKind::cmplwi)
		v[k] = compare_bits(a, o.imm);
	else if constexpr (K == RunOpKind::lwz || K == RunOpKind::lwzx) {
		const uint8_t *p = c.fast_read<4>(a + (K == RunOpKind::lwz ? o.imm : b));
		if (__builtin_expect(!p, 0))
			return false;
		v[k] = be32(p);
	} else {
		uint8_t *p = c.fast_write<4>(a + (K == RunOpKind::stw ? o.imm : b));
		if (__builtin_expect(!p, 0))
			return false;
		uint32_t s;
		if constexpr (P.s)
			s = v[k - P.s];
		else
			s = f.s;
		put_be32(p, s);
	}
	return true;
}

// Writes the results of the first `done` operations, in order.
template <RunShape S, size_t... I>
[[gnu::always_inline]] inline void run_write_back(Core &c, const Insn &i, const uint32_t *v,
						  unsigned done, std::index_sequence<I...>)
{
	auto one = [&]<size_t k>() {
		constexpr RunOpKind K = S.op[k].kind;
		if (k >= done)
			return;
		const Insn &o = (&i)[k];
		if constexpr (op_compares(K))
			set_cr_field(c, o.d, v[k] | (c.r.xer >> 31));
		else if constexpr (op_writes(K))
			c.r.gpr[o.d] = v[k];
	};
	(one.template operator()<I>(), ...);
}

template <size_t X, Reach R>
bool op_run(Core &c, const Insn &i, uint32_t at)
{
	constexpr RunShape S = run_shapes[X];
	constexpr unsigned N = S.n;
	using Seq = std::make_index_sequence<N>;
	uint32_t v[N] = {};
	unsigned done = 0;
	[&]<size_t... I>(std::index_sequence<I...>)
	{
		const Operands f[N] = {file_operands<S.op[I]>(c, (&i)[I])...};
		// Stops at the first access that misses.
		(void)((run_step<S.op[I], I>(c, (&i)[I], f[I], v) && ++done) && ...);
	}
	(Seq());
	run_write_back<S>(c, i, v, done, Seq());
	if (__builtin_expect(done < N, 0)) {
		// The access runs alone: its own handler, at its own address.
		const Insn &o = (&i)[done];
		at += 4 * done;
		c.r.pc = at;
		[[clang::musttail]] return word_access_alone(o)(c, o, at);
	}
	if constexpr (S.bdnz) {
		const Insn &j = (&i)[N];
		at += 4 * N;
		if (--c.r.ctr == 0)
			NEXT(c, j);
		BRANCH_TAKEN(c, j, at + j.imm, R);
	} else {
		at += 4 * (N - 1);
		NEXT(c, (&i)[N - 1]);
	}
}

constexpr size_t SHAPES = std::size(run_shapes);
constexpr unsigned REACHES = 3;

// By shape, then where the bdnz's target lies (one handler serves all
// three for a shape without one).
template <size_t M>
constexpr Handler run_at()
{
	constexpr size_t X = M / REACHES;
	return op_run < X, run_shapes[X].bdnz ? Reach(M % REACHES) : Reach::any > ;
}
template <size_t... M>
constexpr std::array<Handler, sizeof...(M)> run_table(std::index_sequence<M...>)
{
	return {run_at<M>()...};
}
constexpr auto run_handlers = run_table(std::make_index_sequence<SHAPES * REACHES>());

// A shape as one number: per operation its kind and the three sources,
// then the length and whether a bdnz ends it.
constexpr uint64_t shape_key(const RunShape &s)
{
	uint64_t k = 0;
	for (unsigned n = 0; n < s.n; n++) {
		const RunOp &o = s.op[n];
		k = k << 11 | uint64_t(o.kind) << 6 | o.a << 4 | o.b << 2 | o.s;
	}
	return k << 4 | s.n << 1 | s.bdnz;
}

struct KeyedShape {
	uint64_t key;
	uint16_t shape;
};
constexpr auto sorted_shapes = [] {
	std::array<KeyedShape, SHAPES> t{};
	for (size_t n = 0; n < SHAPES; n++)
		t[n] = KeyedShape{shape_key(run_shapes[n]), uint16_t(n)};
	std::sort(t.begin(), t.end(), [](auto x, auto y) { return x.key < y.key; });
	return t;
}();
static_assert(std::adjacent_find(sorted_shapes.begin(), sorted_shapes.end(),
				 [](auto x, auto y) { return x.key == y.key; }) ==
		  sorted_shapes.end(),
	      "every shape once");

// The operation of a decoded record, or -1 when it may not be part of a
// run (an access with rA = 0 among them: its address has no register).
[[nodiscard]] int run_op_kind(const Insn &i)
{
	static constexpr RunOpKind alu[] = {
	    RunOpKind::addi, RunOpKind::li,   RunOpKind::add,
	    RunOpKind::subf, RunOpKind::and_, RunOpKind::count, // andc
	    RunOpKind::or_,  RunOpKind::xor_, RunOpKind::or_,   // mr: or with rB = rS
	    RunOpKind::ori,  RunOpKind::xori, RunOpKind::rlwinm};
	int k = alu_kind(i.fn);
	if (k >= 0)
		return k < int(std::size(alu)) && alu[k] != RunOpKind::count ? int(alu[k]) : -1;
	static constexpr RunOpKind compares[] = {RunOpKind::cmpw, RunOpKind::cmplw,
						 RunOpKind::cmpwi, RunOpKind::cmplwi};
	k = cmp_kind(i.fn);
	if (k >= 0)
		return k < int(std::size(compares)) ? int(compares[k]) : -1;
	static constexpr RunOpKind accesses[] = {RunOpKind::lwz, RunOpKind::lwzx, RunOpKind::stw,
						 RunOpKind::stwx};
	k = word_access_kind(i.fn);
	if (k >= 0 && i.a)
		return int(accesses[k]);
	return -1;
}

// A bdnz (not bdz) without AA and LK, with or without the hint.
bool is_bdnz(uint32_t w)
{
	unsigned bo = op_rd(w) & 0x1e;
	return (w >> 26) == 16 && !(w & 3) && (bo & 0x16) == 0x10;
}

// The shape of the `n` records from `p` (`kind` as run_op_kind gave it),
// then a bdnz when `bdnz`.
RunShape shape_of(const Line &l, const int *kind, unsigned p, unsigned n, bool bdnz)
{
	RunShape s{uint8_t(n), bdnz, {}};
	for (unsigned k = 0; k < n; k++) {
		const Insn &o = l.insn[p + k];
		RunOpKind K = RunOpKind(kind[p + k]);
		// How many operations back the run wrote `reg` last, or 0.
		auto source = [&](unsigned reg) {
			for (unsigned m = 1; m <= k; m++)
				if (op_writes(RunOpKind(kind[p + k - m])) &&
				    l.insn[p + k - m].d == reg)
					return uint8_t(m);
			return uint8_t(0);
		};
		s.op[k].kind = K;
		s.op[k].a = op_reads_a(K) ? source(o.a) : 0;
		s.op[k].b = op_reads_b(K) ? source(o.b) : 0;
		s.op[k].s = op_reads_s(K) ? source(o.d) : 0;
	}
	return s;
}

const KeyedShape *find_shape(const RunShape &s)
{
	uint64_t key = shape_key(s);
	auto it = std::lower_bound(sorted_shapes.begin(), sorted_shapes.end(), key,
				   [](const KeyedShape &x, uint64_t y) { return x.key < y; });
	return it != sorted_shapes.end() && it->key == key ? it : nullptr;
}

} // namespace

void fuse_runs(Line &l)
{
	int kind[LINE_INSNS];
	for (unsigned p = 0; p < LINE_INSNS; p++)
		kind[p] = run_op_kind(l.insn[p]);
	for (unsigned p = 0; p + 2 < LINE_INSNS; p++) {
		unsigned n = 0;
		while (n < 4 && p + n < LINE_INSNS && kind[p + n] >= 0)
			n++;
		// The longest run with a handler: four, three and a bdnz, three.
		struct Candidate {
			unsigned n;
			bool bdnz;
		};
		bool bdnz = n == 3 && p + 3 < LINE_INSNS && is_bdnz(l.insn[p + 3].raw);
		for (Candidate t : {Candidate{4, false}, Candidate{3, true}, Candidate{3, false}}) {
			if (t.n > n || (t.bdnz && !bdnz))
				continue;
			const KeyedShape *f = find_shape(shape_of(l, kind, p, t.n, t.bdnz));
			if (!f)
				continue;
			unsigned reach = t.bdnz ? unsigned(reach_of(l, l.insn[p + 3])) : 0;
			l.insn[p].fn = run_handlers[REACHES * f->shape + reach];
			l.insn[p].paired = uint8_t(t.n - 1 + t.bdnz);
			break;
		}
	}
}

} // namespace sim
