/*
 * Inside the signed-data code: the parsed message, its signers, and the
 * actions of the compiled grammar (pkcs7.asn1).
 */
#pragma once

#include <norva/oid_registry.h>
#include <norva/pkcs7.h>

#include "asymmetric_internal.h"

/* Authenticated attributes a signer carried (each at most once). */
enum : u32 {
	pkcs7_attr_content_type = 0x01,
	pkcs7_attr_signing_time = 0x02,
	pkcs7_attr_message_digest = 0x04,
	pkcs7_attr_smime_caps = 0x08,
	pkcs7_attr_sp_opus_info = 0x10,
	pkcs7_attr_statement_type = 0x20,
};

struct pkcs7_signer {
	pkcs7_signer *next;
	x509_cert *signer; /* found in the message during verification */
	unsigned index;    /* from 1 */
	bool unsupported_crypto;
	const void *msgdigest;
	unsigned msgdigest_len;
	const void *authattrs; /* the element with its header */
	unsigned authattrs_len;
	u32 attrs_seen;
	s64 signing_time;
	key_signature *sig;
};

struct pkcs7_msg {
	x509_cert *certs;
	pkcs7_signer *signers;
	u8 version; /* 1 or 3 */
	bool have_authattrs;
	oid_number data_type;
	const void *data; /* not owned: the message's or the caller's */
	size_t data_len;
	size_t data_hdrlen;
};

/* The digest a signer's signature covers, computed once. */
[[nodiscard]] int pkcs7_signer_digest(pkcs7_msg *msg, pkcs7_signer *sinfo);

#define PKCS7_ACTION_DECL(name) \
	int name(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
PKCS7_ACTION_DECL(pkcs7_act_note_oid);
PKCS7_ACTION_DECL(pkcs7_act_check_content_type);
PKCS7_ACTION_DECL(pkcs7_act_note_signed_data_version);
PKCS7_ACTION_DECL(pkcs7_act_note_signer_info_version);
PKCS7_ACTION_DECL(pkcs7_act_note_content);
PKCS7_ACTION_DECL(pkcs7_act_note_data);
PKCS7_ACTION_DECL(pkcs7_act_extract_certificate);
PKCS7_ACTION_DECL(pkcs7_act_note_certificate_list);
PKCS7_ACTION_DECL(pkcs7_act_note_issuer);
PKCS7_ACTION_DECL(pkcs7_act_note_serial);
PKCS7_ACTION_DECL(pkcs7_act_note_key_identifier);
PKCS7_ACTION_DECL(pkcs7_act_note_digest_algorithm);
PKCS7_ACTION_DECL(pkcs7_act_note_authenticated_attribute);
PKCS7_ACTION_DECL(pkcs7_act_note_attribute_set);
PKCS7_ACTION_DECL(pkcs7_act_note_public_key_algorithm);
PKCS7_ACTION_DECL(pkcs7_act_note_signature);
PKCS7_ACTION_DECL(pkcs7_act_note_signer_info);
#undef PKCS7_ACTION_DECL
