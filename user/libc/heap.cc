/*
 * The allocator of heap.h. Every block starts with an 8-byte head holding
 * its size (head included) and whether it is mapped; a free block of the
 * break area keeps its list link after the head.
 */
#include "heap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct heap_free_block {
	size_t size;
	size_t mapped;
	heap_free_block *next;
};

namespace
{

struct block_head {
	size_t size;
	size_t mapped;
};
static_assert(sizeof(block_head) == 8);

constexpr size_t ALIGN = 8, MIN_BLOCK = 16, GROW_STEP = 16 * 1024;

size_t round_up(size_t n, size_t to)
{
	return (n + to - 1) & ~(to - 1);
}

block_head *head_of(const void *p)
{
	return reinterpret_cast<block_head *>(reinterpret_cast<uintptr_t>(p) - sizeof(block_head));
}

uintptr_t end_of(const heap_free_block *b)
{
	return reinterpret_cast<uintptr_t>(b) + b->size;
}

/* Puts a block of the break area on the list, merged with its neighbours. */
void insert_free(brk_heap *h, heap_free_block *b)
{
	heap_free_block **link = &h->free, *prev = nullptr;
	while (*link && *link < b) {
		prev = *link;
		link = &(*link)->next;
	}
	b->mapped = 0;
	b->next = *link;
	*link = b;
	if (b->next && end_of(b) == reinterpret_cast<uintptr_t>(b->next)) {
		b->size += b->next->size;
		b->next = b->next->next;
	}
	if (prev && end_of(prev) == reinterpret_cast<uintptr_t>(b)) {
		prev->size += b->size;
		prev->next = b->next;
	}
}

/* Moves the break up by at least need bytes and lists the new space. */
bool grow(brk_heap *h, size_t need)
{
	uintptr_t cur = brk_call(0);
	/* Someone else may have moved the break: start after it. */
	uintptr_t base = round_up(cur, ALIGN);
	const size_t steps[] = {round_up(need, GROW_STEP), need};
	for (size_t step : steps) {
		uintptr_t want = base + step;
		if (want < base)
			continue;
		if (brk_call(want) == want) {
			auto *b = reinterpret_cast<heap_free_block *>(base);
			b->size = step;
			insert_free(h, b);
			return true;
		}
	}
	return false;
}

void *take_from_list(brk_heap *h, size_t need)
{
	for (heap_free_block **link = &h->free; *link; link = &(*link)->next) {
		heap_free_block *b = *link;
		if (b->size < need)
			continue;
		if (b->size - need >= MIN_BLOCK) {
			auto *rest = reinterpret_cast<heap_free_block *>(
			    reinterpret_cast<uintptr_t>(b) + need);
			rest->size = b->size - need;
			rest->mapped = 0;
			rest->next = b->next;
			*link = rest;
			b->size = need;
		} else {
			*link = b->next;
		}
		auto *head = reinterpret_cast<block_head *>(b);
		head->mapped = 0;
		return head + 1;
	}
	return nullptr;
}

void *alloc_mapped(size_t n)
{
	size_t size = round_up(n + sizeof(block_head), size_t(getpagesize()));
	if (size < n)
		return nullptr;
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	auto *head = static_cast<block_head *>(p);
	head->size = size;
	head->mapped = 1;
	return head + 1;
}

} // namespace

void *heap_alloc(brk_heap *h, size_t n)
{
	void *p = nullptr;
	if (n >= HEAP_LARGE_BLOCK) {
		p = alloc_mapped(n);
	} else {
		size_t need = round_up(n + sizeof(block_head), ALIGN);
		if (need < MIN_BLOCK)
			need = MIN_BLOCK;
		p = take_from_list(h, need);
		if (!p && grow(h, need))
			p = take_from_list(h, need);
	}
	if (!p)
		errno = ENOMEM;
	return p;
}

void heap_release(brk_heap *h, void *p)
{
	if (!p)
		return;
	block_head *head = head_of(p);
	if (head->mapped) {
		munmap(head, head->size);
		return;
	}
	insert_free(h, reinterpret_cast<heap_free_block *>(head));
}

size_t heap_usable(const void *p)
{
	return head_of(p)->size - sizeof(block_head);
}

namespace
{
constinit brk_heap process_heap = {};
}

extern "C" {

void *malloc(size_t n)
{
	return heap_alloc(&process_heap, n);
}

void free(void *p)
{
	heap_release(&process_heap, p);
}

void *calloc(size_t count, size_t size)
{
	if (size && count > SIZE_MAX / size) {
		errno = ENOMEM;
		return nullptr;
	}
	void *p = malloc(count * size);
	return p ? memset(p, 0, count * size) : nullptr;
}

void *realloc(void *p, size_t n)
{
	if (!p)
		return malloc(n);
	if (!n) {
		free(p);
		return nullptr;
	}
	size_t have = heap_usable(p);
	if (have >= n)
		return p;
	void *q = malloc(n);
	if (q) {
		memcpy(q, p, have);
		free(p);
	}
	return q;
}

} // extern "C"
