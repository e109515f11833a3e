/*
 * Limb-array primitives: carries and borrows, products by one limb,
 * shifts, comparison and division. Division by one limb multiplies by a
 * reciprocal of the normalised divisor computed once; the reciprocal
 * itself (and a one-limb dividend) uses division by 16-bit halves, so no
 * 64-bit division is ever needed.
 */
#include <norva/errno.h>
#include <norva/slab.h>

#include "mpi_internal.h"

namespace
{

inline mpi_limb high(u64 x)
{
	return static_cast<mpi_limb>(x >> 32);
}
inline mpi_limb low(u64 x)
{
	return static_cast<mpi_limb>(x);
}

/* (nh:nl) / d for a normalised d and nh < d, by 16-bit halves. */
mpi_limb div_halves(mpi_limb *rem, mpi_limb nh, mpi_limb nl, mpi_limb d)
{
	const mpi_limb d1 = d >> 16, d0 = d & 0xffff;

	mpi_limb q1 = nh / d1;
	mpi_limb r1 = nh - q1 * d1;
	mpi_limb m = q1 * d0;
	r1 = (r1 << 16) | (nl >> 16);
	if (r1 < m) {
		q1--;
		r1 += d;
		if (r1 >= d && r1 < m) { /* no wrap in the addition */
			q1--;
			r1 += d;
		}
	}
	r1 -= m;

	mpi_limb q0 = r1 / d1;
	mpi_limb r0 = r1 - q0 * d1;
	m = q0 * d0;
	r0 = (r0 << 16) | (nl & 0xffff);
	if (r0 < m) {
		q0--;
		r0 += d;
		if (r0 >= d && r0 < m) {
			q0--;
			r0 += d;
		}
	}
	r0 -= m;
	*rem = r0;
	return (q1 << 16) | q0;
}

/* floor((B^2 - 1) / d) - B for a normalised d (B = 2^32). */
mpi_limb reciprocal(mpi_limb d)
{
	mpi_limb r;
	return div_halves(&r, ~d, ~0u, d);
}

/* (nh:nl) / d with the reciprocal v of the normalised d, nh < d. */
mpi_limb div_preinv(mpi_limb *rem, mpi_limb nh, mpi_limb nl, mpi_limb d, mpi_limb v)
{
	u64 q = static_cast<u64>(v) * nh;
	q += (static_cast<u64>(nh + 1) << 32) + nl;
	mpi_limb q1 = high(q);
	const mpi_limb q0 = low(q);
	mpi_limb r = nl - q1 * d;
	if (r > q0) {
		q1--;
		r += d;
	}
	if (r >= d) {
		q1++;
		r -= d;
	}
	*rem = r;
	return q1;
}

/* Quotient (when q is not null) and remainder of u by a one-limb d. */
mpi_limb divmod_1(mpi_limb *q, const mpi_limb *u, unsigned n, mpi_limb d)
{
	const unsigned shift = static_cast<unsigned>(__builtin_clz(d));
	const mpi_limb dn = d << shift;

	if (n == 1) {
		/* One limb: a single division by halves. */
		mpi_limb r;
		mpi_limb hi = shift ? u[0] >> (32 - shift) : 0;
		mpi_limb qq = div_halves(&r, hi, u[0] << shift, dn);
		if (q)
			q[0] = qq;
		return r >> shift;
	}

	const mpi_limb v = reciprocal(dn);
	mpi_limb r = 0;
	if (shift) {
		r = u[n - 1] >> (32 - shift);
		for (unsigned i = n; i-- > 0;) {
			mpi_limb nl = u[i] << shift;
			if (i > 0)
				nl |= u[i - 1] >> (32 - shift);
			mpi_limb qq = div_preinv(&r, r, nl, dn, v);
			if (q)
				q[i] = qq;
		}
	} else {
		for (unsigned i = n; i-- > 0;) {
			mpi_limb qq = div_preinv(&r, r, u[i], dn, v);
			if (q)
				q[i] = qq;
		}
	}
	return r >> shift;
}

} // namespace

mpi_limb limbs_add_n(mpi_limb *w, const mpi_limb *u, const mpi_limb *v, unsigned n)
{
	u64 carry = 0;
	for (unsigned i = 0; i < n; i++) {
		carry += static_cast<u64>(u[i]) + v[i];
		w[i] = low(carry);
		carry >>= 32;
	}
	return static_cast<mpi_limb>(carry);
}

mpi_limb limbs_add_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v)
{
	u64 carry = v;
	for (unsigned i = 0; i < n; i++) {
		carry += u[i];
		w[i] = low(carry);
		carry >>= 32;
	}
	return static_cast<mpi_limb>(carry);
}

mpi_limb limbs_add(mpi_limb *w, const mpi_limb *u, unsigned usize, const mpi_limb *v,
		   unsigned vsize)
{
	mpi_limb carry = vsize ? limbs_add_n(w, u, v, vsize) : 0;
	if (usize > vsize)
		carry = limbs_add_1(w + vsize, u + vsize, usize - vsize, carry);
	return carry;
}

mpi_limb limbs_sub_n(mpi_limb *w, const mpi_limb *u, const mpi_limb *v, unsigned n)
{
	mpi_limb borrow = 0;
	for (unsigned i = 0; i < n; i++) {
		u64 d = static_cast<u64>(u[i]) - v[i] - borrow;
		w[i] = low(d);
		borrow = high(d) ? 1 : 0;
	}
	return borrow;
}

mpi_limb limbs_sub_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v)
{
	mpi_limb borrow = v;
	for (unsigned i = 0; i < n; i++) {
		u64 d = static_cast<u64>(u[i]) - borrow;
		w[i] = low(d);
		borrow = high(d) ? 1 : 0;
	}
	return borrow;
}

mpi_limb limbs_sub(mpi_limb *w, const mpi_limb *u, unsigned usize, const mpi_limb *v,
		   unsigned vsize)
{
	mpi_limb borrow = vsize ? limbs_sub_n(w, u, v, vsize) : 0;
	if (usize > vsize)
		borrow = limbs_sub_1(w + vsize, u + vsize, usize - vsize, borrow);
	return borrow;
}

mpi_limb limbs_mul_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v)
{
	u64 carry = 0;
	for (unsigned i = 0; i < n; i++) {
		carry += static_cast<u64>(u[i]) * v;
		w[i] = low(carry);
		carry >>= 32;
	}
	return static_cast<mpi_limb>(carry);
}

mpi_limb limbs_addmul_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v)
{
	u64 carry = 0;
	for (unsigned i = 0; i < n; i++) {
		carry += static_cast<u64>(u[i]) * v + w[i];
		w[i] = low(carry);
		carry >>= 32;
	}
	return static_cast<mpi_limb>(carry);
}

mpi_limb limbs_submul_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v)
{
	mpi_limb borrow = 0;
	for (unsigned i = 0; i < n; i++) {
		u64 p = static_cast<u64>(u[i]) * v + borrow;
		mpi_limb pl = low(p);
		borrow = high(p) + (w[i] < pl ? 1 : 0);
		w[i] -= pl;
	}
	return borrow;
}

mpi_limb limbs_lshift(mpi_limb *w, const mpi_limb *u, unsigned n, unsigned count)
{
	const unsigned back = 32 - count;
	mpi_limb out = u[n - 1] >> back;
	for (unsigned i = n - 1; i > 0; i--)
		w[i] = (u[i] << count) | (u[i - 1] >> back);
	w[0] = u[0] << count;
	return out;
}

mpi_limb limbs_rshift(mpi_limb *w, const mpi_limb *u, unsigned n, unsigned count)
{
	const unsigned back = 32 - count;
	mpi_limb out = u[0] << back;
	for (unsigned i = 0; i + 1 < n; i++)
		w[i] = (u[i] >> count) | (u[i + 1] << back);
	w[n - 1] = u[n - 1] >> count;
	return out;
}

int limbs_cmp(const mpi_limb *u, const mpi_limb *v, unsigned n)
{
	for (unsigned i = n; i-- > 0;) {
		if (u[i] != v[i])
			return u[i] > v[i] ? 1 : -1;
	}
	return 0;
}

mpi_limb limbs_mod_1(const mpi_limb *u, unsigned n, mpi_limb d)
{
	return divmod_1(nullptr, u, n, d);
}

mpi_limb limbs_divmod_1(mpi_limb *q, const mpi_limb *u, unsigned n, mpi_limb d)
{
	return divmod_1(q, u, n, d);
}

mpi_limb limbs_divrem(mpi_limb *q, mpi_limb *n, unsigned nsize, const mpi_limb *d, unsigned dsize)
{
	mpi_limb top = 0;

	if (dsize == 1) {
		/* The single-limb routine; the quotient's top limb may be any
		 * value here. */
		mpi_limb r = divmod_1(q, n, nsize, d[0]);
		if (q)
			top = q[nsize - 1];
		n[0] = r;
		return top;
	}

	const unsigned qsize = nsize - dsize;
	if (limbs_cmp(n + qsize, d, dsize) >= 0) {
		limbs_sub_n(n + qsize, n + qsize, d, dsize);
		top = 1;
	}

	const mpi_limb d1 = d[dsize - 1], d0 = d[dsize - 2];
	const mpi_limb v = reciprocal(d1);
	for (unsigned i = qsize; i-- > 0;) {
		mpi_limb *w = n + i; /* window of dsize + 1 limbs */
		const mpi_limb n2 = w[dsize], n1 = w[dsize - 1], n0 = w[dsize - 2];
		mpi_limb qhat, r;
		bool r_overflow = false;

		if (n2 >= d1) {
			qhat = ~0u;
			u64 rr = static_cast<u64>(n1) + d1;
			r_overflow = high(rr) != 0;
			r = low(rr);
		} else {
			qhat = div_preinv(&r, n2, n1, d1, v);
		}
		/* At most two corrections by the second divisor limb. */
		while (!r_overflow) {
			u64 p = static_cast<u64>(qhat) * d0;
			if (high(p) < r || (high(p) == r && low(p) <= n0))
				break;
			qhat--;
			u64 rr = static_cast<u64>(r) + d1;
			r_overflow = high(rr) != 0;
			r = low(rr);
		}

		mpi_limb borrow = limbs_submul_1(w, d, dsize, qhat);
		if (borrow > n2) {
			/* One too many: add the divisor back. */
			qhat--;
			limbs_add_n(w, w, d, dsize);
		}
		w[dsize] = 0;
		if (q)
			q[i] = qhat;
	}
	if (q)
		q[qsize] = top;
	return top;
}

mpi_limb *limbs_alloc(unsigned n)
{
	if (n == 0)
		return nullptr;
	return static_cast<mpi_limb *>(kcalloc(n, sizeof(mpi_limb), GFP_KERNEL));
}

void limbs_free(mpi_limb *p, unsigned n)
{
	/* Cleared over the whole allocation before it is released. */
	kfree_sensitive(p);
}
