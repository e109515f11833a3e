/* Network text helpers. */
#pragma once

#include <norva/types.h>

#define ETH_ALEN 6

extern "C" {
/*
 * Parses "xx:xx:xx:xx:xx:xx" (two hexadecimal digits per byte); the six
 * bytes are stored only when the whole text is valid.
 */
bool mac_pton(const char *text, u8 *mac);
}
