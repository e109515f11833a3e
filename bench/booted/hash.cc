/*
 * /bench/hash: an open-addressing hash table of 32-bit keys with linear
 * probing and tombstones: each round inserts a batch of keys, looks up
 * keys that are there and keys that are not, and deletes half the batch.
 */
#include "booted.h"

namespace
{

constexpr uint32_t SLOTS = 1u << 15, EMPTY = 0, GONE = 1;

struct Table {
	uint32_t key[SLOTS];
	uint32_t value[SLOTS];
	unsigned used = 0;
};

Table table;

uint32_t slot_of(uint32_t k)
{
	k ^= k >> 16;
	k *= 0x45d9f3bu;
	k ^= k >> 16;
	return k & (SLOTS - 1);
}

bool insert(Table &t, uint32_t k, uint32_t v)
{
	uint32_t i = slot_of(k), grave = SLOTS;
	for (;;) {
		uint32_t have = t.key[i];
		if (have == k) {
			t.value[i] = v;
			return false;
		}
		if (have == EMPTY)
			break;
		if (have == GONE && grave == SLOTS)
			grave = i;
		i = (i + 1) & (SLOTS - 1);
	}
	if (grave != SLOTS)
		i = grave;
	t.key[i] = k;
	t.value[i] = v;
	t.used++;
	return true;
}

const uint32_t *find(const Table &t, uint32_t k)
{
	for (uint32_t i = slot_of(k);; i = (i + 1) & (SLOTS - 1)) {
		uint32_t have = t.key[i];
		if (have == k)
			return &t.value[i];
		if (have == EMPTY)
			return nullptr;
	}
}

bool erase(Table &t, uint32_t k)
{
	for (uint32_t i = slot_of(k);; i = (i + 1) & (SLOTS - 1)) {
		uint32_t have = t.key[i];
		if (have == k) {
			t.key[i] = GONE;
			t.used--;
			return true;
		}
		if (have == EMPTY)
			return false;
	}
}

// Keys 2 and up: 0 and 1 mark empty and deleted slots.
uint32_t key_of(booted::Random &r)
{
	return (r.next() | 2u) & 0x3fffffu;
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 40);
	constexpr unsigned BATCH = 12000;
	static uint32_t keys[BATCH];
	booted::Random r(0x1234567u);
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++) {
		for (unsigned j = 0; j < BATCH; j++) {
			keys[j] = key_of(r);
			sum += insert(table, keys[j], j + round);
		}
		for (unsigned pass = 0; pass < 4; pass++) {
			for (unsigned j = 0; j < BATCH; j++) {
				const uint32_t *v = find(table, keys[(j * 7 + pass) % BATCH]);
				sum = sum * 31 + (v ? *v : 0);
				v = find(table, key_of(r) ^ 0x400000u); // never inserted
				sum += v != nullptr;
			}
		}
		for (unsigned j = 0; j < BATCH; j += 2)
			sum += erase(table, keys[j]);
		// The table is emptied now and then, so that tombstones do not
		// fill it.
		if (round % 2 == 1)
			table = Table{};
	}
	return booted::finish("hash", n, sum ^ table.used);
}
