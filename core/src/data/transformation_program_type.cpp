// Storage of the compiled transformation program: initialisation, growth by
// doubling (entries are appended one at a time while the texts compile), the
// final trim and the op-code names.
#include "transformation_program_type.hpp"

#include <algorithm>

namespace tarvex {

// Holds a transformation program as parallel entry arrays plus a value list, and names its
// op-codes. tpt_initialise sets the empty state, tpt_add_entry and tpt_add_value append through
// the same doubling helper, and tpt_trim cuts the spare length once appending is done. The
// counters ntrn and ntrnval, not the array lengths, say what is in use. In the names, a
// field-operand form sits 16 places after its constant form, as with "+" at 1 and "+  V" at 17.
const std::array<std::string_view, 72> trcode_names = {
    "????", "+   ", "-   ", "*   ", "/   ", "^   ", "=   ", "<   ", ">   ", "<>  ", "==  ", "<=  ",
    ">=  ", "MISS", "MOD ", "DROP", "?   ", "+  V", "-  V", "*  V", "/  V", "^  V", "=  V", "<  V",
    ">  V", "<> V", "== V", "<= V", ">= V", "MisV", "MODV", "DRPV", "?  V", "Jdmy", "Jymd", "Jyd ",
    "SET ", "SUB ", "FLT ", "SIN ", "COS ", "SEQ ", "MIN ", "MAX ", "ARC ", "ARCV", "SINV", "COSV",
    "MINV", "MAXV", "EXP ", "NA  ", "NORM", "UNIF", "M<  ", "M<> ", "M>  ", "D<  ", "D<> ", "D>  ",
    "T60 ", "REP ", "NA  ", "DO  ", "COPY", "T65 ", "T66 ", "T67 ", "MM  ", "RES ", "DOM ", "SPLT"};

void tpt_initialise(Transformation_program& program) {
  program.ntrn = 0;
  program.trnfld.allocate(1, 0);
  program.trncod.allocate(1, 0);
  program.trnarg.allocate(1, 0);
  program.trnval.allocate(1, 1, 0.0);
  program.ntrnval = 1;
}

namespace {

// Grows a 1-based array to hold at least n elements, doubling.
template <class T>
bool grow_to(Error_handler& errh, Array1<T>& a, std::int64_t n) {
  if (a.allocated() && a.size() >= n) return true;
  const std::int64_t current = a.allocated() ? a.size() : 0;
  // The first growth gives at least 8 elements, then 16, 32 and so on, so appending one at a time
  // seldom copies.
  const std::int64_t want = std::max<std::int64_t>(n, std::max<std::int64_t>(8, 2 * current));
  Array1<T> b;
  if (!array_size_acceptable<T>(want) || !b.try_allocate(1, want)) {
    eht_add(errh, {.ecode = -999, .iv = want, .routine = "TPT_ADD_ENTRY"});
    return false;
  }
  for (std::int64_t i = 1; i <= current; ++i) b(i) = a(i);
  a = std::move(b);
  return true;
}

}  // namespace

void tpt_add_entry(Error_handler& errh, Transformation_program& program, std::int64_t target,
                   std::int64_t code, double argument) {
  const std::int64_t n = program.ntrn + 1;
  // The three arrays grow before anything is stored. If a later one fails, an earlier one may be
  // longer, but ntrn is unchanged and the existing entries stay valid.
  if (!grow_to(errh, program.trnfld, n) || !grow_to(errh, program.trncod, n) ||
      !grow_to(errh, program.trnarg, n))
    return;
  program.trnfld(n) = target;
  program.trncod(n) = code;
  program.trnarg(n) = argument;
  program.ntrn = n;
}

std::int64_t tpt_add_value(Error_handler& errh, Transformation_program& program, double value) {
  const std::int64_t n = program.ntrnval + 1;
  // Positions start at 1, so 0 can't be mistaken for a stored value.
  if (!grow_to(errh, program.trnval, n)) return 0;
  program.trnval(n) = value;
  program.ntrnval = n;
  return n;
}

namespace {
template <class T>
void trim_to(Array1<T>& a, std::int64_t n) {
  if (!a.allocated() || a.size() <= n) return;
  a.vec().resize(static_cast<std::size_t>(n));
  a.vec().shrink_to_fit();
}
}  // namespace

// Appending still works after a trim: with 5 entries left, the next one finds the arrays full and
// grows them to 10.
void tpt_trim(Transformation_program& program) {
  trim_to(program.trnfld, program.ntrn);
  trim_to(program.trncod, program.ntrn);
  trim_to(program.trnarg, program.ntrn);
  trim_to(program.trnval, program.ntrnval);
}

std::string trcode_to_string(std::int64_t code) {
  std::string text = (code >= 0 && code <= trc_highest_code)
                         ? std::string(trcode_names[static_cast<std::size_t>(code)])
                         : std::string("UNKNOWN");
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace tarvex
