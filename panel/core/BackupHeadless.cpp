/*
 * Runs a backup or a restore without a window and turns the outcome into an exit status. Both
 * commands hook a worker's callbacks to one progress line, call Execute directly and map its bool
 * to 0 or 1. The callbacks hold references to locals of the command, so they are valid only until
 * it returns. SwitchValue stands apart and reads argv itself.
 */
#include "panel/core/BackupHeadless.h"

#include "common/ProgressLine.h"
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
        // Nobody is there to answer, so a yes/no question is declined and other boxes are
        // acknowledged.
        return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
    }
};

} // namespace

std::optional<std::string> SwitchValue(int argc, const char* const* argv, std::string_view name) {
    const std::string wanted = th::Lower(name);
    // Stops one short of the end so that argv[i + 1] exists. The first match wins: "-backup a
    // -backup b" gives "a".
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view a = argv[i];
        if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && th::Lower(a.substr(1)) == wanted)
            return std::string(argv[i + 1]);
    }
    return std::nullopt;
}

int RunBackupCommand(const std::string& file, std::ostream& out, std::ostream& err) {
    // On a terminal one line in place of the step lines; the other lines pass through it.
    th::ProgressLine line(out, err, th::ProgressLine::For(out));
    std::error_code ec;
    fs::path target = fs::absolute(file, ec);
    // An empty name is tested separately because absolute may turn it into the current folder
    // without an error.
    if (ec || file.empty()) {
        line.Err() << "tessarhost: invalid backup file name: " << file << std::endl;
        return 1;
    }
    TBackupThread worker;
    worker.SaveTo = target.string();
    // However often a step is reported, these flags open its phase only once.
    bool packaging = false, dumping = false;
    worker.OnProgress = [&](TNwBackupStep step, double) {
        if (step == TNwBackupStep::bsDatabase && !dumping) {
            dumping = true;
            line.Phase("Backuping Database");
        } else if (step == TNwBackupStep::bsPackage && !packaging) {
            packaging = true;
            line.Phase("Packaging");
        }
    };
    worker.OnBytes = [&](uint64_t done, uint64_t total) { line.Bytes(done, total); };
    worker.OnBackuped = [&] {
        line.Finish();
        if (!worker.LeftOutMessage.empty())
            line.Out() << worker.LeftOutMessage << std::endl;
        line.Out() << "Backup saved to " << worker.SaveTo << std::endl;
    };
    worker.OnFailed = [&](const std::string& message) {
        line.Finish();
        line.Err() << "tessarhost: " << message << std::endl;
    };
    return worker.Execute() ? 0 : 1;
}

int RunRestoreCommand(const std::string& file, std::ostream& out, std::ostream& err,
                      std::function<void()> registerServices) {
    th::ProgressLine line(out, err, th::ProgressLine::For(out));
    std::error_code ec;
    fs::path source = fs::absolute(file, ec);
    // Declared before worker, which keeps a plain pointer to it, so that it is destroyed after
    // worker.
    CollectingPrompt prompt;
    TRestoreThread worker;
    // When no absolute path can be formed, the name goes on as typed.
    worker.FileName = ec ? file : source.string();
    worker.Prompt = &prompt;
    worker.RegisterServices = std::move(registerServices);
    worker.OnStep = [&](const std::string& step) { line.Phase(step); };
    worker.OnBytes = [&](uint64_t done, uint64_t total) { line.Bytes(done, total); };
    bool ok = worker.Execute();
    line.Finish();
    for (const auto& text : prompt.texts)
        (ok ? line.Out() : line.Err()) << (ok ? "" : "tessarhost: ") << text << std::endl;
    return ok ? 0 : 1;
}

} // namespace panel
