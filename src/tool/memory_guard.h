// Ends a run that runs short of memory or threads inside the codec with the program's message,
// and lets every other failure end as the bug it is.
#ifndef VELORINTH_MEMORY_GUARD_H
#define VELORINTH_MEMORY_GUARD_H

#include <exception>
#include <new>
#include <string>

namespace velorinth {

// While it lives: a failed `new` in any thread, an allocation or thread start that fails with
// std::bad_alloc or std::system_error and reaches std::terminate (in a worker thread, where no
// caller can catch it), and exit_for_lack_of_memory() print "Velorinth: Not enough memory for
// 'NAME' file." after removing the temporary files, and end the process with status 13. Any
// other exception that reaches std::terminate, or a terminate with no exception, removes the
// temporary files and aborts, so that a logic error is not reported as a lack of memory.
class MemoryFailureGuard {
 public:
  explicit MemoryFailureGuard(const std::string& input_name);
  ~MemoryFailureGuard();
  MemoryFailureGuard(const MemoryFailureGuard&) = delete;
  MemoryFailureGuard& operator=(const MemoryFailureGuard&) = delete;

 private:
  std::new_handler previous_new_;
  std::terminate_handler previous_terminate_;
};

// Prints the message for the guarded input and ends the process with status 13.
[[noreturn]] void exit_for_lack_of_memory();

// True for the exceptions that mean memory or threads ran out.
bool is_lack_of_resources(const std::exception_ptr& e);

}  // namespace velorinth

#endif  // VELORINTH_MEMORY_GUARD_H
