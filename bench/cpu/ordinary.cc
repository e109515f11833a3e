// More of the processor benchmark's compiled programs: the kinds of code
// ordinary programs spend their time in, one per run. `ordinary NAME N`
// runs N rounds and prints a checksum, as `programs` does.
//   mix:     rotates, shifts, adds and logic over a 64-word schedule (a
//            hash's rounds, not a known one);
//   chase:   a walk through a linked ring of 64 K nodes in shuffled order,
//            changing each node it passes;
//   strings: short library calls on short strings: copies, lengths,
//            compares, formatting numbers into text and reading them back;
//   deep:    recursion a thousand calls deep of a small function;
//   vm:      a switch-dispatched interpreter of a small stack machine;
//   sort:    a quicksort of 4 K records through a comparison function
//            called by pointer.
#include <stdarg.h>

#include "../../tests/cpu/lib.h"

namespace
{

u32 seed = 2718281u;
u32 next_rand()
{
	seed ^= seed << 13;
	seed ^= seed >> 17;
	seed ^= seed << 5;
	return seed;
}

bool is(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

// ---------------------------------------------------------------- mix

inline u32 rotl(u32 v, unsigned n)
{
	return (v << n) | (v >> (32 - n));
}

u32 block[16];

[[gnu::noinline]] void mix(u32 state[6], const u32 in[16])
{
	u32 w[64];
	for (int i = 0; i < 16; i++)
		w[i] = in[i];
	for (int i = 16; i < 64; i++) {
		u32 a = w[i - 15], b = w[i - 3];
		w[i] = w[i - 16] + (rotl(a, 5) ^ (a >> 2) ^ rotl(a, 23)) + w[i - 9] +
		       (rotl(b, 11) ^ (b >> 7) ^ rotl(b, 29));
	}
	u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5];
	for (int i = 0; i < 64; i++) {
		u32 t = f + (rotl(e, 3) ^ rotl(e, 17) ^ (e >> 9)) + ((e & a) | (~e & b)) + w[i] +
			0x3c6ef372u * u32(i | 1);
		u32 s = (rotl(c, 7) ^ rotl(c, 19)) + ((c & d) ^ (c | a));
		f = b;
		b = a;
		a = e + t;
		e = d;
		d = c;
		c = t + s;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
}

// ---------------------------------------------------------------- chase

struct Node {
	Node *next;
	u32 value;
	u32 visits;
	u32 pad;
};
constexpr u32 NODES = 65536;
Node nodes[NODES];
u32 order[NODES];

void make_ring()
{
	for (u32 i = 0; i < NODES; i++)
		order[i] = i;
	for (u32 i = NODES - 1; i > 0; i--) {
		u32 j = next_rand() % (i + 1), t = order[i];
		order[i] = order[j];
		order[j] = t;
	}
	for (u32 i = 0; i < NODES; i++) {
		Node &n = nodes[order[i]];
		n.next = &nodes[order[(i + 1) % NODES]];
		n.value = next_rand();
		n.visits = 0;
	}
}

[[gnu::noinline]] u32 chase(Node *p, u32 steps)
{
	u32 sum = 0;
	while (steps--) {
		sum = (sum ^ p->value) + p->visits;
		p->visits++;
		p = p->next;
	}
	return sum;
}

// ---------------------------------------------------------------- strings

[[gnu::noinline]] unsigned str_len(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return unsigned(p - s);
}

[[gnu::noinline]] char *str_copy(char *d, const char *s)
{
	char *r = d;
	while ((*d++ = *s++))
		;
	return r;
}

[[gnu::noinline]] int str_compare(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return int(u8(*a)) - int(u8(*b));
}

[[gnu::noinline]] const char *str_find(const char *s, char c)
{
	for (; *s; s++)
		if (*s == c)
			return s;
	return nullptr;
}

// Digits of v in base `base` at p, at least `width` of them; returns the
// end.
char *put_number(char *p, u32 v, unsigned base, unsigned width)
{
	char t[12];
	unsigned n = 0;
	do {
		t[n++] = "0123456789abcdef"[v % base];
		v /= base;
	} while (v);
	while (n < width)
		t[n++] = '0';
	while (n)
		*p++ = t[--n];
	return p;
}

// A small formatter: %d, %u, %x, %s, %c and a width digit.
[[gnu::noinline]] unsigned format(char *out, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = out;
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			*p++ = *fmt;
			continue;
		}
		unsigned width = 0;
		if (fmt[1] >= '0' && fmt[1] <= '9')
			width = unsigned(*++fmt - '0');
		switch (*++fmt) {
		case 'd': {
			int v = va_arg(ap, int);
			if (v < 0) {
				*p++ = '-';
				v = -v;
			}
			p = put_number(p, u32(v), 10, width);
			break;
		}
		case 'u':
			p = put_number(p, va_arg(ap, u32), 10, width);
			break;
		case 'x':
			p = put_number(p, va_arg(ap, u32), 16, width);
			break;
		case 's':
			for (const char *s = va_arg(ap, const char *); *s;)
				*p++ = *s++;
			break;
		case 'c':
			*p++ = char(va_arg(ap, int));
			break;
		default:
			*p++ = *fmt;
			break;
		}
	}
	*p = 0;
	va_end(ap);
	return unsigned(p - out);
}

[[gnu::noinline]] u32 read_number(const char *s, const char **end)
{
	u32 v = 0;
	unsigned base = 10;
	if (s[0] == '0' && s[1] == 'x') {
		base = 16;
		s += 2;
	}
	for (;; s++) {
		unsigned d = *s >= '0' && *s <= '9'   ? unsigned(*s - '0')
			     : *s >= 'a' && *s <= 'f' ? unsigned(*s - 'a' + 10)
						      : 99;
		if (d >= base)
			break;
		v = v * base + d;
	}
	*end = s;
	return v;
}

const char *const words_of[8] = {"alpha",   "beta", "gamma", "delta",
				 "epsilon", "zeta", "eta",   "theta"};

[[gnu::noinline]] u32 strings(u32 r)
{
	char line[96], name[16], copy[96];
	u32 sum = 0;
	for (u32 i = 0; i < 16; i++) {
		u32 k = (r * 16 + i) * 2654435761u;
		str_copy(name, words_of[k >> 29]);
		unsigned n = format(line, "%s=%d;0x%4x,%u:%c", name, int(k) >> 12, k & 0xffff,
				    k % 1000, char('A' + k % 26));
		str_copy(copy, line);
		sum += n + str_len(copy);
		sum += u32(str_compare(copy, words_of[(k >> 26) & 7]));
		const char *eq = str_find(copy, '=');
		const char *end;
		if (eq) {
			sum ^= read_number(eq + 1 + (eq[1] == '-'), &end);
			const char *semi = str_find(end, ';');
			if (semi)
				sum += read_number(semi + 1, &end);
		}
	}
	return sum;
}

// ---------------------------------------------------------------- deep

[[gnu::noinline]] u32 deep(u32 n, u32 k)
{
	if (n == 0)
		return k;
	u32 v = deep(n - 1, k + (n & 3));
	return (v * 33) ^ (n + k);
}

// ---------------------------------------------------------------- vm

enum Op : u8 { PUSH, LOAD, STORE, ADD, SUB, MUL, AND, XOR, SHR, DUP, SWAP, JNZ, JMP, LT, HALT };

// Over locals 0 (sum), 1 (n) and 2 (i):
//   sum = 0; i = n;
//   do { sum ^= (i * i) & 7; sum = sum * 3 + i; if (i >= 100) sum >>= 1; } while (--i);
const u8 program[] = {PUSH,  0, STORE, 0,   LOAD, 1,     STORE, 2,              // 0
		      LOAD,  2, DUP,   MUL, PUSH, 7,     AND,   LOAD, 0,   XOR, // 8: loop
		      STORE, 0, LOAD,  0,   PUSH, 3,     MUL,   LOAD, 2,   ADD, // 18
		      STORE, 0, LOAD,  2,   PUSH, 100,   LT,    JNZ,  44,       // 28
		      LOAD,  0, PUSH,  1,   SHR,  STORE, 0,                     // 37
		      LOAD,  2, PUSH,  1,   SUB,  DUP,   STORE, 2,    JNZ, 8,   // 44
		      HALT};

[[gnu::noinline]] u32 run_vm(const u8 *code, u32 n)
{
	u32 stack[16], locals[4] = {0, n, 0, 0};
	unsigned sp = 0, pc = 0;
	for (;;) {
		u8 op = code[pc++];
		switch (op) {
		case PUSH:
			stack[sp++] = code[pc++];
			break;
		case LOAD:
			stack[sp++] = locals[code[pc++]];
			break;
		case STORE:
			locals[code[pc++]] = stack[--sp];
			break;
		case ADD:
			sp--;
			stack[sp - 1] += stack[sp];
			break;
		case SUB:
			sp--;
			stack[sp - 1] -= stack[sp];
			break;
		case MUL:
			sp--;
			stack[sp - 1] *= stack[sp];
			break;
		case AND:
			sp--;
			stack[sp - 1] &= stack[sp];
			break;
		case XOR:
			sp--;
			stack[sp - 1] ^= stack[sp];
			break;
		case SHR:
			sp--;
			stack[sp - 1] >>= stack[sp];
			break;
		case DUP:
			stack[sp] = stack[sp - 1];
			sp++;
			break;
		case SWAP: {
			u32 t = stack[sp - 1];
			stack[sp - 1] = stack[sp - 2];
			stack[sp - 2] = t;
			break;
		}
		case JNZ: {
			u8 to = code[pc++];
			if (stack[--sp])
				pc = to;
			break;
		}
		case JMP:
			pc = code[pc];
			break;
		case LT:
			sp--;
			stack[sp - 1] = stack[sp - 1] < stack[sp];
			break;
		case HALT:
		default:
			return locals[0];
		}
		sp &= 15;
	}
}

// ---------------------------------------------------------------- sort

struct Record {
	u32 key;
	u32 serial;
};
constexpr u32 RECORDS = 4096;
Record records[RECORDS];

int by_key(const void *a, const void *b)
{
	const Record *x = static_cast<const Record *>(a), *y = static_cast<const Record *>(b);
	if (x->key != y->key)
		return x->key < y->key ? -1 : 1;
	return x->serial < y->serial ? -1 : x->serial > y->serial;
}

using Compare = int (*)(const void *, const void *);

[[gnu::noinline]] void quicksort(Record *v, int lo, int hi, Compare cmp)
{
	while (lo < hi) {
		Record pivot = v[lo + (hi - lo) / 2];
		int i = lo, j = hi;
		while (i <= j) {
			while (cmp(&v[i], &pivot) < 0)
				i++;
			while (cmp(&v[j], &pivot) > 0)
				j--;
			if (i <= j) {
				Record t = v[i];
				v[i] = v[j];
				v[j] = t;
				i++;
				j--;
			}
		}
		// The smaller side by recursion, the larger in the loop.
		if (j - lo < hi - i) {
			quicksort(v, lo, j, cmp);
			lo = i;
		} else {
			quicksort(v, i, hi, cmp);
			hi = j;
		}
	}
}

// The compare is chosen at run time, so that the call stays indirect.
Compare compare_for(const char *name)
{
	return name[0] == 's' ? by_key : nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return 1;
	u32 rounds = dec_arg(argv[2]);
	const char *name = argv[1];
	u32 sum = 0;
	if (is(name, "mix")) {
		u32 state[6] = {1, 2, 3, 4, 5, 6};
		for (u32 i = 0; i < 16; i++)
			block[i] = next_rand();
		for (u32 r = 0; r < rounds; r++) {
			block[r & 15] += r;
			mix(state, block);
		}
		sum = state[0] ^ state[3] ^ state[5];
	} else if (is(name, "chase")) {
		make_ring();
		Node *p = &nodes[0];
		for (u32 r = 0; r < rounds; r++)
			sum += chase(p + (r & 1023), NODES);
	} else if (is(name, "strings")) {
		for (u32 r = 0; r < rounds; r++)
			sum += strings(r);
	} else if (is(name, "deep")) {
		for (u32 r = 0; r < rounds; r++)
			sum += deep(1000 + (r & 15), r);
	} else if (is(name, "vm")) {
		for (u32 r = 0; r < rounds; r++)
			sum += run_vm(program, 1000 + (r & 7));
	} else if (is(name, "sort")) {
		Compare cmp = compare_for(name);
		for (u32 r = 0; r < rounds; r++) {
			for (u32 i = 0; i < RECORDS; i++)
				records[i] = Record{next_rand() % 50000, i};
			quicksort(records, 0, int(RECORDS) - 1, cmp);
			sum += records[r % RECORDS].key + records[RECORDS / 2].serial;
		}
	} else {
		return 1;
	}
	out_checksum(sum);
	return 0;
}
