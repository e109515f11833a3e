/*
 * What route code needs of TCP's congestion-control registry: an
 * algorithm's name turned into the 32-bit key a route metric stores, and
 * back.
 */
#pragma once

#include <norva/types.h>

extern "C" {

/* The key of the registered algorithm called name (0 when none is); *needs_ecn tells
 * whether its sockets send ECN-capable packets. */
u32 ca_key_of_name(const char *name, bool *needs_ecn);
/* The name of the algorithm with key into buf (16 bytes): buf, or none when unknown. */
char *ca_name_of_key(u32 key, char *buf);
}
