/*
 * Checks that a named lock has one holder at a time, across processes and between objects created
 * one after another. The fixture points XDG_RUNTIME_DIR at a temporary folder and passes the same
 * folder to the helper process, so both sides meet at the same lock files, away from the real
 * ones.
 */
#include "common/Process.h"
#include "common/SingleInstance.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            old_ = old;
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    void TearDown() override {
        if (old_)
            setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    // Starts a process that takes the lock; returns it with its answer.
    std::unique_ptr<th::ChildProcess> Holder(const std::string& name, std::string& answer) {
        th::ProcessSpec spec;
        spec.argv = {testsupport::TestProgram("instance_holder"), name};
        spec.env = {{"XDG_RUNTIME_DIR", runtime.path()}};
        auto child = th::ChildProcess::Start(spec);
        answer.clear();
        char c;
        // Reading up to the line break makes the test wait until the helper has tried for the
        // lock. The helper is handed back still running, so it can go on holding it.
        while (child->ReadOutput(&c, 1) == 1 && c != '\n')
            answer += c;
        return child;
    }
    testsupport::TempDir runtime;

private:
    std::optional<std::string> old_;
};

TEST_F(SingleInstanceTest, ASecondProcessSeesTheFirstUntilItEnds) {
    std::string answer;
    auto first = Holder("tessarhost", answer);
    ASSERT_EQ(answer, "locked");
    {
        // The inner scope ends both objects before the first process is killed.
        th::SingleInstance second("tessarhost");
        EXPECT_TRUE(second.AlreadyExists());
        th::SingleInstance other("vrauploadmedia");
        EXPECT_FALSE(other.AlreadyExists());
    }
    // A crash releases the lock as well.
    first->Kill();
    // The kill only sends the end on its way; waiting makes sure that the process is gone before
    // the next attempt.
    first->Wait();
    th::SingleInstance next("tessarhost");
    EXPECT_FALSE(next.AlreadyExists());
    struct stat st {};
    ASSERT_EQ(stat((runtime / "tessarhost.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // While we hold it, a new process is told so.
    auto late = Holder("tessarhost", answer);
    EXPECT_EQ(answer, "exists");
    late->Kill();
    late->Wait();
}

TEST_F(SingleInstanceTest, ReleasedWhenTheObjectGoes) {
    { th::SingleInstance a("x"); }
    th::SingleInstance b("x");
    EXPECT_FALSE(b.AlreadyExists());
}

TEST_F(SingleInstanceTest, ANameWithASlashStaysInTheRuntimeFolder) {
    // The slash becomes an underscore, so "../escape" names the file ".._escape.lock" and cannot
    // climb out.
    th::SingleInstance a("../escape");
    EXPECT_FALSE(a.AlreadyExists());
    struct stat st {};
    EXPECT_EQ(stat((runtime / ".._escape.lock").c_str(), &st), 0);
}
} // namespace
