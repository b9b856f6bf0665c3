// The restart file: its layout line by line, a save-read-save round trip
// that gives the same bytes, the copy of a named restart file and the
// inheritance of the last one, the older layouts read in their own formats,
// and the reader's answers to files of another response, an unreadable
// layout, other counts, implausible values, links outside their block and
// binary noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <functional>
#include <sstream>

#include "restart_test_support.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::framed;
using test::read_file;
using test::veo_records;
using test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string edited(std::string text, std::string_view from, std::string_view to) {
  const std::size_t p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

void open_rsv(test::Restart_state_fixture& f) {
  std::string last, cont;
  aiopenrsv(f.errh, f.base(), last, cont);
  ASSERT_FALSE(f.errh.terminate);
}

TEST(Aidcon, TheRestartFileHoldsTheValuesWithTheirIdentification) {
  test::Restart_state_fixture f;
  open_rsv(f);
  aidcon_save(f.errh, f.comm, f.core);
  ASSERT_EQ(f.errh.count, 0) << testing::PrintToString(f.messages());
  const std::vector<std::string> l = lines_of(read_file(f.base() + ".rsv"));
  const std::vector<std::string> expected = {
      "Response y" + std::string(47, ' '),
      " 15 5 0",
      "# This .rsv file holds parameter values between runs of Tarvex and",
      "# is not normally modified by the User.  The current values of the",
      "# the variance parameters are listed as a block on the following lines.",
      "# They are then listed again with identifying information",
      "# in a form that the user may edit.",
      "  0.5000000       1.250000       2.000000      0.3000000       1.500000    ",
      "RSTRUCTURE               1    1    3",
      " VARIANCE                1    1    0",
      "   2, V, P,    1.2500000       0   0",
      " STRUCTURE              24    0    0",
      "g                                     1    1",
      "   1, G, P,   0.50000000       0   0",
      "us(Site).Variety                      2    0",
      " STRUCTURE               2    3    9",
      "   3, C, P,    2.0000000       0   0",
      "   4, C, U,   0.30000000       0   0",
      "   5, C, P,    1.5000000       0   0",
      " STRUCTURE               4    0    0",
  };
  EXPECT_EQ(l, expected);
}

TEST(Aidcon, CodesLinksAndTheLargestTermPositionAreWrittenAsLaidOut) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  vs.gcon(3) = 0;   // a
  vs.gcon(4) = 11;  // by its last digit: P
  vs.gcon(5) = 6;   // S
  vs.glink(5) = 3;
  vs.gmcon = Array1<double>::sized(6, 0.0);
  vs.gmcon(5) = 0.5;
  vs.glink(4) = -2;
  open_rsv(f);
  aidcon_save(f.errh, f.comm, f.core);
  const std::vector<std::string> l = lines_of(read_file(f.base() + ".rsv"));
  ASSERT_EQ(l.size(), 20u);
  EXPECT_EQ(l[16], "   3, C, a,    2.0000000       0   0");
  EXPECT_EQ(l[17], "   4, C, P,   0.30000000      -2   0");
  EXPECT_EQ(l[18], "   5, C, S,    1.5000000       3 0.500000    ");
  // Saving again leaves only the second set of values.
  vs.gammas(1) = 0.25;
  aidcon_save(f.errh, f.comm, f.core);
  const std::vector<std::string> again = lines_of(read_file(f.base() + ".rsv"));
  ASSERT_EQ(again.size(), 20u);
  EXPECT_EQ(again[13], "   1, G, P,   0.25000000       0   0");
}

TEST(Aidcon, ASavedFileReadBackRestoresTheValuesAndRewritesIdentically) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  vs.gammas(1) = 0.123456789;
  vs.gammas(4) = -0.3;
  open_rsv(f);
  aidcon_save(f.errh, f.comm, f.core);
  const std::string first = read_file(f.base() + ".rsv");
  const Array1<double> saved = vs.gammas;
  for (i64 k = 1; k <= 5; ++k) vs.gammas(k) = 9.0;
  aidcon_retrieve(f.errh, f.comm, f.core, f.base() + ".rsv");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_TRUE(f.has_message("restart values taken from " + f.base() + ".rsv"));
  for (i64 k = 1; k <= 5; ++k) EXPECT_NEAR(vs.gammas(k), saved(k), 1e-8 * std::abs(saved(k))) << k;
  aidcon_save(f.errh, f.comm, f.core);
  EXPECT_EQ(read_file(f.base() + ".rsv"), first);
}

TEST(Aidcon, ANamedRestartFileIsCopiedAndAnEmptyNewFileInheritsTheLastOne) {
  test::Restart_state_fixture f;
  const std::string old = f.dir.file("old.rsv");
  write_file(old, "line one   \nline two\n");
  std::string last, cont = old;
  aiopenrsv(f.errh, f.base(), last, cont);
  fu_close(unit_rsv);
  EXPECT_EQ(read_file(f.base() + ".rsv"), "line one\nline two\n");
  EXPECT_EQ(last, f.base() + ".rsv");
  // A second fit under another base starts with an empty restart file: it
  // takes the content of the one used last, and names it for the messages.
  const std::string other = f.dir.file("second");
  std::string none;
  aiopenrsv(f.errh, other, last, none);
  fu_close(unit_rsv);
  EXPECT_EQ(read_file(other + ".rsv"), "line one\nline two\n");
  EXPECT_EQ(none, f.base() + ".rsv");
  EXPECT_EQ(last, other + ".rsv");
  EXPECT_EQ(f.errh.count, 0);
}

TEST(Aidcon, AFolderThatCannotHoldTheFileStopsTheFit) {
  test::Restart_state_fixture f;
  std::string last, cont;
  aiopenrsv(f.errh, f.dir.file("no/such/folder/job"), last, cont);
  EXPECT_TRUE(f.errh.terminate);
  ASSERT_EQ(f.errh.count, 1);
  EXPECT_EQ(f.errh.message(1).message, "failed to open .rsv file: " + f.dir.file("no/such/folder/job") + ".rsv");
}

// Restart files that do not fit: each ends the reading with its message.
TEST(Aidcon, TheReaderEndsOnFilesThatDoNotFit) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> damage;
    std::vector<std::string> messages;   // in order
    std::vector<i64> changed;            // parameters that take the saved value before the end
  };
  const std::string noise = std::string("\x00\x13\x7f\x80\x9a\x01", 6) + std::string(200, '\x02') + "\n";
  const std::vector<Case> cases = {
      {"another response", [](const std::string& t) { return edited(t, "Response y", "Response z"); },
       {"ignoring initial parameter values from .rsv file, it pertains to z rather than y"}, {}},
      {"an older layout",
       [](const std::string& t) { return edited(t, "RSTRUCTURE               1    1    3", "RSTRUCTURE         1  1"); },
       {"The .rsv file is from an older version of Tarvex and is not compatible with this version. It is ignored."},
       {}},
      {"a layout version this reader does not know",
       [](const std::string& t) { return edited(t, "RSTRUCTURE               1    1    3", "RSTRUCTURE               1    1    4"); },
       {"The .rsv file is from an older version of Tarvex and is not compatible with this version. It is ignored."},
       {}},
      {"another section count",
       [](const std::string& t) { return edited(t, "RSTRUCTURE               1    1    3", "RSTRUCTURE               2    1    3"); },
       {}, {}},
      {"an implausible value",
       [](const std::string& t) { return edited(t, "   1, G, P,   0.50000000", "   1, G, P,   2.0E9"); },
       {"restart values taken from <file>", "Implausible variance parameter value (  0.2000E+10 in .rsv file g",
        "input from .rsv is aborted. If the value is reasonable, given the scale of the data, rescale the data "
        "values and restart"},
       {2}},
      {"binary noise", [noise](const std::string&) { return noise; }, {"failed to read .rsv file <file>"}, {}},
      {"a truncated file", [](const std::string& t) { return t.substr(0, t.find("   4, C, U")); },
       {"restart values taken from <file>", "failed to read .rsv file us(Site).Variety"}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Restart_state_fixture f;
    Variance_structure_tables& vs = f.core.vstructs;
    open_rsv(f);
    aidcon_save(f.errh, f.comm, f.core);
    fu_close(unit_rsv);
    const std::string name = f.base() + ".rsv";
    write_file(name, c.damage(read_file(name)));
    for (i64 k = 1; k <= 5; ++k) vs.gammas(k) += 10.0;
    const Array1<double> before = vs.gammas;
    open_rsv(f);
    aidcon_retrieve(f.errh, f.comm, f.core, name);
    EXPECT_FALSE(f.errh.terminate);
    std::vector<std::string> expected;
    for (std::string m : c.messages) {
      if (m.ends_with("<file>")) m = m.substr(0, m.size() - 6) + name;
      expected.push_back(m);
    }
    EXPECT_EQ(f.messages(), expected);
    for (i64 k = 1; k <= 5; ++k) {
      const bool taken = std::find(c.changed.begin(), c.changed.end(), k) != c.changed.end();
      EXPECT_EQ(vs.gammas(k), taken ? before(k) - 10.0 : before(k)) << k;
    }
  }
}

TEST(Aidcon, FixedValuesStayAZeroTermValueIsFixedAtItsBoundaryAndOutsideLinksAreReported) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  vs.gammas(1) = 0.0;
  open_rsv(f);
  aidcon_save(f.errh, f.comm, f.core);
  fu_close(unit_rsv);
  const std::string name = f.base() + ".rsv";
  // A structure parameter saved as fixed and linked to the residual
  // variance, outside its own block.
  write_file(name, edited(read_file(name), "   4, C, U,   0.30000000       0   0", "   4, C, F,   0.30000000       2   0.5"));
  vs.gammas(1) = 0.4;
  vs.gammas(2) = 7.0;
  vs.gcon(2) = gcon_fixed;
  vs.gammas(3) = 5.0;
  vs.gcon(3) = gcon_fixed;
  vs.gammas(4) = 0.6;
  open_rsv(f);
  aidcon_retrieve(f.errh, f.comm, f.core, name);
  ASSERT_FALSE(f.errh.terminate);
  EXPECT_EQ(vs.gammas(2), 7.0);  // a fixed section variance
  EXPECT_EQ(vs.gammas(3), 5.0);  // a fixed parameter of a structure
  EXPECT_EQ(vs.gammas(4), 0.3);
  EXPECT_EQ(vs.gcon(4), 3);      // the file's letter is reported, not taken
  EXPECT_EQ(vs.gammas(1), 0.0);
  EXPECT_EQ(vs.gcon(1), gcon_boundary);
  EXPECT_EQ(vs.glink(4), 2);
  EXPECT_EQ(vs.gmcon(4), 0.5);
  const std::vector<std::string> m = f.messages();
  for (const char* text : {"Parameter constraint difference in .rsv file: U ==> F",
                           "Use .msv/.tsv to reset parameter constraints.",
                           " Possible VCC/VCM constraint problem parsing .rsv file: us(Site).Variety",
                           "Fixed variance parameters NOT updated from .rsv file"}) {
    EXPECT_NE(std::find(m.begin(), m.end(), text), m.end()) << text;
  }
}

// The text right-justified in a field of `width` columns.
std::string field(std::string_view text, std::size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + std::string(text);
}
std::string left(std::string_view text, std::size_t width) {
  return std::string(text) + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// The fixture with a US block of order 3 (six parameters), so that the
// block's values run over more than one line in every layout.
void widen(test::Restart_state_fixture& f) {
  Variance_structure_tables& vs = f.core.vstructs;
  vs.ngamma = 8;
  f.set_structure(2, 3, 6, vclass_us, 3);
  vs.gammas = Array1<double>::sized(9, 9.0);
  vs.gtype = Array1<i64>::sized(8, gtype_covariance);
  vs.gcon = Array1<i64>::sized(8, 1);
  vs.glink = Array1<i64>::sized(9, 0);
}

// Restart files of the older layouts (versions 2, 1 and 0) written by hand
// in their formats: values on the section, structure and term lines,
// running on over the next lines. Their values are taken as from the
// current layout.
TEST(Aidcon, OlderLayoutsAreReadInTheirOwnFormats) {
  const std::vector<std::string> us = {"2.5", "0.25", "1.75", "0.5", "0.125", "3.25"};
  const auto head = [](i64 version) {
    return "Response y\n 15 8 0\n# a comment\n  0.5000000       1.250000\n" + left("RSTRUCTURE", 18) +
           field("1", 8) + field("1", 5) + field(std::to_string(version), 5) + "\n";
  };
  struct Case {
    std::string name;
    std::string text;
  };
  // Version 2: blocks read list-directed, the term's value on its line.
  std::string v2 = head(2) + " VARIANCE   1 1 0 1.75\n STRUCTURE 24 0 0\n" + left("g", 32) + field("1", 7) +
                   field("1", 5) + field("1", 5) + " " + field("0.625000", 14) + "\n" + left("us(Site).Variety", 32) +
                   field("2", 7) + field("0", 5) + "\n STRUCTURE 3 6 9 2.5 0.25 1.75\n 0.5, 0.125\n 3.25\n" +
                   " STRUCTURE 4 0 0\n";
  // Version 1: five values on a block line, eight on each line after.
  const auto v1_block = [](std::string_view label, i64 a, i64 b, i64 c, const std::vector<std::string>& values) {
    std::string out = left(label, 18) + field(std::to_string(a), 8) + field(std::to_string(b), 5) +
                      field(std::to_string(c), 5) + "  ";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i == 5) out += "\n";
      out += field(values[i], 12);
    }
    return out + "\n";
  };
  std::string v1 = head(1) + v1_block(" VARIANCE", 1, 1, 0, {"1.7500"}) + v1_block(" STRUCTURE", 24, 0, 0, {}) +
                   left("g", 32) + field("1", 7) + field("1", 5) + field("1", 5) + " " + field("0.62500", 12) + "\n" +
                   left("us(Site).Variety", 32) + field("2", 7) + field("0", 5) + "\n" +
                   v1_block(" STRUCTURE", 3, 6, 9, us) + v1_block(" STRUCTURE", 4, 0, 0, {});
  // Version 0: four values on a block line, six on each line after; term
  // names of 20 characters.
  const auto v0_block = [](std::string_view label, i64 a, i64 b, i64 c, const std::vector<std::string>& values) {
    std::string out = left(label, 18) + field(std::to_string(a), 8) + field(std::to_string(b), 5) +
                      field(std::to_string(c), 5);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i == 4) out += "\n";
      out += field(values[i], 13);
    }
    return out + "\n";
  };
  std::string v0 = head(0) + v0_block(" VARIANCE", 1, 1, 0, {"1.75000"}) + v0_block(" STRUCTURE", 24, 0, 0, {}) +
                   left("g", 20) + field("1", 6) + field("1", 5) + field("1", 5) + field("0.625000", 13) + "\n" +
                   left("us(Site).Variety", 20) + field("2", 6) + field("0", 5) + "\n" +
                   v0_block(" STRUCTURE", 3, 6, 9, us) + v0_block(" STRUCTURE", 4, 0, 0, {});
  for (const Case& c : std::vector<Case>{{"version 2", v2}, {"version 1", v1}, {"version 0", v0}}) {
    SCOPED_TRACE(c.name);
    test::Restart_state_fixture f;
    widen(f);
    Variance_structure_tables& vs = f.core.vstructs;
    const std::string name = f.base() + ".rsv";
    write_file(name, c.text);
    open_rsv(f);
    aidcon_retrieve(f.errh, f.comm, f.core, name);
    ASSERT_FALSE(f.errh.terminate);
    EXPECT_EQ(f.messages(), std::vector<std::string>{"restart values taken from " + name});
    const std::vector<double> want = {0.625, 1.75, 2.5, 0.25, 1.75, 0.5, 0.125, 3.25};
    for (i64 k = 1; k <= 8; ++k) EXPECT_EQ(vs.gammas(k), want[static_cast<std::size_t>(k - 1)]) << k;
    EXPECT_TRUE(vs.glink == Array1<i64>::sized(9, 0));
    // Cut inside the US block: the reading ends with the values before it.
    test::Restart_state_fixture g;
    widen(g);
    const std::string cut = g.base() + ".rsv";
    write_file(cut, c.text.substr(0, c.text.find("0.125")));
    open_rsv(g);
    aidcon_retrieve(g.errh, g.comm, g.core, cut);
    EXPECT_FALSE(g.errh.terminate);
    EXPECT_EQ(g.messages(), (std::vector<std::string>{"restart values taken from " + cut,
                                                      "failed to read .rsv file us(Site).Variety"}));
    EXPECT_EQ(g.core.vstructs.gammas(1), 0.625);
    EXPECT_EQ(g.core.vstructs.gammas(2), 1.75);
    for (i64 k = 3; k <= 8; ++k) EXPECT_EQ(g.core.vstructs.gammas(k), 9.0) << k;
  }
}

// ---- the equation order file <base>.veo ----

// The restart fixture with equations to order: the response and mu dense,
// then the 6 levels of g and the `variety_levels` equations of
// us(Site).Variety; the working order keeps the dense pair and reverses the rest.
struct Veo_fixture : test::Restart_state_fixture {
  i64 neq = 0;
  explicit Veo_fixture(i64 variety_levels = 8) {
    neq = 2 + 6 + variety_levels;
    core.layout.equation_count = neq;
    core.layout.dense_end = 2;
    core.layout.term_sizes = Array1<i64>::from({1, 6, variety_levels});
    core.factors.flevel(5) = variety_levels;
    Array2<i64>& o = core.fit_state.eqorder;
    o = Array2<i64>::sized(2, neq, 0);
    for (i64 p = 1; p <= neq; ++p) o(2, p) = p <= 2 ? p : neq + 3 - p;
  }
  std::string veo() const { return base() + ".veo"; }
  void open_veo(const std::string& name) {
    ASSERT_EQ(fu_open(unit_veo_file, {.file = name, .form = "unformatted"}), fu_ok);
  }
  // The first save of a fit: the restart file and the .veo file.
  void save() {
    open_rsv(*this);
    open_veo(veo());
    aidcon_save(errh, comm, core);
    ASSERT_FALSE(errh.terminate);
    fu_close(unit_rsv);
  }
  // The continuation step of the next fit on the same files.
  void retrieve() {
    core.integer_options(aiopt_keep_order) = 0;
    core.fit_state.settled.keep_order.reset();
    open_rsv(*this);
    if (!fu_is_open(unit_veo_file)) open_veo(veo());
    aidcon_retrieve(errh, comm, core, base() + ".rsv");
  }
};

TEST(Aidcon, TheVeoFileHoldsTheIdentificationAndTheOrderAndReadsBackWhole) {
  // 16 equations in one order record; 2500 in records of 1024, 1024 and 452.
  for (const i64 variety : {i64{8}, i64{2492}}) {
    SCOPED_TRACE(variety);
    Veo_fixture f(variety);
    const Array2<i64> written = f.core.fit_state.eqorder;
    f.save();
    EXPECT_EQ(keep_order_in_force(f.core.fit_state.settled, f.core.integer_options(aiopt_keep_order)), f.neq);
    EXPECT_FALSE(fu_is_open(unit_veo_file));
    const std::string bytes = read_file(f.veo());
    std::vector<std::vector<i64>> r;
    ASSERT_TRUE(veo_records(bytes, r));
    const std::size_t order_records = static_cast<std::size_t>((f.neq + 1023) / 1024);
    ASSERT_EQ(r.size(), 3 + 3 + order_records);
    EXPECT_EQ(r[0], (std::vector<i64>{f.neq, 5, 0, 6, 3, 3, 2023}));
    EXPECT_EQ(r[1], (std::vector<i64>{1, 6, 2, 4, variety, 1}));
    EXPECT_EQ(r[2], (std::vector<i64>{6, 2, 5}));
    EXPECT_EQ(r[3], (std::vector<i64>{24, 0, vclass_identity, 0}));
    EXPECT_EQ(r[4], (std::vector<i64>{2, 3, vclass_us, 3}));
    EXPECT_EQ(r[5], (std::vector<i64>{4, 0, vclass_identity, 0}));
    std::vector<i64> order;
    for (std::size_t k = 6; k < r.size(); ++k) {
      EXPECT_EQ(r[k].size(), k + 1 < r.size() ? 1024u : static_cast<std::size_t>(f.neq - 1024 * (k - 6)));
      order.insert(order.end(), r[k].begin(), r[k].end());
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(f.neq));
    for (i64 p = 1; p <= f.neq; ++p) EXPECT_EQ(order[static_cast<std::size_t>(p - 1)], written(2, p)) << p;

    // The next fit reads it back: the order, the terms of the equations, the
    // count that skips the ordering; the file is closed and left as it was.
    f.core.fit_state = Fit_state{};
    f.core.step_size = 0.49;
    f.retrieve();
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    const std::vector<std::string> want = {"Equation order retrieved from .veo file.",
                                           "restart values taken from " + f.base() + ".rsv"};
    EXPECT_EQ(f.messages(), want);
    EXPECT_EQ(keep_order_in_force(f.core.fit_state.settled, f.core.integer_options(aiopt_keep_order)), f.neq);
    EXPECT_FALSE(fu_is_open(unit_veo_file));
    const Array2<i64>& kept = f.core.restart.stored_eqorder;
    ASSERT_TRUE(kept.allocated());
    ASSERT_EQ(kept.ubound2(), f.neq);
    for (i64 p = 1; p <= f.neq; ++p) {
      EXPECT_EQ(kept(2, p), written(2, p)) << p;
      EXPECT_EQ(kept(1, p), p == 1 ? 0 : p == 2 ? 1 : p <= 8 ? 2 : 3) << p;
    }
    // Term lines follow the sections: the step size is left alone.
    EXPECT_EQ(f.core.step_size, 0.49);
    EXPECT_EQ(read_file(f.veo()), bytes);

    // Written again from the order read, the file is the same to the byte.
    f.core.fit_state.eqorder = kept;
    f.core.fit_state.settled.keep_order = 0;
    f.open_veo(f.dir.file("again.veo"));
    open_rsv(f);
    aidcon_save(f.errh, f.comm, f.core);
    EXPECT_EQ(read_file(f.dir.file("again.veo")), bytes);
  }
}

TEST(Aidcon, AVeoFileOfAnotherModelOrDamagedLeavesTheOrderToBeComputed) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& bytes, std::vector<std::vector<i64>> r)> damage;
  };
  std::string noise(520, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  const auto change = [](std::size_t record, std::size_t item, i64 value) {
    return [=](const std::string&, std::vector<std::vector<i64>> r) {
      r[record][item] = value;
      return framed(r);
    };
  };
  const std::vector<Case> cases = {
      {"an empty file", [](const std::string&, auto) { return std::string(); }},
      {"cut inside the order", [](const std::string& b, auto) { return b.substr(0, b.size() - 20); }},
      {"cut after the structures",
       [](const std::string&, std::vector<std::vector<i64>> r) {
         r.resize(6);
         return framed(r);
       }},
      {"cut inside the first record", [](const std::string& b, auto) { return b.substr(0, 30); }},
      {"another layout version", change(0, 6, 2022)},
      {"the version as a 4-byte integer",
       [](const std::string&, std::vector<std::vector<i64>> r) {
         std::string out = framed({{r[0][0], r[0][1], r[0][2], r[0][3], r[0][4], r[0][5]}});
         const std::int32_t n = 52, v = 2023;
         out.replace(0, 4, reinterpret_cast<const char*>(&n), 4);
         out.replace(out.size() - 4, 4, reinterpret_cast<const char*>(&v), 4);
         out.append(reinterpret_cast<const char*>(&n), 4);
         r.erase(r.begin());
         return out + framed(r);
       }},
      {"another equation count", change(0, 0, 17)},
      {"another parameter count", change(0, 1, 6)},
      {"another factor count", change(0, 3, 7)},
      {"another term count", change(0, 4, 2)},
      {"another structure count", change(0, 5, 2)},
      {"another model's level counts", change(1, 1, 7)},
      {"another term order", change(2, 1, 3)},
      {"another structure", change(5, 0, 5)},
      {"an equation twice", change(6, 4, 16)},
      {"an equation outside the model", change(6, 4, 17)},
      {"equation 0", change(6, 4, 0)},
      {"a huge equation number", change(6, 4, std::numeric_limits<i64>::min())},
      {"a dense equation moved",
       [](const std::string&, std::vector<std::vector<i64>> r) {
         std::swap(r[6][1], r[6][2]);
         return framed(r);
       }},
      {"an order record too long",
       [](const std::string&, std::vector<std::vector<i64>> r) {
         r[6].push_back(3);
         return framed(r);
       }},
      {"a length marker past the end",
       [](const std::string& b, auto) {
         std::string out = b;
         const std::int32_t n = 0x7ffffff0;
         out.replace(0, 4, reinterpret_cast<const char*>(&n), 4);
         return out;
       }},
      {"binary noise", [&noise](const std::string&, auto) { return noise; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Veo_fixture f;
    const Array2<i64> written = f.core.fit_state.eqorder;
    f.save();
    const std::string good = read_file(f.veo());
    std::vector<std::vector<i64>> r;
    ASSERT_TRUE(veo_records(good, r));
    write_file(f.veo(), c.damage(good, r));
    f.core.fit_state = Fit_state{};
    f.core.step_size = 0.49;
    f.retrieve();
    EXPECT_FALSE(f.errh.terminate);
    EXPECT_EQ(f.messages(), std::vector<std::string>{"restart values taken from " + f.base() + ".rsv"});
    EXPECT_EQ(keep_order_in_force(f.core.fit_state.settled, f.core.integer_options(aiopt_keep_order)), 0);
    EXPECT_FALSE(f.core.restart.stored_eqorder.allocated());
    EXPECT_EQ(f.core.step_size, 0.49);
    // The unit stays open at the file's start: the fit's first save writes
    // the order it computed afresh over the damaged file.
    ASSERT_TRUE(fu_is_open(unit_veo_file));
    f.core.fit_state.eqorder = written;
    open_rsv(f);
    aidcon_save(f.errh, f.comm, f.core);
    EXPECT_EQ(read_file(f.veo()), good);
  }
}

TEST(Aidcon, TheVeoFileIsReadOnlyForTheRestartFileOfTheSameCounts) {
  // The restart file's counts line names another equation or parameter count:
  // the .veo file is not read at all (the unit is left where it was).
  for (const std::string& counts : {std::string(" 17 5 0"), std::string(" 16 4 0"), std::string(" -16 5 0")}) {
    SCOPED_TRACE(counts);
    Veo_fixture f;
    f.save();
    const std::string rsv = f.base() + ".rsv";
    write_file(rsv, edited(read_file(rsv), " 16 5 0", counts));
    f.retrieve();
    EXPECT_FALSE(f.has_message("Equation order retrieved from .veo file."));
    EXPECT_EQ(keep_order_in_force(f.core.fit_state.settled, f.core.integer_options(aiopt_keep_order)), 0);
    EXPECT_FALSE(f.core.restart.stored_eqorder.allocated());
    EXPECT_TRUE(fu_is_open(unit_veo_file));
  }
  // No .veo unit open: nothing to read.
  Veo_fixture g;
  g.save();
  open_rsv(g);
  g.core.integer_options(aiopt_keep_order) = 0;
  aidcon_retrieve(g.errh, g.comm, g.core, g.base() + ".rsv");
  EXPECT_FALSE(g.has_message("Equation order retrieved from .veo file."));
  EXPECT_FALSE(g.core.restart.stored_eqorder.allocated());
}

TEST(Aidcon, ARestoredOrderWithoutTermValuesTakesTheSquareRootOfTheStepSizeOnce) {
  struct Case {
    std::string name;
    bool damage_veo;
    double step, after;
  };
  const std::vector<Case> cases = {
      {"restored", false, 0.49, std::sqrt(0.49)},
      {"order not restored", true, 0.49, 0.49},
      {"no step size", false, 0.0, 0.0},
      {"a negative step size", false, -0.25, -0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Veo_fixture f;
    // A model whose terms carry no variance parameter of their own: the
    // restart file ends after the residual section.
    f.core.vstructs.tyfact = Array1<i64>::from({0, 0, 0});
    f.save();
    const std::string rsv = read_file(f.base() + ".rsv");
    ASSERT_TRUE(rsv.ends_with(" STRUCTURE              24    0    0\n")) << rsv;
    if (c.damage_veo) write_file(f.veo(), "");
    f.core.step_size = c.step;
    f.retrieve();
    EXPECT_EQ(f.has_message("Equation order retrieved from .veo file."), !c.damage_veo);
    EXPECT_EQ(f.core.step_size, c.after);
    // Read again in the same fit: the first reading closed the order file,
    // so the step size is not rooted a second time.
    open_rsv(f);
    aidcon_retrieve(f.errh, f.comm, f.core, f.base() + ".rsv");
    EXPECT_EQ(f.core.step_size, c.after);
  }
}

TEST(Aidcon, NothingIsWrittenOrReadWithoutFiles) {
  test::Restart_state_fixture f;
  f.comm.output_to_file = false;
  aidcon_save(f.errh, f.comm, f.core);
  tsvio_write(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_write});
  EXPECT_FALSE(std::filesystem::exists(f.base() + ".rsv"));
  EXPECT_FALSE(std::filesystem::exists(f.base() + ".tsv"));
  aidcon_retrieve(f.errh, f.comm, f.core, "x.rsv");
  ASSERT_EQ(f.errh.count, 1);
  EXPECT_EQ(f.errh.message(1).message, "attempting to read rsv and / or veo file, but we are not using files");
  EXPECT_EQ(f.errh.message(1).etype, etype_internal);
}

}  // namespace
}  // namespace tarvex
