#include "panel/core/BackupHeadless.h"

#include "common/Tasks.h"
#include "common/Text.h"
#include "panel/core/Backup.h"
#include "panel/core/Restore.h"

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace panel {
namespace {

// Keeps the boxes' texts; the command prints them where they belong once the outcome is
// known (a failure's texts go to the error output).
class CollectingPrompt : public th::Prompt {
public:
    std::vector<std::string> texts;
    Answer Ask(Kind, const std::string& text, Buttons buttons) override {
        texts.push_back(text);
        return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
    }
};

} // namespace

std::optional<std::string> SwitchValue(int argc, const char* const* argv, std::string_view name) {
    const std::string wanted = th::Lower(name);
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view a = argv[i];
        if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && th::Lower(a.substr(1)) == wanted)
            return std::string(argv[i + 1]);
    }
    return std::nullopt;
}

int RunBackupCommand(const std::string& file, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    fs::path target = fs::absolute(file, ec);
    if (ec || file.empty()) {
        err << "tessarhost: invalid backup file name: " << file << std::endl;
        return 1;
    }
    TBackupThread worker;
    worker.SaveTo = target.string();
    bool packaging = false, dumping = false;
    worker.OnProgress = [&](TNwBackupStep step, double) {
        if (step == TNwBackupStep::bsDatabase && !dumping) {
            dumping = true;
            out << "Backuping Database" << std::endl;
        } else if (step == TNwBackupStep::bsPackage && !packaging) {
            packaging = true;
            out << "Packaging" << std::endl;
        }
    };
    worker.OnBackuped = [&] {
        if (!worker.LeftOutMessage.empty())
            out << worker.LeftOutMessage << std::endl;
        out << "Backup saved to " << worker.SaveTo << std::endl;
    };
    worker.OnFailed = [&](const std::string& message) {
        err << "tessarhost: " << message << std::endl;
    };
    return worker.Execute() ? 0 : 1;
}

int RunRestoreCommand(const std::string& file, std::ostream& out, std::ostream& err,
                      std::function<void()> registerServices) {
    std::error_code ec;
    fs::path source = fs::absolute(file, ec);
    CollectingPrompt prompt;
    TRestoreThread worker;
    worker.FileName = ec ? file : source.string();
    worker.Prompt = &prompt;
    worker.RegisterServices = std::move(registerServices);
    worker.OnStep = [&](const std::string& line) { out << line << std::endl; };
    bool ok = worker.Execute();
    for (const auto& text : prompt.texts)
        (ok ? out : err) << (ok ? "" : "tessarhost: ") << text << std::endl;
    return ok ? 0 : 1;
}

} // namespace panel
