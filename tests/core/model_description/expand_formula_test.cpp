// Multiplying out formulas: the worked examples (both flavours where they
// translate), the bracket and call errors with their messages, the size
// limits, and random formulas checked against an independent expander that
// works on the expression tree the text was printed from.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model_description/expand_formula_module.hpp"
#include "string_utilities.hpp"
#include "core/model_description/model_description_test_support.hpp"

namespace tarvex {
namespace {

using model_description_test::flavour;

// Checks the whole formula expander by comparing text in with text out. Fixed tables cover the
// worked examples and the errors, and larger made-up inputs cover the limits on terms, characters
// and nesting. The last test builds a random expression tree, prints it as a formula, expands that
// text, and compares the terms with those worked out directly from the tree. Because the reference
// result never looks at text, a parsing mistake cannot show up on both sides. Each check reads
// both the returned text and the Error_handler, since a failure gives a fixed marker text and two
// messages.
std::string expand(const Communication& comm, std::string_view formula, Error_handler& errh) {
  std::string out;
  expand_formula(out, errh, comm, formula);
  return out;
}

struct Example {
  const char* name;
  // May be null as well: the str example without a comma exists only in the standalone flavour.
  const char* host_in;
  const char* host_out;
  const char* sa_in;  // nullptr: the example has no standalone form
  const char* sa_out;
};

TEST(ExpandFormula, WorkedExamples) {
  // Products keep the factors in written order, with the left one changing slowest: (a+b):(c+d)
  // gives a:c, a:d, b:c, b:d. A dropped term in the host flavour still has the add symbol before
  // it, as in "x+-b"; a dropped number does not, as in "x-1". A "-" on any factor moves to the
  // front of the whole product.
  const std::vector<Example> examples = {
      {"distribute right", "a:(b+c)", "a:b+a:c", "a.(b c)", "a.b a.c"},
      {"distribute left", "(b+c):a", "b:a+c:a", "(b c).a", "b.a c.a"},
      {"two sums", "(a+b):(c+d)", "a:c+a:d+b:c+b:d", "(a b).(c d)", "a.c a.d b.c b.d"},
      {"negated sum", "-(a+b)", "-a+-b", "-(a b)", "-a -b"},
      {"negated product", "x - (a+b):c", "x+-a:c+-b:c", "x -(a b).c", "x -a.c -b.c"},
      {"dropped factor", "(a-b):c", "a:c+-b:c", "(a -b).c", "a.c -b.c"},
      {"factorial kept", "(a+b)*c", "a*c+b*c", "(a b)*c", "a*c b*c"},
      {"calls whole", "ar1(row):ar1(col)", "ar1(row):ar1(col)", "ar1(row).ar1(col)", "ar1(row).ar1(col)"},
      {"call blanks tidied", "at(site, 1):(a+b)", "at(site,1):a+at(site,1):b", "at(site, 1).(a b)",
       "at(site,1).a at(site,1).b"},
      // In the host flavour a dropped number is written as a negative number.
      {"minus one", "x - 1", "x-1", "x -1", "x -1"},
      {"dropped decimal", "(a+b) - .5", "a+b-.5", "(a b) -.5", "a b -.5"},
      {"dropped name keeps its add symbol", "x - b", "x+-b", "x -b", "x -b"},
      {"negative number in a call", "f(x,-1)", "f(x,-1)", "f(x,-1)", "f(x,-1)"},
      {"redundant brackets", "((a))", "a", "((a))", "a"},
      {"one bracket", "(a)", "a", "(a)", "a"},
      {"empty brackets", "()", "", "()", ""},
      {"no cancelling", "a + b - a", "a+b+-a", "a b -a", "a b -a"},
      {"caret is no operator", "(a+b)^2", "a+b^2", nullptr, nullptr},
      {"nested interaction", "a:b:(x+y)", "a:b:x+a:b:y", "a.b.(x y)", "a.b.x a.b.y"},
      {"negated call sum", "-(f(x)+b)", "-f(x)+-b", "-(f(x) b)", "-f(x) -b"},
      {"minus one after sum", "a:(b+c) - 1", "a:b+a:c-1", "a.(b c) -1", "a.b a.c -1"},
      {"inner sum flattened", "((a+b)+c):e", "a:e+b:e+c:e", "((a b) c).e", "a.e b.e c.e"},
      {"two inner sums", "((a+b)+(c+d)):e", "a:e+b:e+c:e+d:e", nullptr, nullptr},
      // "-" removes, it does not negate: a product with a removed factor is
      // removed, and a term removed twice stays removed.
      {"removed factors remove the product", "(a-b):(c-d)", "a:c+-a:d+-b:c+-b:d", "(a -b).(c -d)",
       "a.c -a.d -b.c -b.d"},
      {"removed twice", "-(a-b)", "-a+-b", "-(a -b)", "-a -b"},
      {"removed twice in a product", "x - (a-b):c", "x+-a:c+-b:c", "x -(a -b).c", "x -a.c -b.c"},
      {"unary after operator", "a:-(b+c)", "-a:b+-a:c", nullptr, nullptr},
      {"blank separated host terms", "a b c", "a+b+c", nullptr, nullptr},
      {"dsum parts", "dsum((a+b):c | site)", "dsum(a:c+b:c|site)", "dsum((a b).c | site)",
       "dsum(a.c b.c|site)"},
      {"dsum comma", "dsum(x:(p+q), site)", "dsum(x:p+x:q,site)", nullptr, nullptr},
      {"dsum one-sided model", "dsum(~ a + b | site)", "dsum(a+b|site)", "dsum(~ a b | site)", "dsum(a b|site)"},
      {"dsum one-sided model in brackets", "dsum(~ (a+b):c | site)", "dsum(a:c+b:c|site)", nullptr, nullptr},
      {"str parts", "str((a+b):c, d)", "str(a:c+b:c,d)", "str((a b).c, d)", "str(a.c b.c,d)"},
      {"str without comma, standalone", nullptr, nullptr, "str((a b).c)", "str(a.c b.c)"},
      {"dropped dsum", "x - dsum((a+b)|s)", "x+-dsum(a+b|s)", nullptr, nullptr},
      {"quoted text whole", "'a+b':(c+d)", "'a+b':c+'a+b':d", nullptr, nullptr},
      {"empty call kept", "zero():x", "zero():x", nullptr, nullptr},
      {"bracket comma tail", "(a+b, c)", "a,c+b,c", nullptr, nullptr},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.name);
    // Each flavour gets its own handler, so a message from the host form cannot be blamed on the
    // standalone form.
    if (e.host_in != nullptr) {
      Error_handler errh;
      EXPECT_EQ(expand(flavour(false), e.host_in, errh), e.host_out) << e.host_in;
      EXPECT_EQ(errh.count, 0);
    }
    if (e.sa_in != nullptr) {
      Error_handler errh;
      EXPECT_EQ(expand(flavour(true), e.sa_in, errh), e.sa_out) << e.sa_in;
      EXPECT_EQ(errh.count, 0);
    }
  }
}

// Calls the step for one piece directly, which takes the syntax and not the Communication, to
// separate it from the treatment of dsum and str.
TEST(ExpandFormulaTerm, OnePieceWithoutSpecialCalls) {
  Error_handler errh;
  std::string out;
  expand_formula_term(out, errh, formula_syntax(flavour(false)), "a:(b-c)");
  EXPECT_EQ(out, "a:b+-a:c");
  // dsum is an ordinary call here: its argument text is left as written.
  expand_formula_term(out, errh, formula_syntax(flavour(false)), "dsum((a+b)|s)");
  EXPECT_EQ(out, "dsum((a+b)|s)");
  EXPECT_EQ(errh.count, 0);
}

struct Error_case {
  const char* name;
  bool standalone;
  const char* formula;
  std::vector<std::string> messages;
};

TEST(ExpandFormula, ErrorsWithTheirMessages) {
  // Each error gives two messages: one quotes the text at fault, the other gives the reason. For
  // "x + a:(b" only the piece "a:(b" is quoted, and position 3 counts within that piece, not
  // within the whole formula.
  const std::vector<Error_case> cases = {
      {"unclosed", false, "a:(b",
       {"Invalid formula term: a:(b.", "Error: Unclosed bracket \"(\" at position 3."}},
      {"unexpected closing", false, "a)",
       {"Invalid formula term: a).", "Error: Unexpected closing bracket \")\" at position 2."}},
      {"mismatched", false, "(a]",
       {"Invalid formula term: (a].",
        "Error: Mismatched brackets: \"(\" at position 1 closed by \"]\" at position 3."}},
      {"second piece", false, "x + a:(b",
       {"Invalid formula term: a:(b.", "Error: Unclosed bracket \"(\" at position 3."}},
      {"dsum without separator", false, "dsum(a b)",
       {"Invalid formula: dsum(a b).", "Error: missing second component indsum term."}},
      {"dsum without separator, standalone", true, "dsum(a b)",
       {"Invalid formula: dsum(a b).", "Error: missing second component indsum term."}},
      {"str without comma", false, "str(a+b)",
       {"Invalid formula: str(a+b).", "Error: missing comma in str term."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    // The output is replaced as a whole by the marker text, so no partly expanded formula is
    // returned.
    EXPECT_EQ(expand(flavour(c.standalone), c.formula, errh), "*** Error in formula ***");
    EXPECT_TRUE(errh.terminate);
    // Fatal, because the lines below read messages by number and need them to be there.
    ASSERT_EQ(errh.count, static_cast<std::int64_t>(c.messages.size()));
    // The expected list counts from 0 and the handler from 1, hence the + 1 when a message is
    // fetched.
    for (std::size_t k = 0; k < c.messages.size(); ++k)
      EXPECT_EQ(errh.message(static_cast<std::int64_t>(k) + 1).message, c.messages[k]);
    EXPECT_EQ(errh.message(1).etype, etype_error);
    // The reason is a continuation of the first message, not a second error of its own.
    EXPECT_EQ(errh.message(2).etype, etype_continuation);
  }
}

// Builds a bracketed sum of n different names: sum_of("b", 2, 3) gives "(b1xxx+b2xxx)". The names
// must differ so that each product is a different term.
std::string sum_of(const std::string& prefix, int n, int name_length = 0) {
  std::string s = "(";
  for (int k = 1; k <= n; ++k) {
    if (k > 1) s += "+";
    s += prefix + std::to_string(k) + std::string(static_cast<std::size_t>(name_length), 'x');
  }
  return s + ")";
}

// Covers both sides of the limits: formulas that are too large must fail with a message and not
// come back shortened, and large ones within the limits must come back complete.
TEST(ExpandFormula, LimitsAreReportedNotTruncated) {
  const Communication host = flavour(false);
  {
    // 400 x 400 products: more terms than one sum may hold.
    Error_handler errh;
    // 400 x 400 = 160000 products, above the 100000 allowed, although the formula itself has only
    // 800 short names.
    EXPECT_EQ(expand(host, sum_of("a", 400) + ":" + sum_of("b", 400), errh), "*** Error in formula ***");
    ASSERT_EQ(errh.count, 2);
    EXPECT_EQ(errh.message(2).message, "Error: the expansion would have more than 100000 terms.");
  }
  {
    // Few terms, but long ones: the character budget stops it.
    Error_handler errh;
    // 250 x 250 = 62500 products stay under the term limit, but each has at least 405 characters,
    // more than 25 million in all against a budget of 10 million.
    EXPECT_EQ(expand(host, sum_of("a", 250, 200) + ":" + sum_of("b", 250, 200), errh), "*** Error in formula ***");
    ASSERT_EQ(errh.count, 2);
    EXPECT_EQ(errh.message(2).message, "Error: the expansion would make more than 10000000 characters of terms.");
  }
  {
    // Doubling products: each round is checked before it is built.
    std::string f = "(a+b)";
    // Gives 41 factors, which would multiply out to 2 to the power 41 terms. The 17th factor
    // already makes 131072, so the work has to end long before the last one.
    for (int k = 0; k < 40; ++k) f += ":(a+b)";
    Error_handler errh;
    EXPECT_EQ(expand(host, f, errh), "*** Error in formula ***");
    EXPECT_TRUE(errh.terminate);
  }
  {
    // Long texts come back whole.
    const std::string name(5000, 'n');
    Error_handler errh;
    EXPECT_EQ(expand(host, name + ":(b+c)", errh), name + ":b+" + name + ":c");
  }
  {
    // Deep but legal nesting is read without exhausting the stack; one more
    // open bracket than allowed is refused.
    Error_handler errh;
    // The brackets change nothing in the result, so the sum inside them is still multiplied by c.
    EXPECT_EQ(expand(host, std::string(999, '(') + "a+b" + std::string(999, ')') + ":c", errh), "a:c+b:c");
    EXPECT_EQ(errh.count, 0);
    // Uses the same handler as the call above, which is why its count was first shown to be 0: the
    // two messages below come from this call alone.
    EXPECT_EQ(expand(host, std::string(1001, '(') + "a" + std::string(1001, ')'), errh),
              "*** Error in formula ***");
    ASSERT_EQ(errh.count, 2);
    EXPECT_EQ(errh.message(2).message, "Error: Stack overflow.");
    std::string nested = "x";
    // Each round wraps the previous text in another call, giving 300 nested dsum calls, each of
    // which has its first part expanded in turn.
    for (int k = 0; k < 300; ++k) nested = "dsum(" + nested + "|s)";
    // A new handler is needed because errh already holds the two messages of the refused formula.
    Error_handler errh2;
    // Only the start is compared; together with the empty handler it shows that the nesting was
    // read and written back as calls.
    EXPECT_EQ(expand(host, nested, errh2).substr(0, 10), "dsum(dsum(");
    EXPECT_EQ(errh2.count, 0);
  }
}

// ---- random formulas against an independent expander ----

// An expression tree: a leaf, a signed sum of children, a product of
// children joined by operators, or a removed child. A "-" removes: a term
// removed anywhere on its way up stays removed.
struct Node {
  // Leaf is the default kind, so random_tree only has to set the text when it makes a leaf.
  enum Kind { leaf, sum, product, negate } kind = leaf;
  std::string text;                 // leaf
  std::vector<std::unique_ptr<Node>> children;
  std::vector<bool> minus;          // sum: child k is subtracted
  std::vector<char> ops;            // product: operator before child k (k >= 1)
};

using Expected = std::vector<std::pair<bool, std::string>>;  // (dropped, term)

// The independent expander: works on the tree, never on text.
Expected evaluate(const Node& n) {
  switch (n.kind) {
    case Node::leaf:
      return {{false, n.text}};
    case Node::negate: {
      Expected e = evaluate(*n.children[0]);
      // Sets the mark and does not flip it, so removing twice still removes: -(a-b) gives both a
      // and b as dropped.
      for (auto& t : e) t.first = true;
      return e;
    }
    case Node::sum: {
      Expected out;
      // A child's terms are joined to the list in order; each is dropped if it was already dropped
      // inside the child or if the child itself is subtracted.
      for (std::size_t k = 0; k < n.children.size(); ++k)
        for (auto t : evaluate(*n.children[k])) out.push_back({t.first || n.minus[k], t.second});
      return out;
    }
    case Node::product: {
      Expected acc = evaluate(*n.children[0]);
      // Multiplies from left to right, with acc holding the product so far. For (a-b):c it starts
      // as a and dropped b, and ends as a:c and dropped b:c, because one dropped factor is enough
      // to drop the product.
      for (std::size_t k = 1; k < n.children.size(); ++k) {
        const Expected right = evaluate(*n.children[k]);
        // Collected apart from acc, which is still being read by the loop over the left terms.
        Expected next;
        for (const auto& l : acc)
          for (const auto& r : right) next.push_back({l.first || r.first, l.second + n.ops[k] + r.second});
        acc = std::move(next);
      }
      return acc;
    }
  }
  // Not reached for the four kinds; it gives the function a return value after the switch.
  return {};
}

// Turns a tree into formula text in one flavour. It draws from the same generator as the tree
// builder, so each print moves the random sequence on and the same tree may print differently a
// second time.
struct Printer {
  bool standalone;
  std::mt19937& rng;
  char add() const { return standalone ? ' ' : '+'; }
  // Draws 0 to 99 and compares with the percentage, so coin(10) is true for the ten values 0 to 9.
  bool coin(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

  std::string print(const Node& n) {
    std::string s = print_bare(n);
    // Wraps about one node in ten in extra brackets, so that redundant brackets turn up at every
    // level of the tree.
    if (coin(10)) s = concat({"(", s, ")"});  // brackets that change nothing
    return s;
  }
  std::string print_bare(const Node& n) {
    switch (n.kind) {
      case Node::leaf:
        return n.text;
      case Node::negate:
        // The brackets are always written, so a negated negation comes out as "-(-(a))" and never
        // as "--a".
        return "-(" + print(*n.children[0]) + ")";
      case Node::sum: {
        std::string s;
        for (std::size_t k = 0; k < n.children.size(); ++k) {
          // A subtracted child needs the blank as well in the standalone flavour: a minus b is "a
          // -b" there and "a-b" in the host flavour.
          if (k > 0) s += n.minus[k] ? (standalone ? std::string(" -") : std::string("-")) : std::string(1, add());
          else if (n.minus[k]) s += "-";
          // A subtracted sum or negation keeps its brackets: "--x" is one drop, not two.
          const Node& c = *n.children[k];
          // Printed once and kept, because print draws random numbers: a second call could add or
          // leave out brackets, and the test on the next line would then be about a different
          // text.
          const std::string printed = print(c);
          // Looking at the first character catches more than negations: a product whose first
          // factor is negated also starts with "-" and needs the brackets after a minus.
          const bool wrap = n.minus[k] && (c.kind == Node::sum || printed.front() == '-');
          s += wrap ? "(" + printed + ")" : printed;
        }
        return s;
      }
      case Node::product: {
        std::string s;
        for (std::size_t k = 0; k < n.children.size(); ++k) {
          if (k > 0) s += n.ops[k];
          const Node& c = *n.children[k];
          // Without the brackets a sum would lose its grouping: "a+b:c" multiplies only b by c. A
          // negated factor can go without, as "a:-(b)" is read as a dropped product.
          const bool wrap = c.kind == Node::sum;
          s += wrap ? concat({"(", print(c), ")"}) : print(c);
        }
        return s;
      }
    }
    return {};
  }
};

// Builds a tree of at most the given depth. All choices come from rng, so the order of the draws
// is part of the result, and adding or moving one changes every later tree.
std::unique_ptr<Node> random_tree(std::mt19937& rng, int depth, bool standalone) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Calls with commas and a negative argument, and a quoted "+", check that nothing inside them is
  // taken for an operator. None is a bare number: the host flavour writes a dropped number without
  // the add symbol, and split_result could not separate it from the term before.
  static const std::vector<std::string> leaves = {"a", "b", "c", "site", "x1", "ar1(row)", "at(site,1)", "f(x,-1)",
                                                  "'q+r'"};
  const std::string interact = standalone ? "." : ":";
  auto node = std::make_unique<Node>();
  // At depth 0 only a leaf is possible, which ends the recursion. Above that the four kinds are
  // equally likely, so a branch may also end early.
  const int kind = depth <= 0 ? 0 : pick(4);
  if (kind == 0) {
    node->text = leaves[static_cast<std::size_t>(pick(static_cast<int>(leaves.size())))];
    return node;
  }
  if (kind == 3) {
    node->kind = Node::negate;
    node->children.push_back(random_tree(rng, depth - 1, standalone));
    return node;
  }
  node->kind = kind == 1 ? Node::sum : Node::product;
  // Two or three children, so a sum or product always has at least one operator.
  const int n = 2 + pick(2);
  for (int k = 0; k < n; ++k) {
    node->children.push_back(random_tree(rng, depth - 1, standalone));
    // About one child in three of a sum is subtracted. A product always stores false, and since
    // the test on kind comes first, no random number is drawn for it.
    node->minus.push_back(kind == 1 && pick(3) == 0);
    const std::string ops = interact + "*/|";
    // Entry 0 is only a filler that keeps ops in step with children; the printer and the evaluator
    // both read from index 1. Sums fill the list too, though it is used only for products.
    node->ops.push_back(k == 0 ? ' ' : ops[static_cast<std::size_t>(pick(4))]);
    // A negated factor of a product is printed with its brackets.
  }
  return node;
}

// The terms of an expansion, split at the add symbol outside brackets and quotes.
Expected split_result(const std::string& text, bool standalone) {
  Expected out;
  const char add = standalone ? ' ' : '+';
  std::string cur;
  int depth = 0;
  char quote = 0;
  // Ends the current term: a leading "-" becomes the dropped mark and is taken off the text, so
  // "-b.c" becomes (true, "b.c"). An empty term is ignored.
  auto flush = [&] {
    if (cur.empty()) return;
    const bool drop = cur.front() == '-';
    out.push_back({drop, drop ? cur.substr(1) : cur});
    cur.clear();
  };
  for (char c : text) {
    // Inside quotes each character is copied unseen until the same quote mark returns, so the "+"
    // in 'q+r' neither splits the term nor changes the depth.
    if (quote) {
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // The depth test keeps an add symbol inside a call's brackets from cutting the call in two.
    if (depth == 0 && c == add) {
      flush();
      continue;
    }
    cur += c;
  }
  // The last term has no add symbol after it, so it has to be stored here.
  flush();
  return out;
}

TEST(ExpandFormula, RandomFormulasMatchAnIndependentExpander) {
  // A fixed seed gives the same formulas on each run of one build. The standard fixes the
  // generator but not uniform_int_distribution, so another standard library may produce other
  // formulas.
  std::mt19937 rng(20240611);
  for (bool standalone : {false, true}) {
    const Communication comm = flavour(standalone);
    for (int trial = 0; trial < 600; ++trial) {
      Printer printer{standalone, rng};
      // The tree must exist before the formula is printed from it, and both steps draw from the
      // one rng, which also runs on from the host trials into the standalone ones.
      const auto tree = random_tree(rng, 4, standalone);
      const std::string formula = printer.print(*tree);
      // Taken from the tree alone, so it does not change with the extra brackets the printer may
      // have added.
      Expected expected = evaluate(*tree);
      Error_handler errh;
      std::string out;
      expand_formula(out, errh, comm, formula);
      SCOPED_TRACE(formula);
      std::int64_t expected_chars = 0;
      // Counts only the text of the finished terms, without signs or add symbols, so it is lower
      // than what the expander has to handle along the way.
      for (const auto& t : expected) expected_chars += static_cast<std::int64_t>(t.second.size());
      // With too many terms the only right answer is the error text; there is nothing to split, so
      // the trial ends here.
      if (static_cast<std::int64_t>(expected.size()) > formula_max_terms) {
        EXPECT_EQ(out, "*** Error in formula ***");
        continue;
      }
      // The character budget also counts the partial products on the way.
      if (expected_chars > formula_max_chars / 10 && errh.count == 2 &&
          errh.message(2).message == "Error: the expansion would make more than 10000000 characters of terms.")
        continue;
      // The second message is read only when there is one, so a failure shows its reason without
      // asking for a message that does not exist.
      ASSERT_EQ(errh.count, 0) << (errh.count > 1 ? errh.message(2).message : "") << " expected terms: " << expected.size();
      Expected got = split_result(out, standalone);
      // Both lists are sorted, so this test does not check the order of terms; the worked examples
      // do that. Repeated terms stay in both lists, so a lost or doubled copy is still found.
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, expected) << "expanded: " << out;
    }
  }
}

}  // namespace
}  // namespace tarvex
