/*
 * What the input host tests share: events as (type, code, value), the
 * packets a recording handler is passed, and the opening of a test
 * handler's handle on a device.
 */
#pragma once

#include <norva/input.h>

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace input_test
{

struct ev {
	unsigned type, code;
	int value;
	bool operator==(const ev &o) const
	{
		return type == o.type && code == o.code && value == o.value;
	}
};
inline std::ostream &operator<<(std::ostream &os, const ev &e)
{
	return os << "(" << e.type << "," << e.code << "," << e.value << ")";
}
using packet = std::vector<ev>;

/* Every packet a recording handler was passed, in order. */
inline std::vector<packet> packets;

inline unsigned record_events(input_handle *, input_packet_value *vals, unsigned count)
{
	packet p;
	for (unsigned i = 0; i < count; i++)
		p.push_back({vals[i].type, vals[i].code, vals[i].value});
	packets.push_back(p);
	return count;
}

/* A handle of handler on dev, registered and opened. */
inline input_handle *open_test_handle(input_handler *handler, input_dev *dev)
{
	auto *h = new input_handle{};
	h->dev = dev;
	h->handler = handler;
	h->name = handler->name;
	EXPECT_EQ(input_register_handle(h), 0);
	EXPECT_EQ(input_open_device(h), 0);
	return h;
}

} // namespace input_test
