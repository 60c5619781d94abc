/*
 * Turns exhaustion of memory or threads into one message and exit status. The guard's constructor
 * records the input name's address and installs both handlers; its destructor puts the previous
 * ones back. Both handlers remove temporary files first, since neither std::_Exit nor std::abort
 * unwinds the stack.
 */
#include "memory_guard.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "driver.h"
#include "process_guard.h"

namespace velorinth {
namespace {

const std::string* g_input_name = nullptr;

[[noreturn]] void on_terminate() {
  if (is_lack_of_resources(std::current_exception())) exit_for_lack_of_memory();
  remove_temporary_files();
  std::abort();
}

}  // namespace

bool is_lack_of_resources(const std::exception_ptr& e) {
  // A terminate with no active exception arrives as null, which std::rethrow_exception must not be
  // given.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error&) {
    // What std::thread throws when a thread cannot be started.
    return true;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void exit_for_lack_of_memory() {
  remove_temporary_files();
  std::printf("Velorinth: Not enough memory for '%s' file.\n",
              g_input_name != nullptr ? g_input_name->c_str() : "");
  // std::_Exit need not flush stdio buffers.
  std::fflush(stdout);
  std::_Exit(kExitFailure);
}

MemoryFailureGuard::MemoryFailureGuard(const std::string& input_name) {
  g_input_name = &input_name;
  previous_new_ = std::set_new_handler(exit_for_lack_of_memory);
  previous_terminate_ = std::set_terminate(on_terminate);
}

MemoryFailureGuard::~MemoryFailureGuard() {
  std::set_terminate(previous_terminate_);
  std::set_new_handler(previous_new_);
}

}  // namespace velorinth
