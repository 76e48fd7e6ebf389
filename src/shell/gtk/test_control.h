#pragma once
// A control channel for the window's own tests, present only when the
// environment names one (LIMPERA_TEST_SHELL_FD=<inherited descriptor>).
// Through it a test drives the real page the way a user would, every
// request still travelling the custom scheme:
//   "eval <JavaScript function body>\n" → "ok <JSON result>\n" or "error <text>\n"
//                                         (the body may await; one line, run in order)
//   "close\n"                           → the window is asked to close, as by its close button
//   "resize <width> <height>\n"         → the window is asked to take that size, as by its frame
//                                         ("ok null"; the new size follows when the X server has it)
// and it reports "event load-finished\n" each time the page has loaded.
#include <functional>
#include <memory>
#include <string_view>

#include <webkit2/webkit2.h>

namespace limpera::shell {

class TestControl {
 public:
  // Nothing unless the variable names an open descriptor.
  static std::unique_ptr<TestControl> FromEnvironment(WebKitWebView* view, std::function<void()> close,
                                                      std::function<void(int, int)> resize);
  ~TestControl();

  void Event(std::string_view name);

 private:
  TestControl(int fd, WebKitWebView* view, std::function<void()> close, std::function<void(int, int)> resize);
  static gboolean onReadable(GIOChannel* channel, GIOCondition condition, gpointer self);
  void send(std::string_view line);

  int fd_;
  WebKitWebView* view_;
  std::function<void()> close_;
  std::function<void(int, int)> resize_;
  GIOChannel* channel_ = nullptr;
  guint watch_ = 0;
};

}  // namespace limpera::shell
