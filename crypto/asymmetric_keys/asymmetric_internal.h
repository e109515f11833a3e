/*
 * Inside crypto/asymmetric_keys/: the parsers' records and the actions of
 * their compiled grammars.
 */
#pragma once

#include <norva/asymmetric.h>
#include <norva/key.h>

extern asymmetric_parser pkcs8_parser;

/* Identifier i (0 issuer and serial, 1 subject key, 2 subject name) of an asymmetric key, or none.
 */
static inline const asym_key_id *asym_key_id_of(const kernel_key *key, unsigned i)
{
	auto *ids = static_cast<const asym_key_id_set *>(key->payload[asym_key_ids]);
	return ids ? ids->id[i] : nullptr;
}

int pkcs8_act_version(void *context, size_t hdrlen, unsigned char tag, const void *value,
		      size_t vlen);
int pkcs8_act_oid(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int pkcs8_act_algorithm(void *context, size_t hdrlen, unsigned char tag, const void *value,
			size_t vlen);
int pkcs8_act_key(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);

/* A parsed X.509 certificate. */
struct x509_cert {
	x509_cert *next;   /* in a signed message's list */
	x509_cert *signer; /* the certificate that signed this one (itself when self-signed) */
	public_key *pub;
	key_signature *sig;
	char *issuer; /* display names */
	char *subject;
	asym_key_id *id;   /* serial and issuer */
	asym_key_id *skid; /* subject key identifier */
	s64 valid_from;
	s64 valid_to;
	const void *tbs;
	size_t tbs_size;
	size_t raw_sig_size;
	const void *raw_sig;
	const void *raw_serial;
	size_t raw_serial_size;
	size_t raw_issuer_size;
	const void *raw_issuer;
	const void *raw_subject;
	size_t raw_subject_size;
	size_t raw_skid_size;
	const void *raw_skid;
	unsigned index; /* position in a signed message, from 1 */
	bool seen;
	bool verified;
	bool self_signed;
	bool unsupported_sig;
};

extern asymmetric_parser x509_parser;

[[nodiscard]] x509_cert *x509_cert_decode(const void *data, size_t datalen);
void x509_cert_free(x509_cert *cert);
[[nodiscard]] int x509_time_decode(s64 *t, size_t hdrlen, unsigned char tag,
				   const unsigned char *value, size_t vlen);
/* Both exist with equal bytes. */
[[nodiscard]] bool asym_key_id_equal(const asym_key_id *a, const asym_key_id *b);
[[nodiscard]] asym_key_id *asym_key_id_make(const void *a, size_t alen, const void *b, size_t blen);

#define CERT_ACTION_DECL(name) \
	int name(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
CERT_ACTION_DECL(cert_act_extract_key);
CERT_ACTION_DECL(cert_act_extract_name_segment);
CERT_ACTION_DECL(cert_act_note_issuer);
CERT_ACTION_DECL(cert_act_note_not_after);
CERT_ACTION_DECL(cert_act_note_not_before);
CERT_ACTION_DECL(cert_act_note_oid);
CERT_ACTION_DECL(cert_act_note_parameters);
CERT_ACTION_DECL(cert_act_note_serial);
CERT_ACTION_DECL(cert_act_note_signature);
CERT_ACTION_DECL(cert_act_note_signature_algorithm);
CERT_ACTION_DECL(cert_act_note_signed_part);
CERT_ACTION_DECL(cert_act_note_subject);
CERT_ACTION_DECL(cert_act_process_extension);
CERT_ACTION_DECL(akid_act_kid);
CERT_ACTION_DECL(akid_act_note_name);
CERT_ACTION_DECL(akid_act_serial);
#undef CERT_ACTION_DECL

/* Adds each DER certificate of a concatenated list to the keyring as a
 * built-in key; problems are reported and end or skip, never fail. */
int x509_load_certificate_list(const u8 *data, size_t len, kernel_key *keyring);

/* The compiled-in certificate list and the built-in trusted keyring. */
extern "C" {
extern const u8 *const compiled_certificates;
extern const size_t compiled_certificates_size;
extern kernel_key *trusted_keyring;
}
