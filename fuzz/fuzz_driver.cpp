// The fuzz targets outside libFuzzer.
//   prog --write-seeds DIR   writes the seed corpus (seed-0, seed-1, ...) into DIR
//   prog [FILE|DIR]...       runs the seeds, then every file given (a folder's
//                            regular files in name order), through the target;
//                            a folder after --regressions may be missing
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

namespace fs = std::filesystem;

// Runs a fuzz target over fixed inputs without a fuzzing engine. The target's own seeds are built
// first, then either written out as files or run ahead of the inputs named on the command line.
// Seeds and files go through the entry point libFuzzer would call; its return value is not used.
int run_one(const tessel::fuzz::Bytes& input) { return LLVMFuzzerTestOneInput(input.data(), input.size()); }

tessel::fuzz::Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return tessel::fuzz::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<tessel::fuzz::Bytes> seeds;
  tessel_fuzz_seeds(seeds);
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    std::error_code ec;
    // A folder that cannot be created shows up below, when a seed file fails to open.
    fs::create_directories(argv[2], ec);
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(fs::path(argv[2]) / ("seed-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
      // A failed open leaves the stream in a failed state, so this one test covers opening and
      // writing.
      if (!out) {
        std::fprintf(stderr, "cannot write the seeds into %s\n", argv[2]);
        return 1;
      }
    }
    return 0;
  }
  size_t runs = 0;
  for (const auto& s : seeds) run_one(s), ++runs;
  bool may_be_missing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--regressions") == 0) {
      // Stays set for all later arguments, not just the next one.
      may_be_missing = true;
      continue;
    }
    const fs::path arg(argv[i]);
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overloads return false instead of throwing, so a missing path falls through
    // to the last branch.
    if (fs::is_directory(arg, ec)) {
      for (const auto& e : fs::directory_iterator(arg, ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
      // Directory iteration order is unspecified; sorting makes runs repeatable.
      std::sort(files.begin(), files.end());
    } else if (fs::exists(arg, ec)) {
      files.push_back(arg);
    } else if (!may_be_missing) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& f : files) {
      // Printed before the run, so the last name shown is the input that ended the process.
      std::fprintf(stderr, "input %s\n", f.c_str());
      run_one(read_all(f));
      ++runs;
    }
  }
  std::printf("%zu inputs ran clean\n", runs);
  return 0;
}
