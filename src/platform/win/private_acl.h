#pragma once
// A folder's access list narrowed to this user (and the system, which backs
// files up and indexes them), not inherited from the folder above, and
// inherited by everything made inside.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/wide_text.h"

namespace limpera::platform::win {

// Whom a security descriptor's access list lets in, as far as this program
// cares.
enum class FolderAccess {
  Private,  // protected from the parent's list; only this user and the system let in
  Wider,    // anyone else, no list at all, or the parent's list still applies
};

// Classifies a descriptor (its DACL and control flags). Error: the system's
// text when it cannot be read.
std::expected<FolderAccess, std::string> AccessOfDescriptor(PSECURITY_DESCRIPTOR sd);

// The descriptor MakePrivate gives a folder, self-relative.
std::expected<std::vector<unsigned char>, std::string> PrivateDescriptor();

// The folder's own descriptor, classified.
std::expected<FolderAccess, std::string> AccessOf(const std::filesystem::path& folder);

// Gives `folder` the private list unless it has one already (so the common
// case writes nothing). Error: the system's text.
std::expected<void, std::string> MakePrivate(const std::filesystem::path& folder);

}  // namespace limpera::platform::win
