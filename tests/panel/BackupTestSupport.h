// What the backup and restore tests share: a staged program folder with stand-in database
// tools, a main window that records its progress events, and a prompt answered from a script.
#pragma once

#include "common/Paths.h"
#include "common/Tasks.h"
#include "panel/core/PanelCommands.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace backuptest {
using testsupport::ScriptedPrompt;

namespace fs = std::filesystem;

inline void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline void WriteScript(const std::string& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Every regular file below root: relative path -> content.
inline std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[e.path().lexically_relative(root).generic_string()] =
                testsupport::ReadFile(e.path().string());
    return out;
}

// A program folder in a temporary place with its own temporary folder (TMPDIR), so that
// a test can check that nothing is left behind.
class StagedFolder {
public:
    StagedFolder() {
        fs::create_directories(prog + "bin");
        fs::create_directories(tmp);
        th::SetProgramFolder(prog);
        oldTmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR"))
                                        : std::nullopt;
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    ~StagedFolder() {
        th::SetProgramFolder("");
        if (oldTmp_)
            setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Whatever is left in our private temporary folder.
    std::vector<std::string> TempLeftovers() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(tmp, ec))
            if (e.path().parent_path() != fs::path(tmp)) // the private folder itself stays
                out.push_back(e.path().string());
        return out;
    }

    testsupport::TempDir dir;
    std::string prog = dir / "Tessar Host é/";
    std::string tmp = dir / "tmp";

private:
    std::optional<std::string> oldTmp_;
};

// The main window as the workers see it; events are handled on the test's UI thread.
class RecordingHost : public panel::ProgressHost {
public:
    explicit RecordingHost(th::UiDispatcher& ui, bool createsForm = true)
        : ui_(ui), createsForm_(createsForm) {}
    void PostShowProgress() override {
        ui_.Post([this] {
            Log("show");
            if (createsForm_)
                formExists_ = true;
        });
    }
    void PostProgressDone() override {
        ui_.Post([this] { Log("done"); });
    }
    bool ProgressFormExists() const override { return formExists_; }
    void SetProgress(const std::string& label, int percent, bool marquee) override {
        Log("progress " + label + " " + std::to_string(percent) + (marquee ? " marquee" : ""));
    }
    void Log(const std::string& s) {
        std::lock_guard lock(m_);
        events_.push_back(s);
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(m_);
        return events_;
    }

private:
    th::UiDispatcher& ui_;
    bool createsForm_;
    bool formExists_ = false;
    mutable std::mutex m_;
    std::vector<std::string> events_;
};

// Boxes asked through a testsupport::ScriptedPrompt go into the host's event log, so the order
// of boxes and progress events can be checked together.
inline std::function<void(const std::string&)> BoxesInto(RecordingHost& host) {
    return [&host](const std::string& text) { host.Log("box " + text); };
}

} // namespace backuptest
