#include "shell/gtk/test_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace limpera::shell {

std::unique_ptr<TestControl> TestControl::FromEnvironment(WebKitWebView* view, std::function<void()> close,
                                                          std::function<void(int, int)> resize) {
  const char* value = std::getenv("LIMPERA_TEST_SHELL_FD");
  if (!value || !*value) return nullptr;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  if (*end != '\0' || fd < 3 || fd > 1024 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return nullptr;
  return std::unique_ptr<TestControl>(new TestControl(static_cast<int>(fd), view, std::move(close), std::move(resize)));
}

TestControl::TestControl(int fd, WebKitWebView* view, std::function<void()> close, std::function<void(int, int)> resize)
    : fd_(fd), view_(view), close_(std::move(close)), resize_(std::move(resize)) {
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);  // not for the web processes
  channel_ = g_io_channel_unix_new(fd_);
  g_io_channel_set_encoding(channel_, nullptr, nullptr);
  watch_ = g_io_add_watch(channel_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &TestControl::onReadable, this);
}

TestControl::~TestControl() {
  if (watch_) g_source_remove(watch_);
  g_io_channel_unref(channel_);
}

void TestControl::send(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n <= 0) return;  // the test went away
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestControl::Event(std::string_view name) { send("event " + std::string(name)); }

gboolean TestControl::onReadable(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* self = static_cast<TestControl*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    self->watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();

  int width = 0;
  int height = 0;
  char rest = 0;
  if (command == "close") {
    self->close_();
  } else if (std::sscanf(command.c_str(), "resize %d %d%c", &width, &height, &rest) == 2 && width > 0 && height > 0 &&
             width <= 10000 && height <= 10000) {
    self->resize_(width, height);
    self->send("ok null");
  } else if (command.rfind("eval ", 0) == 0) {
    const std::string body = command.substr(5);
    webkit_web_view_call_async_javascript_function(
        self->view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<TestControl*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (!value) {
            self->send(std::string("error ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
          }
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          self->send(std::string("ok ") + (json ? json : "null"));
          g_free(json);
          g_object_unref(value);
        },
        self);
  } else {
    self->send("error comando desconhecido");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace limpera::shell
