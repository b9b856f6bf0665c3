// A small fit state for the term set-up and design-row tests: a factor
// table built by hand (one call per factor), a term list, and a data store
// filled from rows given in the test, with the per-field summary (MinNon0,
// Mean, MaxNon0, StndDevn), missing and zero counts computed here.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "error_handler_type.hpp"
#include "file_units.hpp"
#include "fit_job/stage_views.hpp"
#include "string_utilities.hpp"

namespace tarvex::design_test {

inline constexpr double na = -1e-37;

// A numbered unit connected to a scratch file for the life of the object;
// text() closes it and returns what was written.
struct Unit_capture {
  std::int32_t unit;
  std::string path;
  explicit Unit_capture(std::int32_t u) : unit(u) {
    char name[] = "/tmp/tarvex_unit_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
    fu_open(unit, {.file = path, .status = "replace", .action = "write"});
  }
  Unit_capture(const Unit_capture&) = delete;
  Unit_capture& operator=(const Unit_capture&) = delete;
  ~Unit_capture() {
    fu_close(unit);
    std::remove(path.c_str());
  }
  std::string text() {
    fu_close(unit);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

struct Fixture {
  Core_data core;
  Communication comm;
  Error_handler errh;

  Fixture() {
    eht_initialise(errh);
    ct_reset(comm, true);  // the standalone flavour: "mu", "Trait", calls written as "xfa(" …
  }

  // Adds a factor; returns its number.
  std::int64_t factor(const std::string& name, std::int64_t flevel, std::int64_t nlev, std::int64_t i1,
                      std::int64_t i2, std::int64_t i3, std::int64_t i4, double faconst = 0.0) {
    Factor_tables& t = core.factors;
    const std::int64_t k = ++t.nfact;
    const auto grow = [&](auto& a, auto fill) {
      auto old = a;
      a = std::remove_reference_t<decltype(a)>::sized(k, fill);
      for (std::int64_t i = 1; i < k; ++i) a(i) = old(i);
    };
    grow(t.flevel, std::int64_t{0});
    grow(t.nlev, std::int64_t{0});
    grow(t.faconst, 0.0);
    {
      Array1<std::string> names = Array1<std::string>::sized(k, std::string());
      for (std::int64_t i = 1; i < k; ++i) names(i) = t.facnam.a(i);
      t.facnam.a = std::move(names);
    }
    grow(core.data_fields.facaux, std::int64_t{0});
    Array2<std::int64_t> inter = Array2<std::int64_t>::sized(inter_rows, k);
    for (std::int64_t j = 1; j < k; ++j)
      for (std::int64_t r = 1; r <= inter_rows; ++r) inter(r, j) = t.inter(r, j);
    t.inter = inter;
    std::string padded = name;
    padded.resize(factor_name_width, ' ');
    t.facnam.a.set(k, padded);
    t.flevel(k) = flevel;
    t.nlev(k) = nlev;
    t.inter(inter_code, k) = i1;
    t.inter(inter_link, k) = i2;
    t.inter(inter_column, k) = i3;
    t.inter(inter_argument, k) = i4;
    t.faconst(k) = faconst;
    return k;
  }
  // A data variable on the field of its own factor number; the code row holds
  // the declared size, as the variable definitions leave it.
  std::int64_t variable(const std::string& name, std::int64_t flevel, bool declared = true) {
    const std::int64_t k = factor(name, flevel, 1, flevel, 0, core.factors.nfact, 0);
    core.data_fields.facaux(k) = declared ? 7500 : 0;
    return k;
  }
  void terms(const std::vector<std::int64_t>& list) {
    Term_table& tt = core.terms;
    tt.nfactp = static_cast<std::int64_t>(list.size());
    tt.neword = Array1<std::int64_t>::sized(std::max<std::int64_t>(tt.nfactp, 1));
    tt.noeff = Array1<std::int64_t>::sized(std::max<std::int64_t>(tt.nfactp, 1));
    tt.gammas = Array1<double>::sized(std::max<std::int64_t>(tt.nfactp, 1));
    tt.submds = Array1<std::int64_t>::sized(std::max<std::int64_t>(tt.nfactp, 1));
    core.fit_job.term_submodels = Array1<std::int64_t>::sized(std::max<std::int64_t>(tt.nfactp, 1));
    for (std::int64_t i = 1; i <= tt.nfactp; ++i) tt.neword(i) = list[static_cast<std::size_t>(i - 1)];
  }
  // Rows of lbin values each; fills the store and the per-field summary.
  void data(const std::vector<std::vector<double>>& rows) {
    Fit_job_state& job = core.fit_job;
    const auto lbin = static_cast<std::int64_t>(rows.front().size());
    const auto n = static_cast<std::int64_t>(rows.size());
    job.lbin = lbin;
    job.records_stored = job.records_read = n;
    core.data_fields.lread = lbin;
    dst_initialise(core.data_store, errh);
    for (std::int64_t r = 1; r <= n; ++r)
      dst_write_row(core.data_store, errh, rows[static_cast<std::size_t>(r - 1)].data(), r, lbin);
    job.column_summary = Array2<double>::sized(6, lbin);
    job.missing_counts = Array1<std::int64_t>::sized(lbin);
    job.zero_counts = Array1<std::int64_t>::sized(lbin);
    for (std::int64_t f = 1; f <= lbin; ++f) {
      double mn = 0, mx = 0, sum = 0, sq = 0;
      std::int64_t count = 0;
      bool any = false;
      for (const auto& row : rows) {
        const double x = row[static_cast<std::size_t>(f - 1)];
        if (x == na) {
          job.missing_counts(f) += 1;
          continue;
        }
        ++count;
        sum += x;
        sq += x * x;
        if (x == 0.0) {
          job.zero_counts(f) += 1;
          continue;
        }
        mn = any ? std::min(mn, x) : x;
        mx = any ? std::max(mx, x) : x;
        any = true;
      }
      const double mean = count > 0 ? sum / double(count) : 0.0;
      const double var = count > 1 ? (sq - mean * sum) / double(count - 1) : 0.0;
      job.column_summary(1, f) = mn;
      job.column_summary(2, f) = mean;
      job.column_summary(3, f) = mx;
      job.column_summary(4, f) = var > 1e-12 ? std::sqrt(var) : 0.0;
    }
  }
  void univariate(std::int64_t response) {
    core.fit_job.ntrait = 1;
    core.fit_job.nyfac = response;
    core.fit_job.nycol = core.factors.inter(inter_column, response) + 1;
    core.fit_job.trait_column_map = Array1<std::int64_t>::from({core.fit_job.nycol});
    core.fit_job.trait_factor_map = Array1<std::int64_t>::from({response});
  }

  bool has_message(const std::string& text, std::int64_t etype = 0) const {
    for (std::int64_t i = 1; i <= errh.count; ++i) {
      const Error_message& m = errh.message(i);
      if (m.message.find(text) != std::string::npos && (etype == 0 || m.etype == etype)) return true;
    }
    return false;
  }
  std::string messages() const {
    std::string s;
    for (std::int64_t i = 1; i <= errh.count; ++i)
      s += concat({"[", std::to_string(errh.message(i).etype), "] ", errh.message(i).message, "\n"});
    return s;
  }

  // Row r of the design rows as a dense vector of `columns` values (index 0 unused).
  std::vector<double> dense_row(std::int64_t r, std::int64_t columns) const {
    const Design_mtx& d = core.design_rows.rows;
    std::vector<double> out(static_cast<std::size_t>(columns + 1), 0.0);
    const std::int64_t b = d.row_start(r);
    const std::int64_t e = r < core.design_rows.n_rows ? d.row_start(r + 1) : d.nentries;
    for (std::int64_t i = b + 1; i <= e; ++i) {
      const std::int64_t c = d.columns(i);
      if (c >= 1 && c <= columns) out[static_cast<std::size_t>(c)] += d.values(i);
    }
    return out;
  }
};

}  // namespace tarvex::design_test
