/*
 * spawnDetached heap-allocates the body and passes its raw pointer to pthread_create; trampoline
 * takes ownership back on the new thread, runs the body and frees it when it returns.
 */
#include "core/thread.hpp"

#include <pthread.h>

#include <memory>

namespace korvane {
namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::error_code spawnDetached(std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return {rc, std::system_category()};
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &trampoline, owned.get());
  pthread_attr_destroy(&attr);
  // On failure, owned still holds the body and frees it here, so it never runs.
  if (rc != 0) return {rc, std::system_category()};
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace korvane
