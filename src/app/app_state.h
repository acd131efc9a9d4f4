// The one shared state of the launcher. Every mutable member has a mutex of its own (there is no
// lock over the whole record); a lock is held only to copy, replace or briefly edit its member,
// never across a network request, a sleep or a wait. The only nesting allowed: the paths record
// may be read while another lock is held.
//
//   Config c = state.config.copy();
//   { Locked book(state.accounts); book->selected.clear(); save_accounts(*book, ...); }
//   const ServerConfig server = Locked(state.config)->server;   // held to the statement's end
//   auto guard = begin_exclusive(state);   // "err.busy" while a check, run or self-update runs
//   auto writing = state.data.writing();   // every write into the data root (app/data_gate.h)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "accounts/pending.h"
#include "accounts/store.h"
#include "app/data_gate.h"
#include "core/config.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/paths.h"
#include "game/launched_client.h"
#include "patcher/content.h"
#include "patcher/manifest.h"
#include "patcher/plan.h"

namespace velmor::game {
class WineTokenRelay;
}

namespace velmor::app {

template <class T>
class Locked;

// A value behind its own mutex. It is read and changed through copy, replace and take, or through
// a Locked handle, which clang's thread-safety analysis follows like any scoped lock: a second
// lock of the same value while one is held (a deadlock) fails the clang build.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T copy() const VELMOR_EXCLUDES(mutex_) {
    Lock lock(mutex_);
    return value_;
  }
  void replace(T value) VELMOR_EXCLUDES(mutex_) {
    Lock lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default one.
  T take() VELMOR_EXCLUDES(mutex_) {
    Lock lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  friend class Locked<T>;
  mutable Mutex mutex_;
  T value_ VELMOR_GUARDED_BY(mutex_){};
};

// The value of a Guarded, locked for as long as the handle lives: `Locked book(state.accounts);`,
// or for one statement as a temporary, `Locked(state.config)->server`.
template <class T>
class VELMOR_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Guarded<T>& guarded) VELMOR_ACQUIRE(guarded.mutex_)
      : lock_(guarded.mutex_), value_(&guarded.value_) {}
  ~Locked() VELMOR_RELEASE() {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  Lock lock_;
  T* value_;
};

struct AppState {
  // Raised by cancel_update; cleared when an update-type operation starts. Jobs hold a copy.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  Guarded<std::shared_ptr<const AppPaths>> paths_record;
  Guarded<Config> config;
  Guarded<accounts::Book> accounts;
  // The merged manifest of the last check that got past its overlays; the plan of the last
  // successful check (remembering its game folder), taken by the update run.
  Guarded<std::shared_ptr<const patcher::Manifest>> manifest;
  // What `manifest` was made from (patcher::HeldManifest::source); set with it by the check only.
  Guarded<std::string> manifest_source;
  Guarded<std::optional<patcher::UpdatePlan>> plan;
  Guarded<std::unordered_map<std::uint32_t, game::LaunchedClient>> launched_clients;
  Guarded<std::unordered_map<std::string, accounts::PendingSignIn>> pending_sign_ins;
  // The token pipe for Windows clients under wine; set by the pipe server's start-up, started by
  // the first launch of a Windows client.
  Guarded<std::shared_ptr<game::WineTokenRelay>> wine_relay;
  // An update-type operation runs; only begin_exclusive sets it, only its guard clears it.
  std::atomic<bool> busy{false};
  // The news fetch in flight, shared by the calls made while it runs.
  patcher::ContentFetches content_fetches;
  // Every writer of the data root passes here; the move and the end of the process close it.
  DataGate data;

  AppState(std::shared_ptr<const AppPaths> p, Config c, accounts::Book b)
      : paths_record(std::move(p)), config(std::move(c)), accounts(std::move(b)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The current folder record; a later change of folders does not alter a record handed out.
  std::shared_ptr<const AppPaths> paths() const { return paths_record.copy(); }
};

// Proof that an update-type operation runs. Dropping it, on any path, clears `busy`.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(AppState& state) : state_(&state) {}
  ExclusiveGuard(ExclusiveGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  // Also gives the memory that the operation freed back to the system.
  ~ExclusiveGuard();

 private:
  AppState* state_;
};

// "err.busy" while another guard exists (the cancel flag is then left alone); otherwise clears
// the cancel flag and answers the guard.
Result<ExclusiveGuard> begin_exclusive(AppState& state);

}  // namespace velmor::app
