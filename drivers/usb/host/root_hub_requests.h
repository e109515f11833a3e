/* The hub class requests a root hub answers, and their port features. */
#pragma once

#include <norva/types.h>

/* Request types: bRequestType << 8 | bRequest. */
constexpr u16 CLEAR_HUB_FEATURE = 0x2001, SET_HUB_FEATURE = 0x2003, GET_HUB_DESCRIPTOR = 0xa006,
	      GET_HUB_STATUS = 0xa000, CLEAR_PORT_FEATURE = 0x2301, SET_PORT_FEATURE = 0x2303,
	      GET_PORT_STATUS = 0xa300;
/* Port features. */
constexpr u16 F_ENABLE = 1, F_SUSPEND = 2, F_RESET = 4, F_POWER = 8, F_C_CONNECTION = 16,
	      F_C_ENABLE = 17, F_C_SUSPEND = 18, F_C_OVER_CURRENT = 19, F_C_RESET = 20,
	      F_PORT_TEST = 21;
