// The absorption's thread team while its walk runs: thread 0 walks the
// elimination positions and hands the large updates out with run(); the
// other threads serve() until stop(). A handed-out loop is n items taken in
// turn (the walker takes its share), each item done whole by the thread that
// took it, so the values do not depend on who took what. Between loops a
// serving thread spins briefly and then sleeps on the loop counter, so a
// walk with few large updates does not keep idle threads burning processor
// time that the walker (on a loaded machine) needs. The walk cannot start
// the next loop until every thread has left the last (none reads a loop's
// description after it ends). A std::bad_alloc in an item is caught, the
// other items still run, and run() throws it again on the walker.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>

#include "alloc_failure.hpp"

namespace tarvex::absorb {

class Absorption_team {
 public:
  Absorption_team() = default;
  Absorption_team(const Absorption_team&) = delete;
  Absorption_team& operator=(const Absorption_team&) = delete;

  // Walker: f(t) for t = 0 .. n-1 with the serving threads; returns when all
  // are done.
  template <class F>
  void run(std::int64_t n, F&& f) {
    using Fn = std::remove_reference_t<F>;
    call_ = [](void* c, std::int64_t t) { (*static_cast<Fn*>(c))(t); };
    ctx_ = static_cast<void*>(&f);
    n_ = n;
    next_.store(0);
    done_.store(0);
    generation_.fetch_add(1);
    open_.store(true);
    generation_.notify_all();
    take();
    open_.store(false);
    for (int spin = 0; done_.load() < n_ || active_.load() != 0; ++spin) relax(spin);
    if (failed_.exchange(false)) throw std::bad_alloc();
  }

  // A serving thread's loop.
  void serve() {
    std::uint32_t seen = 0;
    for (;;) {
      for (int spin = 0; generation_.load() == seen; ++spin) {
        if (spin < spins_before_sleep) {
          pause();
        } else {
          generation_.wait(seen);
        }
      }
      // The generation is read before the stop is looked at: stop() sets
      // the stop before it moves the generation on, so a thread that has
      // seen the stop's generation also sees the stop, and one that has not
      // comes round again. Read after, a stop that fell between the two
      // would leave the thread asleep on its own generation for good.
      const std::uint32_t g = generation_.load();
      if (stop_.load()) return;
      active_.fetch_add(1);
      if (open_.load()) take();
      seen = g;
      active_.fetch_sub(1);
    }
  }

  // Walker: releases the serving threads.
  void stop() {
    stop_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
  }

 private:
  // Pauses a serving thread makes before it sleeps: some tens of
  // microseconds, so the updates of consecutive long pivots find it awake.
  static constexpr int spins_before_sleep = 1 << 11;
  // Pauses the walker makes, waiting for the items of others, before it
  // yields its processor (a thread of the team holding an item may be
  // waiting for one).
  static constexpr int spins_before_yield = 1 << 12;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static void relax(int spin) {
    if (spin < spins_before_yield) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }

  void take() {
    for (std::int64_t t = next_.fetch_add(1); t < n_; t = next_.fetch_add(1)) {
      if (!alloc_succeeds([&] { call_(ctx_, t); })) failed_.store(true);
      done_.fetch_add(1);
    }
  }

  // The loop being handed out: written by the walker before the generation
  // moves on, read by the serving threads while it is open.
  void (*call_)(void*, std::int64_t) = nullptr;
  void* ctx_ = nullptr;
  std::int64_t n_ = 0;
  std::atomic<std::int64_t> next_{0};
  std::atomic<std::int64_t> done_{0};
  // Serving threads between seeing a loop and leaving it: the walker waits
  // for none before it describes the next loop.
  std::atomic<std::int64_t> active_{0};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace tarvex::absorb
