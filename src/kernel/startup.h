// Kernel start-up state shared inside the library (zero at load).
#pragma once
#include <cstdint>

#include "qub230m/kernel.h"

namespace kernel {

using BreakHandler = ZRT_BOOLEAN (*)(void);

struct StartupState {
  ZRT_MainProc mainProc;      // set by ZRT_EstablishMain
  BreakHandler breakHandler;  // consulted on console breaks; cleared by ZRT_xStart
  int32_t savedArgc;          // stored by ZRT_BEGIN
  char** savedArgv;           // element 0: the executable's full path
  const char* argTextPos;     // first space after the first command-line token, or NIL
  uintptr_t entryFrame;       // ZRT_xStart's frame: above every frame of the main procedure
  bool kernelInitialised;
  bool mainBegun;
  uint8_t fpuInitialised;
};

extern StartupState startup;

// Argument arena: bytes that are never freed; ends the program through
// ZRT_HALT(9) when the OS refuses memory.
void* ArenaTake(uint32_t n);

// Splits an OS/2 command line (program name, NUL, argument text, NUL) into
// an argument vector in the arena; sets startup.argTextPos.
void SplitCommandLine(const char* cmdline, int32_t* argc, char*** argv);

// Clears the TERMINATION flags and registers the executable's finalization
// runner as an exit procedure (ZRT_BEGIN).
void BeginTermination();

// Lays out argc/argv as the original platform's command line (see
// PosixEntry.cpp) into out when not NIL; returns its size in bytes.
uint32_t BuildCommandLine(int argc, char** argv, char* out);

}  // namespace kernel
