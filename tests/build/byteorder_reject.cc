/* A big-endian word read through its conversion compiles; read as a plain integer it must not. */
#include <norva/byteorder.h>

u32 read_converted(be32 x);
u32 read_converted(be32 x)
{
	return be32_to_cpu(x);
}

#ifdef NORVA_BAD_READ
u32 read_plain(be32 x);
u32 read_plain(be32 x)
{
	u32 y = x;
	return y;
}
#endif
