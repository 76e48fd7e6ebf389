#pragma once
// The system's table of file extensions and media types.
#include <istream>
#include <map>
#include <string>

namespace limpera::platform {

// Extension (lower case, with its dot: ".pdf") → media type.
using MimeTable = std::map<std::string, std::string>;

// Reads a table in the mime.types format: one type per line followed by
// its extensions, blanks between; lines starting with '#' are comments. The
// first line naming an extension wins.
MimeTable ParseMimeTypes(std::istream& in);

// The system's table, read once (later calls return the same table); empty
// where the system keeps none.
const MimeTable& SystemMimeTypes();

}  // namespace limpera::platform
