/*
 * Limb-array primitives of the multi-precision integers: arrays of 32-bit
 * limbs, least significant first, sizes at least 1 unless said. Shared by
 * the files of lib/mpi/ only.
 */
#pragma once

#include <norva/mpi.h>

constexpr unsigned mpi_limb_bits = 32;
constexpr unsigned mpi_limb_bytes = 4;
/* Karatsuba multiplication and squaring from this many limbs. */
constexpr unsigned mpi_karatsuba_limbs = 16;

/* w = u + v over n limbs; the carry out. */
mpi_limb limbs_add_n(mpi_limb *w, const mpi_limb *u, const mpi_limb *v, unsigned n);
/* w = u + v with usize >= vsize; the carry out of usize limbs. */
mpi_limb limbs_add(mpi_limb *w, const mpi_limb *u, unsigned usize, const mpi_limb *v,
		   unsigned vsize);
/* w = u + one limb over n limbs; the carry out. */
mpi_limb limbs_add_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v);
mpi_limb limbs_sub_n(mpi_limb *w, const mpi_limb *u, const mpi_limb *v, unsigned n);
mpi_limb limbs_sub(mpi_limb *w, const mpi_limb *u, unsigned usize, const mpi_limb *v,
		   unsigned vsize);
mpi_limb limbs_sub_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v);
/* w = u * v; the high limb. */
mpi_limb limbs_mul_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v);
/* w += u * v; the carry. w -= u * v; the borrow. */
mpi_limb limbs_addmul_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v);
mpi_limb limbs_submul_1(mpi_limb *w, const mpi_limb *u, unsigned n, mpi_limb v);
/* Shifts by 1..31 bits; the bits shifted out (at the bottom of the
 * result for a left shift, at the top for a right shift). */
mpi_limb limbs_lshift(mpi_limb *w, const mpi_limb *u, unsigned n, unsigned count);
mpi_limb limbs_rshift(mpi_limb *w, const mpi_limb *u, unsigned n, unsigned count);
/* Compares from the top: positive, zero or negative. */
int limbs_cmp(const mpi_limb *u, const mpi_limb *v, unsigned n);
/* The remainder of u by one limb; with q, also the quotient (n limbs). */
mpi_limb limbs_mod_1(const mpi_limb *u, unsigned n, mpi_limb d);
mpi_limb limbs_divmod_1(mpi_limb *q, const mpi_limb *u, unsigned n, mpi_limb d);
/*
 * Divides n (nsize limbs) by the normalised d (dsize limbs, top bit set,
 * nsize >= dsize): the remainder replaces the low dsize limbs of n (the
 * limbs above them are left undefined), the quotient's nsize - dsize + 1
 * limbs go to q when it is not null (q must not overlap n), and its top
 * limb is returned (0 or 1 unless dsize is 1).
 */
mpi_limb limbs_divrem(mpi_limb *q, mpi_limb *n, unsigned nsize, const mpi_limb *d, unsigned dsize);

/* Scratch limbs for the Karatsuba routines, grown on demand and kept
 * between calls; limbs_scratch_free wipes and frees them. */
struct limbs_scratch {
	mpi_limb *limbs;
	unsigned size;
};
void limbs_scratch_free(limbs_scratch *s);
/* p (2n limbs) = u * v, u and v of n limbs; -ENOMEM or 0. */
[[nodiscard]] int limbs_mul_n(mpi_limb *p, const mpi_limb *u, const mpi_limb *v, unsigned n,
			      limbs_scratch *s);
[[nodiscard]] int limbs_sqr_n(mpi_limb *p, const mpi_limb *u, unsigned n, limbs_scratch *s);
/* p (usize + vsize limbs) = u * v with usize >= vsize; chunks of vsize
 * limbs go through Karatsuba when vsize is large enough. */
[[nodiscard]] int limbs_mul(mpi_limb *p, const mpi_limb *u, unsigned usize, const mpi_limb *v,
			    unsigned vsize, limbs_scratch *s);
/* Schoolbook forms, for the tests and below the threshold. */
void limbs_mul_basecase(mpi_limb *p, const mpi_limb *u, unsigned usize, const mpi_limb *v,
			unsigned vsize);

/* Limb arrays: zero-filled, freed wiped. */
mpi_limb *limbs_alloc(unsigned n);
void limbs_free(mpi_limb *p, unsigned n);
/* Drops leading zero limbs of a value. */
void mpi_normalise(mpi *a);
