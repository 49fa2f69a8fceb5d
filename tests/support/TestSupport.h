// Helpers shared by the tests.
#pragma once

#include <string>

namespace testsupport {
// A fresh empty folder for one test, removed by the returned guard's destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; } // with a trailing '/'
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Path of a test program built from tests/support/programs.
std::string TestProgram(const std::string& name);
} // namespace testsupport
