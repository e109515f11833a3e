/*
 * The USB mass-storage driver's settings: "usb_storage.delay_use" (the
 * delay before a new device's scan, in ms; written as seconds or with the
 * suffix "ms") and "usb_storage.quirks" (VID:PID:letters entries).
 */
#pragma once

#include <norva/moduleparam.h>
#include <norva/types.h>

extern "C" {
extern unsigned storage_delay_use_ms;
extern const param_ops storage_delay_use_ops;
extern param_string_desc storage_quirks_desc;
}
