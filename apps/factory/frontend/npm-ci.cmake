# Installs the page's npm packages exactly as package-lock.json pins them, but
# only when node_modules is missing or older than the lock file.
#   cmake -DPAGE_DIR=<apps/factory/frontend> [-DNPM=<npm>] -P npm-ci.cmake
if(NOT PAGE_DIR)
  message(FATAL_ERROR "npm-ci.cmake: PAGE_DIR is not set")
endif()
if(NOT NPM)
  find_program(NPM NAMES npm npm.cmd)
endif()
if(NOT NPM)
  message(FATAL_ERROR "npm was not found: the page needs Node.js 20 with npm on PATH")
endif()

# npm writes node_modules/.package-lock.json on every install.
set(installed "${PAGE_DIR}/node_modules/.package-lock.json")
set(lock "${PAGE_DIR}/package-lock.json")
if(EXISTS "${installed}" AND NOT "${lock}" IS_NEWER_THAN "${installed}")
  return()
endif()

message(STATUS "installing the page's npm packages (npm ci)")
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${PAGE_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${PAGE_DIR} (${result})")
endif()
