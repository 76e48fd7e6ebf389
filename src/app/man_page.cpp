/*
 * Writes the manual page as troff text. ManPage walks the option table twice, first for the
 * synopsis and then for the detailed entries, with fixed Portuguese sections around them. Table
 * text and the version pass through escape, while the fixed sections are already written as troff.
 */
#include "app/man_page.h"

#include <fmt/format.h>

namespace limpera::app {
namespace {

// Backslashes doubled, hyphens as \- (so they copy and search as ASCII),
// and a line that would start with a control character ("." or "'")
// guarded by the zero-width \&.
std::string escape(std::string_view text) {
  std::string out;
  // Starts true because the caller may place the text at the start of a line, as ManPage does with
  // the help text.
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      // \e prints a backslash; a bare one would begin a troff escape.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace

std::string ManPage(std::span<const OptionHelp> options, std::string_view version) {
  std::string page;
  page += fmt::format(".TH LIMPERA 1 \"\" \"limpera {}\" \"Comandos do usuário\"\n", escape(version));
  page += ".SH NOME\nlimpera \\- manutenção de bancos PostgreSQL pela janela do limpera ou pelo navegador\n";
  page += ".SH SINOPSE\n.B limpera\n";
  for (const auto& o : options) {
    page += fmt::format(".RB [ \\-\\-{}", escape(o.name));
    if (o.takesValue) page += fmt::format(" \\fI{}\\fR", escape(o.name));
    page += " ]\n";
  }
  // This text bypasses escape, so edits must keep the troff forms by hand: hyphens of option names
  // as \-, and a dot at the start of a line only for a request.
  page +=
      ".SH DESCRIÇÃO\n"
      "O limpera analisa tabelas e índices de um servidor PostgreSQL e executa VACUUM FULL, VACUUM ANALYZE e "
      "REINDEX CONCURRENTLY, vigiando as sessões que bloqueiam o trabalho.\n"
      ".PP\nModos de execução:\n"
      ".TP\n.B janela nativa\n(sem opções) a interface abre numa janela própria; nenhuma porta de rede é aberta. "
      "Precisa de uma tela (DISPLAY ou WAYLAND_DISPLAY).\n"
      ".TP\n.BR \\-\\-browser \" ou \" \\-\\-web\n"
      "um servidor HTTP local (somente loopback) é iniciado e o navegador padrão é aberto nele.\n"
      ".TP\n.B \\-\\-no\\-browser\n"
      "o mesmo servidor, sem abrir nada; o endereço é impresso no terminal. Funciona sem tela.\n"
      ".SH OPÇÕES\n"
      "Cada opção aceita um ou dois hífens; o valor vem após um sinal de igual ou como o próximo argumento.\n";
  for (const auto& o : options) {
    // For "host", which takes a value, this gives ".B \-\-host \fIhost\fR": the name in bold, then
    // the value in italics.
    page += fmt::format(".TP\n.B \\-\\-{}", escape(o.name));
    if (o.takesValue) page += fmt::format(" \\fI{}\\fR", escape(o.name));
    page += '\n';
    page += escape(o.help);
    if (!o.defaultText.empty()) page += fmt::format(" (padrão: {})", escape(o.defaultText));
    page += "\n";
  }
  // Written by hand because the option table leaves out -h/--help.
  page += ".TP\n.BR \\-h \", \" \\-\\-help\nExibe a lista de opções e sai.\n";
  page +=
      ".SH ARQUIVOS\n"
      ".TP\n.I $XDG_DATA_HOME/limpera/\n"
      "configurações salvas, relatórios e logs/limpera.log (padrão de XDG_DATA_HOME: ~/.local/share).\n"
      ".SH STATUS DE SAÍDA\n0 ao encerrar normalmente; 1 quando a janela ou o servidor não pôde ser iniciado; "
      "2 para uma opção inválida.\n";
  return page;
}

}  // namespace limpera::app
