/*
 * Capability tests of the running task. The task records own them; until
 * they exist the host tests take them from the hosted layer.
 */
#pragma once

/* Capability numbers the kernel tests for. */
#define CAP_SYS_ADMIN 21
#define CAP_SYSLOG    34

extern "C" {
/* Whether the current task holds the capability. */
bool capable(int cap);
}
