// The translating core: guest code turned into x86-64 host code a block at
// a time and run from a translation cache (see sim/DISPATCH.md). The
// interpreter stays the reference: instructions the translator does not
// cover run their interpreter handler from the translated code, and a block
// that does not fit before the next service point is left to it.
#pragma once

#include <cstdint>
#include <memory>

namespace sim
{

class Core;

class Translator
{
public:
	// Null where the host cannot run translated code (not x86-64, or no
	// executable memory to be had).
	static std::unique_ptr<Translator> create(Core &c);
	virtual ~Translator() = default;

	// Runs translated code until the next service point, as
	// Core::run_fast does with the interpreter.
	virtual void run() = 0;
	// The decoded lines of [pa, pa + len) were dropped: so are the blocks
	// translated from them.
	virtual void drop(uint32_t pa, uint32_t len) = 0;
	// Every decoded line was dropped.
	virtual void drop_all() = 0;
};

} // namespace sim
