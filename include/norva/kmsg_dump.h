/* Handing the kernel log to log dumpers when the system oopses, panics or shuts down. */
#pragma once

/* Why the log is dumped. */
#define KMSG_DUMP_PANIC    1
#define KMSG_DUMP_OOPS     2
#define KMSG_DUMP_EMERG    3
#define KMSG_DUMP_SHUTDOWN 4
#define KMSG_DUMP_MAX      5

extern "C" {
/* Calls the dumpers registered for this reason (this system registers none). */
void kmsg_dump_run(int reason, const char *desc);
}
