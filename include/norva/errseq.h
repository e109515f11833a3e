/*
 * Error sequences: a 32-bit word that records the last write-back error
 * together with a counter, so that every opener of a file sees each new
 * error exactly once. Bits 0-11 hold the error (a positive errno), bit 12
 * says someone sampled it, bits 13-31 count errors recorded after a sample.
 */
#pragma once

#include <norva/types.h>

typedef u32 errseq_t;

#define ERRSEQ_ERR_MASK 0xfffu
#define errseq_seen     0x1000u
#define ERRSEQ_CTR_INC  0x2000u

extern "C" {
/* Records err (-1 .. -4095); returns the word found before the change. */
errseq_t errseq_set(errseq_t *eseq, int err);
/* The word when its error has been seen, else 0. */
errseq_t errseq_sample(errseq_t *eseq);
/* 0 when nothing changed since `since`, else the current error (negative). */
[[nodiscard]] int errseq_check(errseq_t *eseq, errseq_t since);
/* As errseq_check, also marking the error seen and advancing *since. */
[[nodiscard]] int errseq_check_and_mark_seen(errseq_t *eseq, errseq_t *since);
}
