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
//
// A loop that lies in one line, up to seven such operations (byte
// accesses and update forms among them) and a bdnz back to the first,
// gets a handler of its shape too (loop_shapes.h): it runs the rounds
// itself while CTR lasts and a round fits before the next service point,
// with the results in host registers from round to round, and writes
// them back when it stops.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "alu.h"
#include "loop_shapes.h"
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
constexpr bool op_updates(RunOpKind k)
{
	return k == RunOpKind::lwzu || k == RunOpKind::stwu || k == RunOpKind::lbzu ||
	       k == RunOpKind::stbu;
}
constexpr bool op_reads_s(RunOpKind k)
{
	return k == RunOpKind::stw || k == RunOpKind::stwx || k == RunOpKind::stb ||
	       k == RunOpKind::stwu || k == RunOpKind::stbu;
}
constexpr bool op_compares(RunOpKind k)
{
	return k == RunOpKind::cmpw || k == RunOpKind::cmplw || k == RunOpKind::cmpwi ||
	       k == RunOpKind::cmplwi;
}
// Whether the operation has a result: a register it writes (rA for a
// store with update, else rD).
constexpr bool op_writes(RunOpKind k)
{
	return !op_compares(k) && (!op_reads_s(k) || op_updates(k));
}
// Whether it writes rA besides its result (a load with update).
constexpr bool op_writes_a(RunOpKind k)
{
	return op_updates(k) && !op_reads_s(k);
}
inline unsigned result_reg(RunOpKind k, const Insn &o)
{
	return op_updates(k) && op_reads_s(k) ? o.a : o.d;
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

// Runs one operation on its operands (rS: the value a store stores);
// false when it is an access that the fast data cache cannot serve.
template <RunOpKind K>
[[gnu::always_inline]] inline bool eval_op(Core &c, const Insn &o, uint32_t a, uint32_t b,
					   uint32_t s, uint32_t &out, uint32_t &updated)
{
	// A signed compare is an unsigned one with the sign bits flipped.
	constexpr uint32_t SIGN = 0x80000000u;
	if constexpr (K == RunOpKind::addi)
		out = a + o.imm;
	else if constexpr (K == RunOpKind::li)
		out = o.imm;
	else if constexpr (K == RunOpKind::add)
		out = a + b;
	else if constexpr (K == RunOpKind::subf)
		out = b - a;
	else if constexpr (K == RunOpKind::and_)
		out = a & b;
	else if constexpr (K == RunOpKind::or_)
		out = a | b;
	else if constexpr (K == RunOpKind::ori)
		out = a | o.imm;
	else if constexpr (K == RunOpKind::xor_)
		out = a ^ b;
	else if constexpr (K == RunOpKind::xori)
		out = a ^ o.imm;
	else if constexpr (K == RunOpKind::rlwinm)
		out = rotl(a, o.b) & o.imm;
	else if constexpr (K == RunOpKind::cmpw)
		out = compare_bits(a ^ SIGN, b ^ SIGN);
	else if constexpr (K == RunOpKind::cmplw)
		out = compare_bits(a, b);
	else if constexpr (K == RunOpKind::cmpwi)
		out = compare_bits(a ^ SIGN, o.imm ^ SIGN);
	else if constexpr (K == RunOpKind::cmplwi)
		out = compare_bits(a, o.imm);
	else if constexpr (K == RunOpKind::lwz || K == RunOpKind::lwzx || K == RunOpKind::lwzu) {
		uint32_t ea = a + (K == RunOpKind::lwzx ? b : o.imm);
		const uint8_t *p = c.fast_read<4>(ea);
		if (__builtin_expect(!p, 0))
			return false;
		out = be32(p);
		updated = ea;
	} else if constexpr (K == RunOpKind::lbz || K == RunOpKind::lbzu) {
		uint32_t ea = a + o.imm;
		const uint8_t *p = c.fast_read<1>(ea);
		if (__builtin_expect(!p, 0))
			return false;
		out = *p;
		updated = ea;
	} else if constexpr (K == RunOpKind::stb || K == RunOpKind::stbu) {
		uint32_t ea = a + o.imm;
		uint8_t *p = c.fast_write<1>(ea);
		if (__builtin_expect(!p, 0))
			return false;
		*p = uint8_t(s);
		out = ea;
	} else {
		uint32_t ea = a + (K == RunOpKind::stwx ? b : o.imm);
		uint8_t *p = c.fast_write<4>(ea);
		if (__builtin_expect(!p, 0))
			return false;
		put_be32(p, s);
		out = ea;
	}
	return true;
}

// Runs op `k` of a run; false when it is an access that the fast data
// cache cannot serve.
template <RunOp P, size_t k, size_t N>
[[gnu::always_inline]] inline bool run_step(Core &c, const Insn &o, const Operands &f,
					    uint32_t (&v)[N])
{
	uint32_t a = P.a ? v[k - P.a] : f.a;
	uint32_t b = P.b ? v[k - P.b] : f.b;
	uint32_t s = P.s ? v[k - P.s] : f.s, updated;
	return eval_op<P.kind>(c, o, a, b, s, v[k], updated);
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
		[[clang::musttail]] return access_alone(o)(c, o, at);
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
	k = word_access_kind(i.fn);
	if (k >= 0 && i.a)
		return int(RunOpKind::lwz) + k;
	return -1;
}

// The operation of a decoded record in a loop, given its run_op_kind:
// loops may also hold byte accesses and the update forms (a load with
// update whose rD is rA is an invalid form and none of them).
[[nodiscard]] int loop_op_kind(const Insn &i, int run_kind)
{
	if (run_kind >= 0)
		return run_kind;
	int k = access_kind(i.fn);
	if (k < 4 || !i.a)
		return -1;
	RunOpKind K = RunOpKind(int(RunOpKind::lwz) + k);
	return op_writes_a(K) && i.a == i.d ? -1 : int(K);
}

// A bdnz (not bdz) without AA and LK, with or without the hint.
bool is_bdnz(uint32_t w)
{
	unsigned bo = op_rd(w) & 0x1e;
	return (w >> 26) == 16 && !(w & 3) && (bo & 0x16) == 0x10;
}

// The shape of the `n` records from `p` (`kind` as run_op_kind gave it),
// then a bdnz when `bdnz`.
// The operations of the `n` records from `p` and their operands'
// sources: how many operations back `reg` was written last, within the
// run, or with `around` around the loop they make (LoopShape), else 0.
void sources_of(const Line &l, const int *kind, unsigned p, unsigned n, bool around, RunOp *ops)
{
	for (unsigned k = 0; k < n; k++) {
		const Insn &o = l.insn[p + k];
		RunOpKind K = RunOpKind(kind[p + k]);
		auto source = [&](unsigned reg) {
			for (unsigned m = 1; m <= (around ? n : k); m++) {
				unsigned j = (k + n - m) % n;
				RunOpKind W = RunOpKind(kind[p + j]);
				const Insn &w = l.insn[p + j];
				if (op_writes(W) && result_reg(W, w) == reg)
					return uint8_t(m);
				if (op_writes_a(W) && w.a == reg)
					return uint8_t(m | LOOP_UPDATED);
			}
			return uint8_t(0);
		};
		ops[k].kind = K;
		ops[k].a = op_reads_a(K) ? source(o.a) : 0;
		ops[k].b = op_reads_b(K) ? source(o.b) : 0;
		ops[k].s = op_reads_s(K) ? source(o.d) : 0;
	}
}

RunShape shape_of(const Line &l, const int *kind, unsigned p, unsigned n, bool bdnz)
{
	RunShape s{uint8_t(n), bdnz, {}};
	sources_of(l, kind, p, n, false, s.op);
	return s;
}

const KeyedShape *find_shape(const RunShape &s)
{
	uint64_t key = shape_key(s);
	auto it = std::lower_bound(sorted_shapes.begin(), sorted_shapes.end(), key,
				   [](const KeyedShape &x, uint64_t y) { return x.key < y; });
	return it != sorted_shapes.end() && it->key == key ? it : nullptr;
}

// ---------------------------------------------------------------- loops

// The results of a loop's operations: `v` what each writes (its rD, or
// the rA of a store with update, or a CR field), `u` the rA that a load
// with update writes besides. Each holds, until its operation runs again,
// what it produced in the round before.
template <size_t N>
struct LoopValues {
	uint32_t v[N], u[N];
};

// An operand of operation `k` of a loop whose source is `M` (LoopShape):
// read once before the loop, or a result of this round or the one before.
template <unsigned M, size_t k, size_t N>
[[gnu::always_inline]] inline uint32_t loop_operand(uint32_t file, const LoopValues<N> &r)
{
	constexpr unsigned back = M & ~unsigned(LOOP_UPDATED);
	constexpr size_t j = back <= k ? k - back : k + N - back;
	if constexpr (M == 0)
		return file;
	else if constexpr (M & LOOP_UPDATED)
		return r.u[j];
	else
		return r.v[j];
}

// What the results of an operation hold before the loop's first round:
// the registers (or CR field) it writes, so that writing back a round
// that has not run yet changes nothing.
template <RunOp P, size_t k, size_t N>
[[gnu::always_inline]] inline void loop_entry_values(const Core &c, const Insn &o, LoopValues<N> &r)
{
	constexpr RunOpKind K = P.kind;
	if constexpr (op_compares(K))
		r.v[k] = (c.r.cr >> (28 - 4 * o.d)) & 0xf;
	else if constexpr (op_writes(K))
		r.v[k] = c.r.gpr[result_reg(K, o)];
	if constexpr (op_writes_a(K))
		r.u[k] = c.r.gpr[o.a];
}

template <RunOp P, size_t k, size_t N>
[[gnu::always_inline]] inline bool loop_step(Core &c, const Insn &o, const Operands &f, uint32_t so,
					     LoopValues<N> &r)
{
	uint32_t a = loop_operand<P.a, k>(f.a, r);
	uint32_t b = loop_operand<P.b, k>(f.b, r);
	uint32_t s = loop_operand<P.s, k>(f.s, r);
	if (!eval_op<P.kind>(c, o, a, b, s, r.v[k], r.u[k]))
		return false;
	if constexpr (op_compares(P.kind))
		r.v[k] |= so;
	return true;
}

// Writes the results back as the instructions would have left them when
// operation `from` of a round is next: those from `from` on of the round
// before, then those before `from` of this one, each in order.
template <LoopShape S, size_t N, size_t... I>
[[gnu::always_inline]] inline void loop_write_back(Core &c, const Insn &i, const LoopValues<N> &r,
						   unsigned from, std::index_sequence<I...>)
{
	auto one = [&]<size_t k>(bool now) {
		constexpr RunOpKind K = S.op[k].kind;
		const Insn &o = (&i)[k];
		if (!now)
			return;
		if constexpr (op_compares(K))
			set_cr_field(c, o.d, r.v[k]);
		else if constexpr (op_writes(K))
			c.r.gpr[result_reg(K, o)] = r.v[k];
		if constexpr (op_writes_a(K))
			c.r.gpr[o.a] = r.u[k];
	};
	(one.template operator()<I>(I >= from), ...);
	(one.template operator()<I>(I < from), ...);
}

// A loop in one line: its rounds run here, with every result in a host
// register, while CTR lasts and a whole round fits before the next
// service point, the test by which the bdnz would chain to its target
// (chain_branch). The registers are written back when the loop ends, the
// budget does, or an access misses (that access then runs alone, as in a
// run).
template <size_t X>
bool op_loop(Core &c, const Insn &i, uint32_t at)
{
	constexpr LoopShape S = loop_shapes[X];
	constexpr unsigned N = S.n;
	using Seq = std::make_index_sequence<N>;
	const uint32_t so = c.r.xer >> 31;
	const int64_t limit = c.chain_limit;
	uint32_t ctr = c.r.ctr;
	uint64_t count = c.icount;
	uint32_t start = c.run_start;
	LoopValues<N> v;
	unsigned missed = N;
	bool taken = false;
	[&]<size_t... I>(std::index_sequence<I...>)
	{
		const Operands f[N] = {file_operands<S.op[I]>(c, (&i)[I])...};
		(loop_entry_values<S.op[I], I>(c, (&i)[I], v), ...);
		for (;;) {
			if (!((loop_step<S.op[I], I>(c, (&i)[I], f[I], so, v) ||
			       (missed = I, false)) &&
			      ...))
				return;
			if (--ctr == 0)
				return;
			// The bdnz retires and would chain back here.
			uint64_t done = count + ((at + 4 * N + 4 - start) >> 2);
			if (int64_t(done) > limit) {
				taken = true;
				return;
			}
			count = done;
			start = at;
		}
	}
	(Seq());
	c.icount = count;
	c.run_start = start;
	c.r.ctr = ctr;
	loop_write_back<S>(c, i, v, missed < N ? missed : 0, Seq());
	if (__builtin_expect(missed < N, 0)) {
		const Insn &o = (&i)[missed];
		at += 4 * missed;
		c.r.pc = at;
		[[clang::musttail]] return access_alone(o)(c, o, at);
	}
	const Insn &b = (&i)[N];
	uint32_t target = at;
	at += 4 * N;
	if (!taken)
		NEXT(c, b);
	// As a taken branch that does not chain.
	c.r.pc = target;
	c.seq_pc = at;
	c.icount++;
	return true;
}

constexpr size_t LOOP_SHAPES = std::size(loop_shapes);
static_assert(LOOP_OPS + 1 <= LINE_INSNS, "a round fits the chaining limit's line");

template <size_t... X>
constexpr std::array<Handler, sizeof...(X)> loop_table(std::index_sequence<X...>)
{
	return {op_loop<X>...};
}
constexpr auto loop_handlers = loop_table(std::make_index_sequence<LOOP_SHAPES>());

constexpr const char *run_op_names[] = {"addi",  "li",     "add",  "subf",   "and_", "or_",
					"ori",   "xor_",   "xori", "rlwinm", "cmpw", "cmplw",
					"cmpwi", "cmplwi", "lwz",  "lwzx",   "stw",  "stwx",
					"lbz",   "stb",    "lwzu", "stwu",   "lbzu", "stbu"};
static_assert(std::size(run_op_names) == size_t(RunOpKind::count));

// The shape of the loop of `n` records from `p`, closed by the bdnz after
// them (`kind` as loop_op_kind gave it).
LoopShape loop_shape_of(const Line &l, const int *kind, unsigned p, unsigned n)
{
	LoopShape s{uint8_t(n), {}};
	sources_of(l, kind, p, n, true, s.op);
	return s;
}

bool same_loop(const LoopShape &x, const LoopShape &y)
{
	if (x.n != y.n)
		return false;
	for (unsigned k = 0; k < x.n; k++) {
		const RunOp &a = x.op[k], &b = y.op[k];
		if (a.kind != b.kind || a.a != b.a || a.b != b.b || a.s != b.s)
			return false;
	}
	return true;
}

// With CONSOLESIM_LOOP_SHAPES set, every loop decoded is written to the
// standard error, for run_shapes.py --loops.
void report_loop(const LoopShape &s)
{
	static const bool wanted = getenv("CONSOLESIM_LOOP_SHAPES") != nullptr;
	if (!wanted)
		return;
	fprintf(stderr, "loop-shape %u", s.n);
	for (unsigned k = 0; k < s.n; k++)
		fprintf(stderr, " %s:%u:%u:%u", run_op_names[unsigned(s.op[k].kind)], s.op[k].a,
			s.op[k].b, s.op[k].s);
	fprintf(stderr, "\n");
}

// Whether record `q` of `l` is a bdnz whose target is record `p`.
bool closes_loop(const Line &l, unsigned p, unsigned q)
{
	uint32_t w = l.insn[q].raw;
	return is_bdnz(w) && (w & 0xfffc) == ((0u - 4 * (q - p)) & 0xfffc);
}

// Gives record `p` the handler of the loop that starts there, if any.
bool fuse_loop(Line &l, const int *kind, unsigned p)
{
	unsigned n = 0;
	while (n < LOOP_OPS && p + n < LINE_INSNS && kind[p + n] >= 0)
		n++;
	if (!n || p + n >= LINE_INSNS || !closes_loop(l, p, p + n))
		return false;
	LoopShape s = loop_shape_of(l, kind, p, n);
	report_loop(s);
	for (size_t x = 0; x < LOOP_SHAPES; x++) {
		if (same_loop(s, loop_shapes[x])) {
			l.insn[p].fn = loop_handlers[x];
			l.insn[p].paired = uint8_t(n);
			return true;
		}
	}
	return false;
}

} // namespace

void fuse_runs(Line &l)
{
	int kind[LINE_INSNS], loop_kind[LINE_INSNS];
	for (unsigned p = 0; p < LINE_INSNS; p++) {
		kind[p] = run_op_kind(l.insn[p]);
		loop_kind[p] = loop_op_kind(l.insn[p], kind[p]);
	}
	for (unsigned p = 0; p + 1 < LINE_INSNS; p++) {
		if (fuse_loop(l, loop_kind, p))
			continue;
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

int loop_shape_of(Handler f)
{
	for (size_t x = 0; x < LOOP_SHAPES; x++)
		if (loop_handlers[x] == f)
			return int(x);
	return -1;
}

} // namespace sim
