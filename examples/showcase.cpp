// The showcase: what a compiled Modula-2 program does with the run-time
// library, written by hand in C++ the way the compiler emits it. Two modules,
// Numbers and Greeting (which imports Numbers), and the main module. It grows
// with the library; each stage prints what it shows: start-up and modules,
// console output, exceptions and traps, traced objects and the collector,
// coroutines, strings and the arithmetic support routines.
#include <qub230m/qub230m.h>

namespace {

void Say(const char* text) {
  ZRT_StdOutS(text, 0);
  ZRT_StdOutN();
}

void Stage(const char* name) {
  ZRT_StdOutN();
  ZRT_StdOutS("== ", 0);
  Say(name);
}

void SayNumber(const char* label, int32_t n) {
  ZRT_StdOutS(label, 0);
  if (n < 0) ZRT_StdOutS("-", 0);
  ZRT_StdOutD(n < 0 ? uint32_t(-int64_t(n)) : uint32_t(n), 0);
  ZRT_StdOutN();
}

// A string literal as an open-array argument: its address and length.
#define LIT(text) text, uint32_t(sizeof(text) - 1)

// An ARRAY OF CHAR whose text may fill it without a NUL.
void SayArray(const char* chars, uint32_t n) {
  char text[81] = {};
  for (uint32_t i = 0; i < n && i < 80 && chars[i] != 0; ++i) text[i] = chars[i];
  Say(text);
}

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// --- module Numbers: a list in a global, a descriptor and a finalizer -------
// VAR list: POINTER TO Cell, a traced global: the collector keeps what it
// reaches.
struct Cell {
  Cell* next;
  int32_t value;
};
uint32_t cellOffsets[] = {4, ZRT_PL_END};  // next, the one pointer
ZRT_TypeDesc cellType;
Cell* list;

uint8_t onceNumbers;
uint32_t numbersGlobals[] = {Word(&list), ZRT_PL_END};
ZRT_ModuleDesc numbersModule = {nullptr, nullptr, "Numbers", numbersGlobals, nullptr, nullptr,
                                nullptr};
void NumbersFinal() { Say("  finalizer of Numbers (initialised first, finalized last)"); }

void Numbers_BEGIN() {
  if (onceNumbers) return;
  onceNumbers = 1;
  cellType.size = sizeof(Cell);
  cellType.name = "Cell";
  cellType.offsets = cellOffsets;
  cellType.magic = ZRT_TD_MAGIC;
  ZRT_MODULEXE(&numbersModule);
  ZRT_FINALEXE(NumbersFinal);
  Say("  body of Numbers: registered its module descriptor and a finalizer");
}

// --- module Greeting: imports Numbers ---------------------------------------
uint8_t onceGreeting;
void GreetingFinal() { Say("  finalizer of Greeting"); }

void Greeting_BEGIN() {
  if (onceGreeting) return;
  onceGreeting = 1;
  Numbers_BEGIN();
  ZRT_FINALEXE(GreetingFinal);
  Say("  body of Greeting (after the body of Numbers, which it imports)");
}

// --- main module -----------------------------------------------------------
void ShowArguments(int32_t argc, char** argv) {
  Stage("start-up: the argument vector as the kernel split it");
  ZRT_StdOutS("argument count:", 16);
  ZRT_StdOutD(static_cast<uint32_t>(argc), 4);
  ZRT_StdOutN();
  for (int32_t i = 0; i < argc; ++i) {
    ZRT_StdOutS("  argv[", 0);
    ZRT_StdOutD(static_cast<uint32_t>(i), 0);
    ZRT_StdOutS("] = ", 0);
    Say(argv[i]);
  }
}

void ShowModules() {
  Stage("module bodies, imports first; the module list");
  Greeting_BEGIN();
  Greeting_BEGIN();  // a second call returns at once
  for (ZRT_ModuleDesc* m = ZRT_MODULES; m != nullptr; m = m->next) {
    ZRT_StdOutS("  registered module: ", 0);
    Say(m->name);
  }
}

void ShowConsole() {
  Stage("console output");
  ZRT_StdOutS("  decimal, width 8:", 22);
  ZRT_StdOutD(4711, 8);
  ZRT_StdOutN();
  ZRT_StdOutS("  hexadecimal:", 22);
  ZRT_StdOutH(0xC0FFEE, 0);
  ZRT_StdOutN();
}

// --- exceptions ------------------------------------------------------------
EXCEPTIONS_ExceptionSource showcaseSource;

// TRY body EXCEPT handler END, as compiled: a frame on the stack, the jump
// buffer, and the removal on every way out.
void Protected(void (*body)(), const char* what) {
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    body();
    ZRT_XOFF();
  } else {
    char message[80];
    EXCEPTIONS_GetMessage(message, sizeof message);
    ZRT_StdOutS("  ", 0);
    ZRT_StdOutS(what, 0);
    ZRT_StdOutS(": ", 0);
    ZRT_StdOutS(message, 0);
    if (M2EXCEPTION_IsM2Exception()) {
      Say(" (a language exception)");
    } else if (EXCEPTIONS_IsCurrentSource(showcaseSource)) {
      ZRT_StdOutS(" (our own source, number ", 0);
      ZRT_StdOutD(EXCEPTIONS_CurrentNumber(showcaseSource), 0);
      Say(")");
    } else {
      ZRT_StdOutN();
    }
  }
  ZRT_XREMOVE();
}

// DIV as compiled: the processor's divide instruction, whose fault the
// library turns into the language's exception.
int32_t Divide(int32_t a, int32_t b) {
  asm volatile("cltd\n\tidivl %1" : "+a"(a) : "r"(b) : "edx", "cc");
  return a;
}
volatile int32_t zero;
void DivideByZero() { SayNumber("  never printed: ", Divide(100, zero)); }
void RaiseOwn() { EXCEPTIONS_RAISE(showcaseSource, 42, LIT("the answer was not expected")); }
void IndexOutOfRange() { ZRT_TRAP_G(ZRT_indexException); }

void ShowExceptions() {
  Stage("exceptions: traps and raises end in the nearest handler");
  EXCEPTIONS_BEGIN();
  M2EXCEPTION_BEGIN();
  EXCEPTIONS_AllocateSource(&showcaseSource);
  Protected(DivideByZero, "integer division by zero");
  Protected(IndexOutOfRange, "index check");
  Protected(RaiseOwn, "EXCEPTIONS.RAISE");
}

// --- traced objects and the collector --------------------------------------
int32_t finalized = -1;
void CellFinalizer(ZRT_ADDRESS obj) { finalized = static_cast<Cell*>(obj)->value; }

__attribute__((noinline)) void BuildList(int32_t n) {
  for (int32_t i = n; i > 0; --i) {
    ZRT_ADDRESS p;
    ZRT_NEW(&cellType, &p, sizeof(Cell), 0);
    Cell* c = static_cast<Cell*>(p);
    c->value = i;
    c->next = list;
    list = c;
  }
}

__attribute__((noinline)) void CutList(int32_t keep) {
  Cell* c = list;
  for (int32_t i = 1; i < keep; ++i) c = c->next;
  ZRT_DESTRUCTOR(c->next, CellFinalizer);
  c->next = nullptr;
}

int32_t ListSum() {
  int32_t sum = 0;
  for (Cell* c = list; c != nullptr; c = c->next) sum += c->value;
  return sum;
}

void ShowCollector() {
  Stage("traced objects: NEW, the collector, a finalizer");
  int32_t before = int32_t(ZRT_objects);
  BuildList(1000);
  SayNumber("  cells made, held by a global: ", int32_t(ZRT_objects) - before);
  ZRT_COLLECT();
  SayNumber("  after a collection, still live: ", int32_t(ZRT_objects) - before);
  SayNumber("  sum of the values 1..1000: ", ListSum());
  CutList(10);
  ZRT_COLLECT();
  SayNumber("  list cut after 10 cells, collected; the finalizer saw cell ", finalized);
  ZRT_COLLECT();
  SayNumber("  and the next collection freed it; live cells: ", int32_t(ZRT_objects) - before);
  SayNumber("  sum of what the global still reaches: ", ListSum());
}

// --- coroutines ------------------------------------------------------------
alignas(16) uint8_t producerSpace[16 * 1024];
ZRT_Coroutine *consumer, *producer;
int32_t produced;

void Fibonacci() {
  ZRT_Coroutine* from;
  for (int32_t a = 0, b = 1;; b += a, a = b - a) {
    produced = a;
    COROUTINES_TRANSFER(&from, consumer);
  }
}

void ShowCoroutines() {
  Stage("coroutines: a producer hands each value over by TRANSFER");
  COROUTINES_BEGIN();
  consumer = COROUTINES_CURRENT();
  COROUTINES_NEWCOROUTINE(Fibonacci, producerSpace, sizeof producerSpace, &producer, 0);
  ZRT_StdOutS("  Fibonacci:", 0);
  for (int i = 0; i < 12; ++i) {
    ZRT_Coroutine* from;
    COROUTINES_TRANSFER(&from, producer);
    ZRT_StdOutD(uint32_t(produced), 4);
  }
  ZRT_StdOutN();
}

// --- strings and arithmetic --------------------------------------------------
void ShowStrings() {
  Stage("strings: fixed arrays truncate, dynamic strings grow");
  Strings_BEGIN();
  DStrings_BEGIN();
  char small[8], line[40];
  Strings_Assign(LIT("truncated at eight"), small, sizeof small);
  ZRT_StdOutS("  ARRAY 8 OF CHAR := \"truncated at eight\": ", 0);
  SayArray(small, sizeof small);
  Strings_Concat(LIT("modula-"), LIT("2 and oberon-2"), line, sizeof line);
  Strings_Capitalize(line, sizeof line);
  ZRT_StdOutS("  Concat, then Capitalize: ", 0);
  Say(line);
  ZRT_BOOLEAN found;
  uint32_t at;
  Strings_FindNext(LIT("OBERON"), line, sizeof line, 0, &found, &at);
  SayNumber("  FindNext(\"OBERON\") at ", found ? int32_t(at) : -1);
  DStrings_String text = nullptr;
  DStrings_Assign(LIT("grows"), &text);
  for (int i = 0; i < 3; ++i) DStrings_Append(LIT(" and grows"), &text);
  ZRT_StdOutS("  dynamic string: ", 0);
  Say(text->chars);
}

void ShowArithmetic() {
  Stage("arithmetic support: exact 64-bit products, floor, powers");
  ZRT_Int64 product;
  ZRT_MUL64(&product, -2147483647, 4294967295u);
  ZRT_StdOutS("  -2147483647 * 4294967295 = ", 0);
  ZRT_StdOutH(product.high, 8);
  ZRT_StdOutS(" ", 0);
  ZRT_StdOutH(product.low, 8);
  Say("H");
  SayNumber("  ENTIER(-2.5) = ", ZRT_ENTIER(-2.5));
  SayNumber("  2.0 ** 20 = ", ZRT_ENTIER(ZRT_EXPRI(2.0, 20)));
}

void LastWords() { Say("  exit procedure: the program ends with code 0"); }

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_atexit(LastWords);
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  Say("QUB230M showcase");
  ShowArguments(argc, static_cast<char**>(argv));
  ShowModules();
  ShowConsole();
  ShowExceptions();
  ShowCollector();
  ShowCoroutines();
  ShowStrings();
  ShowArithmetic();
  Stage("end: the exit chain runs the finalizers in reverse order");
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
