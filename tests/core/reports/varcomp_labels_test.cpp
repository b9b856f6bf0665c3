#include "reports/varcomp_labels.hpp"
#include "reports/varcomp_table_guts.hpp"

#include <gtest/gtest.h>

#include "report_job_support.hpp"

namespace tarvex {
namespace {

TEST(Explore, Labels) {
  for (std::string m : {
           R"j({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety"]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["variety", {"interaction": ["site", "variety"]}]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "at", "arguments": ["site", 1]}, "variety"]}, {"interaction": ["site", "variety"]}]}})j",
           R"j({"response": ["y", "y2"], "fixed": {"terms": ["trait"]}, "random": {"terms": [{"interaction": ["trait", "variety"]}]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "us", "arguments": ["site"]}, "variety"]}]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "diag", "arguments": ["site"]}, "variety"]}]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": [{"name": "ar1", "arguments": ["variety"]}, "block"]}]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": ["site", {"name": "ar1", "arguments": ["variety"]}]}]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu", "site"]}, "random": {"terms": [{"interaction": [{"name": "fa", "arguments": ["site", 1]}, "variety"]}]}})j",
           R"j({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": [{"interaction": [{"name": "ar1", "arguments": ["variety"]}, {"name": "ar1", "arguments": ["block"]}]}]}})j",
       }) {
    test::Trial_job j;
    j.run(m);
    std::cout << m << "\n reached=" << j.reached_the_iteration() << "\n";
    if (!j.reached_the_iteration()) for (auto& s : j.messages()) std::cout << "   msg: " << s << "\n";
    const auto& t = j.core.vstructs;
    std::cout << " nstruc=" << t.nstruc << " ngamma=" << t.ngamma << " nsect=" << t.nsect << " nspat=" << t.nspat << "\n";
    for (std::int64_t s = 1; s <= t.nstruc; ++s) {
      std::cout << "  struc " << s << ":";
      for (int r = 1; r <= 16; ++r) std::cout << " " << t.struc(r, s);
      std::cout << "\n";
    }
    for (std::int64_t i = 1; i <= j.core.terms.nfactp && i <= t.tyfact.size(); ++i) std::cout << "  term " << i << " " << j.core.factors.facnam.a(j.core.terms.neword(i)).substr(0,20) << " ty=" << t.tyfact(i) << "\n";
    auto l = j.labels();
    for (std::size_t i = 0; i < l.size(); ++i) std::cout << "  " << i + 1 << " [" << l[i] << "] g=" << t.gammas(i+1) << " type=" << t.gtype(i+1) << " con=" << t.gcon(i+1) << "\n";
  }
}

}  // namespace
}  // namespace tarvex
