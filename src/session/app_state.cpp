#include "session/app_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace limpera::session {
namespace {

bool equalsToken(std::string_view given, const std::string& token) {
  if (given.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

std::string NewToken() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::fputs("limpera: fonte de números aleatórios indisponível\n", stderr);
    std::abort();
  }
  std::array<unsigned char, 48> b64{};  // 4 * ceil(32 / 3) + NUL
  const int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
  std::string out(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

AppState::AppState(std::string token) : token_(std::move(token)) {}

std::shared_ptr<AppState> NewAppState() { return std::make_shared<AppState>(NewToken()); }

bool AppState::Authorized(std::string_view headerToken, std::string_view queryToken) const {
  if (equalsToken(headerToken, token_)) return true;
  return equalsToken(queryToken, token_);
}

void AppState::SetOnShutdown(std::function<void()> callback) {
  std::lock_guard lock(mu);
  onShutdown_ = std::move(callback);
}

std::function<void()> AppState::OnShutdown() const {
  std::lock_guard lock(mu);
  return onShutdown_;
}

std::shared_ptr<SubscriberQueue> AppState::Subscribe() {
  auto q = std::make_shared<SubscriberQueue>();
  {
    std::lock_guard lock(subsMu_);
    subs_.insert(q);
  }
  // Checked after insertion so a concurrent BeginClosing cannot miss it.
  if (closing_.load()) q->Interrupt();
  return q;
}

void AppState::Unsubscribe(const std::shared_ptr<SubscriberQueue>& queue) {
  std::lock_guard lock(subsMu_);
  subs_.erase(queue);
}

void AppState::Broadcast(const Envelope& envelope) {
  std::vector<std::shared_ptr<SubscriberQueue>> targets;
  {
    std::lock_guard lock(subsMu_);
    targets.assign(subs_.begin(), subs_.end());
  }
  for (const auto& q : targets) q->TryPut(envelope);
}

std::shared_ptr<RunHandle> AppState::Run() const {
  std::lock_guard lock(mu);
  return run;
}

void AppState::SetRun(std::shared_ptr<RunHandle> handle) {
  std::lock_guard lock(mu);
  run = std::move(handle);
}

std::size_t AppState::SubscriberCount() const {
  std::lock_guard lock(subsMu_);
  return subs_.size();
}

void AppState::BeginClosing() {
  closing_.store(true);
  std::vector<std::shared_ptr<SubscriberQueue>> targets;
  {
    std::lock_guard lock(subsMu_);
    targets.assign(subs_.begin(), subs_.end());
  }
  for (const auto& q : targets) q->Interrupt();
}

}  // namespace limpera::session
