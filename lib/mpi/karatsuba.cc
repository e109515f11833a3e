/*
 * Products and squares of limb arrays: schoolbook below 16 limbs,
 * Karatsuba from 16 limbs (three half-size products, the middle one over
 * the absolute differences of the halves), and unequal operands in chunks
 * of the shorter length. Scratch limbs come from one area that grows only
 * when a larger one is needed and is kept by the caller between calls.
 */
#include <norva/errno.h>
#include <norva/string.h>

#include "mpi_internal.h"

namespace
{

void sqr_basecase(mpi_limb *p, const mpi_limb *u, unsigned n)
{
	limbs_mul_basecase(p, u, n, u, n);
}

/* Scratch limbs a product or square of n limbs needs. */
unsigned scratch_need(unsigned n)
{
	unsigned need = 0;
	while (n >= mpi_karatsuba_limbs) {
		unsigned hi = n - n / 2;
		need += 4 * hi;
		n = hi;
	}
	return need;
}

/* |a - b| over n limbs into w; true when a < b. */
bool abs_diff(mpi_limb *w, const mpi_limb *a, const mpi_limb *b, unsigned n)
{
	if (limbs_cmp(a, b, n) >= 0) {
		limbs_sub_n(w, a, b, n);
		return false;
	}
	limbs_sub_n(w, b, a, n);
	return true;
}

/*
 * p (2n limbs) = u * v (u == v for a square), with t holding
 * scratch_need(n) limbs. u = u1 B^lo + u0 with lo = n / 2 and u1 of
 * hi = n - lo limbs; the middle term is z0 + z2 - (u1 - u0)(v1 - v0).
 */
void karatsuba(mpi_limb *p, const mpi_limb *u, const mpi_limb *v, unsigned n, mpi_limb *t,
	       bool square)
{
	if (n < mpi_karatsuba_limbs) {
		if (square)
			sqr_basecase(p, u, n);
		else
			limbs_mul_basecase(p, u, n, v, n);
		return;
	}
	const unsigned lo = n / 2, hi = n - lo;
	mpi_limb *du = t, *dv = t + hi, *mid = t + 2 * hi, *rest = t + 4 * hi;

	/* Differences over hi limbs (u0 padded with a zero limb when odd). */
	bool neg = false;
	auto diff = [&](mpi_limb *w, const mpi_limb *x) {
		if (hi == lo)
			return abs_diff(w, x + lo, x, hi);
		/* x1 has one more limb than x0. */
		if (x[n - 1] != 0 || limbs_cmp(x + lo, x, lo) >= 0) {
			w[lo] = x[n - 1] - limbs_sub_n(w, x + lo, x, lo);
			return false;
		}
		limbs_sub_n(w, x, x + lo, lo);
		w[lo] = 0;
		return true;
	};
	neg = diff(du, u);
	if (!square)
		neg ^= diff(dv, v);
	else
		neg = false;

	/* z0 in p[0, 2 lo), z2 in p[2 lo, 2n). */
	karatsuba(p, u, v, lo, rest, square);
	karatsuba(p + 2 * lo, u + lo, v + lo, hi, rest, square);
	karatsuba(mid, du, square ? du : dv, hi, rest, square);

	/* mid = z0 + z2 -/+ mid, in 2 hi + 1 limbs (the carry kept apart). */
	mpi_limb *sum = rest; /* 2 hi limbs; rest is free again */
	mpi_limb carry = limbs_add(sum, p + 2 * lo, 2 * hi, p, 2 * lo);
	if (neg)
		carry += limbs_add_n(mid, sum, mid, 2 * hi);
	else
		carry -= limbs_sub_n(mid, sum, mid, 2 * hi);

	/* p += mid B^lo */
	mpi_limb c = limbs_add_n(p + lo, p + lo, mid, 2 * hi);
	c += carry;
	if (c)
		limbs_add_1(p + lo + 2 * hi, p + lo + 2 * hi, 2 * n - lo - 2 * hi, c);
}

int scratch_reserve(limbs_scratch *s, unsigned need)
{
	if (s->size >= need)
		return 0;
	mpi_limb *fresh = limbs_alloc(need);
	if (!fresh)
		return -ENOMEM;
	limbs_free(s->limbs, s->size);
	s->limbs = fresh;
	s->size = need;
	return 0;
}

} // namespace

void limbs_mul_basecase(mpi_limb *p, const mpi_limb *u, unsigned usize, const mpi_limb *v,
			unsigned vsize)
{
	p[usize] = limbs_mul_1(p, u, usize, v[0]);
	for (unsigned i = 1; i < vsize; i++)
		p[usize + i] = limbs_addmul_1(p + i, u, usize, v[i]);
}

void limbs_scratch_free(limbs_scratch *s)
{
	limbs_free(s->limbs, s->size);
	s->limbs = nullptr;
	s->size = 0;
}

int limbs_mul_n(mpi_limb *p, const mpi_limb *u, const mpi_limb *v, unsigned n, limbs_scratch *s)
{
	/* The sums inside a level need 2 hi limbs beyond its own four. */
	int ret = scratch_reserve(s, scratch_need(n) + n + 2);
	if (ret < 0)
		return ret;
	karatsuba(p, u, v, n, s->limbs, false);
	return 0;
}

int limbs_sqr_n(mpi_limb *p, const mpi_limb *u, unsigned n, limbs_scratch *s)
{
	int ret = scratch_reserve(s, scratch_need(n) + n + 2);
	if (ret < 0)
		return ret;
	karatsuba(p, u, u, n, s->limbs, true);
	return 0;
}

int limbs_mul(mpi_limb *p, const mpi_limb *u, unsigned usize, const mpi_limb *v, unsigned vsize,
	      limbs_scratch *s)
{
	if (vsize < mpi_karatsuba_limbs) {
		limbs_mul_basecase(p, u, usize, v, vsize);
		return 0;
	}
	if (usize == vsize)
		return limbs_mul_n(p, u, v, vsize, s);

	/* Chunks of vsize limbs of u, each product added in at its place;
	 * the chunk products go to fresh limbs after the Karatsuba scratch. */
	const unsigned base = scratch_need(vsize) + vsize + 2;
	int ret = scratch_reserve(s, base + 2 * vsize);
	if (ret < 0)
		return ret;
	memset(p, 0, (usize + vsize) * sizeof(mpi_limb));
	unsigned done = 0;
	while (usize - done >= vsize) {
		mpi_limb *tmp = s->limbs + base;
		karatsuba(tmp, u + done, v, vsize, s->limbs, false);
		mpi_limb c = limbs_add_n(p + done, p + done, tmp, 2 * vsize);
		if (c)
			limbs_add_1(p + done + 2 * vsize, p + done + 2 * vsize,
				    usize + vsize - done - 2 * vsize, c);
		done += vsize;
	}
	if (done < usize) {
		/* The last, shorter chunk: v is now the longer operand. */
		const unsigned left = usize - done;
		limbs_scratch inner = {nullptr, 0};
		mpi_limb *tmp = limbs_alloc(left + vsize);
		if (!tmp)
			return -ENOMEM;
		ret = limbs_mul(tmp, v, vsize, u + done, left, &inner);
		limbs_scratch_free(&inner);
		if (ret == 0) {
			limbs_add_n(p + done, p + done, tmp, left + vsize);
		}
		limbs_free(tmp, left + vsize);
		if (ret < 0)
			return ret;
	}
	return 0;
}
