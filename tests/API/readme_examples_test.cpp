// Every JSON example of README.md is run through the C interface, so the
// README cannot drift from what the library does.
//
// The README marks each ```json block with an HTML comment on the line
// before its opening fence (a block without one fails the test):
//
//   <!-- example: name=trial status=-2 files=examples/data/field_trial.csv outputs=TABLE_WALD -->
//
//   name=N     names the block, so a later block can build on it
//   base=N     the block is a fragment: the job is block N's job with each
//              root member of this block put in place of N's member of the
//              same name (added at the end when N has none)
//   status=S   the status that processing the job must return (exactly)
//   files=A,B  files of the source tree the job reads, by their path from
//              the top folder; they are copied to a scratch folder at the
//              same paths, and the job is run from that folder
//   outputs=X,Y  output identifiers that must be readable after the job
//   writes=A,B   files the job must have written, by their path from the
//              scratch folder (they are deleted after the check); a job
//              that writes any other file fails
//   parse-only   a JSON text that is not a job (an output, say): it must
//              parse, and is not run
//   dataset    the block is the description of a host dataset: it is handed
//              to ctvq_input_real_2d with a matrix of ones of the size it
//              describes, and that call must return `status`
//
//   job-file=P the job is the one shipped as P (from the top folder): the
//              block must hold the same JSON as that file
//
// A block of any other language preceded by
//   <!-- example-file: path/name.ext -->
// shows a file that is shipped at that path: the block must be the file's
// text, and the file is copied to the scratch folder before the jobs run.
//
// A block preceded by
//   <!-- output: job=P files=A,B args=X,Y -->   or   <!-- output: example=N args=X,Y -->
// is what the example host prints for the shipped job file P (copied to the
// scratch folder with the files A, B) or for the job of block N (written
// there as N.json), given the arguments X, Y (the job file in place of an
// argument JOB, else after them), run from
// the scratch folder with OMP_NUM_THREADS=8. Every line of the block must be
// a line the host printed, in order and exactly; a line "..." stands for any
// number of lines, also at the end (a block that does not end with one
// shows the output to its end).
//
// A comment line
//   <!-- figures: example=N ID[i]=v ID2=w ... -->
// after a paragraph checks the figures that paragraph quotes: each v must
// appear in the paragraph (a minus sign may be written as U+2212), and the
// i-th value (from 1) of the output identifier ID (a column; a scalar
// without [i]) of block N's job must round to v at the decimals v shows.
//
// The same pass checks the README's own shape: it starts with its title, no
// paragraph, list item or table outside code blocks is longer than 1,500
// characters, and no bold lead-in heads two paragraphs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "tarvex_api.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path source_root = fs::path(TARVEX_EXAMPLES_DIR).parent_path();

struct Block {
  int line = 0;            // the line of the opening fence, from 1
  std::string language;    // the fence's language
  std::string marker;      // the comment before it: "example: ..." or "example-file: ..."
  std::string text;
};

// A <!-- figures: ... --> line and the paragraph before it.
struct Figures {
  int line = 0;
  std::string marker;
  std::string paragraph;
};

struct Readme {
  std::vector<Block> blocks;
  std::vector<std::pair<int, std::string>> paragraphs;  // prose, with its first line
  std::vector<std::pair<int, std::string>> tables;      // a table's rows joined, with its first line
  std::vector<Figures> figures;
  std::string first_line;                               // the first line that is not blank
};

std::string trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

Readme read_readme() {
  Readme r;
  std::ifstream in(source_root / "README.md");
  EXPECT_TRUE(in.good()) << (source_root / "README.md");
  std::string line, last_prose, paragraph, table;
  int number = 0, paragraph_line = 0, table_line = 0;
  bool in_code = false;
  Block block;
  const auto end_paragraph = [&] {
    if (!paragraph.empty()) r.paragraphs.emplace_back(paragraph_line, paragraph);
    paragraph.clear();
  };
  const auto end_table = [&] {
    if (!table.empty()) r.tables.emplace_back(table_line, table);
    table.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trimmed(line);
    if (r.first_line.empty() && !t.empty()) r.first_line = t;
    if (!in_code && t.rfind("|", 0) != 0) end_table();
    if (t.rfind("```", 0) == 0) {
      if (!in_code) {
        end_paragraph();
        block = Block{.line = number, .language = trimmed(t.substr(3)), .marker = {}, .text = {}};
        if (last_prose.rfind("<!--", 0) == 0 && last_prose.size() >= 7 &&
            last_prose.compare(last_prose.size() - 3, 3, "-->") == 0)
          block.marker = trimmed(last_prose.substr(4, last_prose.size() - 7));
      } else {
        r.blocks.push_back(block);
      }
      in_code = !in_code;
      last_prose.clear();
      continue;
    }
    if (in_code) {
      block.text += line + "\n";
      continue;
    }
    if (!t.empty()) last_prose = t;
    // A paragraph ends at a blank line, a heading, a table row or a new list
    // item; a list item is measured on its own.
    const bool item = t.rfind("- ", 0) == 0 || t.rfind("* ", 0) == 0 ||
                      (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0])) && t.find(". ") != std::string::npos &&
                       t.find(". ") < 4);
    if (t.empty() || t[0] == '#' || t[0] == '|' || t.rfind("<!--", 0) == 0 || item) end_paragraph();
    if (t.rfind("<!-- figures:", 0) == 0 && t.size() >= 7 && t.compare(t.size() - 3, 3, "-->") == 0)
      r.figures.push_back(Figures{.line = number,
                                  .marker = trimmed(t.substr(4, t.size() - 7)),
                                  .paragraph = r.paragraphs.empty() ? std::string() : r.paragraphs.back().second});
    if (!t.empty() && t[0] == '|') {
      if (table.empty()) table_line = number;
      table += (table.empty() ? "" : " ") + t;
    }
    if (t.empty() || t[0] == '#' || t[0] == '|' || t.rfind("<!--", 0) == 0) continue;
    if (paragraph.empty()) paragraph_line = number;
    paragraph += (paragraph.empty() ? "" : " ") + t;
  }
  end_paragraph();
  end_table();
  EXPECT_FALSE(in_code) << "a code block is not closed";
  return r;
}

// "key=value key2=value2 flag" after the marker's first word.
std::map<std::string, std::string> marker_fields(const std::string& marker) {
  std::map<std::string, std::string> out;
  std::istringstream words(marker.substr(marker.find(':') + 1));
  std::string w;
  while (words >> w) {
    const std::size_t eq = w.find('=');
    out[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> comma_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string output_json(void** h, const std::string& id) {
  int st = -1, len = 0;
  ctvq_output_json(&st, h, id.c_str(), static_cast<int>(id.size()), nullptr, &len);
  if (st != 4 || len <= 0) return {};
  std::string buf(static_cast<std::size_t>(len), '\0');
  ctvq_output_json(&st, h, id.c_str(), static_cast<int>(id.size()), buf.data(), &len);
  if (st != 0) return {};
  buf.resize(static_cast<std::size_t>(std::max(len - 1, 0)));
  return buf;
}

// Runs from `folder` while it lives, and goes back.
class Working_folder {
 public:
  explicit Working_folder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~Working_folder() {
    std::error_code ignored;
    fs::current_path(old_, ignored);
  }
  Working_folder(const Working_folder&) = delete;
  Working_folder& operator=(const Working_folder&) = delete;

 private:
  fs::path old_;
};

struct Job_result {
  int status = -999;
  std::string messages;
  std::vector<std::string> missing_outputs;
};

// Every file under a folder, by its path from it.
std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The README writes a minus as U+2212 in prose; figures are compared with
// an ASCII one.
std::string ascii_minus(std::string s) {
  const std::string minus = "\u2212";
  for (std::size_t at = s.find(minus); at != std::string::npos; at = s.find(minus, at)) s.replace(at, minus.size(), "-");
  return s;
}

// `figure` appears in `text` as a number of its own (no digit or point
// next to it).
bool quotes_figure(const std::string& text, const std::string& figure) {
  const auto number_char = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.'; };
  for (std::size_t at = text.find(figure); at != std::string::npos; at = text.find(figure, at + 1)) {
    const bool before = at > 0 && (number_char(text[at - 1]) || text[at - 1] == '-');
    const std::size_t end = at + figure.size();
    // A full stop after the figure ends the sentence.
    const bool after = end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 ||
                                             (text[end] == '.' && end + 1 < text.size() &&
                                              std::isdigit(static_cast<unsigned char>(text[end + 1])) != 0));
    if (!before && !after) return true;
  }
  return false;
}

// "a b c" -> words.
std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The i-th value (from 1) of an output identifier of an open object: a
// column "TABLE:COLUMN[i]" or a scalar "SCALAR". `problem` says why there
// is none.
double library_value(void** h, const std::string& ref, std::string& problem) {
  std::string id = ref;
  std::size_t index = 0;
  const std::size_t open = ref.find('[');
  if (open != std::string::npos) {
    id = ref.substr(0, open);
    index = static_cast<std::size_t>(std::atol(ref.c_str() + open + 1));
    if (index == 0) {
      problem = "the index of " + ref + " is not a number from 1";
      return NAN;
    }
  }
  const std::string text = output_json(h, id);
  if (text.empty()) {
    problem = id + " is not produced";
    return NAN;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    problem = id + " is not JSON: " + text.substr(0, 80);
    return NAN;
  }
  if (j.is_object() && j.size() == 1) j = j.begin().value();
  if (index > 0) {
    if (!j.is_array() || j.size() < index) {
      problem = id + " has no value " + std::to_string(index) + ": " + text.substr(0, 120);
      return NAN;
    }
    j = j.at(index - 1);
  }
  if (!j.is_number()) {
    problem = ref + " is not a number: " + j.dump().substr(0, 80);
    return NAN;
  }
  return j.get<double>();
}

// The figures of one <!-- figures: ... --> line, against the object its
// example's job left: each quoted in its paragraph, each the library's
// value rounded at the decimals it shows.
void check_figures(void** h, const Figures& f) {
  SCOPED_TRACE("README line " + std::to_string(f.line) + " (" + f.marker + ")");
  const std::string paragraph = ascii_minus(f.paragraph);
  std::istringstream words(f.marker.substr(f.marker.find(':') + 1));
  std::string w;
  int checked = 0;
  while (words >> w) {
    if (w.rfind("example=", 0) == 0) continue;
    const std::size_t eq = w.rfind('=');
    ASSERT_NE(eq, std::string::npos) << "a figure is written ID[i]=value: " << w;
    const std::string ref = w.substr(0, eq), figure = ascii_minus(w.substr(eq + 1));
    EXPECT_TRUE(quotes_figure(paragraph, figure))
        << "the paragraph before the line does not quote " << figure << " (" << ref << "): " << f.paragraph;
    std::string problem;
    const double value = library_value(h, ref, problem);
    ++checked;
    if (std::isnan(value)) {
      ADD_FAILURE() << "README figure " << ref << " = " << figure << ": " << problem;
      continue;
    }
    const std::size_t point = figure.find('.');
    const int decimals = point == std::string::npos ? 0 : static_cast<int>(figure.size() - point - 1);
    const double shown = std::strtod(figure.c_str(), nullptr);
    const double half_unit = 0.5 * std::pow(10.0, -decimals);
    EXPECT_LE(std::fabs(value - shown), half_unit * (1.0 + 1e-9))
        << "README figure " << ref << " = " << figure << ", the library gives " << testing::PrintToString(value);
  }
  EXPECT_GT(checked, 0) << "a figures line names no figure";
}

// Runs the example host with `args` from the current folder, with
// OMP_NUM_THREADS=8, and returns what it printed on its standard output;
// `errors` gets its standard error.
std::string run_example_host(const std::vector<std::string>& args, const fs::path& scratch_out, std::string& errors) {
  // The host is built beside the tests: build/<type>/examples/.
  std::error_code no_link;
  const fs::path self = fs::read_symlink("/proc/self/exe", no_link);
  const std::string host = (self.parent_path().parent_path() / "examples" / "tarvex_example_host").string();
  if (no_link || !fs::exists(host)) {
    ADD_FAILURE() << "the example host is not built: " << host;
    return {};
  }
  const std::string out = (scratch_out / "host.out").string(), err = (scratch_out / "host.err").string();
  std::vector<std::string> argv_text{host};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("OMP_NUM_THREADS=", 0) != 0) env_text.emplace_back(*e);
  env_text.emplace_back("OMP_NUM_THREADS=8");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, host.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << host;
    return {};
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status)) << "the example host did not end normally";
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  errors = slurp(err);
  return slurp(out);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t end = line.find_last_not_of(" \t\r");
    out.push_back(end == std::string::npos ? std::string() : line.substr(0, end + 1));
  }
  return out;
}

// The words of a README line that differ from the host's line, figure by
// figure.
std::string differing_figures(const std::string& readme, const std::string& host) {
  const std::vector<std::string> a = words_of(readme), b = words_of(host);
  std::string out;
  for (std::size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    const std::string x = k < a.size() ? a[k] : "(nothing)", y = k < b.size() ? b[k] : "(nothing)";
    if (x != y) out += "\n    README figure " + x + ", the example host printed " + y;
  }
  return out;
}

// A README output block against the host's lines (see the top of the file).
void compare_output(const Block& b, const std::string& printed) {
  const std::vector<std::string> want = lines_of(b.text), host = lines_of(printed);
  std::size_t j = 0;
  bool gap = false;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const int line = b.line + 1 + static_cast<int>(k);
    if (trimmed(want[k]) == "...") {
      gap = true;
      continue;
    }
    std::size_t found = host.size();
    for (std::size_t m = j; m < host.size() && found == host.size(); ++m)
      if (host[m] == want[k]) found = m;
    if (found < host.size() && (gap || found == j)) {
      j = found + 1;
      gap = false;
      continue;
    }
    if (found < host.size()) {
      std::string extra;
      for (std::size_t m = j; m < found; ++m) extra += "\n  " + host[m];
      ADD_FAILURE() << "README line " << line << ": before\n  " << want[k]
                    << "\nthe example host printed lines the README does not show (write ... for them):" << extra;
      j = found + 1;
      continue;
    }
    // The host's line at that place: the next one, or after a gap the
    // next one that starts with the same word.
    std::size_t near = j;
    if (gap) {
      const std::vector<std::string> w = words_of(want[k]);
      near = host.size();
      for (std::size_t m = j; m < host.size() && near == host.size(); ++m) {
        const std::vector<std::string> h = words_of(host[m]);
        if (!w.empty() && !h.empty() && w[0] == h[0]) near = m;
      }
    }
    if (near < host.size()) {
      ADD_FAILURE() << "README line " << line << " reads\n  " << want[k] << "\nthe example host printed\n  "
                    << host[near] << differing_figures(want[k], host[near]);
      j = near + 1;
      gap = false;
    } else {
      ADD_FAILURE() << "README line " << line << " reads\n  " << want[k]
                    << "\nand the example host printed no such line after the lines matched so far";
    }
  }
  if (!gap && j < host.size()) {
    std::string rest;
    for (std::size_t m = j; m < host.size() && m < j + 5; ++m) rest += "\n  " + host[m];
    ADD_FAILURE() << "README line " << b.line + static_cast<int>(want.size())
                  << ": the example host printed more after the block's last line (end the block with ...):" << rest;
  }
}

Job_result run_job(const std::string& job, const std::vector<std::string>& outputs,
                   const std::function<void(void**)>& inspect = {}) {
  Job_result r;
  void* h = nullptr;
  int st = 0;
  ctvq_initialise(&st, &h, job.c_str(), static_cast<int>(job.size()));
  if (st == 2) ctvq_initialise(&st, &h, "TVQ", 3);
  if (st != 0) {
    r.status = st;
    return r;
  }
  ctvq_input_info(&st, &h, job.c_str(), static_cast<int>(job.size()));
  if (st <= 0) ctvq_process(&st, &h, nullptr, 0);
  r.status = st;
  r.messages = output_json(&h, "ERROR_INFORMATION");
  for (const std::string& id : outputs)
    if (output_json(&h, id).empty()) r.missing_outputs.push_back(id);
  if (inspect) inspect(&h);
  ctvq_cleanup(&h);
  return r;
}

TEST(ReadmeExamples, EveryJsonExampleRunsAsTheReadmeSays) {
  const Readme readme = read_readme();
  const fs::path scratch = fs::path(testing::TempDir()) / "readme_examples";
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  fs::create_directories(scratch);

  for (const Block& b : readme.blocks) {
    if (b.marker.rfind("example-file:", 0) != 0) continue;
    const std::string path = trimmed(b.marker.substr(13));
    SCOPED_TRACE("README line " + std::to_string(b.line) + ": " + path);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(path.find(".."), std::string::npos);
    std::ifstream shipped(source_root / path);
    ASSERT_TRUE(shipped.good()) << "the README shows " << path << ", which is not shipped";
    std::stringstream text;
    text << shipped.rdbuf();
    EXPECT_EQ(b.text, text.str()) << "the README's copy of " << path << " is not the shipped file";
    fs::create_directories((scratch / path).parent_path());
    fs::copy_file(source_root / path, scratch / path, fs::copy_options::overwrite_existing);
  }

  std::map<std::string, nlohmann::ordered_json> named;
  std::map<std::string, std::vector<std::string>> named_files;
  std::set<int> figures_checked;
  int jobs = 0, outputs = 0;
  for (const Block& b : readme.blocks) {
    if (b.marker.rfind("output:", 0) == 0) {
      SCOPED_TRACE("README line " + std::to_string(b.line) + " (" + b.marker + ")");
      const std::map<std::string, std::string> f = marker_fields(b.marker);
      std::vector<std::string> args = comma_list(f.count("args") > 0 ? f.at("args") : "");
      std::vector<std::string> files = comma_list(f.count("files") > 0 ? f.at("files") : "");
      // The job file goes where the arguments hold JOB, else last.
      const auto place_job = [&args](const std::string& job) {
        const auto at = std::find(args.begin(), args.end(), "JOB");
        if (at != args.end()) *at = job;
        else args.push_back(job);
      };
      if (f.count("job") > 0) {
        files.push_back(f.at("job"));
        place_job(f.at("job"));
      } else {
        ASSERT_EQ(f.count("example"), 1u) << "an output block names a job= file or an example=";
        ASSERT_EQ(named.count(f.at("example")), 1u) << "no earlier block named " << f.at("example");
        const std::vector<std::string>& more = named_files.at(f.at("example"));
        files.insert(files.end(), more.begin(), more.end());
        std::ofstream(scratch / (f.at("example") + ".json")) << named.at(f.at("example")).dump(2) << "\n";
        place_job(f.at("example") + ".json");
      }
      for (const std::string& file : files) {
        ASSERT_TRUE(fs::exists(source_root / file)) << file;
        fs::create_directories((scratch / file).parent_path());
        fs::copy_file(source_root / file, scratch / file, fs::copy_options::overwrite_existing);
      }
      std::string errors, printed;
      {
        Working_folder here(scratch);
        printed = run_example_host(args, fs::path(testing::TempDir()), errors);
      }
      EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
      EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
      compare_output(b, printed);
      if (f.count("job") == 0) fs::remove(scratch / (f.at("example") + ".json"), ignored);
      ++outputs;
      continue;
    }
    if (b.language != "json") continue;
    SCOPED_TRACE("README line " + std::to_string(b.line) + " (" + b.marker + ")");
    ASSERT_EQ(b.marker.rfind("example:", 0), 0u) << "a JSON block needs an <!-- example: ... --> line before it";
    const std::map<std::string, std::string> f = marker_fields(b.marker);
    nlohmann::ordered_json block_json;
    try {
      block_json = nlohmann::ordered_json::parse(b.text);
    } catch (const nlohmann::json::exception& e) {
      FAIL() << "not JSON: " << e.what();
    }
    if (f.count("parse-only") > 0) continue;
    ASSERT_TRUE(block_json.is_object());
    if (f.count("dataset") > 0) {
      ASSERT_EQ(f.count("status"), 1u);
      const nlohmann::ordered_json& d = block_json.at("dataset");
      const int rows = d.at("number_of_observations").get<int>();
      const int cols = d.contains("variables") ? static_cast<int>(d.at("variables").size())
                                               : d.at("number_of_variables").get<int>();
      const std::vector<double> ones(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 1.0);
      void* h = nullptr;
      int st = -1;
      ctvq_initialise(&st, &h, "TVQ", 3);
      ASSERT_EQ(st, 0);
      const std::string description = block_json.dump();
      ctvq_input_real_2d(&st, &h, description.c_str(), static_cast<int>(description.size()), ones.data(), rows, cols);
      EXPECT_EQ(st, std::stoi(f.at("status"))) << output_json(&h, "ERROR_INFORMATION");
      ctvq_cleanup(&h);
      continue;
    }
    nlohmann::ordered_json job = block_json;
    if (f.count("base") > 0) {
      ASSERT_EQ(named.count(f.at("base")), 1u) << "no earlier block named " << f.at("base");
      job = named.at(f.at("base"));
      for (auto it = block_json.begin(); it != block_json.end(); ++it) job[it.key()] = it.value();
    }
    if (f.count("name") > 0) named[f.at("name")] = job;
    if (f.count("name") > 0) named_files[f.at("name")] = comma_list(f.count("files") > 0 ? f.at("files") : "");
    ASSERT_EQ(f.count("status"), 1u) << "a job block names the status it ends with";
    if (f.count("job-file") > 0) {
      std::ifstream shipped(source_root / f.at("job-file"));
      ASSERT_TRUE(shipped.good()) << f.at("job-file");
      std::stringstream text;
      text << shipped.rdbuf();
      EXPECT_EQ(nlohmann::json::parse(job.dump()), nlohmann::json::parse(text.str()))
          << "the README's job is not the shipped " << f.at("job-file");
    }
    // The figures lines that quote this job's results.
    std::vector<const Figures*> figures;
    if (f.count("name") > 0)
      for (const Figures& g : readme.figures)
        if (marker_fields(g.marker).count("example") > 0 && marker_fields(g.marker).at("example") == f.at("name")) {
          figures.push_back(&g);
          figures_checked.insert(g.line);
        }

    for (const std::string& file : comma_list(f.count("files") > 0 ? f.at("files") : "")) {
      ASSERT_TRUE(fs::exists(source_root / file)) << file;
      fs::create_directories((scratch / file).parent_path());
      fs::copy_file(source_root / file, scratch / file, fs::copy_options::overwrite_existing);
    }
    const std::vector<std::string> before = files_under(scratch);
    Job_result r;
    {
      Working_folder here(scratch);
      r = run_job(job.dump(), comma_list(f.count("outputs") > 0 ? f.at("outputs") : ""), [&](void** h) {
        for (const Figures* g : figures) check_figures(h, *g);
      });
    }
    EXPECT_EQ(r.status, std::stoi(f.at("status"))) << r.messages;
    EXPECT_TRUE(r.missing_outputs.empty()) << "not produced: " << testing::PrintToString(r.missing_outputs)
                                           << "\n" << r.messages;
    for (const std::string& file : comma_list(f.count("writes") > 0 ? f.at("writes") : "")) {
      EXPECT_TRUE(fs::exists(scratch / file)) << "not written: " << file;
      fs::remove(scratch / file, ignored);
    }
    std::vector<std::string> left_behind;
    for (const std::string& file : files_under(scratch))
      if (!std::binary_search(before.begin(), before.end(), file)) left_behind.push_back(file);
    EXPECT_TRUE(left_behind.empty()) << "written without being asked for: " << testing::PrintToString(left_behind);
    ++jobs;
  }
  // The pass found the README's examples (a change of the fence or marker
  // form would otherwise leave nothing checked).
  EXPECT_GT(jobs, 0);
  EXPECT_GT(outputs, 0);
  for (const Figures& g : readme.figures)
    EXPECT_EQ(figures_checked.count(g.line), 1u)
        << "README line " << g.line << ": the figures line names no example of the README (" << g.marker << ")";
  EXPECT_GT(figures_checked.size(), 0u);
  fs::remove_all(scratch, ignored);
}

TEST(ReadmeExamples, NoParagraphOrListItemIsLongerThan1500Characters) {
  const Readme readme = read_readme();
  ASSERT_FALSE(readme.paragraphs.empty());
  for (const auto& [line, text] : readme.paragraphs)
    EXPECT_LE(text.size(), 1500u) << "README line " << line << ": " << text.substr(0, 80) << "...";
}

TEST(ReadmeExamples, NoTableIsLongerThan1500Characters) {
  const Readme readme = read_readme();
  ASSERT_FALSE(readme.tables.empty());
  for (const auto& [line, text] : readme.tables)
    EXPECT_LE(text.size(), 1500u) << "README line " << line << ": a table of " << text.size()
                                  << " characters (split it by topic): " << text.substr(0, 80) << "...";
}

// The README opens with its title, and each bold lead-in ("**Convergence.**")
// heads one paragraph: a paragraph copied to a second place shows as a
// second lead-in.
TEST(ReadmeExamples, StartsWithItsTitleAndStatesEachTopicOnce) {
  const Readme readme = read_readme();
  EXPECT_EQ(readme.first_line.rfind("# ", 0), 0u) << "the README starts with " << readme.first_line;
  std::map<std::string, int> lead_ins;
  for (const auto& [line, text] : readme.paragraphs) {
    if (text.rfind("**", 0) != 0) continue;
    const std::size_t end = text.find("**", 2);
    if (end == std::string::npos) continue;
    const std::string lead = text.substr(0, end + 2);
    EXPECT_EQ(lead_ins.count(lead), 0u) << "README line " << line << ": " << lead << " also heads the paragraph of line "
                                        << lead_ins[lead];
    lead_ins.emplace(lead, line);
  }
}

}  // namespace
