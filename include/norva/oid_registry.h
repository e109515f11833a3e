/*
 * The registry of object identifiers the kernel knows: each has a fixed
 * number (the numbers appear in kernel messages), looked up from its encoded
 * contents octets; identifiers can also be printed in dotted form.
 */
#pragma once

#include <norva/types.h>

/* The known identifiers by number (fixed: they appear in messages). */
enum oid_number : unsigned short {
	/* Enumerators carry no explicit values, so the position alone gives the number. Inserting,
	   removing or reordering a line renumbers everything after it, and the numbers seen in
	   messages change with it. Zero is a real identifier, so a zero-filled oid_number reads as
	   this one and not as oid_unknown. */
	oid_dsa_sha1,                        /* 0: 1.2.840.10030.4.3 */
	oid_dsa,                             /* 1: 1.2.840.10040.4.1 */
	/* The contents octets of this one are 2A 86 48 CE 3D 02 01. The first two arcs share an octet
	   (1 * 40 + 2 = 42 = 0x2A), and later arcs are base 128 with the top bit set on all but the
	   last octet: 840 = 6 * 128 + 72 gives 86 48. */
	oid_ec_public_key,                   /* 2: 1.2.840.10045.2.1 */
	oid_curve_p192,                      /* 3: 1.2.840.10045.3.1.1 */
	oid_curve_p256,                      /* 4: 1.2.840.10045.3.1.7 */
	oid_ecdsa_sha1,                      /* 5: 1.2.840.10045.4.1 */
	/* Here SHA-224 comes before SHA-256, while the RSA group below has it after SHA-512. A fixed
	   offset therefore cannot turn a number of one family into the matching number of the other. */
	oid_ecdsa_sha224,                    /* 6: 1.2.840.10045.4.3.1 */
	oid_ecdsa_sha256,                    /* 7: 1.2.840.10045.4.3.2 */
	oid_ecdsa_sha384,                    /* 8: 1.2.840.10045.4.3.3 */
	oid_ecdsa_sha512,                    /* 9: 1.2.840.10045.4.3.4 */
	/* With tag and length this is 06 09 2A 86 48 86 F7 0D 01 01 01, the form oid_parse_tlv takes;
	   look_up_OID takes only the nine octets after the 09. */
	oid_rsa_encryption,                  /* 10: 1.2.840.113549.1.1.1 */
	oid_rsa_sha1,                        /* 11: 1.2.840.113549.1.1.5 */
	oid_rsa_sha256,                      /* 12: 1.2.840.113549.1.1.11 */
	oid_rsa_sha384,                      /* 13: 1.2.840.113549.1.1.12 */
	oid_rsa_sha512,                      /* 14: 1.2.840.113549.1.1.13 */
	oid_rsa_sha224,                      /* 15: 1.2.840.113549.1.1.14 */
	oid_pkcs7_data,                      /* 16: 1.2.840.113549.1.7.1 */
	oid_pkcs7_signed_data,               /* 17: 1.2.840.113549.1.7.2 */
	oid_email_address,                   /* 18: 1.2.840.113549.1.9.1 */
	oid_content_type,                    /* 19: 1.2.840.113549.1.9.3 */
	oid_message_digest,                  /* 20: 1.2.840.113549.1.9.4 */
	oid_signing_time,                    /* 21: 1.2.840.113549.1.9.5 */
	oid_smime_capabilities,              /* 22: 1.2.840.113549.1.9.15 */
	oid_smime_encryption_key_preference, /* 23: 1.2.840.113549.1.9.16.2.11 */
	/* The numbers do not follow the order of the encodings: 48018 stands after 113549 here. In
	   contents octets this entry and the next differ in one place, 82 F7 12 against 86 F7 12. */
	oid_kerberos5_mech_a,                /* 24: 1.2.840.48018.1.2.2 */
	oid_kerberos5_mech_b,                /* 25: 1.2.840.113554.1.2.2 */
	/* The previous identifier's octets are a complete prefix of this one's, so a comparison has to
	   include the length to tell the two apart. */
	oid_kerberos5_user_to_user,          /* 26: 1.2.840.113554.1.2.2.3 */
	oid_authenticode_indirect_data,      /* 27: 1.3.6.1.4.1.311.2.1.4 */
	oid_authenticode_statement_type,     /* 28: 1.3.6.1.4.1.311.2.1.11 */
	oid_authenticode_sp_opus_info,       /* 29: 1.3.6.1.4.1.311.2.1.12 */
	oid_pe_image_data,                   /* 30: 1.3.6.1.4.1.311.2.1.15 */
	oid_individual_sp_key_purpose,       /* 31: 1.3.6.1.4.1.311.2.1.21 */
	oid_outlook_express,                 /* 32: 1.3.6.1.4.1.311.16.4 */
	oid_ntlm_security_provider,          /* 33: 1.3.6.1.4.1.311.2.2.10 */
	oid_negoex,                          /* 34: 1.3.6.1.4.1.311.2.2.30 */
	oid_spnego,                          /* 35: 1.3.6.1.5.5.2 */
	oid_iakerb,                          /* 36: 1.3.6.1.5.2.5 */
	oid_pku2u,                           /* 37: 1.3.5.1.5.2.7 */
	oid_scram,                           /* 38: 1.3.6.1.5.5.14 */
	oid_authority_info_access,           /* 39: 1.3.6.1.5.5.7.1.1 */
	oid_sha1,                            /* 40: 1.3.14.3.2.26 */
	/* The curves are not contiguous: P-192 and P-256 are 3 and 4, these two are 41 and 42. A range
	   check cannot pick them out. The zero arc still takes an octet: 2B 81 04 00 22. */
	oid_curve_p384,                      /* 41: 1.3.132.0.34 */
	oid_curve_p521,                      /* 42: 1.3.132.0.35 */
	/* The digests are also scattered (SHA-1 is 40, SHA-3 starts at 94), so code that accepts a
	   digest has to name the values or several ranges. */
	oid_sha256,                          /* 43: 2.16.840.1.101.3.4.2.1 */
	oid_sha384,                          /* 44: 2.16.840.1.101.3.4.2.2 */
	oid_sha512,                          /* 45: 2.16.840.1.101.3.4.2.3 */
	oid_sha224,                          /* 46: 2.16.840.1.101.3.4.2.4 */
	/* Under top arc 2 the first octet is 2 * 40 + 5 = 85 = 0x55, which makes the contents just 55
	   04 03. */
	oid_common_name,                     /* 47: 2.5.4.3 */
	oid_surname,                         /* 48: 2.5.4.4 */
	oid_country,                         /* 49: 2.5.4.6 */
	oid_locality,                        /* 50: 2.5.4.7 */
	oid_state_or_province,               /* 51: 2.5.4.8 */
	oid_organisation,                    /* 52: 2.5.4.10 */
	oid_organisational_unit,             /* 53: 2.5.4.11 */
	oid_title,                           /* 54: 2.5.4.12 */
	oid_description,                     /* 55: 2.5.4.13 */
	oid_name,                            /* 56: 2.5.4.41 */
	oid_given_name,                      /* 57: 2.5.4.42 */
	oid_initials,                        /* 58: 2.5.4.43 */
	oid_generation_qualifier,            /* 59: 2.5.4.44 */
	oid_subject_key_id,                  /* 60: 2.5.29.14 */
	oid_key_usage,                       /* 61: 2.5.29.15 */
	oid_subject_alt_name,                /* 62: 2.5.29.17 */
	oid_issuer_alt_name,                 /* 63: 2.5.29.18 */
	oid_basic_constraints,               /* 64: 2.5.29.19 */
	oid_crl_distribution_points,         /* 65: 2.5.29.31 */
	oid_certificate_policies,            /* 66: 2.5.29.32 */
	oid_authority_key_id,                /* 67: 2.5.29.35 */
	oid_extended_key_usage,              /* 68: 2.5.29.37 */
	oid_gss_mech_a,                      /* 69: 1.2.752.43.14.2 */
	oid_gss_mech_b,                      /* 70: 1.2.752.43.14.3 */
	oid_gost2001_params_a,               /* 71: 1.2.643.2.2.35.1 */
	oid_gost2001_params_b,               /* 72: 1.2.643.2.2.35.2 */
	oid_gost2001_params_c,               /* 73: 1.2.643.2.2.35.3 */
	oid_gost2012_key_256,                /* 74: 1.2.643.7.1.1.1.1 */
	oid_gost2012_key_512,                /* 75: 1.2.643.7.1.1.1.2 */
	oid_streebog_256,                    /* 76: 1.2.643.7.1.1.2.2 */
	oid_streebog_512,                    /* 77: 1.2.643.7.1.1.2.3 */
	oid_gost2012_streebog_256,           /* 78: 1.2.643.7.1.1.3.2 */
	oid_gost2012_streebog_512,           /* 79: 1.2.643.7.1.1.3.3 */
	/* The 256-bit group has four parameter sets and the 512-bit group three, so the two do not
	   pair up one to one. */
	oid_gost2012_256_params_a,           /* 80: 1.2.643.7.1.2.1.1.1 */
	oid_gost2012_256_params_b,           /* 81: 1.2.643.7.1.2.1.1.2 */
	oid_gost2012_256_params_c,           /* 82: 1.2.643.7.1.2.1.1.3 */
	oid_gost2012_256_params_d,           /* 83: 1.2.643.7.1.2.1.1.4 */
	oid_gost2012_512_params_a,           /* 84: 1.2.643.7.1.2.1.2.1 */
	oid_gost2012_512_params_b,           /* 85: 1.2.643.7.1.2.1.2.2 */
	oid_gost2012_512_params_c,           /* 86: 1.2.643.7.1.2.1.2.3 */
	oid_sm2,                             /* 87: 1.2.156.10197.1.301 */
	oid_sm3,                             /* 88: 1.2.156.10197.1.401 */
	oid_sm2_sm3,                         /* 89: 1.2.156.10197.1.501 */
	oid_sm3_rsa,                         /* 90: 1.2.156.10197.1.504 */
	oid_tpm_loadable_key,                /* 91: 2.23.133.10.1.3 */
	oid_tpm_importable_key,              /* 92: 2.23.133.10.1.4 */
	oid_tpm_sealed_data,                 /* 93: 2.23.133.10.1.5 */
	oid_sha3_256,                        /* 94: 2.16.840.1.101.3.4.2.8 */
	oid_sha3_384,                        /* 95: 2.16.840.1.101.3.4.2.9 */
	oid_sha3_512,                        /* 96: 2.16.840.1.101.3.4.2.10 */
	oid_ecdsa_sha3_256,                  /* 97: 2.16.840.1.101.3.4.3.10 */
	oid_ecdsa_sha3_384,                  /* 98: 2.16.840.1.101.3.4.3.11 */
	oid_ecdsa_sha3_512,                  /* 99: 2.16.840.1.101.3.4.3.12 */
	/* The last arc skips 13 here: numbers 97 to 99 are the arc plus 87, and from 100 to 105 the
	   arc plus 86. */
	oid_rsa_sha3_256,                    /* 100: 2.16.840.1.101.3.4.3.14 */
	oid_rsa_sha3_384,                    /* 101: 2.16.840.1.101.3.4.3.15 */
	oid_rsa_sha3_512,                    /* 102: 2.16.840.1.101.3.4.3.16 */
	oid_ml_dsa_44,                       /* 103: 2.16.840.1.101.3.4.3.17 */
	oid_ml_dsa_65,                       /* 104: 2.16.840.1.101.3.4.3.18 */
	oid_ml_dsa_87,                       /* 105: 2.16.840.1.101.3.4.3.19 */
	/* Must stay last: the values run from 0 without gaps, so it equals the count of known
	   identifiers and a known number is always below it. A new identifier goes directly above,
	   which keeps the existing numbers but moves this one, so compare with the name and not with
	   106. */
	oid_unknown,                         /* 106: not in the registry */
};

extern "C" {
/* The number of an identifier given by its contents octets; oid_unknown when
 * it is unknown. */
[[nodiscard]] oid_number look_up_OID(const void *data, size_t datasize);
/* An identifier with its tag (0x06) and length: 0 and its number in *oid,
 * or -EBADMSG. */
[[nodiscard]] int oid_parse_tlv(const void *data, size_t datasize, oid_number *oid);
/* Writes the dotted form: the characters written, -EBADMSG (and "(bad)")
 * for a malformed identifier, -ENOBUFS when the buffer is too small. */
[[nodiscard]] int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize);
}
