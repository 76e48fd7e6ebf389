#include "app/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

namespace limpera::app {
namespace {

constexpr std::array<std::string_view, 6> kLongNames = {"version", "browser", "web", "no-browser", "host", "port"};
constexpr std::array<std::string_view, 2> kValueNames = {"host", "port"};
constexpr std::array<std::string_view, 2> kCommandNames = {"diagnose", "run"};

bool contains(auto const& list, std::string_view name) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

// CLI11 reads "-browser" as the short flags -b -r -o …; turn a single-dash
// spelling of one of our long names into the double-dash one. Values are
// left alone ("--host -x" keeps "-x" as the host), and so is everything
// after "--" or a subcommand, whose options are psql's ("-hdb1" is -h db1).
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
    if (a == "--" || contains(kCommandNames, a)) {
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
  fmt->label("Subcommands", "Subcomandos");
  fmt->label("SUBCOMMAND", "SUBCOMANDO");
  fmt->label("SUBCOMMANDS", "SUBCOMANDOS");
  fmt->label("TEXT", "TEXTO");
  fmt->label("INT", "INTEIRO");  // no accented letter: CLI11 aligns columns by bytes
  app.option_defaults()->group("Opções");
  app.set_help_flag("-h,--help", "Exibe esta ajuda e sai");
}

// Numbers are taken as text and read here, so that every complaint about a
// value is ours, in the program's language, and names the allowed range.
struct NumberTexts {
  std::string port;
  std::string cmdPort;
  std::string threshold;
  std::string minDead;
  std::string maxCycles;
};

struct Declared {
  CLI::App* diagnose = nullptr;
  CLI::App* run = nullptr;
  // Long name → what the manual calls its value (ASCII in the help: CLI11
  // aligns its columns by bytes).
  std::map<std::string, std::string> valueNames;
};

void connectionOptions(CLI::App& sub, CommandOptions& c, NumberTexts& n, Declared& d) {
  sub.add_option("-h,--host", c.host, "Servidor: nome, endereço ou pasta do socket (padrão: PGHOST, o serviço ou o socket local)")
      ->type_name("HOST");
  sub.add_option("-p,--port", n.cmdPort, "Porta do servidor (padrão: PGPORT ou 5432)")->type_name("PORTA");
  sub.add_option("-U,--username", c.user, "Usuário do banco (padrão: PGUSER ou o usuário do sistema)")->type_name("USUARIO");
  sub.add_option("-d,--dbname", c.dbname, "Banco de dados (padrão: PGDATABASE ou o nome do usuário)")->type_name("BANCO");
  sub.add_option("--threshold", n.threshold, "Limiar de tuplas mortas, em % das vivas")->type_name("PCT")->default_str("1");
  sub.add_option("--min-dead", n.minDead, "Mínimo de tuplas mortas de uma tabela candidata")->type_name("N")->default_str("100");
  d.valueNames.insert({{"host", "HOST"}, {"port", "PORTA"}, {"username", "USUÁRIO"}, {"dbname", "BANCO"},
                       {"threshold", "PCT"}, {"min-dead", "N"}});
}

// The one option table: parsing, the usage listing and the manual page
// all come from here.
Declared declare(CLI::App& app, Options& o, NumberTexts& n) {
  Declared d;
  app.add_flag("--version", o.version, "Exibe a versão do limpera e sai");
  app.add_flag("--browser", o.browser, "Abrir no navegador web em vez da janela nativa");
  app.add_flag("--web", o.web, "Alias de --browser");
  app.add_flag("--no-browser", o.noBrowser, "Não abrir janela nativa nem navegador (modo headless)");
  app.add_option("--host", o.host, "Endereço de bind")->default_str("127.0.0.1");
  app.add_option("--port", n.port, "Porta HTTP (padrão: automática)")->type_name("INTEIRO");
  d.valueNames = {{"host", "ENDEREÇO"}, {"port", "PORTA"}};

  CommandOptions& c = o.cmd;
  d.diagnose = app.add_subcommand(CommandName(Command::Diagnose), CommandHelp(Command::Diagnose));
  d.run = app.add_subcommand(CommandName(Command::Run), CommandHelp(Command::Run));
  for (CLI::App* sub : {d.diagnose, d.run}) {
    sub->option_defaults()->group("Opções");
    // -h is the host here, as in psql.
    sub->set_help_flag("--help", "Exibe esta ajuda e sai");
    sub->allow_extras();
  }
  Declared subNames;
  connectionOptions(*d.diagnose, c, n, subNames);
  d.diagnose->add_flag("--json", c.json, "Escreve na saída padrão a resposta da análise em JSON, e nada mais");
  connectionOptions(*d.run, c, n, subNames);
  d.run->add_flag("--quick", c.quick, "VACUUM ANALYZE em vez de VACUUM FULL ANALYZE (sem bloqueio exclusivo)");
  d.run->add_flag("--no-reindex", c.noReindex, "Sem a fase de REINDEX CONCURRENTLY depois dos ciclos");
  d.run->add_flag("--all-indexes", c.allIndexes,
                  "Recriar todos os índices de todas as tabelas, não só os inchados acima do limiar");
  d.run->add_option("--table", c.table, "Só esta tabela (esquema.nome)")->type_name("TABELA");
  d.run->add_option("--max-cycles", n.maxCycles, "Máximo de ciclos")->type_name("N")->default_str("10");
  d.run->add_flag("--never-terminate", c.neverTerminate,
                  "Nunca encerrar sessões: bloqueadores podem ter o comando cancelado, nunca a sessão encerrada");
  d.run->add_flag("--online", c.online,
                  "Reescrever online (REPACK (CONCURRENTLY), PostgreSQL 19+) onde o servidor puder; transações com "
                  "snapshot anterior (REPEATABLE READ, pg_dump) leem a tabela vazia depois dela");
  d.run->add_flag("--json", c.json, "Escreve na saída padrão o relatório da execução em JSON, e nada mais");
  for (auto& [k, v] : subNames.valueNames) d.valueNames.emplace("cmd:" + k, v);
  d.valueNames.emplace("cmd:table", "TABELA");
  d.valueNames.emplace("cmd:max-cycles", "N");
  return d;
}

std::optional<std::int64_t> readInteger(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  if (text.starts_with('+')) text.remove_prefix(1);
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::optional<double> readDecimal(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The complaint about a value, or nothing when it is good.
std::optional<std::string> intIn(const std::string& text, const char* option, std::int64_t lo, std::int64_t hi,
                                 std::int64_t& out) {
  auto v = readInteger(text);
  if (!v || *v < lo || *v > hi)
    return "valor inválido para " + std::string(option) + ": \"" + text + "\" (esperado um número inteiro de " +
           std::to_string(lo) + " a " + std::to_string(hi) + ")";
  out = *v;
  return std::nullopt;
}

std::optional<std::string> readNumbers(const NumberTexts& n, Options& o) {
  std::int64_t v = 0;
  if (!n.port.empty()) {
    if (auto bad = intIn(n.port, "--port", 0, 65535, v)) return bad;
    o.port = static_cast<int>(v);
  }
  if (!n.cmdPort.empty()) {
    if (auto bad = intIn(n.cmdPort, "--port", 1, 65535, v)) return bad;
    o.cmd.port = static_cast<int>(v);
  }
  if (!n.minDead.empty()) {
    if (auto bad = intIn(n.minDead, "--min-dead", 0, std::int64_t{1} << 53, v)) return bad;
    o.cmd.minDead = v;
  }
  if (!n.maxCycles.empty()) {
    if (auto bad = intIn(n.maxCycles, "--max-cycles", 1, 1000, v)) return bad;
    o.cmd.maxCycles = static_cast<int>(v);
  }
  if (!n.threshold.empty()) {
    auto t = readDecimal(n.threshold);
    if (!t || *t < 0 || *t > 100)
      return "valor inválido para --threshold: \"" + n.threshold + "\" (esperado um número de 0 a 100)";
    o.cmd.threshold = *t;
  }
  return std::nullopt;
}

// CLI11's own complaints that can still reach us (values are read as text,
// stray arguments are collected): said again in our words. The option's
// name leads CLI11's text ("--port: 1 required …").
std::string portugueseReason(const CLI::ParseError& e) {
  const std::string what = e.what();
  const std::string option = what.substr(0, what.find(':'));
  const bool named = option.starts_with('-') && option.find(' ') == std::string::npos;
  if (named && what.find("required") != std::string::npos) return "a opção " + option + " precisa de um valor";
  if (named && what.find("at most") != std::string::npos) return "a opção " + option + " foi dada mais de uma vez";
  if (named && (what.find("does not take") != std::string::npos || what.find("flag") != std::string::npos))
    return "a opção " + option + " não aceita valor";
  if (named) return "uso inválido da opção " + option;
  return "argumentos inválidos";
}

// What was left over, told as the first unknown option or stray argument.
std::optional<std::string> leftover(const std::vector<std::string>& extras) {
  if (extras.empty()) return std::nullopt;
  const std::string& first = extras.front();
  if (first.size() > 1 && first[0] == '-') return "opção desconhecida: " + first.substr(0, first.find('='));
  return "argumento inesperado: " + first;
}

std::vector<OptionHelp> tableOf(const CLI::App& app, const Declared& d, const char* prefix) {
  std::vector<OptionHelp> table;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_lnames().empty()) continue;  // -h/--help is CLI11's own
    if (opt->get_lnames().front() == "help") continue;
    OptionHelp row;
    row.name = opt->get_lnames().front();
    row.takesValue = opt->get_expected_max() > 0;
    row.help = opt->get_description();
    row.defaultText = opt->get_default_str();
    if (!opt->get_snames().empty()) row.shortName = opt->get_snames().front();
    if (row.takesValue) {
      auto it = d.valueNames.find(prefix + row.name);
      row.valueName = it != d.valueNames.end() ? it->second : "VALOR";
    }
    table.push_back(std::move(row));
  }
  return table;
}

// A subcommand's usage line names the program too ("Uso: limpera run …").
std::string helpOf(const CLI::App& shown) { return shown.get_parent() ? shown.help("limpera") : shown.help(); }

}  // namespace

std::string CommandName(Command command) {
  switch (command) {
    case Command::Diagnose: return "diagnose";
    case Command::Run: return "run";
    case Command::None: break;
  }
  return {};
}

std::string CommandHelp(Command command) {
  switch (command) {
    case Command::Diagnose:
      return "Analisa um banco (tabelas com tuplas mortas, inchaço estimado, espaço recuperável) sem alterar nada";
    case Command::Run:
      return "Executa a manutenção de um banco, com o vigia de bloqueios e o relatório, como a página";
    case Command::None: break;
  }
  return {};
}

std::vector<OptionHelp> OptionTable() { return OptionTable(Command::None); }

std::vector<OptionHelp> OptionTable(Command command) {
  Options o;
  NumberTexts n;
  CLI::App app{"limpera — Manutenção PostgreSQL", "limpera"};
  const Declared d = declare(app, o, n);
  switch (command) {
    case Command::None: return tableOf(app, d, "");
    case Command::Diagnose: return tableOf(*d.diagnose, d, "cmd:");
    case Command::Run: return tableOf(*d.run, d, "cmd:");
  }
  return {};
}

std::expected<Options, int> ParseOptions(const std::vector<std::string>& args, std::ostream& err) {
  Options o;
  NumberTexts n;
  CLI::App app{"limpera — Manutenção PostgreSQL", "limpera"};
  portugueseFrame(app);
  const Declared d = declare(app, o, n);
  app.allow_extras();
  app.require_subcommand(0, 1);

  auto usage = [&](const std::string& reason) {
    const CLI::App* shown = &app;
    if (d.diagnose->parsed()) shown = d.diagnose;
    if (d.run->parsed()) shown = d.run;
    err << "limpera: " << reason << "\n" << helpOf(*shown);
    return std::unexpected(2);
  };

  // CLI11 wants the arguments last-first.
  std::vector<std::string> reversed = normalised(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* shown = d.diagnose->parsed() ? d.diagnose : d.run->parsed() ? d.run : &app;
    err << helpOf(*shown);
    return std::unexpected(0);
  } catch (const CLI::CallForAllHelp&) {
    err << app.help("", CLI::AppFormatMode::All);
    return std::unexpected(0);
  } catch (const CLI::ParseError& e) {
    return usage(portugueseReason(e));
  }
  for (const CLI::App* sub : {d.diagnose, d.run})
    if (auto bad = leftover(sub->remaining())) return usage(*bad);
  if (auto bad = leftover(app.remaining())) return usage(*bad);
  if (d.diagnose->parsed()) o.command = Command::Diagnose;
  if (d.run->parsed()) o.command = Command::Run;
  if (o.command != Command::None) {
    // The page's options mean nothing to a subcommand; taking them silently
    // would let a typo ("--port" before the subcommand) pass unnoticed.
    for (const char* name : {"--version", "--browser", "--web", "--no-browser", "--host", "--port"}) {
      if (app.get_option(name)->count() > 0)
        return usage(std::string(name) + " não se usa com " + CommandName(o.command) + " (as opções vêm depois dele)");
    }
  }
  if (auto bad = readNumbers(n, o)) return usage(*bad);
  return o;
}

}  // namespace limpera::app
