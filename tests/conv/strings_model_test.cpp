// Every Strings operation against a plain reference model, over a million
// random cases: arrays of capacity 0 to 20 with random bytes behind their
// NUL, starts and counts around the text (and a few huge ones), sources that
// are the destination itself. The model works on whole texts with
// std::string and stores the outcome the way every writer must: cut at the
// capacity, NUL behind it when there is room, nothing else touched. Each
// Can... predicate is also checked against what its operation then does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "conv/arrays.h"
#include "qub230m/Strings.h"

namespace {

using qubtest::Array;
using std::string;

// ---- the model ----------------------------------------------------------

string Text(const string& bytes) { return bytes.substr(0, bytes.find('\0')); }

// The array `bytes` after a writer stored `text` in it.
string Stored(string bytes, const string& text) {
  size_t k = std::min(text.size(), bytes.size());
  bytes.replace(0, k, text, 0, k);
  if (k < bytes.size()) bytes[k] = '\0';
  return bytes;
}

string Substr(const string& s, uint64_t start, uint64_t count) {
  return start >= s.size() ? string() : s.substr(start, count);
}

// ---- random cases -------------------------------------------------------

class Gen {
 public:
  // xorshift64: cheap enough that the cases, not the generator, take the time.
  explicit Gen(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() >> 32) % n; }

  // An array of capacity 0..20: a text of 0..N characters, a NUL when it is
  // shorter, random characters behind that. The alphabet is small so that
  // patterns match and comparisons run long; it has codes above 127.
  string Bytes() {
    uint32_t n = Below(21);
    uint32_t len = Below(n + 1);
    if (Below(4) == 0) len = n;
    char s[20];
    uint64_t bits = 0;
    for (uint32_t i = 0; i < n; ++i, bits >>= 4) {
      if (i % 16 == 0) bits = Next();
      s[i] = kAlphabet[bits & 15];
    }
    if (len < n) s[len] = '\0';
    return string(s, n);
  }
  // Mostly near the text, now and then huge (sums must not wrap).
  uint32_t Index() {
    uint32_t r = Below(64);
    return r == 0 ? 0xFFFFFFFFu : r == 1 ? 0x80000000u : Below(23);
  }

 private:
  static constexpr char kAlphabet[17] = "aaaabbbbcccZz\x80\xE9\xFF";
  uint64_t state_;
};

// One case: the arrays before, the operation's name and parameters (for the
// failure message), the expected destination bytes.
struct Case {
  string dst, src1, src2;
  uint32_t start = 0, count = 0;
  int alias = 0;  // bit 0: source 1 is the destination, bit 1: source 2 is
  const char* what = "";
};

string Show(const string& s) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : s) {
    if (c >= 32 && c < 127)
      out << c;
    else
      out << "\\x" << std::hex << unsigned(c) << std::dec;
  }
  out << '"';
  return out.str();
}

class StringsModel : public ::testing::Test {
 protected:
  Gen gen{20240601};
  int failures = 0;

  void Fail(const Case& r, const string& detail) {
    if (++failures > 10) return;
    ADD_FAILURE() << r.what << " dst=" << Show(r.dst) << " src1=" << Show(r.src1)
                  << " src2=" << Show(r.src2) << " start=" << r.start << " count=" << r.count
                  << " alias=" << r.alias << ": " << detail;
  }
  void ExpectArray(const Case& r, const Array& got, const string& want) {
    if (!got.Intact())
      Fail(r, "wrote outside the destination");
    else if (got.Bytes() != want)
      Fail(r, "got " + Show(got.Bytes()) + ", model " + Show(want));
  }
  template <typename T>
  void ExpectValue(const Case& r, T got, T want, const char* name) {
    if (got != want) {
      std::ostringstream s;
      s << name << " got " << +got << ", model " << +want;
      Fail(r, s.str());
    }
  }

  Case Random(bool twoSources) {
    Case r;
    r.dst = gen.Bytes();
    r.src1 = gen.Bytes();
    if (twoSources) r.src2 = gen.Bytes();
    r.start = gen.Index();
    r.count = gen.Index();
    return r;
  }
  void Writers(int op);
  void Queries(int op);
  void Predicates(int op);
};

// Calls a writer on a fresh destination; sources are the destination itself
// where the alias bits say so.
template <typename F>
Array Call(const Case& r, F f) {
  Array d(r.dst), a(r.src1), b(r.src2);
  const char* p1 = (r.alias & 1) ? d.data() : a.data();
  uint32_t n1 = (r.alias & 1) ? d.size() : a.size();
  const char* p2 = (r.alias & 2) ? d.data() : b.data();
  uint32_t n2 = (r.alias & 2) ? d.size() : b.size();
  f(p1, n1, p2, n2, d.data(), d.size());
  return d;
}

void StringsModel::Writers(int op) {
  Case r = Random(op == 7);
  bool hasSource = op != 2 && op != 6;
  if (hasSource && gen.Below(4) == 0) r.alias = op == 7 ? 1 + int(gen.Below(3)) : 1;
  const string s1 = (r.alias & 1) ? r.dst : r.src1, s2 = (r.alias & 2) ? r.dst : r.src2;
  const string d = Text(r.dst), t1 = Text(s1), t2 = Text(s2);
  const uint32_t st = r.start, cn = r.count;
  string want = r.dst;
  Array got(r.dst);
  switch (op) {
    case 0:
      r.what = "Assign";
      want = Stored(r.dst, t1);
      got = Call(r, [](const char* p, uint32_t n, auto, auto, char* q, uint32_t m) {
        Strings_Assign(p, n, q, m);
      });
      break;
    case 1:
      r.what = "Extract";
      want = Stored(r.dst, Substr(t1, st, cn));
      got = Call(r, [=](const char* p, uint32_t n, auto, auto, char* q, uint32_t m) {
        Strings_Extract(p, n, st, cn, q, m);
      });
      break;
    case 2: {
      r.what = "Delete";
      if (cn != 0 && st < d.size()) want = Stored(r.dst, string(d).erase(st, cn));
      got = Array(r.dst);
      Strings_Delete(got.data(), got.size(), st, cn);
      break;
    }
    case 3:
      r.what = "Insert";
      if (!t1.empty() && st <= d.size()) want = Stored(r.dst, d.substr(0, st) + t1 + d.substr(st));
      got = Call(r, [=](const char* p, uint32_t n, auto, auto, char* q, uint32_t m) {
        Strings_Insert(p, n, st, q, m);
      });
      break;
    case 4:
      r.what = "Replace";
      if (st < d.size())
        want = Stored(r.dst, string(d).replace(st, t1.size(), t1).substr(0, d.size()));
      got = Call(r, [=](const char* p, uint32_t n, auto, auto, char* q, uint32_t m) {
        Strings_Replace(p, n, st, q, m);
      });
      break;
    case 5:
      r.what = "Append";
      want = Stored(r.dst, d + t1);
      got = Call(r, [](const char* p, uint32_t n, auto, auto, char* q, uint32_t m) {
        Strings_Append(p, n, q, m);
      });
      break;
    case 6:
      r.what = "Capitalize";
      {
        string up = d;
        for (char& c : up)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        want = Stored(r.dst, up);
      }
      got = Array(r.dst);
      Strings_Capitalize(got.data(), got.size());
      break;
    default:
      r.what = "Concat";
      want = Stored(r.dst, t1 + t2);
      got = Call(r, [](const char* p, uint32_t n, const char* p2, uint32_t n2, char* q,
                       uint32_t m) { Strings_Concat(p, n, p2, n2, q, m); });
      break;
  }
  ExpectArray(r, got, want);
}

void StringsModel::Queries(int op) {
  Case r;
  r.src1 = gen.Bytes();
  r.src2 = op == 0 || gen.Below(3) ? gen.Bytes() : r.src1;  // often equal texts
  r.start = gen.Index();
  const string a = Text(r.src1), b = Text(r.src2);
  Array x(r.src1), y(r.src2);
  ZRT_BOOLEAN found = 7;
  uint32_t pos = 12345, wantPos = 12345;
  bool wantFound = false;
  switch (op) {
    case 0:
      r.what = "Length";
      ExpectValue(r, Strings_Length(x.data(), x.size()), uint32_t(a.size()), "length");
      return;
    case 1: {
      r.what = "Compare/Equal";
      int c = a.compare(b);
      auto want = static_cast<Strings_CompareResults>(c < 0   ? Strings_less
                                                      : c > 0 ? Strings_greater
                                                              : Strings_equal);
      ExpectValue(r, Strings_Compare(x.data(), x.size(), y.data(), y.size()), want, "compare");
      ExpectValue(r, Strings_Equal(x.data(), x.size(), y.data(), y.size()), ZRT_BOOLEAN(a == b),
                  "equal");
      return;
    }
    case 2:
    case 3: {
      // a short pattern, often a piece of the text, without a NUL of its own
      const bool next = op == 2;
      r.what = next ? "FindNext" : "FindPrev";
      r.src1 = gen.Below(2) ? Substr(b, gen.Below(8), gen.Below(4)) : a.substr(0, gen.Below(4));
      const string& pat = r.src1;
      size_t at = string::npos;
      if (!pat.empty() && pat.size() <= b.size()) {
        size_t last = b.size() - pat.size();
        if (!next)
          at = b.rfind(pat, std::min<uint64_t>(r.start, last));
        else if (r.start <= last)
          at = b.find(pat, r.start);
      }
      if (at != string::npos) wantFound = true, wantPos = uint32_t(at);
      Array p(pat);
      (next ? Strings_FindNext : Strings_FindPrev)(p.data(), p.size(), y.data(), y.size(), r.start,
                                                   &found, &pos);
      break;
    }
    default: {
      r.what = "FindDiff";
      size_t i = 0;
      while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
      if (a != b) wantFound = true, wantPos = uint32_t(i);
      Strings_FindDiff(x.data(), x.size(), y.data(), y.size(), &found, &pos);
      break;
    }
  }
  ExpectValue(r, found, ZRT_BOOLEAN(wantFound), "found");
  ExpectValue(r, pos, wantPos, "position");
}

// A predicate must agree with the model's formula and with the operation:
// TRUE exactly when the operation then does all of its work.
void StringsModel::Predicates(int op) {
  Case r = Random(op == 6);
  const string d = Text(r.dst), t1 = Text(r.src1), t2 = Text(r.src2);
  const uint64_t N = r.dst.size(), st = r.start, cn = r.count, l1 = t1.size();
  Array got(r.dst), a(r.src1), b(r.src2);
  bool can = false, formula = false, complete = false;
  switch (op) {
    case 0:
      r.what = "CanAssignAll";
      can = Strings_CanAssignAll(uint32_t(l1), got.data(), got.size());
      formula = N >= l1;
      Strings_Assign(a.data(), a.size(), got.data(), got.size());
      complete = got.Text() == t1;
      break;
    case 1:
      r.what = "CanExtractAll";
      can = Strings_CanExtractAll(uint32_t(l1), r.start, r.count, got.data(), got.size());
      formula = l1 >= st + cn && N >= cn;
      Strings_Extract(a.data(), a.size(), r.start, r.count, got.data(), got.size());
      complete = st <= l1 && got.Text().size() == cn;
      break;
    case 2:
      r.what = "CanDeleteAll";
      can = Strings_CanDeleteAll(uint32_t(d.size()), r.start, r.count);
      formula = d.size() >= st + cn;
      Strings_Delete(got.data(), got.size(), r.start, r.count);
      complete = st <= d.size() && d.size() - got.Text().size() == cn;
      break;
    case 3:
      r.what = "CanInsertAll";
      can = Strings_CanInsertAll(uint32_t(l1), r.start, got.data(), got.size());
      formula = st <= d.size() && N >= d.size() + l1;
      Strings_Insert(a.data(), a.size(), r.start, got.data(), got.size());
      complete = st <= d.size() && got.Text() == d.substr(0, st) + t1 + d.substr(st);
      break;
    case 4:
      r.what = "CanReplaceAll";
      can = Strings_CanReplaceAll(uint32_t(l1), r.start, got.data(), got.size());
      formula = d.size() >= l1 + st;
      Strings_Replace(a.data(), a.size(), r.start, got.data(), got.size());
      complete = st <= d.size() && got.Text() == string(d).replace(st, l1, t1);
      break;
    case 5:
      r.what = "CanAppendAll";
      can = Strings_CanAppendAll(uint32_t(l1), got.data(), got.size());
      formula = N >= d.size() + l1;
      Strings_Append(a.data(), a.size(), got.data(), got.size());
      complete = got.Text() == d + t1;
      break;
    default:
      r.what = "CanConcatAll";
      can = Strings_CanConcatAll(uint32_t(l1), uint32_t(t2.size()), got.data(), got.size());
      formula = N >= l1 + t2.size();
      Strings_Concat(a.data(), a.size(), b.data(), b.size(), got.data(), got.size());
      complete = got.Text() == t1 + t2;
      break;
  }
  ExpectValue(r, can, formula, "predicate");
  ExpectValue(r, can, complete, "predicate vs. operation");
}

TEST_F(StringsModel, MillionRandomCasesAgreeWithTheModel) {
  constexpr int kCases = 1000000;
  for (int i = 0; i < kCases && failures <= 10; ++i) {
    uint32_t op = gen.Below(20);
    if (op < 8)
      Writers(int(op));
    else if (op < 13)
      Queries(int(op - 8));
    else
      Predicates(int(op - 13));
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
