/*
 * Drives a helper script as a child process, one run for each action, with the action's name and
 * the state directory as arguments. Nothing is remembered here between calls: the directory alone
 * ties them together, so starting, asking for options and stopping must all be given the same one.
 * A non-zero status becomes an Input_error, except when stopping.
 */
#include "tpm_emulator.h"

#include "formats/format_error.h"
#include "tools/tool_location.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvimage::tpm {

namespace {

// Runs the helper with command and dir; its standard output goes to *out
// when out is given (else to ours). Its exit status, 128 + signal if one
// ended it.
int run_helper(const char *command, const std::string &dir, std::string *out) {
  const std::string path = helper();
  int fds[2] = {-1, -1};
  if (out && pipe(fds) != 0)
    throw bimg::Input_error("cannot run " + path + ": " + std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    // The close calls below may overwrite errno, so it is kept for the message.
    int err = errno;
    if (out)
      close(fds[0]), close(fds[1]);
    throw bimg::Input_error("cannot run " + path + ": " + std::strerror(err));
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0)
      dup2(null, 0);
    if (out) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    }
    // The helper and the emulator it leaves behind take signals as usual.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(path.c_str(), path.c_str(), command, dir.c_str(), static_cast<char *>(nullptr));
    dprintf(2, "qvimage: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(127);
  }
  if (out) {
    // While the parent holds a write end of its own, read would never report end of file.
    close(fds[1]);
    char buf[512];
    // The pipe is drained before waitpid, because a helper blocked on a full pipe would never
    // exit. End of file comes once every process holding the write end has closed it.
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0)
        out->append(buf, size_t(n));
      else if (n == 0 || errno != EINTR)
        break;
    }
    close(fds[0]);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A helper killed by SIGKILL (9) gives 137, so a death by signal is never taken for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

std::string helper() {
  const std::string dir = qvtool::own_directory();
  if (dir.empty())
    throw bimg::Input_error(std::string("cannot find the tool's own directory: ") + std::strerror(errno));
  const std::string path = dir + QV_HELPER_DIR "/swtpm.sh";
  // Checked before any fork, so that a missing script gets its own message instead of status 127.
  if (access(path.c_str(), X_OK) != 0)
    throw bimg::Input_error("no TPM helper " + path + " (it is installed with the tool: make install)");
  return path;
}

void start(const std::string &dir) {
  if (int rc = run_helper("start", dir, nullptr); rc != 0)
    throw bimg::Input_error("swtpm did not start (status " + std::to_string(rc) + ")");
}

std::vector<std::string> qemu_args(const std::string &dir) {
  std::string text;
  if (int rc = run_helper("qemu-args", dir, &text); rc != 0)
    throw bimg::Input_error("the TPM helper gave no QEMU options (status " + std::to_string(rc) + ")");
  std::vector<std::string> args;
  // One argument per line: "a\nb\n" gives "a" and "b", as the last newline leaves at equal to the
  // size. An empty line in between becomes an empty argument, and a last line without a newline
  // still counts.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// The helper's status is dropped, but a missing helper or a failed fork still throws.
void stop(const std::string &dir) { run_helper("stop", dir, nullptr); }

} // namespace qvimage::tpm
