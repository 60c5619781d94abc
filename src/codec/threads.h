// Threads for the codec's parallel steps. Starting a thread fails (std::system_error) when the
// process may have no more threads, or has no address space left for another stack; the steps
// then go on with the threads they have. No step's result depends on its number of threads, so
// such a process still gets the same stream, only later, and a thread once started is always
// joined, never left for std::thread's destructor to end the process over.
#ifndef VELORINTH_THREADS_H
#define VELORINTH_THREADS_H

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velorinth {

// Starts fn on a new thread at the back of `pool`, which must have the capacity for it (so that
// only the start can fail); false, with nothing started, when the thread cannot be had.
template <class Fn>
bool try_start_thread(std::vector<std::jthread>& pool, Fn&& fn) {
  try {
    pool.emplace_back(std::forward<Fn>(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Calls fn(0), ..., fn(n - 1) at the same time: fn(0) on the calling thread, each other share on
// a thread of its own, and the shares whose thread cannot be started on the calling thread after
// fn(0). The shares must not wait for one another. Returns once all have returned; if a share
// throws on the calling thread, the threads are joined before the exception goes on.
template <class Fn>
void run_shares(unsigned n, const Fn& fn) {
  if (n <= 1) {
    if (n == 1) fn(0u);
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(n - 1);
  unsigned started = 1;
  while (started < n && try_start_thread(pool, [&fn, t = started] { fn(t); })) ++started;
  fn(0u);
  for (unsigned t = started; t < n; ++t) fn(t);
}

}  // namespace velorinth

#endif  // VELORINTH_THREADS_H
