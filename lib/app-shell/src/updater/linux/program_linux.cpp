/*
 * Runs a program without a shell, waits for it to end and returns its exit status with what it
 * wrote to standard output and standard error. One poll loop drains both pipes together, so a
 * program that fills one while the other is silent does not block. The parent closes its copies of
 * the write ends before that loop, since otherwise end of file would not arrive.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appshell/updater/program.hpp"

extern char** environ;

namespace appshell::updater {
namespace {

constexpr std::size_t OUTPUT_LIMIT = 1 << 20;

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Borrows the strings' storage, so items must outlive the result; the closing null is the end mark
// posix_spawn needs.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

tl::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                     const std::optional<std::vector<std::string>>& env) {
  if (argv.empty()) return tl::unexpected(std::string("no program to run"));
  Pipe out, err;
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the new program; the dup2 copies made on 1 and 2 lose
  // that flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(argv[0] + ": " + std::strerror(errno));
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(argv[0] + ": " + std::strerror(errno));
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  auto args = pointers(argv);
  std::vector<char*> envp;
  if (env) envp = pointers(*env);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not promise to set errno.
  if (rc != 0) return tl::unexpected(argv[0] + ": " + std::strerror(rc));
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;

  ProgramResult result;
  pollfd polls[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buffer[8192];
  while (open_fds > 0) {
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips entries with a negative fd, which is how a finished stream is retired below.
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        polls[i].fd = -1;
        --open_fds;
        continue;
      }
      auto& sink = *sinks[i];
      // Appends no more than the room left: with 1048000 bytes held and 8192 read, 576 are kept.
      // The rest is read and dropped so the program can go on writing.
      sink.append(buffer, std::min(static_cast<std::size_t>(n), OUTPUT_LIMIT - std::min(OUTPUT_LIMIT, sink.size())));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(argv[0] + ": " + std::strerror(errno));
  }
  // Death by signal is an error, while a nonzero exit status is a normal result for the caller to
  // judge.
  if (!WIFEXITED(status)) {
    return tl::unexpected(argv[0] + " ended abnormally" +
                          (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : ""));
  }
  result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace appshell::updater
