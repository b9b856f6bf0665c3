// A member of the job whose value is not of the kind its reader reads is
// refused through the C interface, before any data are read: a text for a
// switch would turn it off ("sed": "yes" gave no SED table), 2.5 for a count
// would be cut, a number or a list where a formula stands would be reported
// as a missing key. The message names the member by its whole path, what was
// given and what is expected. The forms the readers convert (a numeric text
// for a number, a whole real for a count, 0 and 1 for a logical) are read as
// before, and the fits go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

struct Blocks {
  std::vector<double> y, b;
};

// 24 plots in 4 blocks.
Blocks blocks() {
  test::Portable_random r{5150};
  Blocks d;
  std::vector<double> u(4);
  for (double& v : u) v = 1.5 * r.normal();
  for (int i = 0; i < 24; ++i) {
    d.b.push_back(i % 4 + 1);
    d.y.push_back(5.0 + u[i % 4] + r.normal());
  }
  return d;
}

// The texts of the call's messages, one a line, unescaped.
std::string message_lines(Api_fit& fit) {
  const nlohmann::json all = nlohmann::json::parse(fit.errors(), nullptr, false);
  std::string out;
  if (all.is_discarded()) return out;
  const auto walk = [&out](const nlohmann::json& node, const auto& self) -> void {
    if (node.is_object()) {
      if (node.contains("message") && node["message"].is_string()) out += node["message"].get<std::string>() + "\n";
      for (const auto& [key, value] : node.items())
        if (key != "message") self(value, self);
    } else if (node.is_array()) {
      for (const auto& e : node) self(e, self);
    }
  };
  walk(all, walk);
  return out;
}

const std::string base = R"("response": "y", "fixed": "mu", "random": "b")";
const std::string whole_number = R"(a whole number (or a text of one, such as "20"))";

struct Type_case {
  const char* name;
  std::string model;    // the model's members
  std::string options;  // the job options' members
  std::string extra;    // top-level members, with a leading comma
  std::vector<std::string> lines;
};

TEST(JobValueTypes, AValueOfTheWrongKindIsRefusedWithItsPathWhatWasGivenAndWhatIsExpected) {
  const Blocks d = blocks();
  const std::vector<Type_case> cases = {
      {"a text for a predict switch", base, "", R"(, "predict": {"classify": "b", "options": {"sed": "yes"}})",
       {R"(predict.options.sed has the wrong type: the text "yes" was given, where true or false is expected)"}},
      {"a number for a predict switch", base, "", R"(, "predict": [{"classify": "b"}, {"classify": "b", "options": {"vpv": 1}}])",
       {"predict[2].options.vpv has the wrong type: the whole number 1 was given, where true or false is expected"}},
      {"a part of a count", base, R"("maxiterations": 2.5)", "",
       {"options.maxiterations has the wrong type: the number 2.5 was given, where " + whole_number + " is expected"}},
      {"a text that is no number for a count", base, R"("maxiterations": "twenty")", "",
       {R"(options.maxiterations has the wrong type: the text "twenty" was given, where )" + whole_number +
        " is expected"}},
      {"a text for a logical option", base, R"("design": "yes")", "",
       {R"(options.design has the wrong type: the text "yes" was given, where true or false (or a number, 0 for )"
        R"(false) is expected)"}},
      {"an API option given with the job options", base, R"("output_to_file": "no")", "",
       {R"(options.output_to_file has the wrong type: the text "no" was given, where true or false (or a number, )"
        R"(0 for false) is expected)"}},
      {"a list for a real option", base, R"("step_size": [])", "",
       {R"(options.step_size has the wrong type: an empty list was given, where a number (or a text of one, such )"
        R"(as "0.5") is expected)"}},
      {"a number for the fixed formula", R"("response": "y", "fixed": 5, "random": "b")", "", "",
       {R"(model.fixed has the wrong type: the whole number 5 was given, where a formula text (such as "mu + )"
        R"(variety") or an object with terms (such as {"terms": ["variety"]}) is expected)"}},
      {"a list for the random part", R"("response": "y", "fixed": "mu", "random": ["b"])", "", "",
       {R"(model.random has the wrong type: a list was given, where a formula text (such as "mu + variety") or )"
        R"(an object with terms (such as {"terms": ["variety"]}) is expected)",
        R"(a list of terms is written as an object of terms, such as {"terms": ["variety"]})"}},
      {"a text for a predict statement", base, "", R"(, "predict": "b")",
       {R"(predict has the wrong type: the text "b" was given, where an object or a list of objects is expected)",
        R"(a predict statement is an object, such as {"classify": "variety"})"}},
      {"a number for the terms of a predict statement", base, "", R"(, "predict": {"classify": 2})",
       {"predict.classify has the wrong type: the whole number 2 was given, where a formula text, one term (a "
        "text or an object) or a list of terms is expected"}},
      {"a text for a model option's logical", base + R"(, "options": {"aod": "no"})", "", "",
       {R"(model.options.aod has the wrong type: the text "no" was given, where true or false (or a number, 0 )"
        R"(for false) is expected)"}},
      {"a text for the drop mark of a term", R"("response": "y", "fixed": "mu", "random": {"terms": )"
                                             R"([{"term_name": "b", "drop": "yes"}]})",
       "", "",
       {R"(model.random.terms[1].drop has the wrong type: the text "yes" was given, where true or false (or a )"
        R"(number, 0 for false) is expected)"}},
      {"a text for starting values", R"("response": "y", "fixed": "mu", "random": {"terms": )"
                                     R"([{"term_name": "b", "values": ["half"]}]})",
       "", "",
       {"model.random.terms[1].values has the wrong type: a list was given, where a number or a list of numbers "
        "is expected"}},
      {"a part of a count in the pedigree", base, "", R"(, "pedigree_file": {"name": "ped.csv", "skip": 1.5})",
       {"pedigree_file.skip has the wrong type: the number 1.5 was given, where " + whole_number + " is expected"}},
      {"a text for a relationship matrix switch", base, "",
       R"(, "grm_file": [{"name": "a.grm"}, {"name": "g.grm", "invert": "yes"}])",
       {R"(grm_file[2].invert has the wrong type: the text "yes" was given, where true or false (or a number, 0 )"
        R"(for false) is expected)"}},
      {"a number among the vpredict lines", base, "", R"(, "vpredict": ["VPREDICT !DEFINE", 3])",
       {"vpredict has the wrong type: a list was given, where a list of texts is expected"}},
      {"an object for a title", base, "", R"(, "title": {"text": "trial"})",
       {"title has the wrong type: an object was given, where a text is expected"}},
      {"a text for an initial value", base, "", R"(, "initial_values": [{"term": 3, "value": "x"}])",
       {R"(initial_values[1].value has the wrong type: the text "x" was given, where a number (or a text of one, )"
        R"(such as "0.5") is expected)"}},
  };
  for (const Type_case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
    const std::string options = R"({"tmp_file_root": ")" + testing::TempDir() + "job_types\"" +
                                (c.options.empty() ? "" : ", " + c.options) + "}";
    fit.process("{" + c.model + "}", options, c.extra);
    EXPECT_EQ(fit.status, 4) << fit.errors();
    const std::string lines = message_lines(fit);
    for (const std::string& line : c.lines) EXPECT_TRUE(test::has_line(lines, line)) << line << "\n" << lines;
    EXPECT_EQ(lines.find("LogL Converged"), std::string::npos) << lines;
  }
}

// A dataset variable described with a value of the wrong kind is refused at
// the same place.
TEST(JobValueTypes, AVariableDescriptionOfTheWrongKindIsRefused) {
  const Blocks d = blocks();
  Api_fit fit({{"y", d.y}, {"b", d.b, 4, 1, R"(, "sort": "yes")"}});
  fit.process("{" + base + "}", test::fit_options(30, "job_types"));
  EXPECT_EQ(fit.status, 4) << fit.errors();
  EXPECT_TRUE(test::has_line(message_lines(fit),
                             R"(dataset.variables[2].sort has the wrong type: the text "yes" was given, where true or )"
                             R"(false (or a number, 0 for false) is expected)"))
      << message_lines(fit);
}

// The job is checked before its data are read: a wrong value or a misspelt
// predict option is named with its whole path, and the data file the job
// names (which does not exist) is never opened.
TEST(JobValueTypes, ThePredictOptionsAreCheckedBeforeTheDataAreRead) {
  const std::string data = testing::TempDir() + "job_types_no_such_file.csv";
  const std::string extra = R"(, "data_file": {"name": ")" + data +
                            R"(", "type": "ft_csv"}, "dataset": {"name": "d", "variables": [{"name": "y"}, )"
                            R"({"name": "b", "field_type": "vt_integer_factor", "number_of_levels": 4}]})";
  struct Case {
    const char* name;
    std::string predict;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a misspelt option", R"(, "predict": [{"classify": "b"}, {"classify": "b", "options": {"sde": true}}])",
       {"predict[2].options.sde is an unknown key",
        "the keys allowed in the options of a predict statement are: aliased, crossass, debug, dec, est, exrandom, "
        "fitmargin, inrandom, link, nonest, plot, print, scalemmap, sed, tdiff, turningpoints, twostageweights, vpv"}},
      {"a misplaced statement member", R"(, "predict": {"classify": "b", "options": {"present": "b"}})",
       {"predict.options.present is an unknown key", "present belongs in a predict statement"}},
      {"a text for a switch", R"(, "predict": {"classify": "b", "options": {"sed": "yes"}})",
       {R"(predict.options.sed has the wrong type: the text "yes" was given, where true or false is expected)"}},
  };
  {  // A job without the fault goes on to read its data, and stops there.
    Api_fit fit(Api_fit::No_dataset{});
    fit.process("{" + base + "}", test::fit_options(30, "job_types"),
                extra + R"(, "predict": {"classify": "b", "options": {"sed": true}})");
    EXPECT_EQ(fit.status, 4) << fit.errors();
    EXPECT_NE(message_lines(fit).find(data), std::string::npos) << message_lines(fit);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit(Api_fit::No_dataset{});
    fit.process("{" + base + "}", test::fit_options(30, "job_types"), extra + c.predict);
    EXPECT_EQ(fit.status, 4) << fit.errors();
    const std::string lines = message_lines(fit);
    for (const std::string& line : c.lines) EXPECT_TRUE(test::has_line(lines, line)) << line << "\n" << lines;
    EXPECT_EQ(lines.find(data), std::string::npos) << lines;
  }
}

// The forms the readers convert stay as they were: a count as a numeric text
// or a whole real, a logical as 0 or 1, a predict switch as true. Each fit
// stops at its iteration limit of 1 or goes on to converge, and a statement
// given "sed": true has its SED table.
TEST(JobValueTypes, TheFormsTheReadersConvertAreReadAsBefore) {
  const Blocks d = blocks();
  struct Case {
    const char* name;
    std::string options;
    bool converged;  // false: stopped at the limit of one iteration
  };
  const std::vector<Case> cases = {
      {"a count as a numeric text", R"("maxiterations": "30")", true},
      {"a count as a whole real", R"("maxiterations": 30.0)", true},
      {"a count as a text of one", R"("maxiterations": "1")", false},
      {"a count in a one-element list", R"("maxiterations": [30])", true},
      {"a logical as a number", R"("maxiterations": 30, "design": 0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
    fit.process("{" + base + "}",
                R"({"tmp_file_root": ")" + testing::TempDir() + "job_types\", " + c.options + "}",
                R"(, "predict": {"classify": "b", "options": {"sed": true}})");
    const std::string lines = message_lines(fit);
    ASSERT_LT(fit.status, 4) << lines;
    EXPECT_EQ(lines.find("has the wrong type"), std::string::npos) << lines;
    const std::string final_message = fit.json("SCALAR_FINAL_MESSAGE");
    EXPECT_EQ(final_message.find("LogL Converged") != std::string::npos, c.converged) << final_message;
    EXPECT_FALSE(fit.real_output("TABLE_PREDICT_SED_1:VALUES").empty()) << lines;
  }
}

// A job file as a host reads it, with a blank line and indentation before
// its "{", is run as the example host runs it: initialise with the text
// (no "type": status 2, then a model-fit object by name), the text stored,
// then processed. The fit is the one-way REML of the same data given
// without the white space. A "type" that names no kind of object is refused
// with the types allowed.
TEST(JobValueTypes, AJobTextMayStartWithWhiteSpaceAndItsTypeIsNamed) {
  const Blocks d = blocks();
  const auto run = [&](const std::string& text, int& status, std::string& lines, double& loglik) {
    Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
    ctvq_initialise(&status, &fit.h, text.c_str(), static_cast<int>(text.size()));
    if (status == 2) ctvq_initialise(&status, &fit.h, "TVQ", 3);
    ASSERT_EQ(status, 0);
    // The new object lost the dataset of the first: give it again.
    const std::string description = R"({"dataset": {"name": "sim", "storage_order": "so_column_major", )"
                                    R"("number_of_observations": 24, "variables": [{"name": "y"}, )"
                                    R"({"name": "b", "number_of_levels": 4}]}})";
    ctvq_input_real_2d(&status, &fit.h, description.c_str(), static_cast<int>(description.size()),
                       fit.matrix.data(), 24, 2);
    ASSERT_EQ(status, 0) << fit.errors();
    ctvq_input_info(&status, &fit.h, text.c_str(), static_cast<int>(text.size()));
    ASSERT_LE(status, 0) << fit.errors();
    ctvq_process(&status, &fit.h, nullptr, 0);
    lines = message_lines(fit);
    loglik = status < 4 ? fit.real_scalar("SCALAR_LOGLIK") : 0.0;
  };
  const std::string job = R"({"model": {)" + base + R"(}, "options": {"maxiterations": 30, "tmp_file_root": ")" +
                          testing::TempDir() + R"(job_text"}})";
  int status = -1;
  std::string lines;
  double plain = 0.0, spaced = 0.0;
  run(job, status, lines, plain);
  ASSERT_LT(status, 4) << lines;
  run("\n\n  \t" + job, status, lines, spaced);
  ASSERT_LT(status, 4) << lines;
  EXPECT_EQ(spaced, plain);
  EXPECT_NE(plain, 0.0);

  const std::string typed = R"({"type": "TVQQ", )" + job.substr(1);
  Api_fit fit({{"y", d.y}, {"b", d.b, 4}});
  ctvq_initialise(&status, &fit.h, typed.c_str(), static_cast<int>(typed.size()));
  EXPECT_EQ(status, 1);  // no object of that name; the handle is kept
  ctvq_process(&status, &fit.h, typed.c_str(), static_cast<int>(typed.size()));
  EXPECT_EQ(status, 4);
  EXPECT_TRUE(test::has_line(message_lines(fit),
                             "type TVQQ is not a kind of object: the types allowed are TVQ, TARVEX, AINV, AINVERSE"))
      << message_lines(fit);
}

}  // namespace
}  // namespace tarvex
