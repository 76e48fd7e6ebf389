#pragma once
// The one written form of byte sizes, time stamps and one-decimal figures.
// Pure functions: no state, no locks, they never fail.
#include <chrono>
#include <cstdint>
#include <string>

namespace limpera::fmtutil {

// "0 B", "512 B", "1.5 kB", "10.0 MB", … "1.0 PB"; binary units, sign kept.
std::string FmtBytes(std::int64_t n);

// A point in time written in a zone with the given offset from UTC:
// 2026-03-07T14:05:09-03:00, or with microseconds 2026-03-07T14:05:09.123456-03:00.
std::string ISODate(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);
// The same, at the machine's local offset for that moment.
std::string ISODate(std::chrono::system_clock::time_point t);

// One decimal, ties to the even neighbour (2.45 → 2.4, 0.35 → 0.4).
double Round1(double x);

// Nanoseconds within a second (0–999,999,999) as six digits, truncated.
std::string SixDigitMicros(std::int64_t n);
// n in decimal with a leading "0" when n is 9 or less.
std::string TwoDigits(std::int64_t n);

}  // namespace limpera::fmtutil
