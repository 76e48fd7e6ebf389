#pragma once
// The command line: the run modes of the page, and the subcommands that do
// the page's work from a shell or a scheduler (diagnose, run).
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace limpera::app {

enum class Command { None, Diagnose, Run };

// The options of `limpera diagnose` and `limpera run`. The connection
// options are psql's (-h, -p, -U, -d); what is not given is libpq's to fill
// in (PGHOST, …, the service file, ~/.pgpass). There is no password option.
struct CommandOptions {
  std::string host{};    // empty: libpq's default
  int port = 0;        // 0: libpq's default
  std::string user{};    // empty: libpq's default
  std::string dbname{};  // empty: libpq's default
  double threshold = 1.0;      // dead-tuple share in percent
  std::int64_t minDead = 100;  // dead tuples that make a table a candidate
  bool json = false;           // the reply or report on standard output, nothing else there
  // run only
  bool quick = false;      // VACUUM ANALYZE instead of VACUUM FULL ANALYZE
  bool noReindex = false;  // no index phase
  bool allIndexes = false; // the index phase rebuilds every table whole, not only bloated indexes
  std::string table{};       // one table only
  int maxCycles = 10;
  bool neverTerminate = false;
  bool online = false;  // full mode rewrites online where the server can (REPACK (CONCURRENTLY), 19+)
};

struct Options {
  bool version = false;
  bool browser = false;
  bool web = false;
  bool noBrowser = false;
  std::string host = "127.0.0.1";
  int port = 0;
  Command command = Command::None;
  CommandOptions cmd;
};

// Parses the arguments after the program name. Long options of the run
// modes take one or two leading dashes ("-browser" == "--browser"); values
// follow "=" or come as the next argument. After a subcommand the options
// are psql's: -h is the host there, and only --help shows help.
// On -h/--help the usage goes to `err` and the result is the exit status 0;
// on an unknown option, a stray argument, a missing or bad value (a port
// outside 0–65535 too) a line "limpera: <reason>" in Portuguese and the
// usage go to `err` and the result is 2.
std::expected<Options, int> ParseOptions(const std::vector<std::string>& args, std::ostream& err);

// One row of the option table, as the usage listing shows it.
struct OptionHelp {
  std::string name;  // long name without dashes
  bool takesValue = false;
  std::string help;
  std::string defaultText;  // empty when the option has no default to show
  std::string shortName{};  // one letter without the dash, or empty
  std::string valueName{};  // what the value is called in the manual ("PORTA"); empty: none
};

// The options ParseOptions accepts, in the order of the usage listing
// (without -h/--help): those of the run modes, or those of a subcommand.
std::vector<OptionHelp> OptionTable();
std::vector<OptionHelp> OptionTable(Command command);

// The subcommand's name as typed ("diagnose", "run") and its one-line help.
std::string CommandName(Command command);
std::string CommandHelp(Command command);

}  // namespace limpera::app
