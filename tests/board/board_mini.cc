// MINI's rings through the IPC registers: the header, ping, version,
// power-management answers, a full in-ring and wrap-around.
#include "board_lib.h"

using namespace board;

namespace
{
mini_rings r;

// Takes the next out-ring message as the answer, so the ring must hold no older reply when this is
// called. A failed post returns early and leaves reply as it was.
bool call(uint32_t code, uint32_t tag, mini_msg &reply)
{
	mini_msg m = {code, tag, {}};
	if (!mini_post(r, m, true))
		return false;
	return mini_recv(r, reply) && reply.code == code && reply.tag == tag;
}
} // namespace

void test_main()
{
	uint32_t hdr = rd32(0x13fffffc);
	check(mini_header(r), "the header is where the pointer word says");
	const volatile uint8_t *h = reinterpret_cast<const volatile uint8_t *>(hdr);
	check_eq(h[3], 1, "header version");
	uint32_t boundary =
	    uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
	check(boundary > 0x10000000 && boundary <= 0x14000000, "boundary inside MEM2");
	check(hdr >= boundary && r.in >= boundary && r.out >= boundary,
	      "header and rings above the boundary");
	// A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. Zero
	// would pass that test as well, hence the separate check for it.
	check(r.in_size && !(r.in_size & (r.in_size - 1)), "in-ring size a power of two");
	check(r.out_size && !(r.out_size & (r.out_size - 1)), "out-ring size a power of two");

	mini_msg m;
	check(call(0x01000000, 1, m), "fast ping");
	check(call(0x00000000, 2, m), "slow ping");
	check(call(0x00000002, 3, m), "get version");
	check(m.arg[0] != 0, "a firmware version");
	check(call(0x00800000, 4, m), "power-management information");
	check_eq(m.arg[0], 0x574e7276, "power-management magic");
	check_eq(m.arg[1] >> 16, 1, "power-management major version");
	check(call(0x00800003, 5, m), "MEM1 map query");
	check(m.arg[0] != 0, "a MEM1 map is loaded");
	check_eq(rd32(IPC_ARM), rd32(IPC_PPC), "both sides agree on the positions");

	// Fill the in-ring without the doorbell: size - 1 entries fit.
	unsigned queued = 0;
	// The refused post ends this loop, so it relies on mini_post returning false on a full ring.
	for (uint32_t tag = 100; mini_post(r, mini_msg{0x01000000, tag, {}}, false); tag++)
		queued++;
	check_eq(queued, r.in_size - 1, "a full in-ring holds size - 1 messages");
	check(!mini_recv(r, m), "nothing answered before the doorbell");
	wr32(IPC_DOORBELL, 1);
	unsigned got = 0;
	bool order = true;
	while (mini_recv(r, m)) {
		// Tags were queued from 100 upwards, so after got replies the next one must carry 100 +
		// got.
		order = order && m.tag == 100 + got;
		got++;
	}
	check_eq(got, queued, "every queued message answered");
	check(order, "answers in order");

	// Round trips past the end of both rings, twice over.
	bool all = true;
	// An in-ring of 8 entries gets 19 trips, enough to pass its end twice from any starting
	// position. After a failure the && skips the remaining calls.
	for (uint32_t tag = 1000; tag < 1000 + 2 * r.in_size + 3; tag++)
		all = all && call(0x01000000, tag, m);
	check(all, "round trips across the wrap");
}
