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
/* "usb_storage.swi_tru_install" (1 normal, 2 force storage, 3 force modem). */
extern unsigned storage_swi_tru_install;
/* "usb_storage.option_zero_cd" (1: Option devices switched to their modem mode). */
extern unsigned storage_option_zero_cd;
}
