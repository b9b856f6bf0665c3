// The host-communication record of a model-fit object: the syntax flavour of
// model formulae and names (the host flavour, or the standalone one selected
// by a flag at reset) and the monitor function the host registered.
//
// This module holds the record, its reset and the registration of a host
// function; the monitor call and the user-abort check are added with the
// iteration monitor that uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex {

// The host's monitor function: status (0 on entry, the answer on return),
// the text followed by a NUL, and the text length with the NUL.
using Monitor_function = void (*)(std::int32_t* status, const char* text, std::uint64_t length);

struct Communication {
  bool output_to_file = false;
  bool sa_like = false;
  std::string variable_name_trait;
  std::string variable_name_mu;
  std::string variable_name_mv;
  std::string variable_name_units;
  std::string variable_name_invalid_symbols;
  std::string add_term_symbol;
  std::string interaction_symbol;
  std::string drop_term_symbol;
  std::string factorial_symbol;
  std::string nested_symbol;
  std::string level_sep_symbol;
  std::string fun_arg_sep;
  std::string fun_open_brace;
  std::string fun_close_brace;
  std::string vec_val_sep;
  std::string vec_open_brace;
  std::string vec_close_brace;
  std::string link_fun_name;
  std::string var_sep_symbol;
  Monitor_function monfn = nullptr;  // not owned
};

// Every field to the values of the flavour: standalone true selects the
// standalone flavour, false the host flavour. No function is registered.
void ct_reset(Communication& comm, bool standalone);

// Frame "CT_REGISTER_FUNCTION". The name "MONITOR_FUNCTION" (trailing blanks
// ignored) makes `fn` the monitor function, replacing an earlier one; any
// other name is an error (code 6) and leaves the record unchanged.
void ct_register_function(Communication& comm, Error_handler& errh, Monitor_function fn, std::string_view name);

}  // namespace tarvex
