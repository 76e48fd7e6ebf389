#pragma once
// Bound parameters for one statement ($1, $2, …), sent in text form with
// their type stated, so a value never becomes part of the SQL text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace limpera::db::pg {

class Params {
 public:
  Params() = default;
  // Params(a, b, c): one parameter per argument, in order.
  template <class... Args>
  explicit Params(const Args&... args) {
    (Add(args), ...);
  }

  Params& Add(std::string_view text);  // text
  Params& Add(const char* text) { return Add(std::string_view(text)); }
  Params& Add(const std::string& text) { return Add(std::string_view(text)); }
  Params& Add(std::int32_t v);                     // integer
  Params& Add(std::int64_t v);                     // bigint
  Params& Add(double v);                           // double precision
  Params& Add(std::span<const std::int32_t> vs);   // integer[]
  Params& Add(const std::vector<std::int32_t>& vs) { return Add(std::span<const std::int32_t>(vs)); }
  Params& Add(std::span<const std::string> vs);    // text[]
  Params& Add(const std::vector<std::string>& vs) { return Add(std::span<const std::string>(vs)); }
  Params& AddNull(Oid type);                       // SQL NULL of the given type

  int Count() const { return static_cast<int>(values_.size()); }
  // A text with a NUL byte cannot be sent; the statement is then refused
  // before it reaches the server with this explanation.
  const std::optional<std::string>& Problem() const { return problem_; }

  // Arrays for PQexecParams; valid while this object lives unchanged.
  std::vector<const char*> ValuePointers() const;
  const std::vector<Oid>& Types() const { return types_; }

 private:
  std::vector<std::optional<std::string>> values_;
  std::vector<Oid> types_;
  std::optional<std::string> problem_;
};

}  // namespace limpera::db::pg
