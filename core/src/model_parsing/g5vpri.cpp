// g5vpri: a tpredict line ("!ONL u !AV v w1 w2 ...") into the selection-index
// vector: the only-use term u (a term formed from two factors), averaged over
// the factor v, one of its two components, with one weight per level of v.
#include <algorithm>

#include "model_parsing/text_model.hpp"
#include "model_parsing/prediction_directives.hpp"
#include "string_utilities.hpp"

namespace tarvex {

void g5vpri(Error_handler& errh, std::string& line, std::int64_t len, Array1<double>& vector,
            const Factor_tables& t) {
  Frame frame(errh, "G5VPRI");
  const std::string head(line, 0, std::min<std::size_t>({line.size(), static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), 30}));
  const std::int64_t u = tv_option(errh, line, "!ONL!USE", 4, {}, len);
  if (errh.terminate) return;
  vector = Array1<double>(-1, tpredict_max_weights, 0.0);
  vector(0) = static_cast<double>(u);
  const std::string_view view(line.data(), std::min<std::size_t>(line.size(), static_cast<std::size_t>(len)));
  bool usable = false;
  if (view.find("!AV") != std::string_view::npos && u >= 1 && u <= t.nfact && t.nlev(u) == 0) {
    const std::int64_t v = tv_option(errh, line, "!AV!AV", 3, {}, len);
    if (errh.terminate) return;
    const std::int64_t w = v >= 1 && v <= t.nfact ? t.flevel(v) : 0;
    if (w >= 1 && (w == t.inter(inter_left_levels, u) || w == t.inter(inter_right_levels, u))) {
      Value_list list;
      list.kind = value_list_reals;
      list.values = Array1<double>::sized(tpredict_max_weights);
      std::int64_t cursor = 0;
      tv_g5vpvclit(errh, line, cursor, list, len);
      if (errh.terminate) return;
      if (list.failed == 0 && list.count == w) {
        for (std::int64_t i = 1; i <= w; ++i) vector(i) = list.values(i);
        vector(-1) = static_cast<double>(w);
        usable = true;
      }
    }
  }
  if (!usable) {
    vector(0) = 0.0;
    eht_add(errh, "Max is 20: Failed to parse " + std::string(without_trailing_blanks(head)), etype_warning);
  }
}

}  // namespace tarvex
