#pragma once
// The command line.
#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace limpera::app {

struct Options {
  bool version = false;
  bool browser = false;
  bool web = false;
  bool noBrowser = false;
  std::string host = "127.0.0.1";
  int port = 0;
};

// Parses the arguments after the program name. Long options take one or
// two leading dashes ("-browser" == "--browser"); values follow "=" or come
// as the next argument. On -h/--help the usage goes to `err` and the result
// is the exit status 0; on an unknown option or bad value (a port outside
// 0–65535 too) an error line and the usage go to `err` and the result is 2.
std::expected<Options, int> ParseOptions(const std::vector<std::string>& args, std::ostream& err);

// One row of the option table, as the usage listing shows it.
struct OptionHelp {
  std::string name;  // long name without dashes
  bool takesValue = false;
  std::string help;
  std::string defaultText;  // empty when the option has no default to show
};

// The options ParseOptions accepts, in the order of the usage listing
// (without -h/--help).
std::vector<OptionHelp> OptionTable();

}  // namespace limpera::app
