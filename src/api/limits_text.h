#pragma once
// The answer to a negative dead-tuple threshold or minimum, shared by the
// analysis and the run so both refuse it in the same words.
namespace limpera::api {

inline constexpr const char* kNegativeLimits =
    "Parâmetros inválidos: o limiar e o mínimo de fragmentos não podem ser negativos.";

}  // namespace limpera::api
