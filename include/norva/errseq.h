/*
 * Error sequences: one 32-bit word that remembers the latest error (bits
 * 0-11), whether anyone has seen it (bit 12) and a change counter (bits
 * 13-31), so that each of several observers can learn of an error once.
 */
#pragma once

#include <norva/types.h>

typedef u32 errseq_t;

#define ERRSEQ_ERROR_MASK 0xfffu
#define ERRSEQ_SEEN       0x1000u
#define ERRSEQ_CTR_INC    0x2000u

extern "C" {
/* Records err (-4095..-1); returns the previous word. */
errseq_t errseq_set(errseq_t *word, int err);
/* The value to remember for later checks: 0 while no error was seen. */
errseq_t errseq_sample(errseq_t *word);
/* 0 if nothing changed since cursor, else the latest error. */
[[nodiscard]] int errseq_check(errseq_t *word, errseq_t cursor);
/* As errseq_check, marking the error seen and advancing the cursor. */
[[nodiscard]] int errseq_check_and_mark_seen(errseq_t *word, errseq_t *cursor);
}
