/*
 * Private to formatted output: the pointer conversions that live beside
 * vsnprintf (lib/vsprintf_pointer.cc) and the hashed form of "%p".
 */
#pragma once

#include <norva/sprintf.h>

/* Lets the "%p" dispatch table in lib/vsprintf.cc name conversions that are defined elsewhere. A
   conversion receives ext at its own letter, not past it, so one function can serve several
   letters and read further ones itself. The field settings come by value, so changing them does
   not affect the caller. Pointers whose letter matches no table entry go to fmt_pointer_hashed. */
void fmt_pointer_hashed(fmt_out *out, const void *ptr, format_spec fs);

/* Address texts, NUL-terminated; each returns the end. */
char *ip4_address_text(char *p, const u8 *addr, bool pad, bool reversed);
char *ip6_address_text(char *p, const u8 *addr, bool compressed, bool separators);

/* Covers ASCII only and is false for NUL, so loops that skip extension letters stop at the end of
   the format. */
static inline bool is_alnum(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void pointer_hex_bytes(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_mac(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_ip(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_uuid(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_restricted(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_string_at(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_escaped(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_nested(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_time(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_features(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_clock(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_reserved(fmt_out *out, const char *ext, void *ptr, format_spec fs);

/* Conversions of kernel objects (lib/vsprintf_objects.cc). */
void pointer_blk_device(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_of_node(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_firmware_node(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_flags(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_resource(fmt_out *out, const char *ext, void *ptr, format_spec fs);
/* Not in the dispatch table. It expects ext at the 'I' or 'i' and reads its options from ext + 2. */
void pointer_socket_address(fmt_out *out, const char *ext, void *ptr, format_spec fs);
void pointer_four_cc(fmt_out *out, const char *ext, void *ptr, format_spec fs);
