// A child at a terminal: its standard input, and controlling terminal, is
// the slave side of a pseudo-terminal; its standard output and error are
// pipes, so that what it prints stays apart from the terminal's echo. The
// test types on the master side, as a person at the keyboard would, and
// can look at the terminal's settings while the child runs and after.
#pragma once
#include <termios.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/child.h"

namespace qubtest {

class PtyChild {
 public:
  PtyChild();   // opens the pseudo-terminal (ok() tells)
  ~PtyChild();  // kills a child that still runs
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool ok() const { return master_ >= 0; }

  // Starts a program (a path or the name of a test program).
  bool Spawn(const std::string& program, const std::vector<std::string>& args = {});
  // Forks a child that runs body and exits with its result.
  bool Fork(const std::function<int()>& body);

  void Type(const std::string& keys);
  // Closes the master side: the terminal hangs up.
  void Hangup();

  // The terminal's settings as they are now.
  termios Settings() const;
  // Waits until the terminal reads key by key (line mode off): the child is
  // inside a keyboard call.
  bool WaitKeyMode(int timeoutMs = 10000);
  // Waits until the child's standard output contains text.
  bool WaitOutput(const std::string& text, int timeoutMs = 10000);

  // Waits for the child's end and returns what it did.
  ChildResult Finish(int timeoutSeconds = 30);

 private:
  bool Pump(int ms);  // false once both output pipes are closed
  int master_ = -1;
  int out_ = -1, err_ = -1;
  pid_t pid_ = -1;
  std::string slave_;
  ChildResult result_;
};

}  // namespace qubtest
