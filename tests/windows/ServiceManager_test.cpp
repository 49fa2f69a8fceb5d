// The service functions against Wine's service manager, with a small service of our own.
#include "common/ServiceControl.h"
#include "tests/support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {
using namespace std::chrono_literals;

// The manager changes a service's state on its own time: poll it (the manager has no
// notification that every Windows version and Wine share).
bool ReachesState(const std::string& name, uint32_t want) {
    // The steady clock keeps the 20 second limit right even if the system time is changed during
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ServiceState(name) == want)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class ServiceManager : public ::testing::Test {
protected:
    // All tests in this process share one service name, so a service left by an earlier test would
    // spoil the next. The check stops the test at once in that case.
    void SetUp() override { ASSERT_EQ(ServiceState(name_), th::kServiceDoesNotExist); }
    void TearDown() override {
        // Leave no service behind in the prefix, whatever the test did.
        if (ServiceState(name_) == th::kServiceDoesNotExist)
            return;
        // Waits only if the stop was accepted. A service that is already stopped refuses it, and
        // there is nothing to wait for.
        if (ServiceStop(name_))
            ReachesState(name_, th::kServiceStopped);
        ServiceDelete(name_);
        // Deletion completes on the manager's own time; without this wait the next SetUp could
        // still find the name.
        ReachesState(name_, th::kServiceDoesNotExist);
    }
    std::string CommandLine() const {
        // Quoted because Windows splits an unquoted command line at spaces, and the test folder's
        // path may contain some.
        return "\"" + testsupport::TestProgram("th_test_service") + "\"";
    }
    // The process id keeps test programs running at the same time from using each other's service.
    const std::string name_ = "thtest" + std::to_string(::GetCurrentProcessId());
};

TEST_F(ServiceManager, CreateStartStopDelete) {
    ASSERT_TRUE(ServiceCreate(name_, "Tessar test service", CommandLine()));
    EXPECT_FALSE(ServiceCreate(name_, "Tessar test service", CommandLine())) << "exists already";
    EXPECT_EQ(ServiceState(name_), th::kServiceStopped);
    EXPECT_FALSE(ServiceStop(name_)) << "a stopped service cannot be stopped";

    ASSERT_TRUE(ServiceStart(name_));
    // ServiceStart returns once the start is accepted, so the running state has to be waited for
    // before the second start is tried; the stop below follows the same pattern.
    ASSERT_TRUE(ReachesState(name_, th::kServiceRunning));
    EXPECT_FALSE(ServiceStart(name_)) << "a running service cannot be started";

    ASSERT_TRUE(ServiceStop(name_));
    ASSERT_TRUE(ReachesState(name_, th::kServiceStopped));

    ASSERT_TRUE(ServiceDelete(name_));
    EXPECT_TRUE(ReachesState(name_, th::kServiceDoesNotExist));
}

TEST_F(ServiceManager, RegisteredAsAnAutomaticOwnProcessServiceOfLocalSystem) {
    ASSERT_TRUE(ServiceCreate(name_, "Tessar test service", CommandLine()));
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_TRUE(scm);
    // Widening byte by byte is enough here, since the name is only "thtest" and digits.
    std::wstring wname(name_.begin(), name_.end());
    SC_HANDLE service = ::OpenServiceW(scm, wname.c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(service);
    // The first query has no buffer and fails on purpose, leaving the needed size here. That is
    // more than the structure itself, because its strings lie in the same block, so buf must live
    // as long as config is read.
    DWORD size = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &size);
    auto buf = std::make_unique<BYTE[]>(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
    ASSERT_TRUE(::QueryServiceConfigW(service, config, size, &size));
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(std::wstring(config->lpDisplayName), L"Tessar test service");
    const std::string expected = CommandLine();
    EXPECT_EQ(std::wstring(config->lpBinaryPathName),
              std::wstring(expected.begin(), expected.end()));
    // The system may report the account as null or by name; both mean LocalSystem here.
    EXPECT_TRUE(config->lpServiceStartName == nullptr ||
                std::wstring(config->lpServiceStartName) == L"LocalSystem");
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(scm);
}

TEST_F(ServiceManager, UnknownNamesAndBadArgumentsGiveTheirAnswers) {
    EXPECT_EQ(ServiceState(name_), th::kServiceDoesNotExist);
    EXPECT_FALSE(ServiceStart(name_));
    EXPECT_FALSE(ServiceStop(name_));
    EXPECT_FALSE(ServiceDelete(name_));
    EXPECT_FALSE(ServiceCreate(name_, "empty command line", ""));
    // A refused creation must leave no half-made entry behind.
    EXPECT_EQ(ServiceState(name_), th::kServiceDoesNotExist) << "nothing was created";
    // A name that cannot be converted to UTF-16 cannot belong to any service, so it gets the
    // ordinary answer for an absent one.
    EXPECT_EQ(ServiceState(std::string("\xff")), th::kServiceDoesNotExist) << "not UTF-8";
}

TEST_F(ServiceManager, AServiceWhoseProgramIsMissingDoesNotStart) {
    // Creating does not check that the program exists; that shows only at the start, which fails
    // and leaves the service registered and stopped.
    ASSERT_TRUE(ServiceCreate(name_, "missing program", "\"Z:\\no\\such\\program.exe\""));
    EXPECT_FALSE(ServiceStart(name_));
    EXPECT_EQ(ServiceState(name_), th::kServiceStopped);
}
} // namespace
