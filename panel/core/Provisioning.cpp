#include "panel/core/Provisioning.h"

#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/SystemInfo.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace panel {
namespace {

// A path as one quoted argument of a Windows-style command line, always in double quotes
// (as the service table writes it), escaped where the quoting rules need it.
std::string Quoted(const std::string& path) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : path) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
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

// Writes text over path through a temporary file and a rename, so that a failure leaves the
// old file as it was. Keeps the file's permissions.
void ReplaceFile(const std::string& path, const std::string& text) {
    struct stat st {};
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(name.data());
        throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(err));
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.data());
        throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(err));
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(name.data());
        throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(err));
    }
}

} // namespace

std::string StackProgramPath(const std::string& programFolder, const std::string& program) {
    return programFolder + "bin/" + program;
}

std::vector<StackService> StackServices(const std::string& programFolder) {
    const std::string conf = programFolder + "conf/";
    return {
        {"tshservice", "Tessar Host Http Services",
         Quoted(StackProgramPath(programFolder, "tessarhostservice")) + " -k runservice",
         kHttpPort},
        {"tshdata", "Tessar Host Data Services",
         Quoted(StackProgramPath(programFolder, "tessarhostdata")) +
             " --defaults-file=" + Quoted(conf + "data.ini") + " tshdata",
         kDatabasePort},
        {"tshredis", "Tessar Host Redis Services",
         Quoted(StackProgramPath(programFolder, "tshredis")) +
             " --service-run --service-name tshredis --port " + std::to_string(kRedisPort),
         kRedisPort},
        {"vrabackend", "Tessar Host backend task service",
         Quoted(StackProgramPath(programFolder, "winsvs")) + " -config " +
             Quoted(conf + "backend.json") + " -webconfig " + Quoted(conf + "web.json") +
             " -proxyconfig " + Quoted(conf + "proxy.json"),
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

// Linux paths already use '/'; a backslash is an ordinary character of a name there and
// stays as it is.
std::string RootPath(const std::string& programFolder) {
    std::string root = programFolder;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

namespace {
bool HasControlChar(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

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
    if (HasControlChar(root))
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
    if (HasControlChar(root))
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

std::string PrepareDatabasePassword() {
    const std::string folder = th::ProgramFolder();
    const std::string path = folder + "conf/dbpassword";
    std::string said;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        said = "Database password: kept " + path;
    } else {
        // Created readable by its owner only, before the password goes in.
        std::filesystem::create_directories(folder + "conf", ec);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(errno));
        const std::string line = GeneratePassword() + "\n";
        bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
        int err = errno;
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            ::unlink(path.c_str());
            throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(err));
        }
        said = "Database password: generated " + path + " (readable by its owner only)";
    }
    ::chmod(path.c_str(), 0600);

    const std::string backend = folder + "conf/backend.json";
    nlohmann::json config = nlohmann::json::object();
    if (std::filesystem::exists(backend, ec)) {
        config = nlohmann::json::parse(panel::ReadWholeFile(backend), nullptr, false);
        if (config.is_discarded() || !config.is_object())
            throw std::runtime_error("File \"" + backend + "\" is not a JSON object.");
    }
    if (!config.contains("database") || !config["database"].is_object())
        config["database"] = nlohmann::json::object();
    config["database"]["passwordFile"] = path;
    panel::ReplaceFile(backend, config.dump(2) + "\n");
    return said + "\nBackend: " + backend + " names it as database.passwordFile";
}

std::string RegisterStackServices() {
    std::string lines;
    for (const auto& s : panel::StackServices(th::ProgramFolder())) {
        if (!lines.empty())
            lines += "\n";
        if (ServiceState(s.name) != th::kServiceDoesNotExist)
            lines += "Service " + s.name + ": already registered (skipped)";
        else if (th::ServiceCreateEx(s.name, s.displayName, s.commandLine, s.readinessPort))
            lines += "Service " + s.name + ": registered (" + s.displayName + ")";
        else
            lines += "Service " + s.name + ": could not be registered";
    }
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
