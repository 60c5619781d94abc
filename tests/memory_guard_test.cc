// Only a lack of memory or threads inside the codec gives the "Not enough memory" exit; any other
// exception that ends a worker thread aborts, as the bug it is.
#include "memory_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace velorinth {
namespace {

template <class Error>
void throw_in_a_worker(Error error) {
  const std::string name = "in.bin";
  const MemoryFailureGuard guard(name);
  std::thread([error] { throw error; }).join();
}

TEST(MemoryFailureGuardDeathTest, LackOfMemoryOrThreadsIsTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throw_in_a_worker(std::bad_alloc()), testing::ExitedWithCode(13), "");
  EXPECT_EXIT(throw_in_a_worker(std::system_error(
                  std::make_error_code(std::errc::resource_unavailable_try_again))),
              testing::ExitedWithCode(13), "");
}

TEST(MemoryFailureGuardDeathTest, OtherFailuresAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throw_in_a_worker(std::logic_error("a broken invariant")),
              testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(throw_in_a_worker(42), testing::KilledBySignal(SIGABRT), "");
}

TEST(MemoryFailureGuard, TellsLackOfResourcesApart) {
  EXPECT_TRUE(is_lack_of_resources(std::make_exception_ptr(std::bad_alloc())));
  EXPECT_FALSE(is_lack_of_resources(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(is_lack_of_resources(nullptr));
}

}  // namespace
}  // namespace velorinth
