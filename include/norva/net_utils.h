/* Network text helpers. */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

/* A hardware (Ethernet) address's length. */
constexpr unsigned ETH_ALEN = 6;

extern "C" {
/*
 * Parses "xx:xx:xx:xx:xx:xx" (two hexadecimal digits per byte); the six
 * bytes are stored only when the whole text is valid.
 */
bool mac_pton(const char *text, u8 *mac);
/* The IPv4 address of dotted-quad text (network order), 0 when the text holds none. */
be32 ipv4_parse_dotted(const char *text);
/* Whether network warnings may be printed now (the shared limit). */
bool net_ratelimit(void);
}
