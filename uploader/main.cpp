// vrauploadmedia: the media uploader. Without arguments the window program; with a command
// word the same client without a window.
#include "common/Console.h"
#include "common/Paths.h"
#include "common/Tasks.h"
#include "uicommon/QtDispatcher.h"
#include "uploader/core/ImportCommand.h"
#include "uploader/core/Logger.h"
#include "uploader/core/PhotoCommand.h"
#include "uploader/core/RunCleanup.h"
#include "uploader/core/UploaderVersion.h"
#include "uploader/ui/FrmMain.h"
#include "uploader/ui/Language.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// English texts unless the UI language is Simplified Chinese; the module lies beside us.
// Under Chinese, Qt's own buttons and dialogs speak Chinese too.
void LoadLanguage(QCoreApplication& app, QTranslator& translator, QTranslator& qtTranslator) {
    const QStringList languages = QLocale::system().uiLanguages();
    if (!uploaderui::LoadUploaderLanguage(languages, QCoreApplication::applicationFilePath(),
                                          translator)
             .isEmpty())
        app.installTranslator(&translator);
    if (!uploaderui::LoadQtChinese(languages, qtTranslator,
                                   QLibraryInfo::path(QLibraryInfo::TranslationsPath))
             .isEmpty())
        app.installTranslator(&qtTranslator);
}

// The log of this run; none when the private temporary folder is not ours.
std::unique_ptr<TLogger> OpenLog() {
    try {
        return std::make_unique<TLogger>(th::PrivateTempDir() + "vraup.log");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrauploadmedia: no log file: %s\n", e.what());
        return nullptr;
    }
}

// A headless command: texts, signals, leftovers of crashed runs, the log, then the run.
int Headless(int argc, char** argv,
             int (*run)(const std::vector<std::string>&, std::istream&, std::ostream&,
                        std::ostream&)) {
    // Before any thread starts, so that every thread leaves the stop signals to the watcher.
    uploader::WatchStopSignals();
    QCoreApplication app(argc, argv);
    QTranslator translator, qtTranslator;
    LoadLanguage(app, translator, qtTranslator);
    uploaderui::RouteCoreTexts();
    uploader::RemoveAbandonedRunFolders();
    std::unique_ptr<TLogger> logger = OpenLog();
    SetLogger(logger.get());
    std::vector<std::string> args(argv + 2, argv + argc);
    LogLine(TLogger::TLogLevel::Info, std::string("vrauploadmedia ") + argv[1] + " started");
    int rc = run(args, std::cin, std::cout, std::cerr);
    TNWTaskThread::WaitAll();
    LogLine(rc == 0 ? TLogger::TLogLevel::Info : TLogger::TLogLevel::Error,
            std::string("vrauploadmedia ") + argv[1] + " ended with status " + std::to_string(rc));
    SetLogger(nullptr);
    return rc;
}

int ImportCommand(int argc, char** argv) {
    return Headless(argc, argv, &uploader::RunImportCommand);
}

int PhotosCommand(int argc, char** argv) {
    return Headless(argc, argv, &uploader::RunPhotosCommand);
}

int VersionCommand(int, char**) {
    std::printf("vrauploadmedia %s\n", uploader::Version());
    return 0;
}

struct Command {
    const char* word;
    int (*run)(int argc, char** argv);
};

// The headless commands, by their first word.
const Command kCommands[] = {
    {"import", ImportCommand},
    {"photos", PhotosCommand},
    {"--version", VersionCommand},
    {"-version", VersionCommand},
};

int Window(int argc, char** argv) {
    uploader::WatchStopSignals();
    QApplication app(argc, argv);
    // The title is set before the language switch, so it stays Chinese.
    QGuiApplication::setApplicationDisplayName(
        QCoreApplication::translate("main", "Veranexa文件批量上传工具"));
    QTranslator translator, qtTranslator;
    LoadLanguage(app, translator, qtTranslator);
    uploaderui::RouteCoreTexts();

    thui::QtDispatcher dispatcher;
    th::SetDispatcher(&dispatcher);
    uploader::RemoveAbandonedRunFolders();
    // A temporary folder that is not ours gets no log; the program still runs.
    std::unique_ptr<TLogger> logger = OpenLog();
    SetLogger(logger.get());

    int rc;
    {
        uploaderui::TfrmMain window;
        window.show();
        rc = app.exec();
    }
    // Workers still waiting for the UI thread are let go: steps run where they are asked.
    th::SetDispatcher(nullptr);
    dispatcher.ProcessPending();
    SetLogger(nullptr);
    logger.reset();
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string first = argv[1];
        if (first == "--help" || first == "-h" || first == "help") {
            std::printf("usage: vrauploadmedia [import ... | photos ... | --version]\n"
                        "Without a command the window opens.\n\n%s\n%s",
                        uploader::ImportUsage().c_str(), uploader::PhotosUsage().c_str());
            return 0;
        }
        for (const Command& c : kCommands)
            if (std::strcmp(argv[1], c.word) == 0)
                return c.run(argc, argv);
        std::fprintf(stderr, "vrauploadmedia: unknown command %s\n%s", argv[1],
                     (uploader::ImportUsage() + uploader::PhotosUsage()).c_str());
        return 2;
    }
    // The window reads no password from the environment; no child process gets it either.
    th::TakeEnvironmentVariable("VRAUPLOAD_PASSWORD");
    return Window(argc, argv);
}
