// Whole-file reads for the simulator's loaders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

// Reads a whole file into `data`; returns an empty string or the error
// ("PATH: reason").
std::string read_file(const std::string &path, std::vector<uint8_t> &data);

} // namespace sim
