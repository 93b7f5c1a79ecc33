// Runs a fuzz target's function once over every file of the folders named on
// the command line, without libFuzzer: the corpus regression of the normal
// build. The first folder (the seed corpus) must hold at least one file;
// later ones (found crashes) may be missing. A failing input aborts inside
// the target, after its name has been printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MORE_DIRS...]\n", argv[0]);
    return 2;
  }
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path dir = argv[i];
    if (!fs::is_directory(dir)) {
      if (i == 1) {
        std::fprintf(stderr, "no corpus folder %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    if (i == 1 && files.empty()) {
      std::fprintf(stderr, "corpus folder %s is empty\n", argv[i]);
      return 2;
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s\n", f.c_str());
      // A pointer that is valid even for an empty file.
      std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
      copy.reserve(1);
      LLVMFuzzerTestOneInput(copy.data(), copy.size());
      ++total;
    }
  }
  std::printf("%zu inputs replayed\n", total);
  return 0;
}
