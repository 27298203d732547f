// The failure of a piece of blocking work, as the awaiting task sees it.
#pragma once

#include <string>

namespace taskrt {

struct TaskFailure {
  // "task failed: {what}", ready to show as it stands.
  std::string message;

  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

}  // namespace taskrt
