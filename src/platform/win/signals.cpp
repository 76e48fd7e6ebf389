#include "platform/signals.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/win/wide_text.h"

// Windows has no signals to block. Requests to end arrive two ways, both
// handed to Wait() through an event:
//   - the console's control events (Ctrl+C, Ctrl+Break, its window
//     closing), on a thread the system starts for the handler;
//   - the end of the session (log-off, shut-down, restart), as window
//     messages. SetConsoleCtrlHandler's documentation: "If a console
//     application loads the gdi32.dll or user32.dll library, the
//     HandlerRoutine function ... does not get called for the
//     CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT events ... To receive events
//     when a user signs out or the device shuts down in these
//     circumstances, create a hidden window in your console application,
//     and then handle the WM_QUERYENDSESSION and WM_ENDSESSION window
//     messages". This program loads user32 (OpenSSL and libpq link it), so
//     a hidden top-level window on a thread of its own listens for them. (A
//     message-only window would not do: it is no top-level window, and the
//     session's end is announced only to those.)
// Wine's end of session (wineboot -e) sends these two messages too, and
// scripts/test-windows ends a run that way; the console's close event and
// the time limits Windows sets for each only a real Windows shows.
namespace limpera::platform {

namespace {

// How long the program may take to shut down in order once asked to end by
// the session: longer than its wait for a cancelled maintenance run (10 s),
// so a VACUUM FULL in flight is cancelled and recorded before the process
// goes.
constexpr DWORD kSessionEndAllowanceMs = 15000;

constexpr wchar_t kWindowClass[] = L"limpera-session-end";

struct ConsoleWatch {
  win::UniqueHandle arrived;  // an interrupt or termination request is pending
  win::UniqueHandle wake;     // Wake() was called
  win::UniqueHandle gone;     // the watch ended: the program has shut down
  std::atomic<int> pending{0};
  std::thread window;         // the hidden window's thread, when it could start
  std::mutex windowMu;        // guards the two below
  HWND hwnd = nullptr;        // the hidden window, once made
  bool stopping = false;      // the watch is ending: no window is to stay
};

}  // namespace

struct SignalWatch::State : ConsoleWatch {};

namespace {

std::mutex watchMutex;
ConsoleWatch* current = nullptr;  // the live watch, under watchMutex

// Ctrl+C is an interrupt; every other event asks the program to end.
int signalOf(DWORD event) { return event == CTRL_C_EVENT ? SIGINT : SIGTERM; }

// Raises `sig` for Wait() and returns a handle of its own on the watch's
// "gone" event (closed by the caller), so a wait on it outlives the watch;
// nullptr when no watch is live.
HANDLE raise(int sig) {
  std::lock_guard lock(watchMutex);
  if (!current) return nullptr;
  current->pending.store(sig);
  ::SetEvent(current->arrived.Get());
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), current->gone.Get(), ::GetCurrentProcess(), &own, SYNCHRONIZE, FALSE,
                         0))
    return INVALID_HANDLE_VALUE;
  return own;
}

// Waits (at most `ms`) for the program to shut down after `sig`.
void raiseAndWait(int sig, DWORD ms) {
  HANDLE gone = raise(sig);
  if (gone == nullptr || gone == INVALID_HANDLE_VALUE) return;
  ::WaitForSingleObject(gone, ms);
  ::CloseHandle(gone);
}

// What the system allows the handler of a close event (the console window
// closed, "End task"), a fixed limit the program cannot lengthen; the
// handler returns a little before, so the end is its own.
DWORD closeAllowanceMs() {
  UINT timeout = 0;
  if (!::SystemParametersInfoW(SPI_GETHUNGAPPTIMEOUT, 0, &timeout, 0) || timeout == 0) timeout = 5000;
  return timeout > 500 ? timeout - 250 : timeout;
}

LRESULT CALLBACK sessionWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Never refused; the reason is what Windows shows while the program
      // finishes what it was doing.
      ::ShutdownBlockReasonCreate(hwnd, L"limpera está encerrando a manutenção em andamento");
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        // The process may be ended as soon as this returns: it returns
        // once the program has shut down, or after the allowance.
        raiseAndWait(SIGTERM, kSessionEndAllowanceMs);
      }
      ::ShutdownBlockReasonDestroy(hwnd);
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

// The hidden window's thread: creates the window (never shown: a window
// only has to exist to hear of the session's end) and pumps its messages
// until it is closed. Without a desktop (a service) there is no window and
// the thread ends at once.
void runSessionWindow(ConsoleWatch* watch) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = sessionWindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  HWND hwnd = ::CreateWindowExW(0, kWindowClass, L"limpera", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                                nullptr);
  if (!hwnd) return;
  {
    std::lock_guard lock(watch->windowMu);
    if (watch->stopping) {
      ::DestroyWindow(hwnd);
      return;
    }
    watch->hwnd = hwnd;
  }
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

}  // namespace

namespace detail {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  // For the close event (and the log-off and shut-down events where the
  // system still sends them) the process ends as soon as this handler
  // returns: it waits for the program to shut down in order, within what
  // the system allows.
  const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!ending) {
    HANDLE gone = raise(signalOf(event));
    if (gone == nullptr) return FALSE;
    if (gone != INVALID_HANDLE_VALUE) ::CloseHandle(gone);
    return TRUE;
  }
  {
    std::lock_guard lock(watchMutex);
    if (!current) return FALSE;
  }
  raiseAndWait(SIGTERM, event == CTRL_CLOSE_EVENT ? closeAllowanceMs() : kSessionEndAllowanceMs);
  return TRUE;
}

}  // namespace detail

SignalWatch::SignalWatch() : state_(std::make_unique<State>()) {
  state_->arrived = win::UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  state_->wake = win::UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  state_->gone = win::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ok()) return;
  {
    std::lock_guard lock(watchMutex);
    current = state_.get();
  }
  // A program started with Ctrl+C ignored (a background job) takes it back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(detail::OnConsoleEvent, TRUE);
  try {
    state_->window = std::thread(runSessionWindow, state_.get());
  } catch (...) {
    // No thread: the console's events still arrive.
  }
}

SignalWatch::~SignalWatch() {
  ::SetConsoleCtrlHandler(detail::OnConsoleEvent, FALSE);
  {
    std::lock_guard lock(watchMutex);
    if (current == state_.get()) current = nullptr;
    // A handler waiting for the program's end holds a handle of its own on
    // `gone`: it returns now.
    if (state_->gone.Ok()) ::SetEvent(state_->gone.Get());
  }
  if (state_->window.joinable()) {
    // The window's thread ends when its window closes; one that makes its
    // window after this point sees `stopping` and leaves at once. Posted,
    // the close waits for a session's end being handled, which `gone` has
    // just let go.
    HWND hwnd = nullptr;
    {
      std::lock_guard lock(state_->windowMu);
      state_->stopping = true;
      hwnd = state_->hwnd;
    }
    if (hwnd) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    state_->window.join();
  }
}

bool SignalWatch::ok() const { return state_->arrived.Ok() && state_->wake.Ok() && state_->gone.Ok(); }

int SignalWatch::Wait() {
  if (!ok()) return -1;
  HANDLE both[2] = {state_->arrived.Get(), state_->wake.Get()};
  const DWORD r = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) return state_->pending.exchange(0);
  if (r == WAIT_OBJECT_0 + 1) return 0;
  return -1;
}

void SignalWatch::Wake() {
  if (state_->wake.Ok()) ::SetEvent(state_->wake.Get());
}

// A send to a peer that went away returns an error on Windows; there is no
// signal to ignore.
void IgnoreBrokenPipe() {}

}  // namespace limpera::platform
