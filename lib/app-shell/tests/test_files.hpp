// Files for the updater's tests: a folder of their own per test (tests on
// this machine run side by side) and whole-file reads and writes.
#pragma once

#include "vx40b/test_support.hpp"

namespace appshell::testing {

using TempDir = vx40b::test_support::TempDir;

using vx40b::test_support::read_file;
using vx40b::test_support::write_file;

}  // namespace appshell::testing
