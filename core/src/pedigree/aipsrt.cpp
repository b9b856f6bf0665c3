// The pedigree sorter: a pedigree listed in any order (offspring before
// their parents, parents without lines of their own, repeated lines) is
// rewritten parents first into a new file that the pedigree reader then
// reads in one pass. Identities are kept under their whole names, however
// long. The file is written in the folder of the job's output root and never
// replaces a file that is already there: a file this job did not write is
// not this job's to overwrite or to trust.
//
// Order written: the header lines unchanged, then the parents in the order
// they were first used as parents (the genetic groups first), each once both
// of its parents are written, then the identities that are nobody's parent
// in the order of their lines. A parent chain that loops is reported and
// the stage fails.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "pedigree/aipeda.hpp"
#include "alloc_failure.hpp"
#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// One identity. Rows refer to each other by their index in the vector of rows, so a row must keep
// its place once it has been handed out.
struct Row {
  std::string name;
  i64 sire = 0;  // row, 0 unknown
  i64 dam = 0;
  std::string extra;  // first word after the parent fields on its own line
  // Set once the row has entered the list of parents, which keeps it from being entered twice;
  // genetic groups are entered without being used as a parent.
  bool listed = false;
  bool written = false;
  // Tells an identity that had a line of its own from one met so far only as a parent.
  bool own_line = false;
};

// The match is exact, so "na" counts as unknown only when the caller has changed the fields to
// upper case first.
bool unknown_code(const std::string& w) { return w == "0" || w == "*" || w == "." || w == "NA"; }

// The fields of one line: separators (comma, tab, semicolon) become blanks,
// an empty field between two separators is an unknown parent, text between
// double quotes keeps its blanks as "_".
std::vector<std::string> fields_of(std::string text, bool csv, i64 cskip, bool& embedded) {
  // Quoted text is handled before the split, so a comma between quotes becomes "_" and does not
  // end the field. Both quotes of a pair turn into blanks, which lets the search go on from the
  // same place; a quote without a partner ends the loop and stays in the text.
  for (std::size_t q = text.find('"'); q != std::string::npos; q = text.find('"', q)) {
    const std::size_t e = text.find('"', q + 1);
    if (e == std::string::npos) break;
    for (std::size_t i = q + 1; i < e; ++i)
      if (text[i] == ' ' || text[i] == ',') {
        text[i] = '_';
        embedded = true;
      }
    text[q] = text[e] = ' ';
  }
  std::vector<std::string> out;
  // One separator anywhere decides for the whole line: with none, even a line of a comma-separated
  // file is split at its blanks.
  const bool separated = text.find_first_of(",\t;") != std::string::npos;
  if (separated) {
    std::string field;
    auto flush = [&] {
      const std::string_view t = without_surrounding_blanks(field);
      std::string f(t);
      if (csv) {
        for (char& c : f)
          if (c == ' ') {
            c = '_';
            embedded = true;
          }
      }
      // An empty field has to keep its place, or the fields after it would move up: "A,,C" gives
      // A, 0, C, so that C stays the dam.
      out.push_back(f.empty() ? std::string("0") : f);
      field.clear();
    };
    for (const char c : text) {
      if (c == ',' || c == '\t' || c == ';') {
        flush();
      } else {
        field += c;
      }
    }
    // The last field has no separator after it. A line that ends in a separator gets a closing "0"
    // here: "A,B," gives A, B, 0.
    flush();
    if (!csv) {
      // Blank-separated words inside a field of a text file are fields too.
      std::vector<std::string> split;
      for (const std::string& f : out) {
        std::size_t p = 0;
        bool any = false;
        // When the last word reaches the end of the text, p becomes npos; the next search then
        // finds nothing and the loop ends.
        while ((p = f.find_first_not_of(' ', p)) != std::string::npos) {
          const std::size_t e = f.find(' ', p);
          split.push_back(f.substr(p, e == std::string::npos ? std::string::npos : e - p));
          any = true;
          p = e;
        }
        // A field without words still counts as one unknown, so the positions of the later fields
        // hold.
        if (!any) split.push_back("0");
      }
      out.swap(split);
    }
    while (!out.empty() && out.size() > 3 && out.back() == "0") out.pop_back();
  } else {
    std::size_t p = 0;
    while ((p = text.find_first_not_of(' ', p)) != std::string::npos) {
      const std::size_t e = text.find(' ', p);
      out.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
      p = e;
    }
  }
  // The number dropped is limited to the fields present, so a short line comes back empty.
  // Trailing zeros went before this, counted with the skipped columns: with cskip 2, "x,y,A,0,0"
  // is cut to x, y, A and then to A, and the caller fills the parents with "0" again.
  if (csv && cskip > 0) out.erase(out.begin(), out.begin() + std::min<std::size_t>(out.size(), std::size_t(cskip)));
  return out;
}

// The trim file's identities: the text of field `field` of one line, or
// false when the line has fewer fields.
bool trim_field(std::string line, const Trim_settings& t, std::string& out) {
  // Blanks between quotes become "_" here as in fields_of, so that a name of several words has the
  // same spelling as in the index.
  for (std::size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q)) {
    const std::size_t e = line.find('"', q + 1);
    if (e == std::string::npos) break;
    for (std::size_t i = q + 1; i < e; ++i)
      if (line[i] == ' ') line[i] = '_';
    line[q] = line[e] = ' ';
  }
  // A comma or a tab always ends a field; in a text file a run of blanks
  // does too, and in a comma-separated one blanks inside a field become "_".
  std::vector<std::string> fields;
  std::string piece;
  auto add_piece = [&] {
    const std::string p(without_surrounding_blanks(piece));
    if (t.csv) {
      std::string f = p;
      std::replace(f.begin(), f.end(), ' ', '_');
      fields.push_back(f);
    } else {
      std::size_t i = 0;
      bool any = false;
      while ((i = p.find_first_not_of(' ', i)) != std::string::npos) {
        const std::size_t e = p.find(' ', i);
        fields.push_back(p.substr(i, e == std::string::npos ? std::string::npos : e - i));
        any = true;
        i = e;
      }
      // An empty piece is kept as an empty field, so that t.field goes on counting the right
      // columns.
      if (!any) fields.emplace_back();
    }
    piece.clear();
  };
  for (const char c : line) {
    if (c == ',' || c == '\t') {
      add_piece();
    } else {
      piece += c;
    }
  }
  add_piece();
  // t.field counts from 1. In a text file "A B,C" holds three fields, so field 3 is C.
  if (static_cast<i64>(fields.size()) < t.field) return false;
  // The identity is cut at 256 characters. An empty one gives false, which the caller reports just
  // like a line with too few fields.
  out = fields[std::size_t(t.field - 1)].substr(0, 256);
  return !out.empty();
}

// Marks the generation of every identity the trim keeps (1 named in the trim
// file, 2 its parents, ...; 0 dropped) and cuts the parents of the last
// generation kept and of pruned base ancestors.
bool trim_pedigree(Error_handler& errh, const Pedigree_settings& s, const Trim_settings& t,
                   const std::unordered_map<std::string, i64>& index, std::vector<Row>& rows,
                   const std::vector<i64>& order, std::size_t parents, std::vector<i64>& generation) {
  std::ifstream in(t.name, std::ios::binary);
  if (!in) {
    eht_add(errh, {.message = "unable to open file " + t.name + " for reading", .etype = etype_error,
                   .ecode = ehc_io, .terminate = true});
    return false;
  }
  // Row 0, the unknown parent, stays at generation 0 throughout; the caller relies on this when it
  // clears the links to dropped parents.
  generation.assign(rows.size(), 0);
  // For a parent: 0 while no offspring with a generation has been met, then the row of that
  // offspring, and -1 once there are several.
  std::vector<i64> only(rows.size(), 0);
  std::string line;
  for (i64 h = 0; h < t.skip; ++h) {
    if (!std::getline(in, line)) {
      eht_add(errh, {.message = "error reading from file " + t.name, .etype = etype_error, .ecode = ehc_io,
                     .terminate = true});
      return false;
    }
  }
  i64 checked = 0, with_data = 0, failed = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 4096) line.resize(4096);
    // The test looks at the first 60 characters, so a line that starts with 60 blanks is passed
    // over whatever follows.
    if (is_all_blank(line.substr(0, 60))) continue;
    ++checked;
    std::string id;
    if (!trim_field(line, t, id)) {
      eht_add(errh, {.message = "no trim check field [ " + std::to_string(t.field) + "] found on line:",
                     .etype = etype_error, .terminate = true});
      eht_add(errh, line, etype_continuation);
      return false;
    }
    if (s.uppercase) to_upper_case(id);
    const auto it = index.find(id);
    if (it == index.end()) {
      eht_add(errh, "failed to find identity " + id + " in the pedigree file", etype_warning);
      // Ten unknown identities are let through with a warning; the eleventh ends the job.
      if (++failed > 10) {
        eht_add(errh, {.message = "failed to process the trim file " + t.name, .etype = etype_error,
                       .ecode = ehc_io, .terminate = true});
        return false;
      }
      continue;
    }
    // An identity named on several lines is counted once in with_data, while checked counts each
    // line.
    if (generation[std::size_t(it->second)] == 0) ++with_data;
    generation[std::size_t(it->second)] = 1;
  }
  eht_add(errh, std::to_string(with_data) + " identities have data records; " + std::to_string(checked) +
                    " records checked",
          etype_note);

  // Generations from the offspring up: the list is parents first.
  for (std::size_t i = order.size(); i-- > 0;) {
    // Going backwards, the offspring of a row have all been handled before the row itself, so its
    // generation is final when it is passed on to its parents.
    const i64 k = order[i];
    const i64 g = generation[std::size_t(k)];
    if (g <= 0) continue;
    for (const i64 p : {rows[std::size_t(k)].sire, rows[std::size_t(k)].dam}) {
      if (p <= 0) continue;
      i64& gp = generation[std::size_t(p)];
      const bool had = gp > 0;
      // The nearest link wins: a parent of a named identity that is also the grandparent of
      // another gets min(3, 2) = 2, and one named in the trim file itself stays at 1.
      gp = had ? std::min(gp, g + 1) : g + 1;
      i64& o = only[std::size_t(p)];
      if (!had) {
        // An offspring that has this row as both sire and dam comes by twice with the same k, and
        // still counts as a single offspring.
        o = k;
      } else if (o != k) {
        o = -1;
      }
    }
  }
  // The last generation kept. A keep of 2 gives max(3, -2000) = 3; a negative keep turns into a
  // distant limit, -1 giving max(0, 1000) = 1000.
  const i64 limit = std::max(t.keep + 1, -1000 * t.keep);
  const std::size_t groups = static_cast<std::size_t>(std::max<i64>(s.groups, 0));
  i64 pruned = 0;
  auto exactly_one_parent = [&](i64 child, i64 p) {
    const Row& c = rows[std::size_t(child)];
    return (c.sire == p) != (c.dam == p);
  };
  auto drop_parent = [&](i64 child, i64 p) {
    Row& c = rows[std::size_t(child)];
    if (c.sire == p) c.sire = 0;
    if (c.dam == p) c.dam = 0;
  };
  // Oldest first, so a row that loses its last parent here comes up later in the same loop and can
  // be pruned in turn. The rows from parents on are nobody's parent: their generation is 1 or 0
  // and needs no limit.
  for (std::size_t i = groups; i < parents; ++i) {
    const i64 k = order[i];
    i64& g = generation[std::size_t(k)];
    Row& r = rows[std::size_t(k)];
    if (g > limit) {
      g = 0;
    } else if (g == limit) {
      // The last generation kept becomes the base: its parents are cut even if they are themselves
      // kept through another offspring.
      r.sire = r.dam = 0;
    }
    // A generation above 1 is required, so an identity named in the trim file is not pruned, nor
    // is one dropped just above counted again.
    if (!t.noprune && r.sire == 0 && r.dam == 0 && g > 1) {
      const i64 o = only[std::size_t(k)];
      // An offspring with this row as both parents keeps it, since one link cannot be taken away
      // without the other.
      if (o > 0 && exactly_one_parent(o, k)) {
        drop_parent(o, k);
        g = 0;
        ++pruned;
      }
    }
  }
  // The single offspring noted earlier were counted before rows were dropped. With the links as
  // they stand now, a base ancestor that had several offspring may be left with one or none, so
  // the offspring are counted afresh.
  if (!t.noprune) {
    std::vector<std::vector<i64>> children(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Row& c = rows[std::size_t(order[i])];
      if (c.sire > 0) children[std::size_t(c.sire)].push_back(order[i]);
      // An offspring with the same sire and dam is entered once, so that it does not count as two.
      if (c.dam > 0 && c.dam != c.sire) children[std::size_t(c.dam)].push_back(order[i]);
    }
    for (std::size_t i = groups; i < parents; ++i) {
      const i64 k = order[i];
      i64& g = generation[std::size_t(k)];
      const Row& r = rows[std::size_t(k)];
      if (g <= 0 || g == 1 || r.sire != 0 || r.dam != 0) continue;
      i64 kept = 0, only_kept = 0;
      bool stays = false;
      for (const i64 c : children[std::size_t(k)]) {
        const Row& cr = rows[std::size_t(c)];
        // The lists are not brought up to date when a link is cut in this loop, so each offspring
        // is checked again for being kept and for still naming k.
        if (generation[std::size_t(c)] <= 0 || (cr.sire != k && cr.dam != k)) continue;
        if (cr.sire == k && cr.dam == k) stays = true;
        ++kept;
        only_kept = c;
      }
      if (stays || kept >= 2) continue;
      // With no offspring left there is no link to cut and the row is simply dropped. With one,
      // that offspring stands later in the order and may become a base ancestor to be tested
      // itself.
      if (only_kept > 0) drop_parent(only_kept, k);
      g = 0;
      ++pruned;
    }
  }
  // The groups took no part in the pruning and are marked as kept at the end, whether or not a
  // kept animal descends from them.
  for (std::size_t i = 0; i < groups && i < order.size(); ++i) generation[std::size_t(order[i])] = 1;
  if (t.keep < 0 || t.keep > 30) {
    eht_add(errh, "the trimmed pedigree includes individuals with a data record, their parents and known ancestors",
            etype_note);
  } else {
    eht_add(errh, "the trimmed pedigree includes individuals with a data record, their parents and known ancestors "
                  "back " + std::to_string(t.keep) + " generations",
            etype_note);
  }
  if (pruned > 0)
    eht_add(errh, "but not " + std::to_string(pruned) + " base ancestors with only one offspring", etype_continuation);
  if (t.keep == 1)
    eht_add(errh, "use  !KEEP g  to set the number (2+) of generations (inclusive), Set g>2 if fitting maternal "
                  "effects, more if inbreeding is present",
            etype_note);
  return true;
}

}  // namespace

// Reads the lines into rows linked by index, orders the rows, trims them if asked and then writes
// them. The output is opened only after the input has passed all its checks. On failure a message
// is added and false returned; written_name may be set even then, to the scratch file already made
// or to the existing file that stood in the way.
bool aipsrt(Error_handler& errh, const Pedigree_settings& s, const Trim_settings& trim, std::string_view folder,
            std::string& written_name, bool scratch) {
  Frame frame(errh, "AIPSRT");
  written_name.clear();
  std::ifstream in(s.name, std::ios::binary);
  if (!in) {
    eht_add(errh, {.message = "unable to open file " + s.name + " for reading", .etype = etype_error,
                   .ecode = ehc_io, .terminate = true});
    return false;
  }
  const std::string suffix = trim.given ? ".TRM" : ".SRT";
  if (scratch) {
    // A scratch file of a unique name that keeps the extension the reader
    // goes by; the caller removes it.
    std::string pattern = concatenate_file_path(folder, "pedigreeXXXXXX" + suffix);
    // mkstemps replaces the six X in place and creates the file; the suffix length tells it where
    // the X end. Only the name is needed here, so the descriptor is closed and the file is opened
    // again for writing later.
    const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
      eht_add(errh, {.message = "unable to create a scratch file for the sorted pedigree in " +
                                std::string(folder.empty() ? std::string_view(".") : folder),
                     .etype = etype_error, .ecode = ehc_io, .terminate = true});
      return false;
    }
    close(fd);
    written_name = pattern;
  }
  // The pedigree file's own name, extension included, with ".SRT" added.
  const std::size_t slash = s.name.find_last_of('/');
  const std::string file = slash == std::string::npos ? s.name : s.name.substr(slash + 1);
  const std::string result_name = concatenate_file_path(folder, file + suffix);
  Fu_inquiry existing;
  // An inquiry that fails counts as a file in the way. The test comes before the pedigree is read,
  // so the job stops before the sorting work is done.
  if (!scratch && (fu_inquire_file(result_name, existing) != fu_ok || existing.exists)) {
    written_name = result_name;
    eht_add(errh, {.message = "the sorted pedigree " + written_name +
                              " exists already and is not replaced: remove it to sort again, or name it as the "
                              "pedigree file to read it as it is",
                   .etype = etype_error, .ecode = ehc_io, .terminate = true});
    return false;
  }

  std::vector<std::string> header;
  std::vector<Row> rows(1);  // row 0 is the unknown parent
  std::vector<i64> listed;   // first use as a parent
  std::unordered_map<std::string, i64> index;
  i64 duplicates = 0, respecified = 0, errors = 0, lines = 0;
  bool embedded = false;
  return eht_try_alloc(
      errh, [&] { return static_cast<i64>(rows.size()); },
      [&]() -> bool {
        std::string text;
        for (i64 h = 0; h < s.skip; ++h) {
          if (!std::getline(in, text)) {
            eht_add(errh, {.message = "error reading from file " + s.name, .etype = etype_error, .ecode = ehc_io,
                           .terminate = true});
            return false;
          }
          if (!text.empty() && text.back() == '\r') text.pop_back();
          // The carriage return and the trailing blanks are all that a header line loses.
          header.emplace_back(without_trailing_blanks(text));
        }
        auto find_or_add = [&](const std::string& name, bool& isnew) {
          // A name met before is looked up without a node made for it.
          const auto [it, added] = index.try_emplace(name, static_cast<i64>(rows.size()));
          isnew = added;
          if (added) rows.push_back(Row{.name = name});
          return it->second;
        };
        while (std::getline(in, text)) {
          if (!text.empty() && text.back() == '\r') text.pop_back();
          if (const std::size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
          if (is_all_blank(text)) continue;
          // Blank and comment lines and the header are not counted, so the line numbers in the
          // messages can be lower than those in the file.
          ++lines;
          std::vector<std::string> w = fields_of(text, s.csv, s.cskip, embedded);
          // This happens when cskip takes away all the fields of a short line.
          if (w.empty()) continue;
          if (s.uppercase)
            for (std::string& f : w) to_upper_case(f);
          while (w.size() < 3) w.emplace_back("0");
          const std::string& id = w[0];
          // All codes for an unknown parent become "0" here, so that the comparisons below need to
          // know one spelling.
          const std::string sire_name = unknown_code(w[1]) ? "0" : w[1];
          const std::string dam_name = unknown_code(w[2]) ? "0" : w[2];
          const std::string extra = w.size() > 3 ? w[3] : std::string();
          const std::string_view line = without_trailing_blanks(text);
          bool isnew = false;
          // The groups are the first s.groups different names. A repeated name adds no row and so
          // does not use up a place.
          if (static_cast<i64>(rows.size()) - 1 < s.groups) {
            if (sire_name != dam_name && dam_name != "0")
              eht_add(errh, "Invalid 'parent' for genetic group " + std::string(line.substr(0, 20)), etype_warning);
            const i64 g = find_or_add(id, isnew);
            if (isnew) {
              // Marking a group as listed keeps a later use as a parent from entering it a second
              // time; entering it now puts it ahead of the other parents.
              rows[std::size_t(g)].listed = rows[std::size_t(g)].own_line = true;
              listed.push_back(g);
            }
            continue;
          }
          if (id == sire_name || id == dam_name) {
            eht_add(errh, "an individual cannot be its own parent, faulty pedigree line " + std::to_string(lines) +
                              ": " + std::string(line),
                    etype_note);
            // Reading goes on so that further faulty lines are reported too. The 31st error leaves
            // the loop, and the check on errors after it fails the stage.
            if (++errors > 30) break;
            continue;
          }
          i64 parent[2] = {0, 0};
          // The dam is taken before the sire, which fixes the order of first use: a first line "C
          // S D" makes D row 1, S row 2 and C row 3, and lists D before S.
          for (const int side : {1, 0}) {
            const std::string& pn = side == 0 ? sire_name : dam_name;
            if (pn == "0") continue;
            const i64 p = find_or_add(pn, isnew);
            parent[side] = p;
            if (!rows[std::size_t(p)].listed) {
              rows[std::size_t(p)].listed = true;
              listed.push_back(p);
            }
          }
          const i64 k = find_or_add(id, isnew);
          // Taken after the last find_or_add for this line, because adding a row may move the
          // others in memory.
          Row& r = rows[std::size_t(k)];
          const bool had_line = r.own_line;
          r.own_line = true;
          if (isnew) {
            r.sire = parent[0];
            r.dam = parent[1];
            r.extra = extra;
          } else if (r.sire == parent[0] && r.dam == parent[1] && (parent[0] != 0 || parent[1] != 0)) {
            // Two lines with both parents unknown do not come here but fall to the next case.
            if (!s.repeat) ++duplicates;
          } else if (r.sire == 0 && r.dam == 0) {
            // A row without parents, met so far as a parent or as a base animal, takes the
            // parentage of this line; this is what allows offspring to be listed before their
            // parents.
            r.sire = parent[0];
            r.dam = parent[1];
            if (had_line || parent[0] != 0 || parent[1] != 0) ++respecified;
            if (!extra.empty()) r.extra = extra;
          } else if (parent[0] == 0 && parent[1] == 0) {
            eht_add(errh, "respecification of " + id + " as a base animal at line " + std::to_string(lines) +
                              " is ignored",
                    etype_note);
          } else {
            // The parents given first stay. A partly different line is a contradiction too, such
            // as "C S 0" after "C S D".
            eht_add(errh, "contradictory pedigree line " + std::to_string(lines) + " " + id + " " + sire_name + " " +
                              dam_name + " was given as " + id + " " + rows[std::size_t(r.sire)].name + " " +
                              rows[std::size_t(r.dam)].name,
                    etype_note);
            ++errors;
            if (errors > 50 || errors > lines / 10 + 4) {
              eht_add(errh, {.message = "failed to process the pedigree file,  having identified " +
                                        std::to_string(rows.size() - 1) + " individuals from " + std::to_string(lines) +
                                        " lines of pedigree file " + s.name,
                             .etype = etype_error, .ecode = ehc_io, .terminate = true});
              return false;
            }
          }
        }
        rows[0].name = "0";
        // The unknown parent counts as written, which makes a row without parents ready at once.
        // This must come before the marks are copied to done.
        rows[0].written = true;
        if (embedded) eht_add(errh, "Embedded blank in Pedigree Name changed to _", etype_notice);
        if (duplicates > 0)
          eht_add(errh, "there were " + std::to_string(duplicates) + " duplicate lines in pedigree", etype_note);
        if (respecified > 0)
          eht_add(errh, std::to_string(respecified) + " base animals were respecified with parentage", etype_note);
        if (errors > 0) {
          eht_add(errh, {.message = "failed to process the pedigree file " + s.name, .etype = etype_error,
                         .ecode = ehc_io, .terminate = true});
          return false;
        }

        // Parents first: passes over the pending parents until all are written.
        // The passes read the parents and the written marks of random rows many
        // times over: they are kept apart from the rows, small enough to stay
        // in cache (`done` follows `written`).
        std::vector<i64> order;
        order.reserve(rows.size());
        std::vector<std::array<i64, 2>> parents_of(rows.size());
        std::vector<char> done(rows.size(), 0);
        for (std::size_t k = 0; k < rows.size(); ++k) {
          parents_of[k] = {rows[k].sire, rows[k].dam};
          done[k] = rows[k].written ? 1 : 0;
        }
        auto ready = [&](i64 k) {
          const std::array<i64, 2>& p = parents_of[std::size_t(k)];
          return done[std::size_t(p[0])] != 0 && done[std::size_t(p[1])] != 0;
        };
        auto write = [&](i64 k) {
          // Both marks are set together: the passes read done, while the report of a loop and the
          // final sweep read written.
          rows[std::size_t(k)].written = true;
          done[std::size_t(k)] = 1;
          order.push_back(k);
        };
        std::vector<i64> pending = listed, next;
        while (!pending.empty()) {
          next.clear();
          bool progress = false;
          for (const i64 k : pending) {
            if (done[std::size_t(k)] != 0) continue;
            if (!ready(k)) {
              next.push_back(k);
              continue;
            }
            write(k);
            progress = true;
            // A row just written may release those set aside last. With A waiting for B and B for
            // C, pending A, B, C sets A and B aside, writes C and then B from the back. At least
            // one row is left in next for the following pass, which writes A.
            while (next.size() >= 2 && ready(next.back())) {
              write(next.back());
              next.pop_back();
            }
          }
          // Each parent is in the list, so if nothing could be written every row left is waiting
          // for another one that is left: the links must form a loop.
          if (!progress) {
            eht_add(errh, "apparent error in pedigree relationships demonstrated in the following pedigree chain "
                          "(youngest to oldest):",
                    etype_note);
            i64 k = next.front();
            std::vector<char> seen(rows.size(), 0);
            for (int step = 0; step < 21 && !seen[std::size_t(k)]; ++step) {
              seen[std::size_t(k)] = 1;
              const Row& r = rows[std::size_t(k)];
              eht_add(errh, r.name + " " + rows[std::size_t(r.sire)].name + " " + rows[std::size_t(r.dam)].name,
                      etype_continuation);
              // The row was not ready, so at least one parent is unwritten: if it is not the dam
              // it is the sire. The walk ends at the first row seen before, or after 21 rows.
              k = !rows[std::size_t(r.dam)].written ? r.dam : r.sire;
            }
            eht_add(errh, {.message = "failed processing the pedigree file " + s.name, .etype = etype_error,
                           .terminate = true});
            return false;
          }
          pending.swap(next);
        }
        // Every row used as a parent has been written by now. The sweep that follows can take the
        // others in row order without asking whether they are ready.
        std::size_t parents = order.size();
        for (std::size_t k = 1; k < rows.size(); ++k)
          if (!rows[k].written) write(static_cast<i64>(k));
        std::vector<i64> generation;
        if (trim.given) {
          if (!trim_pedigree(errh, s, trim, index, rows, order, parents, generation)) return false;
          // Only what the trim keeps is written; a dropped parent is written "0".
          std::vector<i64> kept;
          std::size_t kept_parents = 0;
          for (std::size_t i = 0; i < order.size(); ++i) {
            if (generation[std::size_t(order[i])] == 0) continue;
            kept.push_back(order[i]);
            if (i < parents) ++kept_parents;
          }
          for (Row& r : rows) {
            // Links to dropped rows are cleared so that the output names no parent without a line.
            // Row 0 has generation 0, so an unknown parent stays as it is.
            if (generation[std::size_t(r.sire)] == 0) r.sire = 0;
            if (generation[std::size_t(r.dam)] == 0) r.dam = 0;
          }
          order.swap(kept);
          if (kept_parents > 0) parents = kept_parents;
        }
        if (s.groups > 0) {
          for (std::size_t i = std::size_t(s.groups); i < order.size(); ++i) {
            const Row& r = rows[std::size_t(order[i])];
            if (r.sire == 0 || r.dam == 0)
              eht_add(errh, r.name + " should be assigned to a genetic group: " + rows[std::size_t(r.sire)].name +
                                rows[std::size_t(r.dam)].name,
                      etype_warning);
          }
        }

        // The result file is written through the file layer, made new, so that
        // the result-file clean-up knows it; the scratch file (made by mkstemps)
        // is written over.
        if (!scratch) written_name = result_name;
        std::int32_t unit = -1;
        // The scratch file already exists, so it is opened as "old"; the result file must not
        // exist yet and is opened as "new".
        if (fu_open_new_unit(unit, {.file = written_name, .status = scratch ? "old" : "new", .form = "formatted",
                                    .action = "write"}) != fu_ok) {
          eht_add(errh, {.message = "unable to open " + written_name + " for writing", .etype = etype_error,
                         .ecode = ehc_io, .terminate = true});
          return false;
        }
        bool ok = true;
        for (const std::string& h : header) ok = ok && fu_write_text(unit, h) == fu_ok;
        for (std::size_t i = 0; i < order.size() && ok; ++i) {
          const Row& r = rows[std::size_t(order[i])];
          std::string line = r.name + ' ' + rows[std::size_t(r.sire)].name + ' ' + rows[std::size_t(r.dam)].name;
          if (!r.extra.empty()) line += ' ' + r.extra;
          // The groups stand first in the order and are marked !RETAIN with or without a trim. Of
          // the others, after a trim, the identities named in the trim file are retained and the
          // ancestors kept for their links are marked !REMOVE.
          if (static_cast<i64>(i) < s.groups) {
            line += " !RETAIN";
          } else if (trim.given) {
            line += generation[std::size_t(order[i])] == 1 ? " !RETAIN" : " !REMOVE";
          }
          ok = fu_write_text(unit, line) == fu_ok;
        }
        // The unit is closed even after a failed write, and a failed close counts as a failed
        // write.
        if (fu_close(unit) != fu_ok) ok = false;
        if (!ok) {
          eht_add(errh, {.message = "error writing to " + written_name, .etype = etype_error, .ecode = ehc_io,
                         .terminate = true});
          return false;
        }
        if (!scratch) {
          eht_add(errh, "sorted pedigree written to: " + written_name + ", first " + std::to_string(parents) +
                            " rows include all parents and base individuals",
                  etype_notice);
        }
        return true;
      });
}

}  // namespace tarvex
