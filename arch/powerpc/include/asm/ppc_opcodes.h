/*
 * Encodings the assembler lacks, emitted as words: the 750CL's
 * paired-single load and store (psq_l, psq_st) with an explicit
 * displacement, base register, pair/single bit and quantisation register.
 */
#pragma once

#define PPC_PSQ(op, fr, d, ra, w, i) \
	.long((op) << 26) | ((fr) << 21) | ((ra) << 16) | ((w) << 15) | ((i) << 12) | ((d)&0xfff)

/* psq_st fr, d(ra), w, i and psq_l fr, d(ra), w, i. */
#define PSQ_ST(fr, d, ra, w, i) PPC_PSQ(60, fr, d, ra, w, i)
#define PSQ_L(fr, d, ra, w, i)  PPC_PSQ(56, fr, d, ra, w, i)
