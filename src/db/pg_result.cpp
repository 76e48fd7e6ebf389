/*
 * Reads cells of a libpq result and turns their text into typed values. cell() checks the position
 * and hands out a pointer into the PGresult, and the Get specializations parse what it points to.
 * Three outcomes stay apart on the way up: an error, an empty optional for SQL NULL, and a value.
 * The number and timestamp parsers must consume the whole text, so a valid beginning with
 * something after it is refused.
 */
#include "db/pg_result.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace limpera::db::pg {
namespace {

// Quotes at most the first 64 bytes, which keeps a long value from filling the message.
Error unreadable(std::string_view what, std::string_view text) {
  return ClientError(fmt::format("unreadable {} value \"{}\"", what, text.substr(0, 64)));
}

// Reads exactly n digits at s[pos…] into out.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  // Checked before any character is read. pos moves only on success, while out may hold a partial
  // number after a failure.
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

}  // namespace

Result& Result::operator=(Result&& o) noexcept {
  // Without this test a self-move would free the result and then store the same pointer back, to
  // be freed again by the destructor.
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

Result::~Result() {
  if (r_) PQclear(r_);
}

int Result::Rows() const { return r_ ? PQntuples(r_) : 0; }
int Result::Columns() const { return r_ ? PQnfields(r_) : 0; }
bool Result::IsNull(int row, int col) const {
  // A position outside the result also reads as NULL, so true does not prove that the cell exists;
  // Get reports such a position as an error.
  return !r_ || row < 0 || col < 0 || row >= Rows() || col >= Columns() || PQgetisnull(r_, row, col);
}

std::expected<const char*, Error> Result::cell(int row, int col) const {
  if (!r_ || row < 0 || col < 0 || row >= Rows() || col >= Columns()) {
    // The message counts from one: row 2, col 0 is reported as column 1 in row 3.
    return std::unexpected(ClientError(fmt::format("no column {} in row {} (result has {} rows, {} columns)", col + 1, row + 1, Rows(), Columns())));
  }
  // A null pointer inside a successful return means SQL NULL. PQgetvalue gives an empty string for
  // NULL, so only this test tells the two apart. The pointer belongs to the PGresult and dies with
  // it.
  if (PQgetisnull(r_, row, col)) return nullptr;
  return PQgetvalue(r_, row, col);
}

std::expected<void, Error> Result::ExpectOneRow() const {
  // An object without a result has 0 rows and fails here too.
  if (Rows() != 1) return std::unexpected(ClientError(fmt::format("expected one row, got {}", Rows())));
  return {};
}

std::expected<std::int64_t, Error> ParseInt64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // ec catches overflow and text with no leading number; the end check catches leftovers, as in
  // "12abc".
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(unreadable("integer", s));
  return v;
}

std::expected<double, Error> ParseDouble(std::string_view s) {
  // The server writes NaN, Infinity and -Infinity for the special values.
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  // from_chars ignores the locale, so the decimal point is always a dot.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(unreadable("numeric", s));
  return v;
}

// "2024-05-01 12:34:56[.ffffff]+HH[:MM[:SS]]" — the ISO output of timestamptz.
std::expected<TimePoint, Error> ParseTimestampTZ(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Each separator is read only after a bounds check, and the chain stops at the first mismatch.
  // The year is exactly four digits, so a five-digit year fails at the first dash.
  if (!digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, mo) || pos >= s.size() ||
      s[pos++] != '-' || !digits(s, pos, 2, d) || pos >= s.size() || s[pos++] != ' ' || !digits(s, pos, 2, h) ||
      pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, mi) || pos >= s.size() || s[pos++] != ':' ||
      !digits(s, pos, 2, se)) {
    return std::unexpected(unreadable("timestamp", s));
  }
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the sixth are consumed but dropped, so the fraction is truncated, not
      // rounded.
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::unexpected(unreadable("timestamp", s));
    // Pads short fractions to microseconds: ".5" leaves micros at 5 and n at 1, and five rounds
    // make it 500000.
    for (int i = n; i < 6; ++i) micros *= 10;
  }
  // The offset is mandatory, since without it the instant would be ambiguous.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::unexpected(unreadable("timestamp", s));
  int sign = s[pos++] == '-' ? -1 : 1;
  int oh = 0, om = 0, os = 0;
  if (!digits(s, pos, 2, oh)) return std::unexpected(unreadable("timestamp", s));
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, om)) return std::unexpected(unreadable("timestamp", s));
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, os)) return std::unexpected(unreadable("timestamp", s));
    }
  }
  // Refuses anything after the offset, such as a " BC" suffix.
  if (pos != s.size()) return std::unexpected(unreadable("timestamp", s));
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates like 30 February. Second 60 is let through and rolls into the next minute
  // in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::unexpected(unreadable("timestamp", s));
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + microseconds(micros);
  auto offset = hours(oh) + minutes(om) + seconds(os);
  // Local time is ahead of UTC when the sign is plus, so the offset is taken away: 12:34:56+02
  // becomes 10:34:56 UTC.
  auto utc = sign > 0 ? local - offset : local + offset;
  return time_point_cast<system_clock::duration>(utc);
}

template <>
std::expected<std::optional<std::string>, Error> Result::Get<std::string>(int row, int col) const {
  auto c = cell(row, col);
  if (!c) return std::unexpected(c.error());
  // The outer test was for an error; this one looks at the pointer itself, null for SQL NULL.
  if (!*c) return std::nullopt;
  // Copies the bytes, so the string outlives the Result.
  return std::string(*c, static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

template <>
std::expected<std::optional<bool>, Error> Result::Get<bool>(int row, int col) const {
  auto c = cell(row, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::nullopt;
  std::string_view s(*c);
  if (s == "t") return true;
  if (s == "f") return false;
  return std::unexpected(unreadable("boolean", s));
}

template <>
std::expected<std::optional<std::int64_t>, Error> Result::Get<std::int64_t>(int row, int col) const {
  auto c = cell(row, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::nullopt;
  auto v = ParseInt64(*c);
  if (!v) return std::unexpected(v.error());
  return *v;
}

template <>
std::expected<std::optional<std::int32_t>, Error> Result::Get<std::int32_t>(int row, int col) const {
  // Reading through the 64-bit parser lets 2147483648 be reported as too large instead of
  // unreadable.
  auto v = Get<std::int64_t>(row, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  if (**v < std::numeric_limits<std::int32_t>::min() || **v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(ClientError(fmt::format("value {} does not fit a 32-bit integer", **v)));
  }
  return static_cast<std::int32_t>(**v);
}

template <>
std::expected<std::optional<double>, Error> Result::Get<double>(int row, int col) const {
  auto c = cell(row, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::nullopt;
  auto v = ParseDouble(*c);
  if (!v) return std::unexpected(v.error());
  return *v;
}

template <>
std::expected<std::optional<TimePoint>, Error> Result::Get<TimePoint>(int row, int col) const {
  auto c = cell(row, col);
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::nullopt;
  auto v = ParseTimestampTZ(*c);
  if (!v) return std::unexpected(v.error());
  return *v;
}

}  // namespace limpera::db::pg
