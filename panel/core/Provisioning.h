// Provisioning of the server stack: fills the program folder into the stack's configuration,
// opens the firewall for the web port, and registers or removes the stack's services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The steps, each on the program folder of the running executable (th::ProgramFolder()).
// Each returns what it did or why it skipped, one line per thing done, for -install to print.
// Platform steps (<platform>/SystemSetup.cpp): allow inbound TCP on the web port and the file
// service's port for the backend program; a failure is reported in the line, never raised.
struct FirewallChange {
    std::string line;  // what was done, for -install to print
    std::string added; // what to undo at -uninstall ("" when nothing was added)
};
FirewallChange AddFirewallRule(const std::string& programPath);
// Undoes exactly what AddFirewallRule added (its `added`); one line saying what was done.
std::string RemoveFirewallRule(const std::string& programPath, const std::string& added);
// Fills {#rootpath#} in conf/httpd.conf; a missing file is skipped.
std::string PrepareHttpdConf();
// Creates data/ and fills %basedir%, %datadir% and %poolsize% in conf/data.ini. Throws
// std::runtime_error naming the file when it cannot be read or written.
std::string PrepareDataIni();
// Gives the database's root account a password that other local accounts cannot read:
// generates conf/dbpassword (one line, readable by its owner only) when it is missing, and
// names it in conf/backend.json as database.passwordFile for the backend. The bin/
// launchers read it; the database server sets it at every start. Throws
// std::runtime_error naming the file when it cannot be written.
std::string PrepareDatabasePassword();
// The same for the cache server: conf/redispassword, named as redis.passwordFile. The launcher
// bin/tshredis hands it to the server at every start (never on a command line), which then
// refuses clients without it. An older install gets it at its next -install.
std::string PrepareCachePassword();
// 32 characters from [A-Za-z0-9], from the system's random source (<platform>/SystemSetup.cpp).
std::string GeneratePassword();
// The error-reporting dialog switch (nothing to switch on Linux; DontShowUI on Windows).
std::string DisableErrorReportingDialog();
std::string EnableErrorReportingDialog();
// Takes the stack's loopback ports out of the range the system picks outgoing ports from, at
// once and at every boot (Linux: net.ipv4.ip_local_reserved_ports, set now through procFile
// and kept in sysctlFile), so that no connection's own end holds one before its server
// listens. Where procFile cannot be written (a container) the line says so and goes on.
// Release undoes both, leaving reservations of others in place.
std::string ReserveStackPorts(const std::string& sysctlFile = "", const std::string& procFile = "");
std::string ReleaseStackPorts(const std::string& sysctlFile = "", const std::string& procFile = "");
// Registers each stack service that does not exist (state 1060), in the table's order.
std::string RegisterStackServices();
// Stops and deletes each stack service whose state is not 0, without waiting for the stop.
std::string RemoveStackServices();

namespace panel {

constexpr int kWebPort = 5858;       // the public web port (the backend)
constexpr int kFilePort = 15858;     // the backend's file service, also public
constexpr int kHttpPort = 58580;     // the web server, loopback only
constexpr int kDatabasePort = 58581; // the database server, loopback only
constexpr int kRedisPort = 58582;    // the cache server, loopback only

struct StackService {
    std::string name;
    std::string displayName;
    std::string commandLine; // Windows-style: quoted paths
    uint16_t readinessPort;  // the service is start-pending until this port answers
};
// The four services with their command lines for programFolder (with its trailing '/'),
// in the order every step handles them: tshservice, tshdata, tshredis, vrabackend.
std::vector<StackService> StackServices(const std::string& programFolder);

// Platform parts (linux/StackPaths.cpp, win/StackPaths.cpp):
// The path of a stack program in bin/ (Linux names carry no ".exe").
std::string StackProgramPath(const std::string& programFolder, const std::string& program);
// The path of a file in conf/, with the platform's separators.
std::string StackConfPath(const std::string& programFolder, const std::string& file);

// The ports the stack reserves, in the list form of ip_local_reserved_ports.
inline constexpr const char* kReservedPorts = "5858,15858,58580-58582";
// A port list ("a,b-c,...") with the ports of change added (or taken out), as the kernel
// writes it: ascending, ranges joined. Entries that are no numbers are kept out.
std::string ChangePortList(const std::string& list, const std::string& change, bool add);

// The pieces of the steps, pure so that tests can check them on any folder.
// Every occurrence of from replaced, case-sensitive, left to right.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);
// programFolder without its trailing separator ("/" gives ""), with "/" between the names
// (Windows' backslashes turned into "/"), as the configuration files take it.
std::string RootPath(const std::string& programFolder);
std::string FillHttpdConf(const std::string& text, const std::string& programFolder);
std::string FillDataIni(const std::string& text, const std::string& programFolder,
                        const std::string& poolSize);
// The database memory size from the available physical memory in bytes (nullopt: it could
// not be read): 80 % of it, at least of 600 MiB, in whole MiB ("480M") below 1 GiB, else
// in whole GiB ("13G"), rounded up.
std::string PoolSizeText(std::optional<uint64_t> availableBytes);

} // namespace panel
