// handle_trace: one row of "TABLE_TRACE", one "trace" monitor message and,
// in the standalone flavour, the listing line of an iteration (see
// handle_trace.hpp). A failure of the table calls ends the routine before
// the host is told anything.
#include "iteration/handle_trace.hpp"

#include <algorithm>
#include <vector>

#include "error_handler_output.hpp"
#include "fortran_format.hpp"
#include "json_value.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "time_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The table, the row, the message and the listing line share this test, so they agree on whether
// parameters are shown. A null array, an empty range or one past the upper bound drops the
// parameters altogether; the range is not trimmed.
bool has_parameters(const Handle_trace_args& a) {
  return a.gammas != nullptr && a.first >= 1 && a.last >= a.first && a.last <= a.gammas->ubound();
}

void set_up_table(Error_handler& errh, Output_table& table, const Handle_trace_args& a) {
  // The clamp gives a hint of 0 or less one row and stops a large hint from reserving more than
  // trace_initial_rows.
  ott_setup(table, errh, tn_trace, {.nrows = std::clamp<i64>(a.row_hint, 1, trace_initial_rows)});
  if (errh.terminate) return;
  ott_add_column(table, errh, ot_col_type_integer, "ITER", {.name = "iteration", .fmt = "I4"});
  ott_add_column(table, errh, ot_col_type_real, "LOGL", {.name = "LogL", .fmt = "G13.6"});
  ott_add_column(table, errh, ot_col_type_real, "S2", {.name = "S2", .fmt = "G12.5"});
  ott_add_column(table, errh, ot_col_type_integer, "DF", {.name = "DF", .fmt = "I9"});
  // The optional columns depend on what the first call supplies, because the table is set up only
  // once.
  if (a.deviance_ratio) ott_add_column(table, errh, ot_col_type_real, "DEVDF", {.name = "Dev/DF", .fmt = "G12.4"});
  // This is the third integer column, and add_row recognises it by that count. Another integer
  // column added here would upset the test there.
  if (a.restrained) ott_add_column(table, errh, ot_col_type_integer, "NCON", {.name = "nconstrained", .fmt = "I4"});
  if (a.flag) ott_add_column(table, errh, ot_col_type_string, "FLG", {.name = "", .fmt = "A1"});
  if (has_parameters(a)) {
    for (i64 i = a.first; i <= a.last && !errh.terminate; ++i)
      ott_add_column(table, errh, ot_col_type_real, index_ctag("GAMMAS", i),
                     {.name = index_ctag("gammas", i), .fmt = "G11.4"});
  }
}

// The row in the columns the table has: values of a kind the first call
// did not give have no column and are left out.
void add_row(Error_handler& errh, Output_table& table, const Handle_trace_args& a) {
  // Values are set kind by kind, in the order in which set_up_table added the columns of that
  // kind.
  ott_next_row(table, errh);
  if (errh.terminate) return;
  const Column_info& c = table.cinfo;
  ott_set_integer_values(table, errh, a.iteration, a.df);
  if (c.nc_integer >= 3) ott_set_integer_values(table, errh, a.restrained.value_or(0));
  ott_set_real_values(table, errh, a.logl, a.sigma2);
  // The column is looked up by tag because the number of real columns also varies with the
  // parameters. A missing ratio is stored as 0.0, so the parameters that follow do not slip into
  // its place.
  if (cit_find_column(c, "DEVDF") != 0) ott_set_real_values(table, errh, a.deviance_ratio.value_or(0.0));
  if (c.nc_string >= 1) ott_set_string_values(table, errh, a.flag.value_or(""));
  if (has_parameters(a)) {
    // The loop ends when the real columns are used up: if the first call gave three parameters and
    // this one gives five, the last two are left out.
    for (i64 i = a.first; i <= a.last && c.nc_real > table.ic_real && !errh.terminate; ++i)
      ott_set_real_values(table, errh, (*a.gammas)(i));
  }
}

// The message is built from the arguments, not from the table, so it can carry optional values for
// which the table has no column.
std::string trace_message(const Handle_trace_args& a, double seconds) {
  Json_context json;
  Json_tree root = json_new_object();
  Json_value* r = root.get();
  json_add_string(json, r, "moninfo_type", "trace");
  json_add_integer(json, r, "iteration", a.iteration);
  json_add_real(json, r, "logl", a.logl);
  json_add_real(json, r, "sigma2", a.sigma2);
  json_add_integer(json, r, "df", a.df);
  json_add_real(json, r, "time", seconds);
  // The deviance ratio is sent under the key conflb, unlike its table column.
  if (a.deviance_ratio) json_add_real(json, r, "conflb", *a.deviance_ratio);
  if (a.restrained) json_add_integer(json, r, "nconstrained", *a.restrained);
  if (a.flag) json_add_string(json, r, "flag", *a.flag);
  if (has_parameters(a)) {
    std::vector<double> g;
    for (i64 i = a.first; i <= a.last; ++i) g.push_back((*a.gammas)(i));
    json_add_real_vector(json, r, "gammas", g);
  }
  return json_print(r);
}

// The first matching layout wins. A positive restrained count hides the deviance ratio, and both
// of these layouts leave out the flag and the parameters; a count of 0 falls through.
std::string listing_line(const Handle_trace_args& a) {
  if (a.restrained && *a.restrained > 0) {
    return fformat("(i4, ' LogL=', g13.6, ' S2=', g12.5, i9, ' df', 2x,   ':', i4, ' components restrained')",
                   {a.iteration, a.logl, a.sigma2, a.df, *a.restrained});
  }
  if (a.deviance_ratio) {
    return fformat("(i4, ' LogL=', g13.6, ' S2=', g12.5, i9, ' df', 2x,   'Dev/DF=', g12.4)",
                   {a.iteration, a.logl, a.sigma2, a.df, *a.deviance_ratio});
  }
  // The flag is cut to one character for the a1 field, and a blank fills the field when there is
  // no flag.
  std::vector<Fortran_value> items{a.iteration, a.logl, a.sigma2, a.df,
                                   std::string(a.flag ? a.flag->substr(0, 1) : std::string_view(" "))};
  if (has_parameters(a))
    for (i64 i = a.first; i <= a.last; ++i) items.emplace_back((*a.gammas)(i));
  // Three parameters fit on the first line and up to seven on the next, so five print as three and
  // two. The colon ends the output there when no values remain.
  return fformat("(i4, ' LogL=', g13.6, ' S2=', g12.5, i9, ' df', a1,                  1x, 3g11.4, :, /, (2x,7g11.4))",
                 items);
}

}  // namespace

void handle_trace(Error_handler& errh, Communication& comm, Output_table_store& store, const Text_output& out,
                  const Handle_trace_args& a) {
  Frame frame(errh, "HANDLE_TRACE");
  double seconds = 0.0;
  timings(a.clock, &seconds);
  i64 id = otst_find_table(store, tn_trace);
  if (id == 0) {
    otst_register_table(store, errh, id);
    if (errh.terminate || id == 0) return;
    set_up_table(errh, store.table(id), a);
    if (errh.terminate) return;
  }
  add_row(errh, store.table(id), a);
  if (errh.terminate) return;
  // The message is built only when the host listens for it. An error from the host's call ends the
  // routine before the listing line is written.
  if (ct_has_monitor_function(comm, monitor_kind_trace, monitor_mode_host)) {
    ct_monitor_function(comm, errh, monitor_kind_trace, trace_message(a, seconds), {.mode = monitor_mode_host});
    if (errh.terminate) return;
  }
  if (comm.sa_like) {
    // Pending messages are written first, so they stand above the line of this iteration.
    eht_dump(errh, out, {.unit = unit_listing, .location = 0, .blank_first = a.iteration == 1});
    write_line(out, unit_listing, listing_line(a));
  }
}

void intermediate_einfo_output(Error_handler& errh, Communication& comm) {
  Frame frame(errh, "INTERMEDIATE_EINFO_OUTPUT");
  if (errh.terminate || comm.output_to_file || errh.count < 1 || !errh.messages ||
      !ct_has_monitor_function(comm, monitor_kind_einfo, monitor_mode_host))
    return;
  Json_context json;
  Json_tree root = json_new_object();
  json_add_string(json, root.get(), "moninfo_type", "einfo");
  eht_add_to_jptr(errh, json, root.get());
  const std::string text = json_print(root.get());
  // The count is taken before the call, since the host may add messages during it. With 4 sent and
  // 5 afterwards, message 5 is the answer.
  const i64 sent = errh.count;
  bool taken = false;
  ct_monitor_function(comm, errh, monitor_kind_einfo, text, {.mode = monitor_mode_host, .delivered = &taken});
  // Messages that were not delivered stay in the handler.
  if (!taken) return;
  // The messages sent are dropped; the host's answer (a stop or finish
  // request added by the call) stays for the driver to read.
  std::vector<Error_message> answer;
  // The answer is copied out first because the reset below empties the handler.
  for (i64 i = sent + 1; i <= errh.count; ++i) answer.push_back(errh.message(i));
  eht_reset(errh);
  for (const Error_message& m : answer) {
    // Writing the slots directly keeps each message as it was and renumbers the answer from 1.
    errh.count += 1;
    errh.message(errh.count) = m;
  }
}

}  // namespace tarvex
