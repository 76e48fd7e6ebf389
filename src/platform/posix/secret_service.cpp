#include "platform/posix/secret_service.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace limpera::platform::posix {
namespace {

// The item of one data folder: limpera's schema, the folder's path.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.github.limpera.ProtectKey",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Asking the bus to start one would spawn programs on a machine without a
// desktop session (dbus-launch); without an address there is no keyring.
bool sessionBusKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

// One asynchronous call driven on a main context of the calling thread's
// own, so no loop of anyone else's is needed and the wait has its limit.
// The state is shared with the callback: a call given up on may still
// finish later, and must find it alive.
struct Call {
  bool done = false;
  bool ok = false;
  std::string value;
  bool hasValue = false;
  std::string error;
  GCancellable* cancel = g_cancellable_new();
  ~Call() { g_object_unref(cancel); }
};

enum class Op { Lookup, Store, Clear };

struct Finisher {
  std::shared_ptr<Call> call;
  Op op;
};

void finished(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Finisher> f(static_cast<Finisher*>(data));
  GError* err = nullptr;
  switch (f->op) {
    case Op::Lookup:
      if (gchar* v = secret_password_lookup_finish(result, &err)) {
        f->call->value = v;
        f->call->hasValue = true;
        secret_password_free(v);
      }
      break;
    case Op::Store:
      if (!secret_password_store_finish(result, &err) && !err) f->call->error = "o chaveiro recusou guardar a chave";
      break;
    case Op::Clear:
      // False without an error: there was nothing to remove.
      secret_password_clear_finish(result, &err);
      break;
  }
  f->call->ok = err == nullptr && f->call->error.empty();
  if (err) {
    f->call->error = err->message ? err->message : "erro desconhecido";
    f->call->ok = false;
    g_error_free(err);
  }
  f->call->done = true;
}

KeyringReply run(Op op, std::string_view folder, std::string_view secret, std::chrono::milliseconds limit) {
  KeyringReply reply;
  if (!sessionBusKnown()) {
    reply.problem = "sem barramento de sessão (DBUS_SESSION_BUS_ADDRESS)";
    return reply;
  }
  const std::string folderText(folder);
  const std::string secretText(secret);
  const std::string label = "limpera: chave das configurações salvas (" + folderText + ")";

  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto call = std::make_shared<Call>();
  auto* finisher = new Finisher{call, op};
  switch (op) {
    case Op::Lookup:
      secret_password_lookup(schema(), call->cancel, finished, finisher, "application", "limpera", "folder",
                             folderText.c_str(), nullptr);
      break;
    case Op::Store:
      secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secretText.c_str(), call->cancel,
                            finished, finisher, "application", "limpera", "folder", folderText.c_str(), nullptr);
      break;
    case Op::Clear:
      secret_password_clear(schema(), call->cancel, finished, finisher, "application", "limpera", "folder",
                            folderText.c_str(), nullptr);
      break;
  }
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(limit.count()) * 1000;
  bool cancelled = false;
  while (!call->done) {
    const gint64 now = g_get_monotonic_time();
    if (!cancelled && now >= deadline) {
      // Cancelling ends the call at once; past a short grace the call is
      // left to itself (its state stays shared with the callback).
      g_cancellable_cancel(call->cancel);
      cancelled = true;
    }
    if (cancelled && now >= deadline + 500 * 1000) break;
    // Wake at least every 50 ms to look at the clock.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);

  if (cancelled) {
    reply.timedOut = true;
    reply.problem = "o chaveiro da sessão não respondeu em " + std::to_string(limit.count()) + " ms";
    return reply;
  }
  if (!call->ok) {
    reply.problem = "chaveiro da sessão indisponível: " + call->error;
    return reply;
  }
  if (op == Op::Lookup) {
    reply.answer = call->hasValue ? KeyringAnswer::Found : KeyringAnswer::Absent;
    reply.secret = std::move(call->value);
  } else {
    reply.answer = KeyringAnswer::Found;
  }
  return reply;
}

}  // namespace

KeyringReply LookupKeyringSecret(std::string_view folder, std::chrono::milliseconds limit) {
  return run(Op::Lookup, folder, {}, limit);
}

KeyringReply StoreKeyringSecret(std::string_view folder, std::string_view secret, std::chrono::milliseconds limit) {
  return run(Op::Store, folder, secret, limit);
}

KeyringReply ClearKeyringSecret(std::string_view folder, std::chrono::milliseconds limit) {
  return run(Op::Clear, folder, {}, limit);
}

}  // namespace limpera::platform::posix
