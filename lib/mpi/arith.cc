/*
 * Signed arithmetic on multi-precision integers: sums and differences,
 * products, truncated and floor division, and the modular sum and product.
 * Results may share their record with an operand.
 */
#include <norva/errno.h>
#include <norva/string.h>

#include "mpi_internal.h"

namespace
{

/* w = (src, n limbs) with the sign; src may be w's own limbs. */
int set_value(mpi *w, const mpi_limb *src, unsigned n, s32 sign)
{
	// No copy is made when src is already w's own array and it has room for n limbs.
	if (w->limbs != src || static_cast<unsigned>(w->alloced) < n) {
		int ret = mpi_grow(w, n);
		if (ret < 0)
			return ret;
		if (n && w->limbs != src)
			memmove(w->limbs, src, n * sizeof(mpi_limb));
	}
	w->nlimbs = static_cast<s32>(n);
	mpi_normalise(w);
	// Normalising can strip all limbs, and a zero must carry no sign.
	w->sign = w->nlimbs ? sign : 0;
	return 0;
}

unsigned size_of(const mpi *a)
{
	return static_cast<unsigned>(a->nlimbs);
}

} // namespace

int mpi_sum(mpi *w, mpi *u, mpi *v)
{
	mpi_normalise(u);
	mpi_normalise(v);
	if (u->nlimbs < v->nlimbs) {
		mpi *t = u;
		u = v;
		v = t;
	}
	const unsigned usize = size_of(u), vsize = size_of(v);
	const s32 usign = u->sign, vsign = v->sign;
	/* Growing w first: u or v may be w, so their limbs are read after. */
	int ret = mpi_grow(w, usize + 1);
	if (ret < 0)
		return ret;
	mpi_limb *wp = w->limbs;
	const mpi_limb *up = u->limbs, *vp = v->limbs;
	unsigned wsize;
	s32 wsign;

	// Like signs add the magnitudes. The carry is 0 or 1, so wsize counts the extra limb just when
	// it is set: 0xffffffff + 1 gives {0, 1} and wsize 2.
	if (!usign == !vsign) {
		mpi_limb carry = usize ? limbs_add(wp, up, usize, vp, vsize) : 0;
		wp[usize] = carry;
		wsize = usize + carry;
		wsign = usign;
	} else if (usize != vsize) {
		// Once normalised, more limbs mean a larger magnitude, so nothing is borrowed past the top
		// and the longer operand gives the sign.
		limbs_sub(wp, up, usize, vp, vsize);
		wsize = usize;
		wsign = usign;
	} else if (usize && limbs_cmp(up, vp, usize) < 0) {
		// With |u| < |v| the subtraction is turned round: 3 + (-5) stores 2 with v's sign.
		limbs_sub_n(wp, vp, up, usize);
		wsize = usize;
		wsign = vsign;
	} else {
		if (usize)
			limbs_sub_n(wp, up, vp, usize);
		wsize = usize;
		wsign = usign;
	}
	w->nlimbs = static_cast<s32>(wsize);
	mpi_normalise(w);
	w->sign = w->nlimbs ? wsign : 0;
	return 0;
}

int mpi_difference(mpi *w, mpi *u, mpi *v)
{
	mpi *neg = mpi_clone(v);
	if (!neg)
		return -ENOMEM;
	// The sign is flipped on a copy to leave v alone. A zero copy may end up with its sign set;
	// mpi_sum clears the sign of a zero result.
	neg->sign = !v->sign;
	int ret = mpi_sum(w, u, neg);
	mpi_release(neg);
	return ret;
}

int mpi_minus_u32(mpi *w, mpi *u, u32 v)
{
	mpi_normalise(u);
	const unsigned usize = size_of(u);
	int ret = mpi_grow(w, usize + 1);
	if (ret < 0)
		return ret;
	mpi_limb *wp = w->limbs;
	const mpi_limb *up = u->limbs;

	if (usize == 0) {
		wp[0] = v;
		w->nlimbs = v ? 1 : 0;
		w->sign = v ? 1 : 0;
		return 0;
	}
	if (u->sign) {
		/* -(|u| + v) */
		mpi_limb carry = limbs_add_1(wp, up, usize, v);
		wp[usize] = carry;
		w->nlimbs = static_cast<s32>(usize + carry);
		w->sign = 1;
		return 0;
	}
	// A single limb below v turns the result negative: 3 - 10 stores 7 with the sign set. Past
	// this test u >= v, so the subtraction below leaves no final borrow.
	if (usize == 1 && up[0] < v) {
		wp[0] = v - up[0];
		w->nlimbs = 1;
		w->sign = 1;
		return 0;
	}
	limbs_sub_1(wp, up, usize, v);
	w->nlimbs = static_cast<s32>(usize);
	w->sign = 0;
	mpi_normalise(w);
	return 0;
}

int mpi_product(mpi *w, mpi *u, mpi *v)
{
	mpi_normalise(u);
	mpi_normalise(v);
	// limbs_mul needs the longer operand first, as it cuts u into chunks of v's length.
	if (u->nlimbs < v->nlimbs) {
		mpi *t = u;
		u = v;
		v = t;
	}
	const unsigned usize = size_of(u), vsize = size_of(v);
	const s32 sign = (!u->sign) != (!v->sign);
	if (vsize == 0) {
		w->nlimbs = 0;
		w->sign = 0;
		return 0;
	}

	const unsigned wsize = usize + vsize;
	mpi_limb *wp, *ucopy = nullptr, *vcopy = nullptr;
	const mpi_limb *up = u->limbs, *vp = v->limbs;
	// If w is too small, the product goes to a new array, and operands that share w's limbs stay
	// readable until it is adopted.
	bool fresh = static_cast<unsigned>(w->alloced) < wsize;
	int ret = -ENOMEM;
	if (fresh) {
		wp = limbs_alloc(wsize);
		if (!wp)
			return -ENOMEM;
	} else {
		/* Operands sharing w's storage are copied first. */
		wp = w->limbs;
		if (up == wp) {
			ucopy = limbs_alloc(usize);
			if (!ucopy)
				return -ENOMEM;
			memcpy(ucopy, up, usize * sizeof(mpi_limb));
		}
		if (vp == wp) {
			if (vp == up) {
				vcopy = nullptr;
			} else {
				vcopy = limbs_alloc(vsize);
				if (!vcopy)
					goto out;
				memcpy(vcopy, vp, vsize * sizeof(mpi_limb));
			}
		}
		if (ucopy)
			up = ucopy;
		if (vp == wp)
			vp = vcopy ? vcopy : ucopy;
	}

	{
		limbs_scratch s = {nullptr, 0};
		ret = limbs_mul(wp, up, usize, vp, vsize, &s);
		limbs_scratch_free(&s);
	}
	if (ret == 0) {
		if (fresh)
			mpi_adopt_limbs(w, wp, wsize);
		// Normalised operands give wsize limbs or one fewer, so testing the top limb is enough: 3
		// * 5 yields {15, 0} and size 1.
		w->nlimbs = static_cast<s32>(wsize - (wp[wsize - 1] == 0 ? 1 : 0));
		w->sign = sign;
	} else if (fresh) {
		limbs_free(wp, wsize);
	}
out:
	limbs_free(ucopy, usize);
	limbs_free(vcopy, vsize);
	return ret;
}

// The quotient rounds toward zero and the remainder takes the dividend's sign: -7 by 3 gives -2
// and -1. quot may be null.
int mpi_divide_trunc(mpi *quot, mpi *rem, mpi *num, mpi *den)
{
	mpi_normalise(num);
	mpi_normalise(den);
	const unsigned nsize = size_of(num), dsize = size_of(den);
	const s32 qsign = (!num->sign) != (!den->sign);
	const s32 rsign = num->sign;
	if (dsize == 0)
		return -EINVAL; /* no caller divides by zero */

	if (nsize < dsize) {
		if (rem != num) {
			int ret = set_value(rem, num->limbs, nsize, rsign);
			if (ret < 0)
				return ret;
		}
		if (quot) {
			quot->nlimbs = 0;
			quot->sign = 0;
		}
		return 0;
	}

	const unsigned shift = static_cast<unsigned>(__builtin_clz(den->limbs[dsize - 1]));
	const unsigned nn = nsize + 1;
	// The extra dividend limb takes the bits shifted out at the top, and limbs_divrem writes nn -
	// dsize quotient limbs plus a top one: 3 limbs by 2 give nn = 4, qn = 3.
	const unsigned qn = nn - dsize + 1;
	mpi_limb *n = limbs_alloc(nn), *d = limbs_alloc(dsize), *q = nullptr;
	int ret = -ENOMEM;
	if (!n || !d)
		goto out;
	if (quot) {
		q = limbs_alloc(qn);
		if (!q)
			goto out;
	}

	/* Normalise the divisor (top bit set); the dividend follows. */
	if (shift) {
		limbs_lshift(d, den->limbs, dsize, shift);
		n[nsize] = limbs_lshift(n, num->limbs, nsize, shift);
	} else {
		memcpy(d, den->limbs, dsize * sizeof(mpi_limb));
		memcpy(n, num->limbs, nsize * sizeof(mpi_limb));
		n[nsize] = 0;
	}
	limbs_divrem(q, n, nn, d, dsize);
	// Scaling both operands keeps the quotient but scales the remainder: 7 by 3 with shift 30
	// leaves 1 << 30, shifted back to 1.
	if (shift)
		limbs_rshift(n, n, dsize, shift);

	ret = set_value(rem, n, dsize, rsign);
	if (ret == 0 && quot)
		ret = set_value(quot, q, qn, qsign);
out:
	limbs_free(n, nn);
	limbs_free(d, dsize);
	limbs_free(q, qn);
	return ret;
}

int mpi_remainder_trunc(mpi *rem, mpi *num, mpi *den)
{
	return mpi_divide_trunc(nullptr, rem, num, den);
}

int mpi_remainder_floor(mpi *rem, mpi *num, mpi *den)
{
	mpi *dcopy = nullptr;
	// den is read again after rem is stored, so a shared record needs a copy.
	if (rem == den) {
		dcopy = mpi_clone(den);
		if (!dcopy)
			return -ENOMEM;
		den = dcopy;
	}
	const bool differ = (!num->sign) != (!den->sign);
	int ret = mpi_remainder_trunc(rem, num, den);
	// Adding the divisor once gives the remainder den's sign: -7 by 3 goes from -1 to 2, and 7 by
	// -3 from 1 to -2.
	if (ret == 0 && differ && rem->nlimbs)
		ret = mpi_sum(rem, rem, den);
	mpi_release(dcopy);
	return ret;
}

int mpi_modulo(mpi *rem, mpi *num, mpi *den)
{
	return mpi_remainder_floor(rem, num, den);
}

int mpi_sum_mod(mpi *w, mpi *u, mpi *v, mpi *m)
{
	// The sum is stored in w before m is read, so w must not be m.
	int ret = mpi_sum(w, u, v);
	if (ret < 0)
		return ret;
	return mpi_remainder_floor(w, w, m);
}

int mpi_product_mod(mpi *w, mpi *u, mpi *v, mpi *m)
{
	int ret = mpi_product(w, u, v);
	if (ret < 0)
		return ret;
	// Truncated, unlike mpi_sum_mod, so a negative product keeps its sign: -2 * 4 modulo 5 gives
	// -3.
	return mpi_remainder_trunc(w, w, m);
}
