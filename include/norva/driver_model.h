/*
 * The driver model's start-up: the objects it makes once, before the first
 * numbered initialisation level, for the rest of the system's life.
 */
#pragma once

#include <norva/compiler.h>

struct kobject;

extern "C" {
/* /sys/firmware: the device tree's directories and the raw blob live under it. */
extern kobject *sys_firmware_object;

/* Thread 1 calls this once, after the early initialisation calls. */
void driver_model_start(void);
}
