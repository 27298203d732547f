# Sanitizer builds, each in a build directory of its own (make test-asan,
# make test-tsan): every target is compiled with the sanitizer, and the
# target sanitized-tests builds only the test programs that such a build
# runs. AddressSanitizer comes with UndefinedBehaviorSanitizer; their
# options and suppressions are in tools/sanitizers.
set(VX40B_SANITIZE "" CACHE STRING "Sanitizer of a test build: address (with undefined behaviour), thread, or none")
set_property(CACHE VX40B_SANITIZE PROPERTY STRINGS "" address thread)

add_custom_target(sanitized-tests)

if(VX40B_SANITIZE STREQUAL "")
  return()
endif()
if(VX40B_FUZZ)
  message(FATAL_ERROR "VX40B_SANITIZE and VX40B_FUZZ are builds of their own")
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VX40B_SANITIZE needs clang (CC=clang CXX=clang++), as the Makefile configures it")
endif()

if(VX40B_SANITIZE STREQUAL "address")
  # vptr: WebKit's JavaScript library is built without type information, and
  # the check misfires on its objects. function: clang 14 cannot emit its
  # check for the parts of a coroutine ("Cannot represent a difference
  # across sections"). No recovery: any report fails the test.
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr,function -fno-sanitize-recover=all)
elseif(VX40B_SANITIZE STREQUAL "thread")
  set(sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "VX40B_SANITIZE: '${VX40B_SANITIZE}' is none of address, thread")
endif()
message(STATUS "Sanitizer: ${VX40B_SANITIZE}")

# -O1 with line tables only: reports with file and line, a quick compile.
add_compile_options(${sanitize_flags} -fno-omit-frame-pointer -O1 -gline-tables-only)
add_link_options(${sanitize_flags})
