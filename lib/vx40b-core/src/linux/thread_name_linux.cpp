#include "../thread_name.hpp"

#include <pthread.h>

namespace vx40b::detail {

namespace {
// Linux keeps 16 bytes including the terminating NUL.
constexpr std::size_t MAX_THREAD_NAME = 15;
}  // namespace

std::string fit_thread_name(std::string_view name) {
  return std::string(name.substr(0, MAX_THREAD_NAME));
}

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), fit_thread_name(name).c_str());
}

}  // namespace vx40b::detail
