/*
 * Parses MIME type lists from memory and compares the resulting table, keyed by extension with its
 * dot, as a whole.
 */
#include "platform/mime_types.h"

#include <gtest/gtest.h>

#include <sstream>

namespace limpera::platform {
namespace {

TEST(ParseMimeTypes, ReadsTypesAndTheirExtensions) {
  std::istringstream in(
      "# comment application/x-ignored ign\n"
      "\n"
      "application/pdf\t\tpdf\n"
      "image/jpeg   JPEG jpg jpe\n"
      "text/x-other pdf\n"
      "application/x-no-extension\n"
      "   \n");
  const MimeTable table = ParseMimeTypes(in);
  const MimeTable expected = {
      {".pdf", "application/pdf"},  // the first line naming it wins
      {".jpeg", "image/jpeg"},      // lower-cased
      {".jpg", "image/jpeg"},
      {".jpe", "image/jpeg"},
  };
  // Whole-table equality also proves that the comment, the blank lines and the type without
  // extensions added no entry.
  EXPECT_EQ(table, expected);
}

TEST(ParseMimeTypes, EmptyInputGivesAnEmptyTable) {
  std::istringstream in("");
  EXPECT_TRUE(ParseMimeTypes(in).empty());
}

}  // namespace
}  // namespace limpera::platform
