/*
 * A queue of folios in fixed segments of 31 slots, as network file
 * systems hand their buffers to the I/O iterator: a null slot ends the
 * data, the folio in slot n holds 4096 << orders[n] bytes.
 */
#pragma once

#include <norva/types.h>

struct folio;

constexpr unsigned folioq_slots = 31;

struct folio_queue_segment {
	unsigned long header;
	folio *folios[folioq_slots];
	u8 orders[folioq_slots];
	folio_queue_segment *next;
	folio_queue_segment *prev;
};
