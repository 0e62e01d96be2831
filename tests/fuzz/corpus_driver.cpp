// Runs a fuzz target's LLVMFuzzerTestOneInput once on each file of the
// folders and files given, so a build without libFuzzer checks the corpus
// as an ordinary test. A property that fails ends the program
// (fuzz_check.hpp); a corpus that cannot be read fails it too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& given) {
  if (!fs::is_directory(given)) return {given};
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(given)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

bool run_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    kesta::print_error_line("cannot read " + file.string());
    return false;
  }
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t ran = 0;
  for (int arg = 1; arg < argc; ++arg) {
    std::vector<fs::path> files = inputs_in(argv[arg]);
    if (files.empty()) {
      kesta::print_error_line(std::string("no inputs in ") + argv[arg]);
      return 1;
    }
    for (const fs::path& file : files) {
      if (!run_file(file)) return 1;
      ++ran;
    }
  }
  kesta::print_line("ran " + std::to_string(ran) + " inputs");
  return ran > 0 ? 0 : 1;
}
