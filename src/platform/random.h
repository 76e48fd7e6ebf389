#pragma once
// Random bytes from the operating system, fit for secrets.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace limpera::platform {

// Fills `out` entirely, waiting until the system's generator is ready.
// Error: "gerador aleatório indisponível: <system error>".
std::expected<void, std::string> FillRandom(std::span<std::byte> out);

// `bytes` random bytes as lower-case hexadecimal text (twice as many
// characters), for names no one can guess; the error of FillRandom.
std::expected<std::string, std::string> RandomHex(std::size_t bytes);

}  // namespace limpera::platform
