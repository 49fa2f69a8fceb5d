// One interactive panel per logon: the named mutex, seen by a second process and gone with
// the first.
#include "common/Process.h"
#include "common/SingleInstance.h"
#include "tests/support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {
std::string Holder(const std::string& name, std::unique_ptr<th::ChildProcess>& child) {
    th::ProcessSpec spec;
    spec.argv = {testsupport::TestProgram("instance_holder"), name};
    child = th::ChildProcess::Start(spec);
    std::string line;
    char c;
    while (child->ReadOutput(&c, 1) == 1 && c != '\n')
        line += c;
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

TEST(WinSingleInstance, TheSecondInstanceSeesTheFirstUntilItEnds) {
    const std::string name = "tessarhost-test-" + std::to_string(::GetCurrentProcessId());
    std::unique_ptr<th::ChildProcess> first;
    ASSERT_EQ(Holder(name, first), "locked");
    {
        th::SingleInstance second(name);
        EXPECT_TRUE(second.AlreadyExists());
    }
    std::unique_ptr<th::ChildProcess> third;
    EXPECT_EQ(Holder(name, third), "exists");
    third->Kill();
    third->Wait();

    first->Kill(); // a crash: the mutex goes with the process
    first->Wait();
    th::SingleInstance again(name);
    EXPECT_FALSE(again.AlreadyExists());
    std::unique_ptr<th::ChildProcess> fourth;
    EXPECT_EQ(Holder(name, fourth), "exists") << "held by this process now";
}

TEST(WinSingleInstance, TheNameIsTheWindowsMutexOfThatName) {
    th::SingleInstance panel("tessarhost");
    ASSERT_FALSE(panel.AlreadyExists());
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, L"tessarhost");
    EXPECT_NE(mutex, nullptr) << "another program finds the panel by the plain name";
    if (mutex)
        ::CloseHandle(mutex);
    // A backslash would ask for a namespace; it is part of the one name instead.
    th::SingleInstance odd("Global\\tessarhost-odd");
    EXPECT_FALSE(odd.AlreadyExists());
}
} // namespace
