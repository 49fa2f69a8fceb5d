// vrauploadmedia: the media uploader. Without arguments the window program; with a command
// word the same client without a window.
#include "common/Paths.h"
#include "common/Tasks.h"
#include "uicommon/QtDispatcher.h"
#include "uploader/core/ImportCommand.h"
#include "uploader/core/Logger.h"
#include "uploader/core/PhotoCommand.h"
#include "uploader/core/UploaderVersion.h"
#include "uploader/ui/FrmMain.h"
#include "uploader/ui/Language.h"

#include <QApplication>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// English texts unless the UI language is Simplified Chinese; the module lies beside us.
void LoadLanguage(QCoreApplication& app, QTranslator& translator) {
    if (!uploaderui::LoadUploaderLanguage(QLocale::system().uiLanguages(),
                                          QCoreApplication::applicationFilePath(), translator)
             .isEmpty())
        app.installTranslator(&translator);
}

int ImportCommand(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTranslator translator;
    LoadLanguage(app, translator);
    uploaderui::RouteCoreTexts();
    std::vector<std::string> args(argv + 2, argv + argc);
    int rc = uploader::RunImportCommand(args, std::cin, std::cout, std::cerr);
    TNWTaskThread::WaitAll();
    return rc;
}

int PhotosCommand(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTranslator translator;
    LoadLanguage(app, translator);
    uploaderui::RouteCoreTexts();
    std::vector<std::string> args(argv + 2, argv + argc);
    int rc = uploader::RunPhotosCommand(args, std::cin, std::cout, std::cerr);
    TNWTaskThread::WaitAll();
    return rc;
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
    QApplication app(argc, argv);
    // The title is set before the language switch, so it stays Chinese.
    QGuiApplication::setApplicationDisplayName(
        QCoreApplication::translate("main", "Veranexa文件批量上传工具"));
    QTranslator translator;
    LoadLanguage(app, translator);
    uploaderui::RouteCoreTexts();

    thui::QtDispatcher dispatcher;
    th::SetDispatcher(&dispatcher);
    std::unique_ptr<TLogger> logger;
    try {
        logger = std::make_unique<TLogger>(th::PrivateTempDir() + "vraup.log");
    } catch (const std::exception& e) {
        // A temporary folder that is not ours gets no log; the program still runs.
        std::fprintf(stderr, "vrauploadmedia: no log file: %s\n", e.what());
    }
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
        for (const Command& c : kCommands)
            if (std::strcmp(argv[1], c.word) == 0)
                return c.run(argc, argv);
        std::fprintf(stderr, "vrauploadmedia: unknown command %s\n%s", argv[1],
                     (uploader::ImportUsage() + uploader::PhotosUsage()).c_str());
        return 2;
    }
    return Window(argc, argv);
}
