/*
 * Inside crypto/asymmetric_keys/: the parsers' records and the actions of
 * their compiled grammars.
 */
#pragma once

#include <norva/asymmetric.h>

extern asymmetric_parser pkcs8_parser;

int pkcs8_note_version(void *context, size_t hdrlen, unsigned char tag, const void *value,
		       size_t vlen);
int pkcs8_note_oid(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int pkcs8_note_algorithm(void *context, size_t hdrlen, unsigned char tag, const void *value,
			 size_t vlen);
int pkcs8_note_key(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
