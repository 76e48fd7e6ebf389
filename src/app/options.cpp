#include "app/options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <string_view>

namespace limpera::app {
namespace {

constexpr std::array<std::string_view, 6> kLongNames = {"version", "browser", "web", "no-browser", "host", "port"};
constexpr std::array<std::string_view, 2> kValueNames = {"host", "port"};

bool contains(auto const& list, std::string_view name) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

// CLI11 reads "-browser" as the short flags -b -r -o …; turn a single-dash
// spelling of one of our long names into the double-dash one. Values are
// left alone ("--host -x" keeps "-x" as the host), and so is everything
// after "--".
std::vector<std::string> normalised(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool valueNext = false;
  bool rest = false;
  for (const auto& a : args) {
    if (rest || valueNext) {
      out.push_back(a);
      valueNext = false;
      continue;
    }
    if (a == "--") {
      rest = true;
      out.push_back(a);
      continue;
    }
    std::string arg = a;
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      const std::string_view name = std::string_view(arg).substr(1, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 1);
      if (contains(kLongNames, name)) arg.insert(0, "-");
    }
    if (arg.starts_with("--") && arg.find('=') == std::string::npos && contains(kValueNames, std::string_view(arg).substr(2)))
      valueNext = true;
    out.push_back(std::move(arg));
  }
  return out;
}

// The words CLI11 writes around our own texts in --help, in the language
// of the rest of the program. Must run before the options are added (the
// group name is taken at that moment).
void portugueseFrame(CLI::App& app) {
  auto fmt = app.get_formatter();
  fmt->label("Usage", "Uso");
  fmt->label("OPTIONS", "OPÇÕES");
  fmt->label("REQUIRED", "OBRIGATÓRIO");
  fmt->label("Positionals", "Posicionais");
  fmt->label("TEXT", "TEXTO");
  fmt->label("INT", "INTEIRO");  // no accented letter: CLI11 aligns columns by bytes
  app.option_defaults()->group("Opções");
  app.set_help_flag("-h,--help", "Exibe esta ajuda e sai");
}

// The one option table: parsing, the usage listing and the manual page
// all come from here.
void declare(CLI::App& app, Options& o) {
  app.add_flag("--version", o.version, "Exibe a versão do limpera e sai");
  app.add_flag("--browser", o.browser, "Abrir no navegador web em vez da janela nativa");
  app.add_flag("--web", o.web, "Alias de --browser");
  app.add_flag("--no-browser", o.noBrowser, "Não abrir janela nativa nem navegador (modo headless)");
  app.add_option("--host", o.host, "Endereço de bind")->default_str("127.0.0.1");
  app.add_option("--port", o.port, "Porta HTTP (padrão: automática)")->check(CLI::Range(0, 65535).description(""));
}

}  // namespace

std::vector<OptionHelp> OptionTable() {
  Options o;
  CLI::App app{"limpera — Manutenção PostgreSQL", "limpera"};
  declare(app, o);
  std::vector<OptionHelp> table;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_lnames().empty()) continue;  // -h/--help is CLI11's own
    if (opt->get_lnames().front() == "help") continue;
    OptionHelp row;
    row.name = opt->get_lnames().front();
    row.takesValue = opt->get_expected_max() > 0;
    row.help = opt->get_description();
    row.defaultText = opt->get_default_str();
    table.push_back(std::move(row));
  }
  return table;
}

std::expected<Options, int> ParseOptions(const std::vector<std::string>& args, std::ostream& err) {
  Options o;
  CLI::App app{"limpera — Manutenção PostgreSQL", "limpera"};
  portugueseFrame(app);
  declare(app, o);

  // CLI11 wants the arguments last-first.
  std::vector<std::string> reversed = normalised(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    err << app.help();
    return std::unexpected(0);
  } catch (const CLI::CallForAllHelp&) {
    err << app.help("", CLI::AppFormatMode::All);
    return std::unexpected(0);
  } catch (const CLI::ParseError& e) {
    err << "limpera: " << e.what() << "\n" << app.help();
    return std::unexpected(2);
  }
  return o;
}

}  // namespace limpera::app
