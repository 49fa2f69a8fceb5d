// Replays the fuzz corpus of the answer interpreters: inputs that once found something, kept
// as regression cases.
#include "fuzz/AnswersFuzzOne.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

TEST(AnswersCorpusTest, EveryKeptInputKeepsTheInterpretersPromises) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(TH_SOURCE_DIR) / "fuzz" / "corpus" / "answers";
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(fuzz::AnswersOne(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
            << entry.path();
        ++n;
    }
    EXPECT_GT(n, 10u);
}
