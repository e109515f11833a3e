/*
 * What the parts of the kernel log share: the record store, the rendering
 * of records for readers, the log's settings.
 */
#pragma once

#include "printk_ringbuffer.h"

#include <norva/compiler.h>
#include <norva/types.h>
#include <stdarg.h>

/* Room for the longest prefix: "<191>[99999999999.999999] " and the NUL. */
constexpr size_t PRINTK_PREFIX_MAX = 32;

extern "C" {
/* Stores one message; the number of text bytes stored (0 when dropped). */
__printf(4, 0) int printk_store_record(int facility, int level, const dev_printk_info *dev_info,
				       const char *fmt, va_list args);
/* The current ring's text size. */
u32 printk_log_buf_len(void);

/* The prefix of a record's lines into buf (PRINTK_PREFIX_MAX bytes); its length. */
size_t printk_print_prefix(const printk_info *info, bool syslog, bool time, char *buf);
/* Renders the record's text in place, every line prefixed; NUL-terminated, length without it. */
size_t printk_record_print_text(prb_record *r, bool syslog, bool time);
/* The buffer a rendered record needs, the NUL excluded. */
size_t printk_record_print_size(const printk_info *info, unsigned line_count, bool syslog,
				bool time);
}
