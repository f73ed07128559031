#include "thread/kept_registry.h"

namespace kelvora::thread {

KeptRegistry& keptRegistry() {
  static auto* r = new KeptRegistry;  // used until the process ends
  return *r;
}

KeptRegistration::KeptRegistration(const std::string& title, const KeptAnswer* kept) : kept_(kept) {
  KeptRegistry& r = keptRegistry();
  std::lock_guard lock(r.mu);
  r.kept[kept_] = title;
}

KeptRegistration::~KeptRegistration() {
  KeptRegistry& r = keptRegistry();
  std::lock_guard lock(r.mu);
  r.kept.erase(kept_);
}

bool WriteKept(const std::function<void()>& write) {
  // Under the lock, so that a stop spools what is left after this try,
  // never an answer half written and half spooled.
  KeptRegistry& r = keptRegistry();
  std::lock_guard lock(r.mu);
  if (r.spooled) return false;
  write();
  return true;
}

void ReleaseKeptAnswer(KeptAnswer& kept) {
  KeptRegistry& r = keptRegistry();
  std::lock_guard lock(r.mu);
  kept.contents.clear();
  kept.answer = http::Answer();
}

}  // namespace kelvora::thread
