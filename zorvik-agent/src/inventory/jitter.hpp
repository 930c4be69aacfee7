#pragma once
// Device-fixed spreading of periodic work over a fleet: each device derives
// its own delay from its id, so its schedule is stable while devices differ.

#include <chrono>
#include <string_view>

namespace zorvik_agent::inventory {

// (first 8 bytes of SHA-256("<device id>:boot"), big-endian) mod 30,000, in milliseconds.
std::chrono::milliseconds boot_jitter(std::string_view device_id);

// `base` plus (first 8 bytes of SHA-256(seed), big-endian) mod max(span, 1)
// whole seconds, span = trunc(max(jitter_pct, 0) x base seconds) (a divisor
// of 1 unless span is at least 2); the sub-second part of `base` is kept.
std::chrono::nanoseconds jitter_duration(std::string_view seed, std::chrono::nanoseconds base, double jitter_pct);

}  // namespace zorvik_agent::inventory
