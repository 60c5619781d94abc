// Threads for the codec's parallel steps. Starting a thread fails (std::system_error) when the
// process may have no more threads, or has no address space left for another stack; the steps
// then go on with the threads they have. No step's result depends on its number of threads, so
// such a process still gets the same stream, only later, and a thread once started is always
// joined, never left for std::thread's destructor to end the process over. What a step's thread
// throws (std::bad_alloc) goes on from the calling thread once every thread is joined.
#ifndef VELORINTH_THREADS_H
#define VELORINTH_THREADS_H

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velorinth {

// The first exception thrown by any of several threads, to go on from the calling thread.
class FirstError {
 public:
  // Runs fn, keeping what it throws if nothing was kept before; false when it threw.
  template <class Fn>
  bool run(const Fn& fn) noexcept {
    try {
      fn();
      return true;
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      return false;
    }
  }
  // Throws the kept exception, if any; call it once the threads are joined.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Starts fn on a new thread (std::thread or std::jthread) at the back of `pool`, which must have
// the capacity for it (so that only the start can fail); false, with nothing started, when the
// thread cannot be had.
template <class Thread, class Fn>
bool try_start_thread(std::vector<Thread>& pool, Fn&& fn) {
  try {
    pool.emplace_back(std::forward<Fn>(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Calls fn(0), ..., fn(n - 1) at the same time: fn(0) on the calling thread, each other share on
// a thread of its own, and the shares whose thread cannot be started on the calling thread after
// fn(0). The shares must not wait for one another. Returns once all have returned; when shares
// throw, the first exception goes on once all are joined.
template <class Fn>
void run_shares(unsigned n, const Fn& fn) {
  if (n <= 1) {
    if (n == 1) fn(0u);
    return;
  }
  FirstError error;
  {
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    unsigned started = 1;
    while (started < n &&
           try_start_thread(pool, [&fn, &error, t = started] { error.run([&] { fn(t); }); })) {
      ++started;
    }
    if (error.run([&] { fn(0u); })) {
      for (unsigned t = started; t < n && error.run([&] { fn(t); }); ++t) {
      }
    }
  }
  error.rethrow();
}

// Raises `stopping` under the lock and wakes its waiters, then joins the workers, which return
// once they see it.
inline void stop_workers(std::mutex& mutex, std::condition_variable& changed, bool& stopping,
                  std::vector<std::thread>& workers) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
  }
  for (std::thread& t : workers) t.join();
  workers.clear();
}

}  // namespace velorinth

#endif  // VELORINTH_THREADS_H
