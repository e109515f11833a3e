/*
 * Multi-precision integers: the records and their limb arrays, conversion
 * from big-endian bytes (flat or in a scatter list) and back, and
 * comparison.
 */
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/crypto/utils.h>
#include <norva/string.h>

#include "mpi_internal.h"

namespace
{

/* Flags a copy does not carry over, and those a value may have. */
constexpr u32 flags_not_copied = 0x10 | 0x20;
constexpr u32 flags_valid = 0x1 | 0x2 | 0x4;

unsigned limbs_for_bytes(size_t n)
{
	// Rounds up to whole limbs: 5 bytes need 2, and 0 bytes need none.
	return static_cast<unsigned>((n + 3) / 4);
}

/* A value of the given significant bytes (big-endian), with its bit count. */
mpi *value_for_bytes(size_t nbytes, unsigned char first)
{
	if (nbytes * 8 > mpi_max_bits) {
		pr_info("MPI: mpi too large (%u bits)\n", static_cast<unsigned>(nbytes * 8));
		return nullptr;
	}
	mpi *a = mpi_new(limbs_for_bytes(nbytes));
	if (!a)
		return nullptr;
	a->nlimbs = static_cast<s32>(limbs_for_bytes(nbytes));
	// __builtin_clz works on 32 bits, hence the 24 taken off for a byte. Bytes 01 00 give 16 - 7 =
	// 9 bits. first must be nonzero when nbytes is, because the builtin is undefined for 0.
	a->nbits = nbytes ? static_cast<u32>(nbytes * 8 - (__builtin_clz(first) - 24)) : 0;
	return a;
}

/* Stores significant byte j (0 the most significant) of n bytes. */
inline void put_byte(mpi *a, size_t n, size_t j, unsigned char b)
{
	size_t pos = n - 1 - j; /* from the least significant end */
	// The byte is ORed in, which relies on limbs_alloc returning zeroed limbs. With n = 5, byte 0
	// has pos 4 and lands in the low bits of limb 1.
	a->limbs[pos / 4] |= static_cast<mpi_limb>(b) << (8 * (pos % 4));
}

size_t sg_length(scatterlist *sgl)
{
	size_t total = 0;
	for (scatterlist *sg = sgl; sg; sg = sg_next_entry(sg))
		total += sg->length;
	return total;
}

} // namespace

void mpi_normalise(mpi *a)
{
	// Only the size shrinks; the storage stays, and so does the sign, which callers must clear or
	// ignore for a zero.
	while (a->nlimbs > 0 && a->limbs[a->nlimbs - 1] == 0)
		a->nlimbs--;
}

mpi *mpi_new(unsigned nlimbs)
{
	mpi *a = static_cast<mpi *>(kzalloc(sizeof(*a), GFP_KERNEL));
	if (!a)
		return nullptr;
	if (nlimbs) {
		a->limbs = limbs_alloc(nlimbs);
		if (!a->limbs) {
			kfree(a);
			return nullptr;
		}
	}
	// This records capacity only. nlimbs is still 0 from kzalloc, so the new record reads as zero
	// until the caller sets a size.
	a->alloced = static_cast<s32>(nlimbs);
	return a;
}

void mpi_release(mpi *a)
{
	if (!a)
		return;
	limbs_free(a->limbs, static_cast<unsigned>(a->alloced));
	if (a->flags & ~flags_valid)
		pr_info("invalid flag value in mpi\n");
	kfree(a);
}

mpi *mpi_clone(const mpi *a)
{
	if (!a)
		return nullptr;
	// Sized by the limbs in use, so the copy can have less spare room than a.
	mpi *b = mpi_new(static_cast<unsigned>(a->nlimbs));
	if (!b)
		return nullptr;
	if (a->nlimbs)
		memcpy(b->limbs, a->limbs, a->nlimbs * sizeof(mpi_limb));
	b->nlimbs = a->nlimbs;
	b->sign = a->sign;
	b->flags = a->flags & ~flags_not_copied;
	return b;
}

// Ensures room for nlimbs limbs without changing the value; it does not shrink. The array may
// move, so limb pointers taken earlier must be read again. On failure a is unchanged.
int mpi_grow(mpi *a, unsigned nlimbs)
{
	if (static_cast<unsigned>(a->alloced) >= nlimbs)
		return 0;
	mpi_limb *p = limbs_alloc(nlimbs);
	if (!p)
		return -ENOMEM;
	if (a->limbs) {
		memcpy(p, a->limbs, a->alloced * sizeof(mpi_limb));
		limbs_free(a->limbs, static_cast<unsigned>(a->alloced));
	}
	a->limbs = p;
	a->alloced = static_cast<s32>(nlimbs);
	return 0;
}

void mpi_adopt_limbs(mpi *a, mpi_limb *limbs, unsigned nlimbs)
{
	// a takes ownership of limbs and frees its old array. nlimbs and sign are left for the caller
	// to set.
	limbs_free(a->limbs, static_cast<unsigned>(a->alloced));
	a->limbs = limbs;
	a->alloced = static_cast<s32>(nlimbs);
}

mpi *mpi_from_be_bytes(const void *buffer, size_t length)
{
	const unsigned char *p = static_cast<const unsigned char *>(buffer);
	while (length > 0 && *p == 0) {
		p++;
		length--;
	}
	// With the leading zeros gone, p[0] is nonzero as the bit count requires. An all-zero or empty
	// buffer gives a value without limbs, and p is not read.
	mpi *a = value_for_bytes(length, length ? p[0] : 0);
	if (!a)
		return nullptr;
	for (size_t j = 0; j < length; j++)
		put_byte(a, length, j, p[j]);
	return a;
}

mpi *mpi_from_be_sg(scatterlist *sgl, size_t length)
{
	if (sg_length(sgl) < length)
		return nullptr;
	const int nents = sg_nents(sgl);
	unsigned char chunk[64];

	/* Leading zero bytes, across entries. */
	size_t zeros = 0;
	unsigned char first = 0;
	while (zeros < length) {
		size_t n = length - zeros < sizeof(chunk) ? length - zeros : sizeof(chunk);
		if (sg_pcopy_to_buffer(sgl, nents, chunk, n, zeros) != n)
			return nullptr;
		size_t i = 0;
		while (i < n && chunk[i] == 0)
			i++;
		// Adds just the zeros before the first nonzero byte. For 70 bytes with 66 leading zeros,
		// the rounds add 64 and 2, leaving nbytes = 4.
		zeros += i;
		if (i < n) {
			first = chunk[i];
			break;
		}
	}

	const size_t nbytes = length - zeros;
	mpi *a = value_for_bytes(nbytes, first);
	if (!a)
		return nullptr;
	// A second pass copies from the first nonzero byte on, since the scan kept nothing but that
	// byte.
	for (size_t done = 0; done < nbytes;) {
		size_t n = nbytes - done < sizeof(chunk) ? nbytes - done : sizeof(chunk);
		if (sg_pcopy_to_buffer(sgl, nents, chunk, n, zeros + done) != n) {
			mpi_release(a);
			return nullptr;
		}
		for (size_t i = 0; i < n; i++)
			put_byte(a, nbytes, done + i, chunk[i]);
		done += n;
	}
	return a;
}

int mpi_to_be_sg(const mpi *a, scatterlist *sgl, size_t length, int *sign)
{
	if (sign)
		*sign = a->sign;
	// Whole limbs are counted, so a one-limb value needs a full limb of room even if its top bytes
	// are zero.
	const size_t value_bytes = static_cast<size_t>(a->nlimbs) * mpi_limb_bytes;
	if (length < value_bytes)
		return -EOVERFLOW;
	if (sg_length(sgl) < length)
		return -EINVAL;

	const int nents = sg_nents(sgl);
	unsigned char chunk[64];
	const size_t pad = length - value_bytes;
	for (size_t done = 0; done < length;) {
		size_t n = length - done < sizeof(chunk) ? length - done : sizeof(chunk);
		for (size_t i = 0; i < n; i++) {
			size_t at = done + i;
			// Positions before pad lie above the top limb and must not index limbs. With length 10
			// and 8 value bytes, at = 2 gives pos 7, the top byte of limb 1.
			if (at < pad) {
				chunk[i] = 0;
				continue;
			}
			/* Byte at of the value, from the most significant. */
			size_t pos = length - 1 - at;
			chunk[i] = static_cast<unsigned char>(a->limbs[pos / 4] >> (8 * (pos % 4)));
		}
		if (sg_pcopy_from_buffer(sgl, nents, chunk, n, done) != n)
			return -EINVAL;
		done += n;
	}
	crypto_wipe(chunk, sizeof(chunk));
	return 0;
}

int mpi_compare(mpi *u, mpi *v)
{
	mpi_normalise(u);
	mpi_normalise(v);
	// A zero counts as non-negative whatever its sign field holds.
	const bool uneg = u->sign && u->nlimbs, vneg = v->sign && v->nlimbs;
	if (!uneg && vneg)
		return 1;
	if (uneg && !vneg)
		return -1;
	// More limbs mean a larger magnitude, which is the smaller value when both are negative. The
	// result can be beyond 1 or -1, so callers should test its sign.
	if (u->nlimbs != v->nlimbs)
		return uneg ? v->nlimbs - u->nlimbs : u->nlimbs - v->nlimbs;
	if (u->nlimbs == 0)
		return 0;
	int c = limbs_cmp(u->limbs, v->limbs, static_cast<unsigned>(u->nlimbs));
	return uneg ? -c : c;
}

int mpi_compare_u32(mpi *u, u32 v)
{
	mpi_normalise(u);
	// Zero is handled before the sign is looked at, so a zero with its sign set still equals 0.
	if (u->nlimbs == 0)
		return v == 0 ? 0 : -1;
	if (u->sign)
		return -1;
	if (u->nlimbs > 1)
		return 1;
	if (u->limbs[0] == v)
		return 0;
	return u->limbs[0] > v ? 1 : -1;
}
