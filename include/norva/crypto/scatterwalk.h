/*
 * Walking scatter lists in directly addressable pieces (all memory is
 * directly mapped here, so mapping a position is an address computation),
 * and the copies between lists and linear buffers.
 */
#pragma once

#include <norva/scatterlist.h>
#include <norva/types.h>

/* The most one step of a walk hands out. */
#define SCATTERWALK_PIECE_MAX 4096u

struct scatter_walk_state {
	void *addr;      /* the current position, after scatterwalk_map */
	scatterlist *sg; /* the current entry */
	u32 offset;      /* from the entry's first page: its offset plus what was walked */
};

extern "C" {
void scatterwalk_start(scatter_walk_state *walk, scatterlist *sg);
void scatterwalk_start_at_pos(scatter_walk_state *walk, scatterlist *sg, u32 pos);
/* The bytes available in one piece, at most wanted (moves to the next entry at an end). */
u32 scatterwalk_clamp(scatter_walk_state *walk, u32 wanted);
void *scatterwalk_map(scatter_walk_state *walk);
void scatterwalk_advance(scatter_walk_state *walk, u32 n);
/* Clears the cache-clean marks of the pages the n bytes wrote, then advances. */
void scatterwalk_done_dst(scatter_walk_state *walk, u32 n);
/* Copies n bytes from (or into) the walk's position, piece by piece. */
void scatterwalk_copy_from(scatter_walk_state *walk, void *buf, size_t n);
void scatterwalk_copy_to(scatter_walk_state *walk, const void *buf, size_t n);

void memcpy_from_sglist(void *buf, scatterlist *sg, size_t start, size_t n);
void memcpy_to_sglist(scatterlist *sg, size_t start, const void *buf, size_t n);
void memcpy_sglist(scatterlist *dst, scatterlist *src, size_t n);
/* A list that starts len bytes into sg (two-entry table dst used when needed). */
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *sg, size_t len);
/* Clears the cache-clean marks of the pages of [addr, addr + n) (a destination written). */
void crypto_pages_written(const void *addr, size_t n);
}
