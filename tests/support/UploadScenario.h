// A whole media-question import set up for tests: private settings and temporary folders, the
// exam-site peer with its file-receiving service, a template and media files.
#pragma once

#include "tests/support/ExamSitePeer.h"
#include "tests/support/FileReceiver.h"
#include "tests/support/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Points XDG_CONFIG_HOME and TMPDIR into a fresh folder for its lifetime (settings store,
// private temporary folder with the transcoder and the log), and VRAUPLOAD_PASSWORD away.
class IsolatedUserFolders {
public:
    IsolatedUserFolders();
    ~IsolatedUserFolders();
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string oldConfig_, oldTmp_, oldPassword_;
    bool hadConfig_ = false, hadTmp_ = false, hadPassword_ = false;
};

// A short valid WAV file (silence) that the transcoder can turn into MP4.
void WriteWav(const std::string& path, double seconds = 0.3);
// Bytes that pass for an MP3 by their name (the uploader checks names, not content).
void WriteFakeMp3(const std::string& path, size_t bytes = 4096);

class UploadScenario {
public:
    // Questions: "听力一" a.mp3, "听力二" b.wav (transcoded), "听力一" again with c.mp3 (an
    // in-template duplicate), "旧题" d.mp3 (already in the bank). The peer listens on address;
    // its file service on filePort (0: any free port, which this process's uploads use).
    explicit UploadScenario(const std::string& address = "127.0.0.1", int filePort = 0);
    ~UploadScenario();

    IsolatedUserFolders folders;
    std::unique_ptr<ExamSitePeer> peer;
    FileReceiver* receiver = nullptr; // the peer's file-receiving service
    std::string templateFile;         // <dir>/media/questions.docx
    std::string mediaRoot;            // <dir>/media (no trailing '/')
    std::string received;             // where the receiver stores files

    std::string User() const { return peer->Account().username; }
    std::string Password() const { return peer->Account().password; }
    // Server address as a user types it: "127.0.0.1:<port>" (no scheme).
    std::string TypedServer() const;
    // Received files that start like an MP4 (transcoded) and in all.
    int ReceivedMp4() const;
};

} // namespace testsupport
