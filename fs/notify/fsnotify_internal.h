/* What the change-notification core, its marks and its backends share inside fs/notify. */
#pragma once

#include <norva/fsnotify.h>

/* The object's connector slot and interest word for a connector type; false for a bad type. */
bool fsnotify_obj_fields(void *obj, int type, fsnotify_mark_connector ***conn, u32 **mask);
/* The reapers' bodies: free what waits, after a grace period of the mark domain. */
void fsnotify_reap_marks();
void fsnotify_reap_connectors();
