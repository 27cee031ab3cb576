// Runs a test program as a process of its own and collects what it did:
// its exit code (or the signal that ended it) and everything it wrote to
// standard output and standard error. Much of the kernel ends the process
// (HALT codes, unhandled exceptions), so those paths are tested this way.
#pragma once
#include <string>
#include <vector>

namespace qubtest {

struct ChildResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 for none
  std::string out;    // standard output
  std::string err;    // standard error
};

struct ChildOptions {
  std::string input;                 // written to its standard input, then closed
  std::vector<std::string> env;      // NAME=value entries added to the environment
  std::string workdir;               // its current directory ("" for ours)
  int timeoutSeconds = 60;           // killed with SIGKILL after this
  int signalAfterOutput = 0;         // send this signal once `signalWhen` appeared on stdout
  std::string signalWhen;
  const char* argv0 = nullptr;       // its argv[0] when not the program's path
};

// Path of a program built from a tests/*/progs/*.cpp file.
std::string ProgramPath(const std::string& name);

// Runs a program (a path, or the name of a test program) with arguments.
ChildResult Run(const std::string& program, const std::vector<std::string>& args = {},
                const ChildOptions& options = {});

// Splits text at CR LF or LF line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace qubtest
