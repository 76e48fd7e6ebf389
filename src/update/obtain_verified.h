#pragma once
// A download that is known to be the file the manifest names.
#include <expected>
#include <filesystem>
#include <string>

#include "update/download.h"

namespace limpera::update {

// Makes `installer` hold a file whose SHA-256 (lower-case hex) is exactly
// `expectedHash`, and returns that hash. A matching file already there is
// kept without any request; otherwise up to 3 downloads (each with its own
// retry) replace it, a mismatching one being removed at once. Fails with the
// last download's error, or with "A descarga não coincide com a firma
// (SHA-256): …" when the last download did not match.
std::expected<std::string, std::string> ObtainVerified(const std::string& url, const std::filesystem::path& installer,
                                                       const std::string& expectedHash,
                                                       const DownloadOptions& options);

// The mismatch message: the first 16 characters of each hash (the whole
// text when shorter; "vazio" for an empty expected hash; no ", recibido"
// part when nothing was computed).
std::string HashMismatchMessage(const std::string& expectedHash, const std::string& computedHash);

}  // namespace limpera::update
