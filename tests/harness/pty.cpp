/*
 * Runs a child whose standard input is a pseudo-terminal, while its output and errors go to pipes.
 * The constructor opens the master side, then Spawn or Fork starts the child on the slave side.
 * The waiting methods and Finish all collect output through Pump into one shared result, and
 * Finish reaps the child once both pipes have closed.
 */
#include "harness/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace qubtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll takes a negative timeout as waiting without end.
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

}  // namespace

// The members are set only when every step has succeeded. The master is non-blocking so that Pump
// can drain it without getting stuck.
PtyChild::PtyChild() {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m < 0) return;
  const char* name = ptsname(m);
  if (grantpt(m) != 0 || unlockpt(m) != 0 || name == nullptr) {
    close(m);
    return;
  }
  slave_ = name;
  master_ = m;
  signal(SIGPIPE, SIG_IGN);
}

PtyChild::~PtyChild() {
  // Finish sets pid_ to -1, so a child already reaped is not signalled here; its number may belong
  // to another process by then.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {master_, out_, err_})
    if (fd >= 0) close(fd);
}

bool PtyChild::Spawn(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (!ok() || pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, slave_.c_str(), O_RDWR, 0);  // after setsid: ctty
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Only a session leader without a controlling terminal gains one by opening the slave, hence the
  // new session.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string path = ProgramPath(program);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> v;
  for (auto& a : argv) v.push_back(a.data());
  v.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &fa, &attr, v.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  return pid_ > 0;
}

// Runs body in a copy of this process and ends it with body's result. As _exit flushes no stdio
// buffers, body must flush what it prints through them.
bool PtyChild::Fork(const std::function<int()>& body) {
  int out[2], err[2];
  if (!ok() || pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  fflush(nullptr);  // nothing buffered twice
  pid_ = fork();
  if (pid_ == 0) {
    // No exec follows, so close-on-exec does not help here. A master left open in the child would
    // keep Hangup from closing the last one.
    for (int fd : {master_, out[0], err[0]}) close(fd);
    setsid();
    int s = open(slave_.c_str(), O_RDWR);  // becomes the controlling terminal
    if (s < 0) _exit(125);
    dup2(s, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The slave may itself have got a standard number, which must stay open.
    if (s > 2) close(s);
    _exit(body());
  }
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  return pid_ > 0;
}

void PtyChild::Type(const std::string& keys) {
  if (master_ >= 0 && !keys.empty()) (void)!write(master_, keys.data(), keys.size());
}

// With the master closed, the child sees its terminal hang up. The -1 makes Type and Pump pass it
// by and prevents a second close.
void PtyChild::Hangup() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

termios PtyChild::Settings() const {
  termios t{};
  tcgetattr(master_, &t);  // the master reports the slave's settings
  return t;
}

// The child has entered key mode once it clears ICANON. Pumping between looks keeps its output
// pipes from filling up meanwhile.
bool PtyChild::WaitKeyMode(int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while ((Settings().c_lflag & ICANON) != 0) {
    if (Clock::now() > end) return false;
    Pump(2);
  }
  return true;
}

bool PtyChild::WaitOutput(const std::string& text, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (result_.out.find(text) == std::string::npos) {
    // Waits in slices of at most 20 ms, or what is left if less. The last search covers text that
    // arrived just before the pipes closed.
    if (Clock::now() > end || !Pump(MsLeft(end) < 20 ? MsLeft(end) : 20)) {
      return result_.out.find(text) != std::string::npos;
    }
  }
  return true;
}

// Collects output for up to ms and drains the terminal's echo (which is
// not the child's output).
bool PtyChild::Pump(int ms) {
  char buf[4096];
  if (master_ >= 0)
    while (read(master_, buf, sizeof buf) > 0) {
    }
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  // A timeout still returns true, since the child may write later; false means both pipes have
  // ended.
  if (poll(fds, 2, ms) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    // A reference, so that the -1 below lands in the member and later calls skip the closed pipe.
    int& fd = i == 0 ? out_ : err_;
    if (n <= 0) {
      close(fd);
      fd = -1;
    } else {
      (i == 0 ? result_.out : result_.err).append(buf, size_t(n));
    }
  }
  return out_ >= 0 || err_ >= 0;
}

ChildResult PtyChild::Finish(int timeoutSeconds) {
  auto end = Clock::now() + std::chrono::seconds(timeoutSeconds);
  // After the deadline the loop still runs until the pipes close, so the output is collected
  // before the child is reaped.
  while (Pump(50))
    if (Clock::now() > end) kill(pid_, SIGKILL);
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  }
  pid_ = -1;
  return result_;
}

}  // namespace qubtest
