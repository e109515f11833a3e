/*
 * /bench/bytecode: an interpreter of a small stack machine's byte code,
 * dispatched through a switch, running a program that counts the primes
 * below a bound by trial division and sums a series in a loop with calls.
 */
#include "booted.h"

namespace
{

enum Op : uint8_t {
	PUSH,  // push the next byte (sign-extended)
	PUSHW, // push the next two bytes (big-endian)
	LOAD,  // push local n
	STORE, // pop into local n
	ADD,
	SUB,
	MUL,
	DIV,
	MOD,
	LT,
	EQ,
	JMP,  // to the two-byte address
	JZ,   // pop; jump when zero
	CALL, // to the two-byte address, with a frame of 4 locals
	RET,  // back to the caller, the top of the stack kept
	DUP,
	DROP,
	HALT,
};

struct Machine {
	int32_t stack[256];
	int32_t locals[64 * 4];
	uint16_t returns[64];
	unsigned sp = 0, fp = 0, rp = 0;
	uint64_t steps = 0;

	int32_t run(const uint8_t *code, int32_t arg)
	{
		unsigned pc = 0;
		sp = fp = rp = 0;
		locals[0] = arg;
		for (;;) {
			steps++;
			uint8_t op = code[pc++];
			switch (op) {
			case PUSH:
				stack[sp++] = int8_t(code[pc++]);
				break;
			case PUSHW:
				stack[sp++] = int32_t(code[pc] << 8 | code[pc + 1]);
				pc += 2;
				break;
			case LOAD:
				stack[sp++] = locals[fp + code[pc++]];
				break;
			case STORE:
				locals[fp + code[pc++]] = stack[--sp];
				break;
			case ADD:
				sp--;
				stack[sp - 1] =
				    int32_t(uint32_t(stack[sp - 1]) + uint32_t(stack[sp]));
				break;
			case SUB:
				sp--;
				stack[sp - 1] =
				    int32_t(uint32_t(stack[sp - 1]) - uint32_t(stack[sp]));
				break;
			case MUL:
				sp--;
				stack[sp - 1] =
				    int32_t(uint32_t(stack[sp - 1]) * uint32_t(stack[sp]));
				break;
			case DIV:
				sp--;
				stack[sp - 1] = stack[sp] ? stack[sp - 1] / stack[sp] : 0;
				break;
			case MOD:
				sp--;
				stack[sp - 1] = stack[sp] ? stack[sp - 1] % stack[sp] : 0;
				break;
			case LT:
				sp--;
				stack[sp - 1] = stack[sp - 1] < stack[sp];
				break;
			case EQ:
				sp--;
				stack[sp - 1] = stack[sp - 1] == stack[sp];
				break;
			case JMP:
				pc = unsigned(code[pc] << 8 | code[pc + 1]);
				break;
			case JZ:
				if (!stack[--sp])
					pc = unsigned(code[pc] << 8 | code[pc + 1]);
				else
					pc += 2;
				break;
			case CALL:
				returns[rp++] = uint16_t(pc + 2);
				pc = unsigned(code[pc] << 8 | code[pc + 1]);
				fp += 4;
				locals[fp] = stack[--sp];
				break;
			case RET:
				fp -= 4;
				pc = returns[--rp];
				break;
			case DUP:
				stack[sp] = stack[sp - 1];
				sp++;
				break;
			case DROP:
				sp--;
				break;
			default:
				return stack[sp - 1];
			}
		}
	}
};

// Assembles the program: main(bound) counts primes below bound, each
// tested by is_prime(n) through trial division.
struct Assembler {
	uint8_t code[256];
	unsigned n = 0;
	void op(uint8_t o) { code[n++] = o; }
	void op(uint8_t o, uint8_t b)
	{
		op(o);
		op(b);
	}
	unsigned here() const { return n; }
	void jump(uint8_t o, unsigned to)
	{
		op(o);
		op(uint8_t(to >> 8));
		op(uint8_t(to));
	}
	unsigned hole(uint8_t o)
	{
		jump(o, 0);
		return n - 2;
	}
	void fill(unsigned at, unsigned to)
	{
		code[at] = uint8_t(to >> 8);
		code[at + 1] = uint8_t(to);
	}
	// local += 1
	void increment(uint8_t local)
	{
		op(LOAD, local);
		op(PUSH, 1);
		op(ADD);
		op(STORE, local);
	}
};

void assemble(Assembler &a)
{
	// main: local0 = bound, local1 = n, local2 = count
	a.op(PUSH, 2);
	a.op(STORE, 1);
	a.op(PUSH, 0);
	a.op(STORE, 2);
	unsigned loop = a.here();
	a.op(LOAD, 1);
	a.op(LOAD, 0);
	a.op(LT);
	unsigned done = a.hole(JZ);
	a.op(LOAD, 1);
	unsigned call = a.hole(CALL);
	a.op(LOAD, 2);
	a.op(ADD);
	a.op(STORE, 2);
	a.increment(1);
	a.jump(JMP, loop);
	a.fill(done, a.here());
	a.op(LOAD, 2);
	a.op(HALT);
	// is_prime: local0 = n, local1 = d; 1 when no d in [2, n) with d*d <= n divides n
	a.fill(call, a.here());
	a.op(PUSH, 2);
	a.op(STORE, 1);
	unsigned test = a.here();
	a.op(LOAD, 1);
	a.op(LOAD, 1);
	a.op(MUL);
	a.op(LOAD, 0);
	a.op(PUSH, 1);
	a.op(ADD);
	a.op(LT);
	unsigned prime = a.hole(JZ);
	a.op(LOAD, 0);
	a.op(LOAD, 1);
	a.op(MOD);
	unsigned composite = a.hole(JZ);
	a.increment(1);
	a.jump(JMP, test);
	a.fill(prime, a.here());
	a.op(PUSH, 1);
	a.op(RET);
	a.fill(composite, a.here());
	a.op(PUSH, 0);
	a.op(RET);
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 20);
	Assembler a;
	assemble(a);
	static Machine m;
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++)
		sum = sum * 31 + uint32_t(m.run(a.code, int32_t(20000 + round % 5)));
	return booted::finish("bytecode", n, sum ^ uint32_t(m.steps));
}
