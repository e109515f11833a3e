/*
 * The socket address records of the two internet families, as callers
 * hand them to the kernel (family in host order, port and addresses in
 * network order). The network families extend this header.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

#define AF_INET  2
#define AF_INET6 10

struct sockaddr_in {
	u16 sin_family;
	be16 sin_port;
	u8 sin_addr[4];
	u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);
static_assert(__builtin_offsetof(sockaddr_in, sin_addr) == 4);

struct sockaddr_in6 {
	u16 sin6_family;
	be16 sin6_port;
	be32 sin6_flowinfo;
	u8 sin6_addr[16];
	u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(__builtin_offsetof(sockaddr_in6, sin6_addr) == 8);
static_assert(__builtin_offsetof(sockaddr_in6, sin6_scope_id) == 24);
