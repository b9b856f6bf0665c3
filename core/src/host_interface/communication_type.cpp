// The host-communication record: flavour tables and function registration.
#include "communication_type.hpp"

namespace tarvex {

namespace {

std::string_view trim_right(std::string_view s) {
  // Only trailing blanks go; an empty or all-blank text gives npos and hence an empty view. The
  // result points into the caller's characters, which must outlive it.
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

}  // namespace

void ct_reset(Communication& comm, bool standalone) {
  // The assignment starts from a fresh record, which also drops a monitor function registered
  // earlier, so a host must register after the reset and not before it.
  comm = Communication{};
  comm.sa_like = standalone;
  comm.output_to_file = standalone;
  comm.variable_name_trait = standalone ? "Trait" : "trait";
  comm.variable_name_mu = "mu";
  comm.variable_name_mv = "mv";
  comm.variable_name_units = "units";
  comm.variable_name_invalid_symbols = standalone ? ".*:/!#$|(" : ".*:/!#$|()";
  comm.add_term_symbol = standalone ? " " : "+";
  comm.interaction_symbol = standalone ? "." : ":";
  comm.drop_term_symbol = "-";
  comm.factorial_symbol = "*";
  comm.nested_symbol = "/";
  comm.level_sep_symbol = "_";
  comm.fun_arg_sep = ",";
  comm.fun_open_brace = "(";
  comm.fun_close_brace = ")";
  comm.vec_val_sep = ",";
  comm.vec_open_brace = "[";
  comm.vec_close_brace = "]";
  comm.link_fun_name = "str";
  comm.var_sep_symbol = "!";
  comm.monfn = nullptr;
}

void ct_register_function(Communication& comm, Error_handler& errh, Monitor_function fn, std::string_view name) {
  Frame frame(errh, "CT_REGISTER_FUNCTION");
  // The match is case-sensitive. `fn` is stored unchecked, so a null pointer leaves the record
  // with no monitor function, as after a reset.
  if (trim_right(name) == "MONITOR_FUNCTION") {
    comm.monfn = fn;
    return;
  }
  eht_add_code(errh, ehc_invalid_syntax, std::string(trim_right(name)) + " is an unknown function type");
}

}  // namespace tarvex
