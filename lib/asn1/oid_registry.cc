/*
 * The object-identifier registry. The identifiers are listed here in dotted
 * form, in the order of their numbers; their encodings, the offset index and
 * the search table sorted by (hash, length, bytes from the last) are all
 * computed at compile time.
 */
#include <norva/errno.h>
#include <norva/oid_registry.h>
#include <norva/sprintf.h>

namespace
{

// Maps encoded object identifiers to small numbers and prints them in dotted form. A row's
// position in this list is its number, so the rows must follow the order of the enumerators, with
// oid_unknown as the count. At compile time build() encodes the rows into one byte array with an
// offset index, then sorts a table of hashes over it. At run time look_up_OID hashes its input and
// searches that table by halves, and oid_parse_tlv checks tag and length before handing it the
// contents. sprint_oid works from the bytes alone.
constexpr const char *oid_dotted[] = {
    "1.2.840.10030.4.3",          /* dsa_sha1 */
    "1.2.840.10040.4.1",          /* dsa */
    "1.2.840.10045.2.1",          /* ec_public_key */
    "1.2.840.10045.3.1.1",        /* curve_p192 */
    "1.2.840.10045.3.1.7",        /* curve_p256 */
    "1.2.840.10045.4.1",          /* ecdsa_sha1 */
    "1.2.840.10045.4.3.1",        /* ecdsa_sha224 */
    "1.2.840.10045.4.3.2",        /* ecdsa_sha256 */
    "1.2.840.10045.4.3.3",        /* ecdsa_sha384 */
    "1.2.840.10045.4.3.4",        /* ecdsa_sha512 */
    "1.2.840.113549.1.1.1",       /* rsa_encryption */
    "1.2.840.113549.1.1.5",       /* rsa_sha1 */
    "1.2.840.113549.1.1.11",      /* rsa_sha256 */
    "1.2.840.113549.1.1.12",      /* rsa_sha384 */
    "1.2.840.113549.1.1.13",      /* rsa_sha512 */
    "1.2.840.113549.1.1.14",      /* rsa_sha224 */
    "1.2.840.113549.1.7.1",       /* pkcs7_data */
    "1.2.840.113549.1.7.2",       /* pkcs7_signed_data */
    "1.2.840.113549.1.9.1",       /* email_address */
    "1.2.840.113549.1.9.3",       /* content_type */
    "1.2.840.113549.1.9.4",       /* message_digest */
    "1.2.840.113549.1.9.5",       /* signing_time */
    "1.2.840.113549.1.9.15",      /* smime_capabilities */
    "1.2.840.113549.1.9.16.2.11", /* smime_encryption_key_preference */
    "1.2.840.48018.1.2.2",        /* kerberos5_mech_a */
    "1.2.840.113554.1.2.2",       /* kerberos5_mech_b */
    "1.2.840.113554.1.2.2.3",     /* kerberos5_user_to_user */
    "1.3.6.1.4.1.311.2.1.4",      /* authenticode_indirect_data */
    "1.3.6.1.4.1.311.2.1.11",     /* authenticode_statement_type */
    "1.3.6.1.4.1.311.2.1.12",     /* authenticode_sp_opus_info */
    "1.3.6.1.4.1.311.2.1.15",     /* pe_image_data */
    "1.3.6.1.4.1.311.2.1.21",     /* individual_sp_key_purpose */
    "1.3.6.1.4.1.311.16.4",       /* outlook_express */
    "1.3.6.1.4.1.311.2.2.10",     /* ntlm_security_provider */
    "1.3.6.1.4.1.311.2.2.30",     /* negoex */
    "1.3.6.1.5.5.2",              /* spnego */
    "1.3.6.1.5.2.5",              /* iakerb */
    "1.3.5.1.5.2.7",              /* pku2u */
    "1.3.6.1.5.5.14",             /* scram */
    "1.3.6.1.5.5.7.1.1",          /* authority_info_access */
    "1.3.14.3.2.26",              /* sha1 */
    "1.3.132.0.34",               /* curve_p384 */
    "1.3.132.0.35",               /* curve_p521 */
    "2.16.840.1.101.3.4.2.1",     /* sha256 */
    "2.16.840.1.101.3.4.2.2",     /* sha384 */
    "2.16.840.1.101.3.4.2.3",     /* sha512 */
    "2.16.840.1.101.3.4.2.4",     /* sha224 */
    "2.5.4.3",                    /* common_name */
    "2.5.4.4",                    /* surname */
    "2.5.4.6",                    /* country */
    "2.5.4.7",                    /* locality */
    "2.5.4.8",                    /* state_or_province */
    "2.5.4.10",                   /* organisation */
    "2.5.4.11",                   /* organisational_unit */
    "2.5.4.12",                   /* title */
    "2.5.4.13",                   /* description */
    "2.5.4.41",                   /* name */
    "2.5.4.42",                   /* given_name */
    "2.5.4.43",                   /* initials */
    "2.5.4.44",                   /* generation_qualifier */
    "2.5.29.14",                  /* subject_key_id */
    "2.5.29.15",                  /* key_usage */
    "2.5.29.17",                  /* subject_alt_name */
    "2.5.29.18",                  /* issuer_alt_name */
    "2.5.29.19",                  /* basic_constraints */
    "2.5.29.31",                  /* crl_distribution_points */
    "2.5.29.32",                  /* certificate_policies */
    "2.5.29.35",                  /* authority_key_id */
    "2.5.29.37",                  /* extended_key_usage */
    "1.2.752.43.14.2",            /* gss_mech_a */
    "1.2.752.43.14.3",            /* gss_mech_b */
    "1.2.643.2.2.35.1",           /* gost2001_params_a */
    "1.2.643.2.2.35.2",           /* gost2001_params_b */
    "1.2.643.2.2.35.3",           /* gost2001_params_c */
    "1.2.643.7.1.1.1.1",          /* gost2012_key_256 */
    "1.2.643.7.1.1.1.2",          /* gost2012_key_512 */
    "1.2.643.7.1.1.2.2",          /* streebog_256 */
    "1.2.643.7.1.1.2.3",          /* streebog_512 */
    "1.2.643.7.1.1.3.2",          /* gost2012_streebog_256 */
    "1.2.643.7.1.1.3.3",          /* gost2012_streebog_512 */
    "1.2.643.7.1.2.1.1.1",        /* gost2012_256_params_a */
    "1.2.643.7.1.2.1.1.2",        /* gost2012_256_params_b */
    "1.2.643.7.1.2.1.1.3",        /* gost2012_256_params_c */
    "1.2.643.7.1.2.1.1.4",        /* gost2012_256_params_d */
    "1.2.643.7.1.2.1.2.1",        /* gost2012_512_params_a */
    "1.2.643.7.1.2.1.2.2",        /* gost2012_512_params_b */
    "1.2.643.7.1.2.1.2.3",        /* gost2012_512_params_c */
    "1.2.156.10197.1.301",        /* sm2 */
    "1.2.156.10197.1.401",        /* sm3 */
    "1.2.156.10197.1.501",        /* sm2_sm3 */
    "1.2.156.10197.1.504",        /* sm3_rsa */
    "2.23.133.10.1.3",            /* tpm_loadable_key */
    "2.23.133.10.1.4",            /* tpm_importable_key */
    "2.23.133.10.1.5",            /* tpm_sealed_data */
    "2.16.840.1.101.3.4.2.8",     /* sha3_256 */
    "2.16.840.1.101.3.4.2.9",     /* sha3_384 */
    "2.16.840.1.101.3.4.2.10",    /* sha3_512 */
    "2.16.840.1.101.3.4.3.10",    /* ecdsa_sha3_256 */
    "2.16.840.1.101.3.4.3.11",    /* ecdsa_sha3_384 */
    "2.16.840.1.101.3.4.3.12",    /* ecdsa_sha3_512 */
    "2.16.840.1.101.3.4.3.14",    /* rsa_sha3_256 */
    "2.16.840.1.101.3.4.3.15",    /* rsa_sha3_384 */
    "2.16.840.1.101.3.4.3.16",    /* rsa_sha3_512 */
    "2.16.840.1.101.3.4.3.17",    /* ml_dsa_44 */
    "2.16.840.1.101.3.4.3.18",    /* ml_dsa_65 */
    "2.16.840.1.101.3.4.3.19",    /* ml_dsa_87 */
};
// Catches a row added or removed without its enumerator, but not two rows swapped.
static_assert(sizeof(oid_dotted) / sizeof(oid_dotted[0]) == oid_unknown);

// Moves s past one number and one following dot, so repeated calls walk the identifier: "1.2.840"
// gives 1, 2 and 840, and s then stands at the NUL that ends the loop in encode.
constexpr unsigned long parse_arc(const char *&s)
{
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + static_cast<unsigned long>(*s++ - '0');
	if (*s == '.')
		s++;
	return v;
}

// Counts 7-bit groups, starting at 1 because zero still takes a byte: 127 gives 1, 840 gives 2 and
// 113549 gives 3.
constexpr unsigned arc_size(unsigned long v)
{
	unsigned n = 1;
	while (v >= 0x80) {
		v >>= 7;
		n++;
	}
	return n;
}

/* Writes the contents octets of a dotted identifier (when out is not null)
 * and returns their count. */
constexpr unsigned encode(const char *s, unsigned char *out)
{
	// The first two arcs share one byte, 40 times the first plus the second: 1.2 gives 0x2a and
	// 2.5 gives 0x55. The sum must stay below 0x80, as this byte is written without a continuation
	// bit.
	unsigned long first = parse_arc(s);
	unsigned long second = parse_arc(s);
	unsigned n = 0;
	if (out)
		out[n] = static_cast<unsigned char>(first * 40 + second);
	n++;
	while (*s) {
		unsigned long v = parse_arc(s);
		unsigned size = arc_size(v);
		// Groups go out highest first, with the top bit set on those before the last. For 840 the
		// size is 2: shift 7 gives 6, written as 0x86, and shift 0 gives 0x48.
		for (unsigned i = 0; i < size; i++) {
			if (out) {
				unsigned shift = 7 * (size - 1 - i);
				out[n + i] = static_cast<unsigned char>(((v >> shift) & 0x7f) |
									(i + 1 < size ? 0x80 : 0));
			}
		}
		n += size;
	}
	return n;
}

constexpr unsigned total_size()
{
	unsigned n = 0;
	for (const char *s : oid_dotted)
		n += encode(s, nullptr);
	return n;
}

// The sum ignores byte order, so different identifiers can share a hash and the bytes must still
// be compared. For 55 04 03 the sum is 92, h is 2 + 33 * 92 = 3038 (0x0bde), and folding gives
// 0xde ^ 0x0b = 0xd5. The length must not be 0, or len - 1 wraps.
constexpr unsigned char oid_hash(const unsigned char *p, size_t len)
{
	u32 sum = 0;
	for (size_t i = 0; i < len; i++)
		sum += p[i];
	u32 h = static_cast<u32>(len - 1) + 33 * sum;
	return static_cast<unsigned char>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
}

struct search_entry {
	unsigned char hash;
	// A row number in one byte, which limits the table to 256 rows.
	unsigned char oid;
};

struct registry {
	unsigned char bytes[total_size()];
	// One extra entry marks the end, so the length of row i is index[i + 1] - index[i] for the
	// last row too. As u16, the offsets reach 65535 at most.
	u16 index[oid_unknown + 1];
	search_entry search[oid_unknown];
};

/* Orders (hash, length, bytes from the last to the first). */
constexpr int compare(unsigned char hash_a, const unsigned char *a, size_t len_a,
		      unsigned char hash_b, const unsigned char *b, size_t len_b)
{
	if (hash_a != hash_b)
		return hash_a < hash_b ? -1 : 1;
	if (len_a != len_b)
		return len_a < len_b ? -1 : 1;
	// The lengths are equal here, so i is valid for both. Related identifiers share their leading
	// bytes, and starting at the end reaches a difference sooner.
	for (size_t i = len_a; i-- > 0;) {
		if (a[i] != b[i])
			return a[i] < b[i] ? -1 : 1;
	}
	return 0;
}

constexpr registry build()
{
	registry r{};
	unsigned off = 0;
	// The offsets must be complete before the sort, which reads a row's length from the entry
	// after it.
	for (unsigned i = 0; i < oid_unknown; i++) {
		r.index[i] = static_cast<u16>(off);
		off += encode(oid_dotted[i], r.bytes + off);
	}
	r.index[oid_unknown] = static_cast<u16>(off);

	for (unsigned i = 0; i < oid_unknown; i++) {
		const unsigned char *p = r.bytes + r.index[i];
		search_entry e{oid_hash(p, r.index[i + 1] - r.index[i]),
			       static_cast<unsigned char>(i)};
		// Insertion sort: search[0] to search[i - 1] are already in order, larger entries move up
		// one place and e fills the gap.
		unsigned j = i;
		while (j > 0) {
			const search_entry &prev = r.search[j - 1];
			const unsigned char *q = r.bytes + r.index[prev.oid];
			if (compare(prev.hash, q, r.index[prev.oid + 1] - r.index[prev.oid], e.hash,
				    p, r.index[i + 1] - r.index[i]) <= 0)
				break;
			r.search[j] = prev;
			j--;
		}
		r.search[j] = e;
	}
	return r;
}

constinit const registry oid_registry = build();

} // namespace

oid_number look_up_OID(const void *data, size_t datasize)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	// Must come before the hash, which subtracts 1 from the length.
	if (datasize == 0)
		return oid_unknown;
	const unsigned char hash = oid_hash(p, datasize);

	// A match, if there is one, lies in [lo, hi). mid is below hi, so the probe stays inside the
	// table, and both branches shrink the range until it is empty.
	unsigned lo = 0, hi = oid_unknown;
	while (lo < hi) {
		const unsigned mid = (lo + hi) / 2;
		const search_entry &e = oid_registry.search[mid];
		const unsigned char *q = oid_registry.bytes + oid_registry.index[e.oid];
		const size_t len = oid_registry.index[e.oid + 1] - oid_registry.index[e.oid];
		const int c = compare(hash, p, datasize, e.hash, q, len);
		if (c == 0)
			return static_cast<oid_number>(e.oid);
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return oid_unknown;
}

int oid_parse_tlv(const void *data, size_t datasize, oid_number *oid)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	// The size test comes first: it makes p[0] and p[1] readable, keeps datasize - 2 from wrapping
	// and refuses empty contents. The length byte must cover exactly the rest of the input: 06 03
	// 55 04 03 passes with 3 == 5 - 2. On failure *oid is left as it was.
	if (datasize <= 2 || p[0] != 0x06 || p[1] != datasize - 2)
		return -EBADMSG;
	*oid = look_up_OID(p + 2, datasize - 2);
	// A well-formed identifier that is not in the table is still a success, with oid_unknown in
	// *oid.
	return 0;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	const unsigned char *end = p + datasize;
	// Declared ahead of the first goto, because C++ forbids a jump past an initialised variable
	// into its scope.
	size_t written = 0;
	int ret;

	if (datasize == 0)
		goto bad;
	ret = snprintf(buffer, bufsize, "%u.%u", p[0] / 40, p[0] % 40);
	// snprintf returns the length of the full text without the NUL, so a result equal to the space
	// already means it was cut.
	if (ret < 0 || static_cast<size_t>(ret) >= bufsize)
		return -ENOBUFS;
	written = static_cast<size_t>(ret);
	p++;
	while (p < end) {
		unsigned long num = 0;
		unsigned char c;
		do {
			// Tested before each byte of an arc, so a continuation bit on the last input byte
			// leads to bad and not to a read past the end.
			if (p >= end)
				goto bad;
			c = *p++;
			num = (num << 7) | (c & 0x7f);
		} while (c & 0x80);
		ret = snprintf(buffer + written, bufsize - written, ".%lu", num);
		if (ret < 0 || static_cast<size_t>(ret) >= bufsize - written)
			return -ENOBUFS;
		written += static_cast<size_t>(ret);
	}
	return static_cast<int>(written);

bad:
	// Replaces whatever was printed so far; the -ENOBUFS returns do not pass through here.
	snprintf(buffer, bufsize, "(bad)");
	return -EBADMSG;
}
