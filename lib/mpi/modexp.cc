/*
 * Modular exponentiation by left-to-right square and multiply, one
 * exponent bit at a time (no windowing). The work is done on limb arrays
 * against the modulus shifted so that its top bit is set; two buffers
 * alternate as source and destination; the result is shifted back at the
 * end. Not constant-time.
 */
#include <norva/errno.h>
#include <norva/string.h>

#include "mpi_internal.h"

namespace
{

/* x (xsize limbs) reduced by the normalised modulus m (msize limbs) when
 * it is longer; returns the new size. */
unsigned reduce(mpi_limb *x, unsigned xsize, const mpi_limb *m, unsigned msize)
{
	if (xsize > msize) {
		limbs_divrem(nullptr, x, xsize, m, msize);
		xsize = msize;
	}
	return xsize;
}

} // namespace

int mpi_modexp(mpi *res, mpi *base, mpi *exp, mpi *mod)
{
	mpi_normalise(base);
	mpi_normalise(exp);
	mpi_normalise(mod);
	unsigned esize = static_cast<unsigned>(exp->nlimbs);
	unsigned msize = static_cast<unsigned>(mod->nlimbs);
	unsigned bsize = static_cast<unsigned>(base->nlimbs);
	const bool base_negative = base->sign != 0;
	const s32 msign = mod->sign;

	if (msize == 0)
		return -EINVAL;
	if (esize == 0) {
		/* x^0 mod m: 1, or 0 for the modulus 1. */
		int ret = mpi_grow(res, 1);
		if (ret < 0)
			return ret;
		const bool one = msize == 1 && mod->limbs[0] == 1;
		res->limbs[0] = 1;
		res->nlimbs = one ? 0 : 1;
		res->sign = 0;
		return 0;
	}

	int ret = -ENOMEM;
	const unsigned shift = static_cast<unsigned>(__builtin_clz(mod->limbs[msize - 1]));
	const unsigned size = 2 * msize;
	mpi_limb *mp = limbs_alloc(msize), *bp = nullptr, *ep = nullptr;
	mpi_limb *rp = nullptr, *xp = nullptr;
	unsigned bp_size = 0;
	limbs_scratch scratch = {nullptr, 0};
	unsigned rsize;
	bool negative;

	if (!mp)
		goto out;
	if (shift)
		limbs_lshift(mp, mod->limbs, msize, shift);
	else
		memcpy(mp, mod->limbs, msize * sizeof(mpi_limb));

	/* The base, reduced first when it is longer than the modulus. Both
	 * the base and the exponent are copied, so the result may share
	 * storage with any operand. */
	bp_size = bsize > msize ? bsize : msize;
	bp = limbs_alloc(bp_size ? bp_size : 1);
	if (!bp)
		goto out;
	if (bsize)
		memcpy(bp, base->limbs, bsize * sizeof(mpi_limb));
	if (bsize > msize) {
		limbs_divrem(nullptr, bp, bsize, mp, msize);
		bsize = msize;
		while (bsize > 0 && bp[bsize - 1] == 0)
			bsize--;
	}
	if (bsize == 0) {
		res->nlimbs = 0;
		res->sign = 0;
		ret = 0;
		goto out;
	}
	ep = limbs_alloc(esize);
	if (!ep)
		goto out;
	memcpy(ep, exp->limbs, esize * sizeof(mpi_limb));

	rp = limbs_alloc(size + 1);
	xp = limbs_alloc(size + 1);
	if (!rp || !xp)
		goto out;

	memcpy(rp, bp, bsize * sizeof(mpi_limb));
	rsize = bsize;
	negative = base_negative && (ep[0] & 1);

	{
		/* From below the top set bit of the exponent downwards. */
		int i = static_cast<int>(esize) - 1;
		mpi_limb e = ep[i];
		int c = 31 - __builtin_clz(e); /* bits below the top one */
		e <<= 31 - c;
		e <<= 1; /* the top bit only selects the start */
		for (;;) {
			while (c-- > 0) {
				/* Square. */
				if (rsize < mpi_karatsuba_limbs) {
					limbs_mul_basecase(xp, rp, rsize, rp, rsize);
				} else {
					ret = limbs_sqr_n(xp, rp, rsize, &scratch);
					if (ret < 0)
						goto out;
					ret = -ENOMEM;
				}
				unsigned xsize = 2 * rsize;
				xsize = reduce(xp, xsize, mp, msize);
				mpi_limb *t = rp;
				rp = xp;
				xp = t;
				rsize = xsize;
				while (rsize > 0 && rp[rsize - 1] == 0)
					rsize--;
				if (rsize == 0)
					goto reduced; /* zero stays zero */

				if (static_cast<s32>(e) < 0) {
					/* Multiply by the base. */
					if (bsize < mpi_karatsuba_limbs || rsize < bsize) {
						if (rsize >= bsize)
							limbs_mul_basecase(xp, rp, rsize, bp,
									   bsize);
						else
							limbs_mul_basecase(xp, bp, bsize, rp,
									   rsize);
					} else {
						ret = limbs_mul(xp, rp, rsize, bp, bsize, &scratch);
						if (ret < 0)
							goto out;
						ret = -ENOMEM;
					}
					xsize = reduce(xp, rsize + bsize, mp, msize);
					t = rp;
					rp = xp;
					xp = t;
					rsize = xsize;
					while (rsize > 0 && rp[rsize - 1] == 0)
						rsize--;
					if (rsize == 0)
						goto reduced;
				}
				e <<= 1;
			}
			if (--i < 0)
				break;
			e = ep[i];
			c = 32;
		}
	}

reduced:
	/* Undo the modulus's shift: (r << s) mod (m << s) >> s = r mod m. */
	if (rsize == 0) {
		/* nothing to reduce */
	} else if (shift) {
		mpi_limb carry = limbs_lshift(rp, rp, rsize, shift);
		if (carry)
			rp[rsize++] = carry;
		if (rsize >= msize) {
			limbs_divrem(nullptr, rp, rsize, mp, msize);
			rsize = msize;
		}
		limbs_rshift(rp, rp, rsize, shift);
	} else if (rsize >= msize) {
		limbs_divrem(nullptr, rp, rsize, mp, msize);
		rsize = msize;
	}
	while (rsize > 0 && rp[rsize - 1] == 0)
		rsize--;

	if (negative && rsize) {
		/* m - r, with the modulus shifted back. */
		if (shift)
			limbs_rshift(mp, mp, msize, shift);
		limbs_sub(rp, mp, msize, rp, rsize);
		rsize = msize;
		while (rsize > 0 && rp[rsize - 1] == 0)
			rsize--;
	}

	ret = mpi_grow(res, size + 1);
	if (ret < 0)
		goto out;
	memcpy(res->limbs, rp, rsize * sizeof(mpi_limb));
	res->nlimbs = static_cast<s32>(rsize);
	res->sign = negative && rsize ? msign : 0;
	ret = 0;
out:
	limbs_scratch_free(&scratch);
	limbs_free(mp, msize);
	limbs_free(bp, bp_size ? bp_size : 1);
	limbs_free(ep, esize);
	limbs_free(rp, size + 1);
	limbs_free(xp, size + 1);
	return ret;
}
