// A minimal Windows service for the service-control tests: reports start-pending, then
// running, and stops when the manager sends the stop control.
#include <windows.h>

namespace {
// Shared by both threads of the service: Control sets gStop, and ServiceMain waits on it.
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStop = nullptr;
SERVICE_STATUS gStatus{};

void Report(DWORD state, DWORD waitHint = 0) {
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwCurrentState = state;
    // A stop is accepted only while running. ServiceMain creates gStop before it reports that
    // state, so Control has an event to set by the time the manager may send a stop.
    gStatus.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    gStatus.dwWin32ExitCode = NO_ERROR;
    gStatus.dwWaitHint = waitHint;
    ++gStatus.dwCheckPoint;
    ::SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP) {
        // Control only announces the stop and wakes ServiceMain, which reports the stopped state
        // itself.
        Report(SERVICE_STOP_PENDING, 2000);
        ::SetEvent(gStop);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, wchar_t** argv) {
    gStatusHandle = ::RegisterServiceCtrlHandlerExW(argv[0], Control, nullptr);
    if (!gStatusHandle)
        return;
    Report(SERVICE_START_PENDING, 2000);
    // Manual-reset: once set it stays set, so a stop that comes before the wait begins still ends
    // it.
    gStop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_RUNNING);
    ::WaitForSingleObject(gStop, INFINITE);
    Report(SERVICE_STOPPED);
}
} // namespace

int main() {
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
