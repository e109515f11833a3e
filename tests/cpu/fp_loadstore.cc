// Reference program: FP loads and stores in every form (lfs/lfd/stfs/stfd,
// update and indexed), stfiwx, and the single/double conversions they do
// (signalling NaNs kept, denormals, values in the single denormal range).
#include "lib.h"

namespace
{

alignas(32) u32 buf[64];

void fill()
{
	for (u32 i = 0; i < 64; i++)
		buf[i] = 0x01010101u * i;
}

const u32 singles[] = {0x00000000, 0x80000000, 0x3f800000, 0x7f800000, 0xff800000, 0x7fc00001,
		       0x7fa00000, 0x00000001, 0x007fffff, 0x00800000, 0x7f7fffff, 0xc0490fdb};
constexpr unsigned N_S = 12, N_D = 10;
const u64 doubles[] = {0x0000000000000000ull, 0x3ff0000000000000ull, 0x7ff4000000000001ull,
		       0x36a0000000000000ull, 0x3690000000000000ull, 0x380fffffe0000000ull,
		       0x47efffffe0000000ull, 0x000fffffffffffffull, 0xc00921fb54442d18ull,
		       0x7ff8000000000000ull};

typedef void (*fn)(u32 *base, u32 x, u64 *f, u32 *r);

// f[0] in/out through f1; r[0] = rA after (relative to buf).
#define FL(ID, TEXT)                                                       \
	void ID(u32 *base, u32 x, u64 *f, u32 *r)                          \
	{                                                                  \
		u32 *a = base;                                             \
		asm volatile("lfd 1,0(%[f])\n\t" TEXT "\n\tstfd 1,0(%[f])" \
			     : [a] "+&b"(a)                                \
			     : [x] "r"(x), [f] "b"(f)                      \
			     : "f1", "memory");                            \
		r[0] = u32(reinterpret_cast<unsigned long>(a) -            \
			   reinterpret_cast<unsigned long>(buf));          \
	}

FL(c_lfs, "lfs 1,4(%[a])")
FL(c_lfsu, "lfsu 1,4(%[a])")
FL(c_lfsx, "lfsx 1,%[a],%[x]")
FL(c_lfsux, "lfsux 1,%[a],%[x]")
FL(c_lfd, "lfd 1,8(%[a])")
FL(c_lfdu, "lfdu 1,-8(%[a])")
FL(c_lfdx, "lfdx 1,%[a],%[x]")
FL(c_lfdux, "lfdux 1,%[a],%[x]")
FL(c_stfs, "stfs 1,4(%[a])")
FL(c_stfsu, "stfsu 1,-4(%[a])")
FL(c_stfsx, "stfsx 1,%[a],%[x]")
FL(c_stfsux, "stfsux 1,%[a],%[x]")
FL(c_stfd, "stfd 1,8(%[a])")
FL(c_stfdu, "stfdu 1,16(%[a])")
FL(c_stfdx, "stfdx 1,%[a],%[x]")
FL(c_stfdux, "stfdux 1,%[a],%[x]")
FL(c_stfiwx, "stfiwx 1,%[a],%[x]")

struct lcase {
	const char *name;
	fn f;
	bool single_load;
};
const lcase loads[] = {{"lfs", c_lfs, true},     {"lfsu", c_lfsu, true},   {"lfsx", c_lfsx, true},
		       {"lfsux", c_lfsux, true}, {"lfd", c_lfd, false},    {"lfdu", c_lfdu, false},
		       {"lfdx", c_lfdx, false},  {"lfdux", c_lfdux, false}};
const lcase stores[] = {
    {"stfs", c_stfs, true},     {"stfsu", c_stfsu, true},    {"stfsx", c_stfsx, true},
    {"stfsux", c_stfsux, true}, {"stfd", c_stfd, false},     {"stfdu", c_stfdu, false},
    {"stfdx", c_stfdx, false},  {"stfdux", c_stfdux, false}, {"stfiwx", c_stfiwx, false}};

void show(const char *name, u32 in, const u64 *f, const u32 *r)
{
	u32 w[4 + 16] = {in, u32(f[0] >> 32), u32(f[0]), r[0]};
	for (unsigned i = 0; i < 16; i++)
		w[4 + i] = buf[16 + i];
	out_line(name, w, 20);
}

} // namespace

int main(int, char **)
{
	// Loads: the word or doubleword at the address gets each value.
	for (const lcase &c : loads)
		for (unsigned k = 0; k < (c.single_load ? N_S : N_D); k++) {
			fill();
			u32 *base = buf + 16;
			if (c.single_load) {
				base[1] = singles[k];
				base[2] = singles[k];
			} else {
				base[2] = u32(doubles[k] >> 32);
				base[3] = u32(doubles[k]);
				base[-2] = u32(doubles[k] >> 32);
				base[-1] = u32(doubles[k]);
			}
			u64 f = 0x5a5a5a5a5a5a5a5aull;
			u32 r;
			c.f(base, 8, &f, &r);
			show(c.name, k, &f, &r);
		}
	// Stores: each double value (singles only from values a lfs produced,
	// or within the single range: the conversion is defined there).
	for (const lcase &c : stores)
		for (unsigned k = 0; k < N_D; k++) {
			fill();
			u64 f = doubles[k];
			u32 r;
			c.f(buf + 16, 12, &f, &r);
			show(c.name, k, &f, &r);
		}
	out_flush();
	return 0;
}
