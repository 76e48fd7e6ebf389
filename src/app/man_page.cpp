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

// "\-\-port" or "\-p, \-\-port", bold, then " PORTA" in italics: one word
// for .B, whose blank-free arguments troff would otherwise run together.
std::string optionTerm(const OptionHelp& o) {
  std::string term;
  if (!o.shortName.empty()) term += fmt::format("\\fB\\-{}\\fR, ", escape(o.shortName));
  term += fmt::format("\\fB\\-\\-{}\\fR", escape(o.name));
  if (o.takesValue) term += fmt::format(" \\fI{}\\fR", escape(o.valueName.empty() ? o.name : o.valueName));
  return term;
}

// "[--port PORTA]" in a synopsis: an unpaddable blank inside the bracket
// keeps the option and its value apart and together.
std::string synopsisItem(const OptionHelp& o) {
  std::string item = fmt::format("[\\fB\\-\\-{}\\fR", escape(o.name));
  if (o.takesValue) item += fmt::format("\\ \\fI{}\\fR", escape(o.valueName.empty() ? o.name : o.valueName));
  return item + "]";
}

std::string optionEntries(std::span<const OptionHelp> options) {
  std::string out;
  for (const auto& o : options) {
    out += ".TP\n" + optionTerm(o) + "\n";
    out += escape(o.help);
    if (!o.defaultText.empty()) out += fmt::format(" (padrão: {})", escape(o.defaultText));
    out += "\n";
  }
  return out;
}

std::string synopsis(std::string_view lead, std::span<const OptionHelp> options) {
  std::string out = fmt::format(".PP\n\\fBlimpera\\fR{}", lead);
  for (const auto& o : options) {
    out += ' ';
    out += synopsisItem(o);
  }
  out += '\n';
  return out;
}

}  // namespace

std::string ManPage(std::span<const OptionHelp> options, std::string_view version, std::string_view date) {
  const auto diagnose = OptionTable(Command::Diagnose);
  const auto run = OptionTable(Command::Run);
  std::string page;
  page += fmt::format(".TH LIMPERA 1 \"{}\" \"limpera {}\" \"Comandos do usuário\"\n", escape(date), escape(version));
  page += ".SH NOME\nlimpera \\- manutenção de bancos PostgreSQL pela janela do limpera, pelo navegador ou pela linha de comando\n";
  page += ".SH SINOPSE\n";
  page += synopsis("", options);
  page += synopsis(" \\fBdiagnose\\fR", diagnose);
  page += synopsis(" \\fBrun\\fR", run);
  page +=
      ".SH DESCRIÇÃO\n"
      "O limpera analisa tabelas e índices de um servidor PostgreSQL e executa VACUUM FULL, VACUUM ANALYZE e "
      "REINDEX CONCURRENTLY, vigiando as sessões que bloqueiam o trabalho.\n"
      ".PP\nModos de execução:\n"
      ".TP\n.B janela nativa\n(sem opções) a interface abre numa janela própria; nenhuma porta de rede é aberta. "
      "Precisa de uma tela (DISPLAY ou WAYLAND_DISPLAY).\n"
      ".TP\n.BR \\-\\-browser \" ou \" \\-\\-web\n"
      "um servidor HTTP local (somente loopback) é iniciado e o navegador padrão é aberto nele. Quando o navegador "
      "não abre (o Chromium, por exemplo, recusa\\-se a rodar como root), o limpera diz isso e continua servindo no "
      "endereço impresso.\n"
      ".TP\n.B \\-\\-no\\-browser\n"
      "o mesmo servidor, sem abrir nada; o endereço é impresso no terminal. Funciona sem tela.\n"
      ".TP\n.BR diagnose \" e \" run\n"
      "o trabalho da página sem página: para um terminal, um script ou o cron (ver SUBCOMANDOS).\n"
      ".SH OPÇÕES\n"
      "Cada opção aceita um ou dois hífens; o valor vem após um sinal de igual ou como o próximo argumento.\n";
  page += optionEntries(options);
  page += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nExibe a lista de opções e sai.\n";
  page +=
      ".SH SUBCOMANDOS\n"
      ".TP\n.B diagnose\n" + escape(CommandHelp(Command::Diagnose)) + ".\n"
      ".TP\n.B run\n" + escape(CommandHelp(Command::Run)) + ": os ciclos, o vigia de bloqueios (sessões que "
      "escrevem nunca são sinalizadas), a fase de índices e o relatório guardado, que a página lista.\n"
      ".PP\nAs opções de conexão são as do psql. Depois do subcomando, \\fB\\-h\\fR é o servidor; a ajuda é "
      "\\fB\\-\\-help\\fR. O que não é dado vem das variáveis e arquivos da libpq, como no psql (ver AMBIENTE). "
      "Não há opção de senha: ela vem de PGPASSWORD, do ~/.pgpass, da conexão salva pela página (para o mesmo "
      "servidor, porta e usuário) ou, num terminal, de uma pergunta sem eco.\n"
      ".PP\nNum terminal, a saída de erro mostra uma linha de progresso (tabela i de n, a fase do comando em "
      "curso, uma barra); fora dele, uma linha por acontecimento. A saída padrão recebe o resumo, ou, com "
      "\\fB\\-\\-json\\fR, só o JSON. Ctrl+C (SIGINT) ou SIGTERM cancela a execução: o comando em curso é "
      "interrompido e o relatório, guardado.\n"
      ".SS Opções de diagnose\n";
  page += optionEntries(diagnose);
  page += ".SS Opções de run\n";
  page += optionEntries(run);
  page +=
      ".SH AMBIENTE\n"
      ".TP\n.BR PGHOST \", \" PGPORT \", \" PGUSER \", \" PGDATABASE\n"
      "o servidor, a porta, o usuário e o banco quando as opções não os dão; também preenchem o formulário de "
      "conexão da página quando nada está salvo.\n"
      ".TP\n.B PGPASSWORD\na senha (prefira o ~/.pgpass: a variável é visível a quem lê o ambiente do processo).\n"
      ".TP\n.BR PGPASSFILE \" (padrão: ~/.pgpass)\"\n"
      "o arquivo de senhas da libpq; a página também o consulta quando a senha fica em branco.\n"
      ".TP\n.BR PGSERVICE \", \" PGSERVICEFILE\n"
      "um serviço de pg_service.conf (~/.pg_service.conf ou o do sistema) com os parâmetros da conexão.\n"
      ".TP\n.B PGSSLMODE\n"
      "o modo TLS; sem ele, o limpera pede TLS sem verificar o certificado e, se o servidor recusar, tenta uma "
      "vez sem TLS.\n"
      ".TP\n.B LOCALAPPDATA\na pasta de dados é $LOCALAPPDATA/limpera quando definida.\n"
      ".TP\n.B XDG_DATA_HOME\nsenão, $XDG_DATA_HOME/limpera (padrão: ~/.local/share/limpera).\n"
      ".SH ARQUIVOS\n"
      ".TP\n.I $LOCALAPPDATA/limpera/\n"
      "a pasta de dados quando LOCALAPPDATA está definida; senão\n"
      ".IR $XDG_DATA_HOME/limpera/ ,\n"
      "e sem XDG_DATA_HOME,\n"
      ".IR ~/.local/share/limpera/ .\n"
      "Tudo nela é privado do usuário (pastas 0700, arquivos 0600):\n"
      ".RS\n"
      ".TP\n.I .limpera\\-conf\na conexão salva pela página, com a senha, cifrada (AES\\-256\\-GCM).\n"
      ".TP\n.I .limpera\\-prefs\nas preferências da verificação de atualização, cifradas do mesmo modo.\n"
      ".TP\n.I .limpera\\-key\n"
      "a chave dessa cifra, quando não há chaveiro da sessão; havendo um (GNOME Keyring, KWallet, pelo Secret "
      "Service), a chave fica nele e este arquivo deixa de existir.\n"
      ".TP\n.I reports/\num relatório JSON por execução e por análise salva.\n"
      ".TP\n.I logs/limpera.log\no registro de tudo o que o limpera fez.\n"
      ".RE\n"
      ".TP\n.IR ~/.pgpass \", \" ~/.pg_service.conf\nos arquivos da libpq (ver AMBIENTE).\n"
      ".SH STATUS DE SAÍDA\n"
      "0 ao encerrar normalmente; 1 quando a janela ou o servidor não pôde ser iniciado; 2 para uma opção "
      "inválida.\n"
      ".PP\nDe diagnose e run: 0 quando a análise ou a execução terminou; 1 quando falhou (conexão, senha, "
      "análise) ou foi cancelada; 2 para uma opção inválida; 3 quando alguma tabela ficou bloqueada ou foi "
      "pulada.\n"
      ".SH EXEMPLOS\n"
      "Analisar o banco loja em JSON:\n"
      ".PP\n.nf\nlimpera diagnose \\-h db1 \\-U dba \\-d loja \\-\\-json\n.fi\n"
      ".PP\nManutenção rápida todo domingo às 3h, pelo cron, com a senha no ~/.pgpass:\n"
      ".PP\n.nf\n0 3 * * 0  limpera run \\-h db1 \\-U dba \\-d loja \\-\\-quick \\-\\-never\\-terminate "
      ">>/var/log/limpera\\-loja.log 2>&1\n.fi\n";
  return page;
}

}  // namespace limpera::app
