#include "panel/core/Provisioning.h"

#include "common/Files.h"
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "common/SystemInfo.h"
#include "common/Text.h"
#include "panel/core/ServiceLifecycle.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace panel {
namespace {
// A path as one argument of a Windows-style command line, always in double quotes (as the
// service table writes it).
std::string Quoted(const std::string& path) {
    return th::QuoteArgument(path, true);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("Cannot read file \"" + path + "\".");
    return ss.str();
}

// Writes text over path in one step, so that a failure leaves the old file as it was. Keeps
// the file's permissions.
void ReplaceFile(const std::string& path, const std::string& text) {
    std::error_code ec;
    const auto perms = std::filesystem::status(path, ec).permissions();
    const unsigned mode = ec || perms == std::filesystem::perms::unknown
                              ? 0644
                              : static_cast<unsigned>(perms & std::filesystem::perms::mask);
    try {
        th::WriteFileAtomically(path, text, mode);
    } catch (const std::system_error& e) {
        throw std::runtime_error("Cannot write file \"" + path + "\". " + e.code().message());
    }
}

} // namespace

std::vector<StackService> StackServices(const std::string& programFolder) {
    auto conf = [&](const char* file) { return StackConfPath(programFolder, file); };
    return {
        {"tshservice", "Tessar Host Http Services",
         Quoted(StackProgramPath(programFolder, "tessarhostservice")) + " -k runservice",
         kHttpPort},
        {"tshdata", "Tessar Host Data Services",
         Quoted(StackProgramPath(programFolder, "tessarhostdata")) +
             " --defaults-file=" + Quoted(conf("data.ini")) + " tshdata",
         kDatabasePort},
        {"tshredis", "Tessar Host Redis Services",
         Quoted(StackProgramPath(programFolder, "tshredis")) +
             " --service-run --service-name tshredis --port " + std::to_string(kRedisPort),
         kRedisPort},
        {"vrabackend", "Tessar Host backend task service",
         Quoted(StackProgramPath(programFolder, "winsvs")) + " -config " +
             Quoted(conf("backend.json")) + " -webconfig " + Quoted(conf("web.json")) +
             " -proxyconfig " + Quoted(conf("proxy.json")),
         kWebPort},
    };
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty())
        return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

namespace {
[[noreturn]] void RefuseFolder(const std::string& programFolder, const char* file,
                               const char* what) {
    throw std::runtime_error("The program folder \"" + RootPath(programFolder) + "\" holds " +
                             what + ", which " + file +
                             " cannot carry; move the program folder to a path without it.");
}
} // namespace

// The placeholder stands inside double quotes in the template. The web server takes \" for
// a quote there; a line break cannot be written at all, "$" starts a variable and a backslash
// escapes in the AliasMatch target, so those are refused.
std::string FillHttpdConf(const std::string& text, const std::string& programFolder) {
    const std::string root = RootPath(programFolder);
    if (th::HasControlChar(root))
        RefuseFolder(programFolder, "conf/httpd.conf", "a line break or control character");
    if (root.find_first_of("$\\") != std::string::npos)
        RefuseFolder(programFolder, "conf/httpd.conf", "a '$' or a backslash");
    return ReplaceAll(text, "{#rootpath#}", ReplaceAll(root, "\"", "\\\""));
}

// The placeholders stand inside double quotes in the template; the option file unescapes
// \\ and \" there. A line break cannot be written.
std::string FillDataIni(const std::string& text, const std::string& programFolder,
                        const std::string& poolSize) {
    const std::string root = RootPath(programFolder);
    if (th::HasControlChar(root))
        RefuseFolder(programFolder, "conf/data.ini", "a line break or control character");
    const std::string base = ReplaceAll(ReplaceAll(root, "\\", "\\\\"), "\"", "\\\"") + "/";
    std::string out = ReplaceAll(text, "%basedir%", base);
    out = ReplaceAll(out, "%datadir%", base + "data/");
    return ReplaceAll(out, "%poolsize%", poolSize);
}

std::string PoolSizeText(std::optional<uint64_t> availableBytes) {
    if (!availableBytes)
        return "512M";
    constexpr int64_t kFloor = 629145600; // 600 MiB
    constexpr int64_t kGiB = 1073741824;
    int64_t a = *availableBytes > static_cast<uint64_t>(INT64_MAX)
                    ? INT64_MAX
                    : static_cast<int64_t>(*availableBytes);
    if (a <= kFloor)
        a = kFloor;
    double x = static_cast<double>(a) * 0.8;
    auto ceiling = [](double v) {
        auto i = static_cast<int64_t>(v);
        return static_cast<double>(i) < v ? i + 1 : i;
    };
    if (a < kGiB)
        return std::to_string(ceiling(x / 1048576.0)) + "M";
    return std::to_string(ceiling(x / 1073741824.0)) + "G";
}

} // namespace panel

namespace {
// The template of a configuration file: conf/<name>.in as it ships. An older program folder
// has only the file itself with its placeholders; it becomes the template before it is
// filled. nullopt when there is no template any more (the file was filled in place).
std::optional<std::string> ReadTemplate(const std::string& file,
                                        std::initializer_list<const char*> markers) {
    const std::string tmpl = file + ".in";
    std::error_code ec;
    if (std::filesystem::exists(tmpl, ec))
        return panel::ReadWholeFile(tmpl);
    std::string text = panel::ReadWholeFile(file); // throws naming the file when missing
    bool isTemplate = false;
    for (const char* m : markers)
        isTemplate = isTemplate || text.find(m) != std::string::npos;
    if (!isTemplate)
        return std::nullopt;
    panel::ReplaceFile(tmpl, text);
    return text;
}
} // namespace

// Both files are rendered from their templates at every install, so that a program folder
// that was moved gets its new paths.
std::string PrepareHttpdConf() {
    const std::string folder = th::ProgramFolder();
    const std::string path = folder + "conf/httpd.conf";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !std::filesystem::exists(path + ".in", ec))
        return "Web server: " + path + " not found (skipped)";
    std::optional<std::string> text = ReadTemplate(path, {"{#rootpath#}"});
    if (!text)
        return "Web server: " + path + " has no template (" + path +
               ".in) and was left as it is (skipped)";
    panel::ReplaceFile(path, panel::FillHttpdConf(*text, folder));
    return "Web server: wrote " + path;
}

std::string PrepareDataIni() {
    const std::string folder = th::ProgramFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder + "data/", ec);
    if (ec)
        throw std::runtime_error("Cannot create folder \"" + folder + "data/\". " + ec.message());
    const std::string path = folder + "conf/data.ini";
    std::optional<std::string> text = ReadTemplate(path, {"%basedir%", "%datadir%", "%poolsize%"});
    if (!text)
        return "Database server: " + path + " has no template (" + path +
               ".in) and was left as it is (skipped)";
    const std::string pool = panel::PoolSizeText(th::AvailableMemory());
    panel::ReplaceFile(path, panel::FillDataIni(*text, folder, pool));
    return "Database server: wrote " + path + " (buffer pool " + pool + ")";
}

namespace {
// A generated password in conf/<file> (one line, readable by its owner only) when it is
// missing, named in conf/backend.json as <section>.passwordFile for the backend.
std::string PreparePasswordFile(const std::string& file, const std::string& what,
                                const std::string& section) {
    const std::string folder = th::ProgramFolder();
    const std::string path = folder + "conf/" + file;
    std::string said;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        said = what + ": kept " + path;
    } else {
        // Readable by its owner only from the start; never seen half written, and never
        // written over a password file that another install just made.
        std::filesystem::create_directories(folder + "conf", ec);
        bool created = false;
        try {
            created = th::CreateFileAtomically(path, GeneratePassword() + "\n", 0600);
        } catch (const std::system_error& e) {
            throw std::runtime_error("Cannot write file \"" + path + "\". " + e.code().message());
        }
        // Something else in its place (a dangling link) is not a password to keep.
        if (!created && !std::filesystem::is_regular_file(path, ec))
            throw std::runtime_error("Cannot write file \"" + path + "\". " +
                                     std::make_error_code(std::errc::file_exists).message());
        said = created ? what + ": generated " + path + " (readable by its owner only)"
                       : what + ": kept " + path;
    }
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);

    const std::string backend = folder + "conf/backend.json";
    nlohmann::json config = nlohmann::json::object();
    if (std::filesystem::exists(backend, ec)) {
        config = nlohmann::json::parse(panel::ReadWholeFile(backend), nullptr, false);
        if (config.is_discarded() || !config.is_object())
            throw std::runtime_error("File \"" + backend + "\" is not a JSON object.");
    }
    if (!config.contains(section) || !config[section].is_object())
        config[section] = nlohmann::json::object();
    config[section]["passwordFile"] = path;
    panel::ReplaceFile(backend, config.dump(2) + "\n");
    return said + "\nBackend: " + backend + " names it as " + section + ".passwordFile";
}
} // namespace

std::string PrepareDatabasePassword() {
    return PreparePasswordFile("dbpassword", "Database password", "database");
}

std::string PrepareCachePassword() {
    return PreparePasswordFile("redispassword", "Cache password", "redis");
}

namespace {
void AddLine(std::string& lines, const std::string& line) {
    if (!lines.empty())
        lines += "\n";
    lines += line;
}

// Services that a former backend still keeps (a stack provisioned before systemd kept them)
// leave it: stopped there, deleted there. Gives the names that were running, to be started
// again once they are units; a service that does not stop stays where it is.
std::vector<std::string> LeaveFormerBackend(std::string& lines) {
    std::vector<std::string> wasRunning;
    th::IServiceControl* former = th::FormerServiceControl();
    if (!former)
        return wasRunning;
    std::vector<std::string> names;
    for (const char* name : panel::kStackServiceNames)
        if (former->State(name) != th::kServiceDoesNotExist)
            names.push_back(name);
    if (names.empty())
        return wasRunning;
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + name;
    AddLine(lines,
            "Services: moving " + list + " from " + th::ServiceRegistryDir() + " to systemd units");
    for (const auto& name : names) {
        const uint32_t state = former->State(name);
        if (state == th::kServiceRunning || state == th::kServiceStartPending) {
            wasRunning.push_back(name);
            former->Stop(name);
        }
    }
    const panel::LifecycleTiming timing = panel::TimingFromSettings();
    const auto deadline = std::chrono::steady_clock::now() + timing.stopLimit;
    auto stopped = [&](const std::string& name) {
        const uint32_t state = former->State(name);
        return state == th::kServiceStopped || state == th::kServiceDoesNotExist;
    };
    for (const auto& name : names) {
        while (!stopped(name) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(timing.pollInterval);
        if (!stopped(name)) {
            AddLine(lines, "Service " + name + ": did not stop within " +
                               std::to_string(timing.stopLimit.count() / 1000) +
                               " s; it stays in " + th::ServiceRegistryDir());
            continue;
        }
        if (!former->Delete(name))
            AddLine(lines,
                    "Service " + name + ": could not be taken out of " + th::ServiceRegistryDir());
    }
    return wasRunning;
}
} // namespace

std::string RegisterStackServices() {
    std::string lines;
    const std::vector<std::string> wasRunning = LeaveFormerBackend(lines);
    for (const auto& s : panel::StackServices(th::ProgramFolder())) {
        const std::string where = th::ServiceControl().Where(s.name);
        if (ServiceState(s.name) != th::kServiceDoesNotExist)
            AddLine(lines, "Service " + s.name + ": already registered (skipped)");
        else if (th::ServiceCreateEx(s.name, s.displayName, s.commandLine, s.readinessPort))
            AddLine(lines, "Service " + s.name + ": registered (" + s.displayName +
                               (where.empty() ? "" : ", " + where) + ")");
        else
            AddLine(lines, "Service " + s.name + ": could not be registered");
    }
    for (const auto& name : wasRunning)
        AddLine(lines, "Service " + name +
                           (ServiceStart(name) ? ": started again (it ran before the move)"
                                               : ": could not be started again"));
    return lines;
}

std::string RemoveStackServices() {
    std::string lines;
    for (const auto& s : panel::StackServices(th::ProgramFolder())) {
        if (!lines.empty())
            lines += "\n";
        uint32_t state = ServiceState(s.name);
        if (state == 0) {
            lines += "Service " + s.name + ": no answer from the service manager (skipped)";
            continue;
        }
        ServiceStop(s.name);
        if (ServiceDelete(s.name))
            lines += "Service " + s.name + ": removed";
        else if (state == th::kServiceDoesNotExist)
            lines += "Service " + s.name + ": not registered (skipped)";
        else
            lines += "Service " + s.name + ": could not be removed";
    }
    return lines;
}

namespace panel {
namespace {
// Calls fn for every port of a list; malformed entries are left out.
void ForEachPort(const std::string& list, const std::function<void(int)>& fn) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(at, end - at);
        item.erase(0, item.find_first_not_of(" \t\n"));
        item.erase(item.find_last_not_of(" \t\n") + 1);
        int first = 0, last = 0;
        char dash = 0, extra = 0;
        int n = std::sscanf(item.c_str(), "%d%c%d%c", &first, &dash, &last, &extra);
        if (n == 1)
            last = first;
        if ((n == 1 || (n == 3 && dash == '-')) && first >= 1 && last <= 65535 && first <= last)
            for (int p = first; p <= last; ++p)
                fn(p);
        at = end + 1;
    }
}
} // namespace

std::string ChangePortList(const std::string& list, const std::string& change, bool add) {
    std::vector<bool> on(65536, false);
    ForEachPort(list, [&](int p) { on[static_cast<size_t>(p)] = true; });
    ForEachPort(change, [&](int p) { on[static_cast<size_t>(p)] = add; });
    std::string out;
    for (int p = 1; p <= 65535; ++p) {
        if (!on[static_cast<size_t>(p)])
            continue;
        int last = p;
        while (last < 65535 && on[static_cast<size_t>(last + 1)])
            ++last;
        if (!out.empty())
            out += ",";
        out += std::to_string(p) + (last > p ? "-" + std::to_string(last) : "");
        p = last;
    }
    return out;
}

} // namespace panel
