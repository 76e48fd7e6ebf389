#pragma once
// Loads the window shell's module and creates its application.
#include <expected>
#include <memory>
#include <string>

#include "shell/window_shell.h"

namespace limpera::shell {

// File name of the shell module, looked up beside the executable: the GTK
// one under lib/limpera/ (installed tree or build tree); on Windows a
// WebView2 one beside the .exe, built apart (this tree has no WebView2
// SDK), with the same factory.
#if defined(_WIN32)
inline constexpr std::string_view kModuleFile = "limpera-shell-webview2.dll";
#else
inline constexpr std::string_view kModuleFile = "lib/limpera/liblimpera-shell-gtk.so";
#endif

// Whether the module file is there to be loaded.
bool ShellModuleInstalled();

// Name of the module's factory: extern "C" Application* (const AppInfo&,
// std::string& error). It returns nullptr and fills `error` when there is
// no application to be had (no display, toolkit refused to start).
inline constexpr const char* kFactorySymbol = "limpera_shell_create";
using Factory = Application* (*)(const AppInfo&, std::string&);

// The shell's application, or why there is none: the module is missing or
// broken, or the module returned no application.
std::expected<std::unique_ptr<Application>, std::string> LoadShell(const AppInfo& info);

}  // namespace limpera::shell
