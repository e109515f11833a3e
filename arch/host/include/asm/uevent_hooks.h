/*
 * The host tests see every finished object-event message: the hook hands
 * the bytes that would go to the event sockets to the recorder a test
 * installed.
 */
#pragma once

#include <norva/types.h>

extern "C" {
void host_uevent_sent(const char *msg, size_t len);
/* Installs the recorder (null: none). */
void host_uevent_recorder_set(void (*record)(const char *msg, size_t len));
}
#define arch_uevent_sent(msg, len) host_uevent_sent(msg, len)
