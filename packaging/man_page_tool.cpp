// Build-time tool: writes the manual page limpera.1 to the path given,
// dated with the date given (the build's, SOURCE_DATE_EPOCH when set).
#include <cstdio>
#include <fstream>

#include "app/man_page.h"
#include "app/options.h"
#include "version/version.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: %s SAIDA DATA\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  const auto table = limpera::app::OptionTable();
  out << limpera::app::ManPage(table, limpera::kVersion, argv[2]);
  out.close();
  return out ? 0 : 1;
}
