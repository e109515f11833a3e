/*
 * RSA inside crypto/rsa/: the raw key record the key grammars' actions
 * fill, the actions themselves, the compiled grammars, and the
 * registration steps of "rsa", "pkcs1pad" and "pkcs1".
 */
#pragma once

#include <norva/asn1_decoder.h>
#include <norva/types.h>

/* Pointers into the DER key and their lengths (n's first). */
struct rsa_raw_key {
	const u8 *n, *e, *d, *p, *q, *dp, *dq, *qinv;
	size_t n_len, e_len, d_len, p_len, q_len, dp_len, dq_len, qinv_len;
};

extern const asn1_grammar rsapubkey_grammar;
extern const asn1_grammar rsaprivkey_grammar;

int rsa_act_n(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int rsa_act_e(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int rsa_act_d(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int rsa_act_p(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int rsa_act_q(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int rsa_act_dp(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int rsa_act_dq(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int rsa_act_qinv(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);

/* Parse a DER key into the raw record (zeroed first): 0 or an error. */
[[nodiscard]] int rsa_parse_public_key(rsa_raw_key *key, const void *der, unsigned length);
[[nodiscard]] int rsa_parse_private_key(rsa_raw_key *key, const void *der, unsigned length);

extern "C" {
/* "rsa", then the "pkcs1pad" and "pkcs1" templates; undone on failure. */
[[nodiscard]] int crypto_rsa_register(void);
void crypto_rsa_unregister(void);
[[nodiscard]] int crypto_pkcs1pad_template_register(void);
void crypto_pkcs1pad_template_unregister(void);
[[nodiscard]] int crypto_pkcs1_template_register(void);
void crypto_pkcs1_template_unregister(void);
}
