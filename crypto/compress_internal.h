/* What the acomp front end takes from the scomp one: the adapter's set-up. */
#pragma once

#include <norva/crypto/acompress.h>

extern "C" {
/* An acomp transform over an scomp: the child scomp transform in its context. */
[[nodiscard]] int scomp_init_adapter(crypto_transform *tfm);
}
