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
// A block of any other language preceded by
//   <!-- example-file: path/name.ext -->
// is written to the scratch folder at that path before the jobs run, so a
// README can show a small data or pedigree file that its jobs read.
//
// The same pass checks the README's own shape: no paragraph or list item
// outside code blocks longer than 1,500 characters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "tarvex_api.h"

namespace {

namespace fs = std::filesystem;

const fs::path source_root = fs::path(TARVEX_EXAMPLES_DIR).parent_path();

struct Block {
  int line = 0;            // the line of the opening fence, from 1
  std::string language;    // the fence's language
  std::string marker;      // the comment before it: "example: ..." or "example-file: ..."
  std::string text;
};

struct Readme {
  std::vector<Block> blocks;
  std::vector<std::pair<int, std::string>> paragraphs;  // prose, with its first line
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
  std::string line, last_prose, paragraph;
  int number = 0, paragraph_line = 0;
  bool in_code = false;
  Block block;
  const auto end_paragraph = [&] {
    if (!paragraph.empty()) r.paragraphs.emplace_back(paragraph_line, paragraph);
    paragraph.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trimmed(line);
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
    if (t.empty() || t[0] == '#' || t[0] == '|' || t.rfind("<!--", 0) == 0) continue;
    if (paragraph.empty()) paragraph_line = number;
    paragraph += (paragraph.empty() ? "" : " ") + t;
  }
  end_paragraph();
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

Job_result run_job(const std::string& job, const std::vector<std::string>& outputs) {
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
    fs::create_directories((scratch / path).parent_path());
    std::ofstream(scratch / path) << b.text;
  }

  std::map<std::string, nlohmann::ordered_json> named;
  int jobs = 0;
  for (const Block& b : readme.blocks) {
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
    ASSERT_EQ(f.count("status"), 1u) << "a job block names the status it ends with";

    for (const std::string& file : comma_list(f.count("files") > 0 ? f.at("files") : "")) {
      ASSERT_TRUE(fs::exists(source_root / file)) << file;
      fs::create_directories((scratch / file).parent_path());
      fs::copy_file(source_root / file, scratch / file, fs::copy_options::overwrite_existing);
    }
    const std::vector<std::string> before = files_under(scratch);
    Job_result r;
    {
      Working_folder here(scratch);
      r = run_job(job.dump(), comma_list(f.count("outputs") > 0 ? f.at("outputs") : ""));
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
  fs::remove_all(scratch, ignored);
}

TEST(ReadmeExamples, NoParagraphOrListItemIsLongerThan1500Characters) {
  const Readme readme = read_readme();
  ASSERT_FALSE(readme.paragraphs.empty());
  for (const auto& [line, text] : readme.paragraphs)
    EXPECT_LE(text.size(), 1500u) << "README line " << line << ": " << text.substr(0, 80) << "...";
}

}  // namespace
