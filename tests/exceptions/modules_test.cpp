// The exception library modules, in process: sources, RAISE, the queries of
// a handler and their misuse, on the main thread, on other threads and per
// coroutine.
#include <mutex>
#include <string>
#include <vector>

#include "exceptions/catch.h"
#include "harness/threads.h"

namespace {

using qubtest::Catch;
using qubtest::Caught;
using qubtest::Handle;

// Filled in once by SetUpTestSuite and then shared by the tests. They stand at namespace level so
// that the captureless lambdas used as bodies and handlers can name them.
EXCEPTIONS_ExceptionSource sourceA, sourceB;

class Modules : public qubtest::Exceptions {
 protected:
  // Hides the base fixture's static function of the same name, so that one has to be called
  // explicitly. The modules' BEGIN calls come before the sources are allocated, and the tests rely
  // on both sources being there.
  static void SetUpTestSuite() {
    qubtest::Exceptions::SetUpTestSuite();
    EXCEPTIONS_BEGIN();
    XEXCEPTIONS_BEGIN();
    GeneralUserExceptions_BEGIN();
    CtrlC_BEGIN();
    EXCEPTIONS_AllocateSource(&sourceA);
    EXCEPTIONS_AllocateSource(&sourceB);
  }
};

// Passes the terminating NUL as part of the text: "from A" goes in with length 7. Tests that need
// an exact length or no NUL call EXCEPTIONS_RAISE themselves.
void Raise(EXCEPTIONS_ExceptionSource s, uint32_t number, const std::string& text) {
  EXCEPTIONS_RAISE(s, number, text.c_str(), uint32_t(text.size() + 1));
}

// The array starts full of '#', so places GetMessage did not write remain visible. The result
// always has the full capacity; callers that want only the text take c_str() of it, which ends at
// the first NUL.
std::string Message(uint32_t capacity = 2000) {
  std::string text(capacity, '#');
  EXCEPTIONS_GetMessage(text.data(), capacity);
  return text;
}

// What the handler of the scenario saw.
std::vector<std::string> seen;

TEST_F(Modules, AllocateSourceMakesAnEmptySourceWithItsOwnLock) {
  EXPECT_NE(sourceA, sourceB);
  // Starts as null so that the assertion below proves the call stored a source here, before its
  // fields are read.
  EXCEPTIONS_ExceptionSource s = nullptr;
  EXCEPTIONS_AllocateSource(&s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->number, 0u);
  EXPECT_EQ(s->message[0], 0);
  EXPECT_NE(s->lock, 0u);
  EXPECT_NE(s->lock, sourceA->lock);
}

TEST_F(Modules, HandlerSeesNumberAndMessage) {
  seen.clear();
  // Length 1 covers just the NUL of the empty literal, so the handler must read an empty message
  // and still see number 7.
  Handle([] { EXCEPTIONS_RAISE(sourceA, 7, "", 1); },
         [] {
           seen.push_back(std::to_string(EXCEPTIONS_CurrentNumber(sourceA)));
           seen.push_back(Message().c_str());
           seen.push_back(EXCEPTIONS_IsCurrentSource(sourceA) ? "A" : "-");
           seen.push_back(EXCEPTIONS_IsCurrentSource(sourceB) ? "B" : "-");
           seen.push_back(EXCEPTIONS_IsExceptionalExecution() ? "exceptional" : "normal");
         });
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "", "A", "-", "exceptional"}));
}

// RAISE keeps 1024 characters at most (no terminator when all are used);
// GetMessage cuts at its array (no terminator when it is full).
TEST_F(Modules, MessagesAreCutAtTheirArrays) {
  // Two cuts apply one after the other. With 1500 characters raised and an array of 2000, 1024
  // arrive, followed by a NUL; with 10 raised and an array of 5, five arrive and no NUL fits.
  struct {
    uint32_t length;   // of the text raised, without NUL
    bool terminated;   // passed with a NUL after it
    uint32_t capacity;  // of the array GetMessage fills
    std::string want;  // what it holds then
  } cases[] = {
      {1500, true, 2000, std::string(1024, 'm') + '\0'},
      {1024, false, 2000, std::string(1024, 'm') + '\0'},
      {1024, false, 1024, std::string(1024, 'm')},
      {10, false, 20, std::string(10, 'm') + '\0'},  // the array's end stands for the NUL
      {10, true, 5, std::string(5, 'm')},
      {0, false, 3, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    // Static because the lambdas below capture nothing; each round assigns them again before
    // Handle runs.
    static std::string text, got;
    static uint32_t capacity;
    // The optional NUL counts in text.size(): length 10 is raised as 11 characters when terminated
    // and as 10 when not.
    text = std::string(c.length, 'm') + (c.terminated ? std::string(1, '\0') : "");
    capacity = c.capacity;
    Handle([] { EXCEPTIONS_RAISE(sourceA, 1, text.data(), uint32_t(text.size())); },
           [] { got = Message(capacity); });
    // Pads the expectation with the filler of Message, which also proves that nothing is written
    // behind the NUL. For 10 into 20, want holds 11 characters and 9 '#' follow. Each want must
    // fit its capacity, or this unsigned subtraction wraps.
    std::string want = c.want + std::string(c.capacity - c.want.size(), '#');
    EXPECT_EQ(got, want) << c.length << " into " << c.capacity;
  }
}

// Misuse is exception 14 of the run-time source (GeneralUserExceptions:
// disaster of its own source), raised past the handling frame.
TEST_F(Modules, MisusedQueriesRaiseWithTheirMessages) {
  struct Case {
    const char* what;
    void (*raise)();  // NIL: the query runs outside any handler
    void (*query)();
    const char* message;
  };
  // These lambdas must stay captureless, since they are stored as plain function pointers in the
  // table. The queries drop their results because each call is expected to raise instead of
  // returning.
  auto ownA = [] { Raise(sourceA, 3, "from A"); };
  auto trap6 = [] { ZRT_TRAP_F(6); };
  auto trap21 = [] { ZRT_TRAP_F(21); };
  auto numberB = [] { EXCEPTIONS_CurrentNumber(sourceB); };
  auto m2 = [] { M2EXCEPTION_M2Exception(); };
  auto assertCode = [] { XEXCEPTIONS_AssertCode(); };
  auto rts = [] { XEXCEPTIONS_RTSException(); };
  // Each query is tried with no exception current and with one from the wrong source. M2Exception
  // and RTSException also meet a trap that belongs to the other of the two: trap 21 and trap 6.
  const Case cases[] = {
      {"CurrentNumber outside", nullptr, numberB, "No current exception"},
      {"CurrentNumber(B) for A", ownA, numberB, "Not current source"},
      {"CurrentNumber(B) for a trap", trap6, numberB, "Not exception source"},
      {"M2Exception outside", nullptr, m2, "No current exception"},
      {"M2Exception for A", ownA, m2, "Not Modula-2 exception source"},
      {"M2Exception for trap 21", trap21, m2, "Not Modula-2 exception"},
      {"AssertCode outside", nullptr, assertCode, "Not an exceptional execution"},
      {"AssertCode for a trap", trap6, assertCode, "Not an ASSERT exception source"},
      {"RTSException outside", nullptr, rts, "Not an exceptional execution"},
      {"RTSException for A", ownA, rts, "Not an RTS exception source"},
      {"RTSException for trap 6", trap6, rts, "Not an RTS exception"},
  };
  for (const Case& c : cases) {
    static const Case* current;
    current = &c;
    // Two levels are needed: Handle makes the first exception current and runs the query as its
    // handler, and Catch around it receives the exception the query raises. Without a raise
    // function the query runs directly under Catch, where nothing has been raised yet.
    Caught got = Catch([] {
      if (current->raise == nullptr) current->query();
      else Handle(current->raise, current->query);
    });
    EXPECT_EQ(got.source, ZRT_rtsSource) << c.what;
    EXPECT_EQ(got.number, 14u) << c.what;
    EXPECT_EQ(got.message, c.message) << c.what;
  }
}

TEST_F(Modules, LanguageAndRuntimeTrapsAreTold) {
  static std::vector<std::string> row;
  // The boundary lies between 14 and 15. Up to 14 the M2 query returns the trap number itself;
  // from 15 on the RTS query returns a number of its own, and traps 15, 16, 19 and 23 share 5. An
  // empty string marks a value query that is not made.
  struct {
    uint32_t trap;
    std::vector<std::string> want;  // IsM2Exception, M2Exception, IsRTSException, RTSException
  } cases[] = {
      {6, {"m2", "6", "-", ""}},      {0, {"m2", "0", "-", ""}},     {14, {"m2", "14", "-", ""}},
      {15, {"-", "", "rts", "5"}},    {16, {"-", "", "rts", "5"}},   {17, {"-", "", "rts", "0"}},
      {18, {"-", "", "rts", "1"}},    {19, {"-", "", "rts", "5"}},   {20, {"-", "", "rts", "2"}},
      {21, {"-", "", "rts", "3"}},    {22, {"-", "", "rts", "4"}},   {23, {"-", "", "rts", "5"}},
  };
  for (const auto& c : cases) {
    static uint32_t trap;
    trap = c.trap;
    row.clear();
    Handle([] { ZRT_TRAP_F(trap); },
           [] {
             bool m2 = M2EXCEPTION_IsM2Exception(), rts = XEXCEPTIONS_IsRTSException();
             // The Is queries come first and decide whether the value queries run, because a value
             // query for the wrong kind of trap raises out of the handler instead of returning.
             row.push_back(m2 ? "m2" : "-");
             row.push_back(m2 ? std::to_string(M2EXCEPTION_M2Exception()) : "");
             row.push_back(rts ? "rts" : "-");
             row.push_back(rts ? std::to_string(XEXCEPTIONS_RTSException()) : "");
           });
    EXPECT_EQ(row, c.want) << "trap " << c.trap;
  }
}

TEST_F(Modules, AssertionsAreTold) {
  seen.clear();
  // The failed assertion's code shows up twice: as the result of AssertCode and inside the message
  // text. The handler also checks that neither the M2 nor the RTS query claims it.
  Handle([] { ZRT_ASSERT_F(256); },
         [] {
           seen.push_back(XEXCEPTIONS_IsAssertException() ? "assert" : "-");
           seen.push_back(std::to_string(XEXCEPTIONS_AssertCode()));
           seen.push_back(Message().c_str());
           seen.push_back(M2EXCEPTION_IsM2Exception() || XEXCEPTIONS_IsRTSException() ? "trap" : "-");
         });
  EXPECT_EQ(seen, (std::vector<std::string>{"assert", "256", "ASSERT(FALSE, 256)", "-"}));
}

TEST_F(Modules, XRaiseSaysWhyThenRaisesTheAssertion) {
  struct {
    std::string message;
    std::string line;
  } cases[] = {{"", "*** EXCEPTION:  ***"}, {"disk on fire", "*** EXCEPTION: disk on fire ***"}};
  for (const auto& c : cases) {
    static std::string text;
    text = c.message;
    // Capturing has to begin before Catch, since the line is printed before the assertion is
    // raised. GetCapturedStdout ends the capture, so each round starts a new one.
    testing::internal::CaptureStdout();
    // The length leaves out the NUL, so the empty message is passed with length 0 and the printed
    // line keeps both blanks around nothing.
    Caught got = Catch([] { XRaise_RAISE(77, text.c_str(), uint32_t(text.size())); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r\n" + c.line + "\r\n");
    EXPECT_EQ(got.source, ZRT_assertSrc);
    EXPECT_EQ(got.number, 77u);
    EXPECT_EQ(got.message, "ASSERT(FALSE, 77)");
  }
}

TEST_F(Modules, GeneralUserExceptionsRaiseAndMisuseThroughTheirSource) {
  seen.clear();
  Handle([] { GeneralUserExceptions_RaiseGeneralException(GeneralUserExceptions_problem, "p", 2); },
         [] {
           seen.push_back(GeneralUserExceptions_IsGeneralException() ? "general" : "-");
           seen.push_back(std::to_string(GeneralUserExceptions_GeneralException()));
           seen.push_back(Message().c_str());
         });
  EXPECT_EQ(seen, (std::vector<std::string>{"general", "0", "p"}));
  // Misuse is provoked once with no exception current and once inside the handler of a trap. Both
  // raise the same number, so only the messages tell the two cases apart.
  Caught outside = Catch([] { GeneralUserExceptions_GeneralException(); });
  Caught inTrap = Catch([] { Handle([] { ZRT_TRAP_F(3); }, [] { GeneralUserExceptions_GeneralException(); }); });
  for (const Caught& c : {outside, inTrap}) {
    EXPECT_NE(c.source, ZRT_rtsSource);
    EXPECT_EQ(c.number, uint32_t(GeneralUserExceptions_disaster));
  }
  EXPECT_EQ(outside.message, "No current exception");
  EXPECT_EQ(inTrap.message, "Not general user exception source");
}

// The queries see the head frame only: a frame armed by a procedure called
// from a handler hides the exception, and one passed on with ZRT_XON is
// current again in the enclosing handler.
TEST_F(Modules, CurrentExceptionFollowsTheHeadFrame) {
  seen.clear();
  Handle([] { Raise(sourceA, 5, "outer"); },
         [] {
           // Catch arms a frame of its own, which becomes the head, so inside it execution counts
           // as normal and CurrentNumber raises. Once Catch is done the handler's frame is the
           // head again, and the same query returns 5.
           Caught hidden = Catch([] {
             seen.push_back(EXCEPTIONS_IsExceptionalExecution() ? "exceptional" : "normal");
             EXCEPTIONS_CurrentNumber(sourceA);
           });
           seen.push_back(hidden.message);
           seen.push_back(std::to_string(EXCEPTIONS_CurrentNumber(sourceA)));
         });
  Handle(
      [] {
        // The inner handler records nothing and only passes the exception on, so "9" and "inner"
        // can come only from the enclosing handler.
        Handle([] { Raise(sourceB, 9, "inner"); },
               [] {
                 ZRT_XON();
               });
      },
      [] {
        seen.push_back(std::to_string(EXCEPTIONS_CurrentNumber(sourceB)));
        seen.push_back(Message().c_str());
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"normal", "No current exception", "5", "9", "inner"}));
}

TEST_F(Modules, CtrlCRecognisesTrap21Only) {
  static std::vector<int> answers;
  answers.clear();
  // Asked outside any handler this query answers 0, unlike the value queries, which raise there.
  answers.push_back(CtrlC_IsCtrlCException());
  Handle([] { ZRT_TRAP_F(21); }, [] { answers.push_back(CtrlC_IsCtrlCException()); });
  Handle([] { ZRT_TRAP_F(20); }, [] { answers.push_back(CtrlC_IsCtrlCException()); });
  // Number 21 from another source must not count: the answer depends on the source as well as the
  // number.
  Handle([] { Raise(sourceA, 21, ""); }, [] { answers.push_back(CtrlC_IsCtrlCException()); });
  EXPECT_EQ(answers, (std::vector<int>{0, 1, 0, 0}));
}

// Each coroutine has its own chain: an exception handled on one is not
// current on another.
TEST_F(Modules, QueriesReadTheCallingCoroutinesChain) {
  static ZRT_Coroutine other;
  ZRT_InitCoroutine(&other, 0);
  seen.clear();
  Handle([] { Raise(sourceA, 1, "here"); },
         [] {
           // The handler's own coroutine is kept so that it can be made current again before the
           // handler ends. Otherwise the rest of Handle would work on the chain of the other
           // coroutine.
           ZRT_Coroutine* self = ZRT_GetCurrent();
           ZRT_SetCurrent(&other);
           // The other coroutine was only initialised and has no frame, so the exception being
           // handled here is not seen from it.
           seen.push_back(EXCEPTIONS_IsExceptionalExecution() ? "exceptional" : "normal");
           ZRT_SetCurrent(self);
           seen.push_back(EXCEPTIONS_IsCurrentSource(sourceA) ? "A" : "-");
         });
  EXPECT_EQ(seen, (std::vector<std::string>{"normal", "A"}));
}

// The second thread raises while the first handles an exception: through
// the same source it waits until the first has removed its frame (and the
// first still reads its own message); through another source it does not.
struct Race {
  EXCEPTIONS_ExceptionSource second;  // the source the second thread raises through
  std::mutex lock;
  std::vector<std::string> events;
  // raising is set just before the second thread raises, done after its Handle has returned.
  // Between the two it may be waiting for the source's lock.
  std::atomic<bool> raising{false}, done{false};
  // Both threads append to events, hence the lock.
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
} race;

// A new thread needs a thread record with a current coroutine before it can arm a frame, so both
// are set up ahead of Handle. The record's address is stored in a 32-bit word.
void SecondThread(ZRT_ADDRESS) {
  static ZRT_Thread record;
  static ZRT_Coroutine coroutine;
  ZRT_InitCoroutine(&coroutine, 0);
  record.current = &coroutine;
  ZRT_SetThreadWord(uint32_t(uintptr_t(&record)));
  race.raising = true;
  Handle([] { Raise(race.second, 2, "second"); },
         [] { race.Note("second handles " + std::string(Message().c_str())); });
  race.done = true;
}

TEST_F(Modules, RaisersThroughOneSourceTakeTurns) {
  struct {
    EXCEPTIONS_ExceptionSource* second;
    std::vector<std::string> events;
  } cases[] = {
      {&sourceA, {"first still reads first", "first removes", "second handles second"}},
      {&sourceB, {"second handles second", "first still reads first", "first removes"}},
  };
  for (const auto& c : cases) {
    // The shared state is set before the second thread exists, so these writes need no lock.
    race.second = *c.second;
    race.events.clear();
    race.raising = race.done = false;
    // With sourceA the second raise cannot finish while this handler runs, so the wait for done
    // runs out and the first thread notes its events first. With sourceB the second thread is done
    // during that wait, and its event leads.
    Handle([] { Raise(sourceA, 1, "first"); },
           [] {
             uint32_t tid;
             // A failed ASSERT here leaves only this lambda, not the test.
             ASSERT_EQ(ZRT_CreateThread(&tid, SecondThread, 1 << 20, nullptr, 0), 0u);
             ASSERT_EQ(ZRT_ResumeThread(tid), 0u);
             ASSERT_TRUE(qubtest::Eventually([] { return race.raising.load(); }));
             // Time enough for the second raise to go through unless its lock stops it.
             qubtest::Eventually([] { return race.done.load(); }, 2000);
             race.Note("first still reads " + std::string(Message().c_str()));
             // Noted while the frame still stands, because a note made after its removal could
             // come behind that of the second thread.
             race.Note("first removes");
           });
    // The second thread must be done before events is read without the lock and before the next
    // round resets the shared state.
    ASSERT_TRUE(qubtest::Eventually([] { return race.done.load(); }));
    EXPECT_EQ(race.events, c.events);
  }
}

}  // namespace
