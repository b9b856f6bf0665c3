// tv_option: a qualifier with an integer or a string argument. Requests that
// only tv_option_full can answer (a factor name, a level list) are internal
// errors here, answered with the default.
#include "model_parsing/qualifier_scanners.hpp"
#include "model_parsing/qualifier_scan.hpp"

namespace tarvex {

using namespace qualifier_detail;

// The way scan_argument ends decides the result: a finished scan gives s.result, a quoted string
// goes to args.string with 0 returned, and a word gives the default. An absent qualifier also
// gives 0, so the value alone does not tell it from a quoted string.
std::int64_t tv_option(Error_handler& errh, std::string& line, std::string_view literal, std::int64_t n,
                       const Tv_option_args& args, std::int64_t len) {
  Frame frame(errh, "TV_OPTION");
  Scan_state s;
  s.q = find_qualifier(line, literal, n, len);
  if (s.q == 0) return 0;
  switch (scan_argument(errh, line, literal, n, args.default_value, len, s)) {
    case Scan_end::done:
      return s.result;
    case Scan_end::quote:
      if (args.string_length != nullptr) {
        take_quoted_string(line, len, s, args.string, args.string_length);
        return 0;
      }
      // The qualifier is blanked through s.j - 1 unless the handler is terminating, in which case
      // the line stays as it was.
      if (args.level_list != nullptr) {
        eht_add(errh, {.message = "not expecting to have to call tv_levnum in tv_option", .etype = etype_internal,
                       .terminate = false});
        if (errh.terminate) return s.sign * args.default_value;
        blank_range(line, len, s.q, s.j - 1);
        return s.sign * args.default_value;
      }
      eht_add(errh, {.message = "unexpected quote parsing: " + text_span(line, len, s.q, s.j - 1 + 11),
                     .etype = etype_error, .terminate = false});
      blank_range(line, len, s.q, s.j - 1);
      return s.sign * args.default_value;
    case Scan_end::word:
      // The inner test covers a literal accepted as a string qualifier although no string_length
      // was passed: the default is then returned and nothing is copied.
      if (is_string_qualifier(literal, n, args.string_length != nullptr)) {
        if (args.string_length != nullptr) take_word_string(line, len, s.q, s.j, args.string, args.string_length);
        return s.sign * args.default_value;
      }
      eht_add(errh, {.message = "not expecting to have to pick a column in tv_option", .etype = etype_internal,
                     .terminate = false});
      return args.default_value;
  }
  // Each case above returns, so only a Scan_end value without a case gets here.
  return s.result;
}

}  // namespace tarvex
