/*
 * Prepares a complete upload test: environment variables that point into a temporary folder, small
 * media files there, a peer whose questions name those files, and a receiver for what is uploaded.
 * The file service port is a setting of the whole process, set by the constructor and reset to 0
 * by the destructor, so only one scenario may live at a time.
 */
#include "tests/support/UploadScenario.h"

#include "uploader/core/SocketUploader.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {
// had tells an unset variable from one set to an empty string; Restore needs it to choose between
// setenv and unsetenv.
void Save(const char* name, std::string& old, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (v)
        old = v;
}
void Restore(const char* name, const std::string& old, bool had) {
    if (had)
        setenv(name, old.c_str(), 1);
    else
        unsetenv(name);
}
// Appends the low bytes of v, lowest first, on any host: Le(s, 8000, 4) adds 40 1f 00 00.
void Le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}
} // namespace

IsolatedUserFolders::IsolatedUserFolders() {
    Save("XDG_CONFIG_HOME", oldConfig_, hadConfig_);
    Save("TMPDIR", oldTmp_, hadTmp_);
    Save("VRAUPLOAD_PASSWORD", oldPassword_, hadPassword_);
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "tmp");
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    unsetenv("VRAUPLOAD_PASSWORD");
}

IsolatedUserFolders::~IsolatedUserFolders() {
    Restore("XDG_CONFIG_HOME", oldConfig_, hadConfig_);
    Restore("TMPDIR", oldTmp_, hadTmp_);
    Restore("VRAUPLOAD_PASSWORD", oldPassword_, hadPassword_);
}

// Writes 16-bit silence. One second gives 8000 samples, 16000 data bytes and a RIFF size of 16036,
// which counts everything after the size field: 36 header bytes and the data.
void WriteWav(const std::string& path, double seconds) {
    const uint32_t rate = 8000;
    const uint32_t samples = static_cast<uint32_t>(rate * seconds);
    const uint32_t dataBytes = samples * 2;
    std::string s = "RIFF";
    Le(s, 36 + dataBytes, 4);
    s += "WAVEfmt ";
    Le(s, 16, 4);
    Le(s, 1, 2); // PCM
    Le(s, 1, 2); // mono
    Le(s, rate, 4);
    Le(s, rate * 2, 4);
    Le(s, 2, 2);
    Le(s, 16, 2);
    s += "data";
    Le(s, dataBytes, 4);
    s.append(dataBytes, '\0');
    std::ofstream(path, std::ios::binary) << s;
}

void WriteFakeMp3(const std::string& path, size_t bytes) {
    std::string s = "ID3";
    // The size includes the three letters, so the file is exactly this long; a value below 3 cuts
    // them.
    s.resize(bytes, '\x11');
    std::ofstream(path, std::ios::binary) << s;
}

UploadScenario::UploadScenario(const std::string& address, int filePort) {
    const TempDir& d = folders.dir();
    mediaRoot = d / "media";
    received = d / "received";
    std::filesystem::create_directories(mediaRoot);
    std::filesystem::create_directories(received);
    templateFile = mediaRoot + "/questions.docx";
    std::ofstream(templateFile, std::ios::binary) << "PK\x03\x04 template";
    WriteFakeMp3(mediaRoot + "/a.mp3");
    WriteWav(mediaRoot + "/b.wav");
    WriteFakeMp3(mediaRoot + "/c.mp3");
    WriteFakeMp3(mediaRoot + "/d.mp3");

    peer = std::make_unique<ExamSitePeer>(address, 0);
    peer->SetQuestions({{"听力一", {"a.mp3"}, false},
                        {"听力二", {"b.wav"}, false},
                        {"听力一", {"c.mp3"}, false},
                        {"旧题", {"d.mp3"}, true}});
    // Any free port unless one is asked for: tests run side by side on the same address.
    receiver = &peer->StartFileReceiver(received, {}, filePort);
    // Must follow the receiver's start, since a free port is known only then.
    uploader::SetFileServiceTargetPort(receiver->Port());
}

UploadScenario::~UploadScenario() {
    uploader::SetFileServiceTargetPort(0);
    receiver = nullptr;
    peer.reset();
}

std::string UploadScenario::TypedServer() const {
    return peer->Address() + ":" + std::to_string(peer->Port());
}

int UploadScenario::ReceivedMp4() const {
    int n = 0;
    for (const auto& t : receiver->Transfers()) {
        std::ifstream in(t.path, std::ios::binary);
        // An MP4 file starts with four size bytes and then the box type. The zeroed buffer makes
        // an unreadable or too short file fail the comparison.
        char head[8] = {0};
        in.read(head, 8);
        if (std::string(head + 4, 4) == "ftyp")
            ++n;
    }
    return n;
}

} // namespace testsupport
