#include "../thread_name.hpp"

#include <pthread.h>

namespace taskrt::detail {

namespace {
// Linux keeps 16 bytes including the terminating NUL.
constexpr std::size_t MAX_THREAD_NAME = 15;
}  // namespace

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, MAX_THREAD_NAME).c_str());
}

}  // namespace taskrt::detail
