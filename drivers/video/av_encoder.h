/* The audio/video encoder's driver, registered and driven by the video driver. */
#pragma once

#include <norva/types.h>

/* Output formats of the encoder's format register. */
enum av_encoder_mode : u8 {
	AV_ENCODER_MODE_480I = 0x00,
};

extern "C" {
[[nodiscard]] int av_encoder_register(void);
/* Sets the output format now when the encoder is bound, else at its probe. */
void av_encoder_set_mode(av_encoder_mode mode);
}
