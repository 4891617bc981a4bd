/*
 * Runs one external program to its end and turns anything but exit status 0 into a Signing_error.
 * The parent builds the argument and environment arrays, forks and waits, while the child
 * redirects its standard streams and becomes the program. The log file carries the program's words
 * back, and the parent reads it only after a failure.
 */
#include "tool_process.h"

#include "file_io.h"

#include "formats/format_error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace qvimage {

void run_tool(const Tool_run &r, const std::string &log) {
  const std::string &prog = r.argv.at(0);
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls.
  std::vector<char *> argv, envp;
  // The arrays borrow the strings' own buffers, so r must stay unchanged until the child has
  // called execvpe.
  for (const std::string &a : r.argv)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (char **e = environ; *e; ++e)
    envp.push_back(*e);
  for (const std::string &e : r.env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0)
    throw Signing_error("cannot start " + prog + ": " + std::strerror(errno));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    int lf = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || lf < 0)
      _exit(126);
    dup2(null, 0);
    dup2(lf, 1);
    dup2(lf, 2);
    if (r.no_terminal)
      setsid();
    // A signal mask survives both fork and exec, so signals blocked in the caller would stay
    // blocked in the tool.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    dprintf(2, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    // The parent reads 127 as "could not be run"; _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
    return;
  std::string text;
  // An unreadable log costs only the quoted text: the error with the status is still thrown.
  try {
    std::vector<uint8_t> b = read_file(log);
    text.assign(b.begin(), b.end());
  } catch (const bimg::Input_error &) {
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  std::string how = WIFEXITED(st) && WEXITSTATUS(st) == 127 ? prog + " could not be run (install " + r.package + ")"
                    : WIFEXITED(st) ? prog + " failed with status " + std::to_string(WEXITSTATUS(st))
                                    : prog + " was killed by signal " + std::to_string(WTERMSIG(st));
  throw Signing_error(how + (text.empty() ? "" : ":\n" + text));
}

} // namespace qvimage
