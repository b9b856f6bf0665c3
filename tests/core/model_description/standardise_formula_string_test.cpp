// The formula standardiser in both flavours: worked examples, the refused
// formulas with their messages, and the vector-literal test.
#include "model_description/standardise_formula_string.hpp"
#include "core/model_description/model_description_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

using model_description_test::flavour;

// Runs tables of formulas through standardise_formula_string and compares the rewritten text or
// the messages with values worked by hand. A row names the flavour it is meant for: the host
// flavour joins terms with a plus and factors with a colon, the standalone one with a blank and a
// point. Accepted formulas must leave the message count at 0, while refused ones must set
// terminate and give their messages in order. The limits on the number of terms and on the length
// of the result are tested on both sides, and a last test covers the vector-literal check,
// str_is_vector.
struct Example {
  const char* name;
  const char* host_in;  // nullptr: no host form
  const char* host_out;
  const char* sa_in;    // nullptr: no standalone form
  const char* sa_out;
};

TEST(StandardiseFormulaString, WorkedExamples) {
  // Two results are easy to misread. Drops do not cancel like signs in arithmetic: in (a-b):(c-d)
  // the product of the two dropped factors comes out as -b:d, still dropped. Repeated terms are
  // kept: a/(b+c) is spread to a/b and a/c, each giving its own a, hence a+a:b+a+a:c.
  const std::vector<Example> examples = {
      {"blank", "   ", "", "   ", ""},
      {"factorial and drop", "a*b - c", "a+b+a:b+-c", "a*b -c", "a b a.b -c"},
      {"three-way factorial", "a*b*c", "a+b+c+a:b+a:c+b:c+a:b:c", "a*b*c", "a b c a.b a.c b.c a.b.c"},
      {"nested", "a/b", "a+a:b", "a/b", "a a.b"},
      {"nested inside factorial", "a/b*c", "a/b+c+a/b:c", "a/b*c", "a/b c a/b.c"},
      {"call accepted", "f(x)", "f(x)", "f(x)", "f(x)"},
      {"leading minus one", "-1 + a", "-1+a", "-1 a", "-1 a"},
      {"trailing minus one", "a - 1", "a+-1", "a -1", "a -1"},
      {"drop after add", "a+-b", "a+-b", nullptr, nullptr},
      {"negative argument", "f(x,-1)", "f(x,-1)", "f(x,-1)", "f(x,-1)"},
      {"bracketed drop", "(-a)", "-a", "(-a)", "-a"},
      {"blanks around a call", "ar1( row ) + units", "ar1(row)+units", "ar1( row ) units", "ar1(row) units"},
      {"blank before a bracket", "a (b)", "a(b)", "a (b)", "a(b)"},
      {"blanks around a point", nullptr, nullptr, "a . b", "a.b"},
      {"blank after a call", nullptr, nullptr, "f(x) g", "f(x) g"},
      {"quoted term", "\"a*b/c\" + d", "\"a*b/c\"+d", "\"a*b/c\" d", "\"a*b/c\" d"},
      {"leading point", ".5 + a", ".5+a", ".5 a", "0.5 a"},
      {"trailing point", "2. + a", "2.+a", "2. a", "2.0 a"},
      {"bracket sum over nesting", "a/(b+c)", "a+a:b+a+a:c", "a/(b c)", "a a.b a a.c"},
      {"interaction with call", "ar1(row):ar1(col) + units", "ar1(row):ar1(col)+units", "ar1(row).ar1(col) units",
       "ar1(row).ar1(col) units"},
      // The top-level -1 stays a term of its own, after an expansion too.
      {"minus one after a bracket", "a:(b+c) - 1", "a:b+a:c+-1", "a.(b c) -1", "a.b a.c -1"},
      {"minus one after a call", "x + pol(z,-1) - 1", "x+pol(z,-1)+-1", "x pol(z,-1) -1", "x pol(z,-1) -1"},
      {"decimal after a bracket", "(a+b) - 0.5", "a+b+-0.5", nullptr, nullptr},
      {"removed product", "(a-b):(c-d)", "a:c+-a:d+-b:c+-b:d", "(a -b).(c -d)", "a.c -a.d -b.c -b.d"},
      // A dropped factorial term drops every term it stands for.
      {"dropped factorial", "x - (a*b)", "x+-a+-b+-a:b", "x -(a*b)", "x -a -b -a.b"},
      {"dropped nested", "x - a/b", "x+-a+-a:b", nullptr, nullptr},
      // Symbols inside a call or quotes do not make factorial or nested terms.
      {"symbols inside a call", "at(site,'A/B') + f(x*y)", "at(site,'A/B')+f(x*y)", nullptr, nullptr},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.name);
    // A row may lack one of the two forms, and the null pointer must not reach the call, where it
    // would be turned into a string.
    if (e.host_in != nullptr) {
      Error_handler errh;
      // The old content shows that the output is replaced, not extended. It matters most for the
      // blank formula, whose expected result is empty: a return that left the output alone would
      // fail here.
      std::string out = "previous";
      standardise_formula_string(errh, flavour(false), e.host_in, out);
      EXPECT_EQ(out, e.host_out) << e.host_in;
      EXPECT_EQ(errh.count, 0);
    }
    if (e.sa_in != nullptr) {
      Error_handler errh;
      std::string out = "previous";
      standardise_formula_string(errh, flavour(true), e.sa_in, out);
      EXPECT_EQ(out, e.sa_out) << e.sa_in;
      EXPECT_EQ(errh.count, 0);
    }
  }
}

struct Refused {
  const char* name;
  bool standalone;
  const char* formula;
  // In the order they are added. The count is compared too, so an extra or a missing message fails
  // the row.
  std::vector<std::string> messages;
};

TEST(StandardiseFormulaString, RefusedFormulas) {
  // For a formula that ends in an incomplete term, the second message quotes its last character
  // and the third the formula as given. The seventeen factors a to q would give 2^17 - 1 = 131071
  // terms, above the limit of 100000.
  const std::vector<Refused> cases = {
      {"trailing add", false, "a + b +",
       {"incomplete term in the model statement", "issue occurred trying to process +", "a + b +"}},
      {"trailing interaction", false, "a:",
       {"incomplete term in the model statement", "issue occurred trying to process :", "a:"}},
      {"trailing interaction, standalone", true, "a.",
       {"incomplete term in the model statement", "issue occurred trying to process .", "a."}},
      {"trailing vector brace", false, "a + [1,2]",
       {"incomplete term in the model statement", "issue occurred trying to process ]", "a + [1,2]"}},
      {"open bracket last", false, "f(",
       {"incomplete term in the model statement", "issue occurred trying to process (", "f("}},
      {"double nesting", false, "a/b/c", {"invalid nested term in the model", "issue occurred trying to process a/b/c"}},
      {"bracket error from the expansion", false, "x + a:(b",
       {"Invalid formula term: a:(b.", "Error: Unclosed bracket \"(\" at position 3."}},
      {"too many factors", false, "a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p*q",
       {"the factorial term has too many factors, it would give more than 100000 terms",
        "issue occurred trying to process a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p*q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    std::string out;
    standardise_formula_string(errh, flavour(c.standalone), c.formula, out);
    EXPECT_TRUE(errh.terminate);
    // Stops the test on a wrong count, because the loop below would otherwise ask for messages
    // that were never added.
    ASSERT_EQ(errh.count, static_cast<std::int64_t>(c.messages.size()));
    // Messages are numbered from 1 and the expected texts from 0, hence the shift by one.
    for (std::size_t k = 0; k < c.messages.size(); ++k)
      EXPECT_EQ(errh.message(static_cast<std::int64_t>(k) + 1).message, c.messages[k]);
  }
  // Sixteen factors are allowed: 65535 terms.
  Error_handler errh;
  std::string out;
  standardise_formula_string(errh, flavour(false), "a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p", out);
  EXPECT_EQ(errh.count, 0);
  // A term is a non-empty choice of the sixteen factors, so there are 2^16 - 1 = 65535 of them,
  // joined by one plus fewer. The factor names hold no plus, so the count is that of the
  // separators.
  EXPECT_EQ(std::count(out.begin(), out.end(), '+'), 65534);
}

// The size of a factorial term is known before it is written out: 16
// factors of L characters give 2^15 * 16 * (L + 1) characters counting one
// separator per term, so L = 18 fits the 10^7 limit and L = 19 does not.
TEST(StandardiseFormulaString, FactorialSizeIsCheckedBeforeBuilding) {
  // Joins sixteen factors, a to p, each one letter repeated length times, so the names differ but
  // have equal length.
  auto factorial = [](std::size_t length) {
    std::string f;
    for (char c = 'a'; c < 'a' + 16; ++c) {
      if (!f.empty()) f += '*';
      f.append(length, c);
    }
    return f;
  };
  {
    Error_handler errh;
    std::string out;
    standardise_formula_string(errh, flavour(false), factorial(18), out);
    EXPECT_EQ(errh.count, 0);
    // A factor occurs in 2^15 terms and costs 18 letters and one separator each time: 32768 * 16 *
    // 19 = 9961472. The 1 taken off is the separator that the last term does not have. With 19
    // letters the same sum is 10485760, above the limit.
    EXPECT_EQ(static_cast<std::int64_t>(out.size()), (std::int64_t{1} << 15) * 16 * 19 - 1);
  }
  // 19 is the first length over the limit; 300 is long enough for the memory check below to notice
  // if the terms were built.
  for (const std::size_t length : {19, 300}) {
    SCOPED_TRACE(length);
    rusage before{};
    // ru_maxrss is the peak of the whole process and does not fall when memory is released, so the
    // difference shows only growth beyond what earlier tests and the 18-letter case already
    // reached.
    getrusage(RUSAGE_SELF, &before);
    Error_handler errh;
    std::string out;
    standardise_formula_string(errh, flavour(false), factorial(length), out);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(errh.terminate);
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "the standardised formula would be longer than 10000000 characters");
    // Refused before anything is built: 16 factors of 300 characters would
    // make 157 million characters of terms.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100L * 1024);  // kilobytes
  }
}

TEST(StrIsVector, TrailingBlanksCount) {
  const Communication c = flavour(false);
  // A single bracket cannot serve as both the opening and the closing one, whereas the empty
  // vector on the next line is accepted.
  EXPECT_FALSE(str_is_vector(c, "["));
  EXPECT_TRUE(str_is_vector(c, "[]"));
  EXPECT_TRUE(str_is_vector(c, "[1 2]"));
  EXPECT_FALSE(str_is_vector(c, "[1 2] "));
  EXPECT_FALSE(str_is_vector(c, ""));
}

}  // namespace
}  // namespace tarvex
