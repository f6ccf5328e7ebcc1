// Replays a component's kept fuzz corpus (seeds and regressions) through its fuzz
// entry, so every build, the armel one under qemu too, runs the inputs that once
// mattered. HUB_CORPUS_DIR is set by hub_fuzz_replay().
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(FuzzReplay, kept_inputs_run_clean) {
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(HUB_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    ++files;
  }
  EXPECT_GT(files, 0);
}
