/*
 * Multi-precision signed integers (sign and magnitude over 32-bit limbs,
 * least significant first) for the public-key code: conversion from and to
 * big-endian bytes, comparison, arithmetic, division and modular
 * exponentiation. Limb arrays are always wiped before they are freed.
 */
#pragma once

#include <norva/types.h>

struct scatterlist;

typedef u32 mpi_limb;

struct mpi {
	s32 alloced;     /* capacity of the limb array */
	s32 nlimbs;      /* significant limbs; 0 for zero */
	u32 nbits;       /* exact bit count, set when read from bytes */
	s32 sign;        /* non-zero: negative */
	u32 flags;       /* 0 for every value made here */
	mpi_limb *limbs; /* none when no limbs are allocated */
};

/* Byte strings longer than this (after leading zeros) are refused. */
constexpr unsigned mpi_max_bits = 16384;

extern "C" {
[[nodiscard]] mpi *mpi_new(unsigned nlimbs);
void mpi_release(mpi *a);
[[nodiscard]] mpi *mpi_clone(const mpi *a);
[[nodiscard]] int mpi_grow(mpi *a, unsigned nlimbs);
void mpi_adopt_limbs(mpi *a, mpi_limb *limbs, unsigned nlimbs);

[[nodiscard]] mpi *mpi_from_be_bytes(const void *buffer, size_t length);
[[nodiscard]] mpi *mpi_from_be_sg(scatterlist *sgl, size_t length);
[[nodiscard]] int mpi_to_be_sg(const mpi *a, scatterlist *sgl, size_t length, int *sign);

int mpi_compare(mpi *u, mpi *v);
int mpi_compare_u32(mpi *u, u32 v);

[[nodiscard]] int mpi_sum(mpi *w, mpi *u, mpi *v);
[[nodiscard]] int mpi_difference(mpi *w, mpi *u, mpi *v);
[[nodiscard]] int mpi_minus_u32(mpi *w, mpi *u, u32 v);
[[nodiscard]] int mpi_product(mpi *w, mpi *u, mpi *v);
[[nodiscard]] int mpi_divide_trunc(mpi *quot, mpi *rem, mpi *num, mpi *den);
[[nodiscard]] int mpi_remainder_trunc(mpi *rem, mpi *num, mpi *den);
[[nodiscard]] int mpi_remainder_floor(mpi *rem, mpi *num, mpi *den);
[[nodiscard]] int mpi_modulo(mpi *rem, mpi *num, mpi *den);
[[nodiscard]] int mpi_sum_mod(mpi *w, mpi *u, mpi *v, mpi *m);
[[nodiscard]] int mpi_product_mod(mpi *w, mpi *u, mpi *v, mpi *m);
[[nodiscard]] int mpi_modexp(mpi *res, mpi *base, mpi *exp, mpi *mod);
}
