/*
 * Runs a program with its three standard streams on pipes and gathers what it writes. Run makes
 * the pipes, Spawn starts the child on them, Run closes the child's ends, and Pump feeds input and
 * reads output until both output pipes reach end of file. Only then is the child waited for, since
 * one blocked on a full pipe would never exit.
 */
#include "harness/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace qubtest {

std::string ProgramPath(const std::string& name) {
  return name.find('/') == std::string::npos ? std::string(QUB_PROGS_DIR) + "/" + name : name;
}

namespace {

struct Pipes {
  int in[2], out[2], err[2];
};

// The pointers lead into the strings themselves, so these must outlive the result unchanged; the
// null ends the list as exec expects.
std::vector<char*> Vector(std::vector<std::string>& strings) {
  std::vector<char*> v;
  for (auto& s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

pid_t Spawn(const std::string& path, std::vector<std::string> argv, const ChildOptions& o,
            Pipes& p) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  // The closes come after the dup2 calls, which still need these descriptors.
  for (int fd : {p.in[0], p.in[1], p.out[0], p.out[1], p.err[0], p.err[1]})
    posix_spawn_file_actions_addclose(&fa, fd);
  if (!o.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.workdir.c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), o.env.begin(), o.env.end());
  auto args = Vector(argv);
  auto envp = Vector(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Pumps input and collects output until both output pipes are closed.
void Pump(pid_t pid, Pipes& p, const ChildOptions& o, ChildResult& r) {
  size_t written = 0;
  int inFd = p.in[1];
  if (o.input.empty()) { close(inFd); inFd = -1; }
  bool signalled = o.signalAfterOutput == 0;
  double deadline = Now() + o.timeoutSeconds;
  int open = 2;
  while (open > 0) {
    pollfd fds[3] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, inFd >= 0 ? 3 : 2, 100) < 0) continue;
    // The kill does not leave the loop, which runs on until the pipes close, so output already
    // written is kept. The far deadline stops the kill from repeating.
    if (Now() > deadline) { kill(pid, SIGKILL); deadline = 1e300; }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or an error retires the pipe; poll passes over the -1 left in its place.
      if (n <= 0) { close(fds[i].fd); (i ? p.err[0] : p.out[0]) = -1; --open; continue; }
      (i ? r.err : r.out).append(buf, static_cast<size_t>(n));
    }
    // The whole output so far is searched, so text split over two reads is still found.
    if (!signalled && r.out.find(o.signalWhen) != std::string::npos) {
      kill(pid, o.signalAfterOutput);
      signalled = true;
    }
    // POLLERR means nobody reads the input any more: the write fails and the pipe is closed.
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
      ssize_t n = write(inFd, o.input.data() + written, o.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == o.input.size()) { close(inFd); inFd = -1; }
    }
  }
  if (inFd >= 0) close(inFd);
}

}  // namespace

ChildResult Run(const std::string& program, const std::vector<std::string>& args,
                const ChildOptions& options) {
  ChildResult r;
  std::string path = ProgramPath(program);
  std::vector<std::string> argv{options.argv0 ? options.argv0 : path};
  argv.insert(argv.end(), args.begin(), args.end());
  Pipes p;
  if (pipe2(p.in, O_CLOEXEC) || pipe2(p.out, O_CLOEXEC) || pipe2(p.err, O_CLOEXEC)) return r;
  // Otherwise writing to a child that has gone would end the calling process.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = Spawn(path, argv, options, p);
  // If we kept the write ends open, Pump would never see end of file.
  close(p.in[0]);
  close(p.out[1]);
  close(p.err[1]);
  if (pid < 0) {
    for (int fd : {p.in[1], p.out[0], p.err[0]}) close(fd);
    r.err = "cannot start " + path;
    return r;
  }
  Pump(pid, p, options, r);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// A line end that closes the text adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace qubtest
