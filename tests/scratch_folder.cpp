// Every test program gets a scratch folder of its own for the files its fits
// write (testing::TempDir() names it). Test roots are fixed names, so without
// it two test runs at once on one machine overwrite each other's files under
// the shared /tmp. The folder goes when the program ends.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class Scratch_folder {
 public:
  Scratch_folder() {
    if (const char* given = std::getenv("TEST_TMPDIR"); given != nullptr && given[0] != '\0') return;
    std::string name = (std::filesystem::temp_directory_path() / "tarvex_tests_XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return;
    path_ = name;
    ::setenv("TEST_TMPDIR", path_.c_str(), 1);
  }
  ~Scratch_folder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch_folder(const Scratch_folder&) = delete;
  Scratch_folder& operator=(const Scratch_folder&) = delete;

 private:
  std::string path_;
};

const Scratch_folder scratch_folder;

}  // namespace
