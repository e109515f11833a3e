/*
 * The system's identification: the release and version texts that the
 * start-up banner and the reports print, and the UTS record the
 * identification calls read (the initial one; namespaces of their own come
 * later).
 */
#pragma once

#include <norva/rwsem.h>

#define UTS_FIELD_SIZE 65

struct uts_fields {
	char sysname[UTS_FIELD_SIZE];
	char nodename[UTS_FIELD_SIZE];
	char release[UTS_FIELD_SIZE];
	char version[UTS_FIELD_SIZE];
	char machine[UTS_FIELD_SIZE];
	char domainname[UTS_FIELD_SIZE];
};
static_assert(sizeof(uts_fields) == 390);

struct uts_namespace {
	uts_fields name GUARDED_BY(sem);
	rwsem sem;
};

/* The kernel's release text, also carried by its release note. */
#define NORVA_RELEASE "0.1.0"

extern "C" {
/* Counts a change of a UTS string by its setting slot and wakes its pollers (4 and 5). */
void uts_change_notify(int slot);
extern const char kernel_release[];
extern const char kernel_version[];
extern uts_namespace init_uts_ns;
/* Start-up: the release and version texts of the initial record. */
void uts_ns_boot_init(void);
}
