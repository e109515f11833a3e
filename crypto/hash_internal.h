/* What the two hash front ends share. */
#pragma once

#include <norva/crypto/hash.h>

extern "C" {
/* A digest of at most 64 bytes and no alignment demand; clears the type bits. */
[[nodiscard]] int hash_prepare_common(hash_common *co, crypto_algorithm *base);
}
