/*
 * Gives tests a temporary folder of their own, whole-file reads and the paths of test programs.
 */
#include "tests/support/TestSupport.h"

#include "common/Helpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {
TempDir::TempDir() {
    // A new folder under a random name (create_directory fails on a name that is taken).
    const auto base = std::filesystem::temp_directory_path();
    // path_ stays empty until a folder has been made, which keeps the loop going and, after 64
    // attempts, signals failure.
    for (int attempt = 0; attempt < 64 && path_.empty(); ++attempt) {
        const auto dir =
            base / ("th-test-" + RandomString(8, "abcdefghijklmnopqrstuvwxyz0123456789"));
        if (std::filesystem::create_directory(dir)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
            path_ = dir.generic_string() + "/";
        }
    }
    if (path_.empty())
        throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TestProgram(const std::string& name) {
    return std::string(TH_TEST_PROGRAMS_DIR) + "/" + name + TH_TEST_PROGRAM_SUFFIX;
}
} // namespace testsupport
