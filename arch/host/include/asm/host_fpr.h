/* The hosted floating-point register file behind fpr_get and fpr_put. */
#pragma once

#include <norva/types.h>

extern "C" u64 host_fpr[32];
