/*
 * Private to formatted output: the pointer conversions that live beside
 * vsnprintf (lib/vsprintf_pointer.cc) and the hashed form of "%p".
 */
#pragma once

#include <norva/sprintf.h>

void fmt_pointer_hashed(fmt_out *out, const void *ptr, format_spec fs);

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
