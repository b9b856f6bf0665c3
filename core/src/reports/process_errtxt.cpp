// process_errtxt: the job's final message becomes the convergence flag and
// the final-message scalar that a host reads after every process call. The
// message's kind prefix (Warning, Error, Note, Notice, with an optional
// colon) is stripped and decides the type of the message handed to the
// error handler; a stopped job's message says how far it came. With output
// to file the " Finished: " line goes to the listing too, and the scalars
// are still stored so that the host always reads its status; the listing
// then carries the text, so no message is added.
#include <array>
#include <cctype>
#include <string>

#include "reports/process_errtxt.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

std::string collapsed_white_space(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return out;
}

std::string left_adjusted(std::string_view text) { return std::string(without_surrounding_blanks(text)); }

// The two scalars. A stopped job's handler refuses new entries in the store,
// so they are saved under a handler of their own whose messages (a store
// that could not grow) join the job's.
void save_status(Error_handler& errh, Output_table_store& store, std::int64_t flag, std::string_view text) {
  Error_handler local;
  otst_save_scalar_integer(store, local, sn_convergence_flg, flag);
  otst_save_scalar_string(store, local, sn_final_message, text);
  if (local.count > 0) eht_append(errh, local);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

void process_errtxt(Error_handler& errh, const Communication& comm, Output_table_store& store,
                    std::string_view message, const Text_output& out) {
  Frame frame(errh, "PROCESS_ERRTXT");
  if (comm.output_to_file) {
    write_line(out, unit_listing, " Finished:    " + std::string(without_trailing_blanks(message)));
  }
  // A stopped job stores its status even without a final message: a host
  // must never read a stopped job as one without a status.
  if (is_all_blank(message) && !errh.terminate) return;

  std::string text = collapsed_white_space(without_trailing_blanks(message));
  struct Kind {
    std::string_view prefix;
    std::int64_t etype;
  };
  static constexpr std::array<Kind, 4> kinds{{{"WARNING", etype_warning},
                                              {"ERROR", etype_error},
                                              {"NOTE", etype_note},
                                              {"NOTICE", etype_notice}}};
  std::int64_t etype = etype_note;
  for (const Kind& k : kinds) {
    if (starts_with_ignoring_case(text, k.prefix)) {
      etype = k.etype;
      text = left_adjusted(std::string_view(text).substr(k.prefix.size()));
      if (!text.empty() && text.front() == ':') text = left_adjusted(std::string_view(text).substr(1));
      break;
    }
  }

  if (errh.terminate) {
    if (text == "Forming Design Matrices") {
      text = "Terminated early whilst forming design matrices";
    } else if (text == "Finished Preprocessing") {
      text = "Terminated early whilst preprocessing";
    } else {
      text = "Terminated early";
    }
    save_status(errh, store, 0, text);
    return;
  }

  static constexpr std::array<std::string_view, 3> completions{"LogL Converged", "Forming Design Matrices",
                                                                "Finished Preprocessing"};
  std::int64_t flag = 0;
  for (std::string_view c : completions) {
    if (text == c) {
      flag = 1;
      break;
    }
    if (text.size() > c.size() && std::string_view(text).substr(0, c.size()) == c) {
      flag = 2;
      break;
    }
  }
  save_status(errh, store, flag, text);
  if (flag != 1 && !comm.output_to_file) {
    eht_add(errh, {.message = text, .etype = etype, .routine = "PROCESS_ERRTXT"});
  }
}

}  // namespace tarvex
