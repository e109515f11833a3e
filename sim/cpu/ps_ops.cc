// Paired singles (HID2[PSE]) and the quantised loads and stores (HID2[LSQE]).
#include "fp.h"

namespace sim
{

bool decode_paired(uint32_t, Insn &)
{
	return false;
}

} // namespace sim
