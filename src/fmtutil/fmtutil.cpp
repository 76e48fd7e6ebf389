#include "fmtutil/fmtutil.h"

#include <ctime>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/local_time.h"

namespace limpera::fmtutil {
namespace {

using namespace std::chrono;

std::string formatFixed(double x, int decimals) {
  std::array<char, 64> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, x);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
  // Only astronomically large doubles get here; size the buffer exactly.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, x);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

}  // namespace

std::string FmtBytes(std::int64_t n) {
  if (n == 0) return "0 B";
  static constexpr std::array<const char*, 5> units = {"B", "kB", "MB", "GB", "TB"};
  double x = static_cast<double>(n);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (std::fabs(x) < 1024) {
      if (i == 0) return formatFixed(x, 0) + " B";
      return formatFixed(x, 1) + " " + units[i];
    }
    x *= 1.0 / 1024;
  }
  return formatFixed(x, 1) + " PB";
}

std::string SixDigitMicros(std::int64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
  return digits.substr(0, 6);
}

std::string TwoDigits(std::int64_t n) {
  std::string s = std::to_string(n);
  if (n <= 9) s.insert(0, 1, '0');
  return s;
}

std::string ISODate(system_clock::time_point t, seconds utcOffset) {
  // Civil fields of the instant as seen in the zone: shift by the offset,
  // then split into days and time of day (floor, so instants before 1970
  // land on the right day).
  const auto shifted = time_point_cast<nanoseconds>(t) + utcOffset;
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const hh_mm_ss tod{floor<nanoseconds>(shifted - day)};

  std::string out;
  out.reserve(32);
  int y = static_cast<int>(ymd.year());
  std::array<char, 16> ybuf{};
  std::snprintf(ybuf.data(), ybuf.size(), "%04d", y);
  out += ybuf.data();
  out += '-';
  out += TwoDigits(static_cast<unsigned>(ymd.month()));
  out += '-';
  out += TwoDigits(static_cast<unsigned>(ymd.day()));
  out += 'T';
  out += TwoDigits(tod.hours().count());
  out += ':';
  out += TwoDigits(tod.minutes().count());
  out += ':';
  out += TwoDigits(tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
    out += '.';
    out += SixDigitMicros(ns);
  }
  const auto off = utcOffset.count();
  if (off == 0) {
    out += "+00:00";
  } else {
    const auto mag = std::llabs(off);
    out += off < 0 ? '-' : '+';
    out += TwoDigits(mag / 3600);
    out += ':';
    out += TwoDigits((mag % 3600) / 60);
  }
  return out;
}

std::string ISODate(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(t));
  const auto local = platform::ToLocalTime(secs);
  return ISODate(t, local ? local->utcOffset : seconds(0));
}

double Round1(double x) {
  // std::round sends ties away from zero; an exact tie goes to the even
  // neighbour instead. Done by hand so the process's rounding mode does not
  // matter. NaN and infinities pass through unchanged.
  const double p = x * 10;
  double r = std::round(p);
  if (std::fabs(r - p) == 0.5) r = 2.0 * std::round(p / 2.0);
  return r / 10;
}

}  // namespace limpera::fmtutil
