// The exam-site test peer as a program of its own: log in with vrauploadmedia and import
// questions without an exam server.
//
//   exam_site_peer [--address 127.0.0.1] [--port 5858] [--files DIR] [--sample DIR]
//                  [--photos DIR] [--answer TASK=KIND ...]
//
// --answer replaces what a task answers, to try the uploader against a faulty server. KIND:
// http500 (a success body with status 500), http404, drop (the connection closed without a
// byte, once), silent (no answer for 10 minutes), garbage (2 MB of text with terminal escape
// sequences), nofiles ("ok" without a list), session (refused with "invalid-session"),
// norights (refused with "norights"), maybe ({"status":"maybe"}).
//
// The web interface listens on address:port, the file-receiving service on address:15858
// (where the uploader sends media files). --sample writes a template and its two media files
// into DIR to try the import with. --photos makes one examinee per .jpg/.jpeg/.png file of DIR,
// named after the file, for the photo upload. Runs until interrupted (Ctrl-C) or terminated.
#include "tests/support/ExamSitePeer.h"
#include "tests/support/UploadScenario.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
void Usage() {
    std::fprintf(stderr, "usage: exam_site_peer [--address ADDR] [--port PORT] [--files DIR] "
                         "[--sample DIR] [--photos DIR] [--answer TASK=KIND ...]\n");
}

// A faulty answer by its name; false for an unknown name.
bool FaultyAnswer(const std::string& kind, testsupport::PeerAnswer& out, bool& once) {
    using testsupport::PeerAnswer;
    once = false;
    if (kind == "http500") {
        out = PeerAnswer::Json(R"({"status":"ok","count":1,"action":"finished"})", 500);
    } else if (kind == "http404") {
        out = PeerAnswer::Text("<h1>Not Found</h1>", 404);
    } else if (kind == "drop") {
        out = PeerAnswer::Dropped();
        once = true;
    } else if (kind == "silent") {
        out = PeerAnswer::Json(R"({"status":"ok"})");
        out.delay = std::chrono::minutes(10);
    } else if (kind == "garbage") {
        std::string body = "\x1b[2J\x1b]0;owned\x07";
        while (body.size() < 2 * 1024 * 1024)
            body += "Fatal error: \x1b[31mout of memory\x1b[0m ";
        out = PeerAnswer::Text(body);
    } else if (kind == "nofiles") {
        out = PeerAnswer::Json(R"({"status":"ok"})");
    } else if (kind == "session") {
        out = PeerAnswer::Json(R"({"status":"error","error":"invalid-session"})");
    } else if (kind == "norights") {
        out = PeerAnswer::Json(R"({"status":"error","error":"norights"})");
    } else if (kind == "maybe") {
        out = PeerAnswer::Json(R"({"status":"maybe"})");
    } else {
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1", files, sample, photos;
    std::vector<std::string> answers;
    int port = 5858;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        if (a == "--address")
            address = argv[++i];
        else if (a == "--port")
            port = std::atoi(argv[++i]);
        else if (a == "--files")
            files = argv[++i];
        else if (a == "--sample")
            sample = argv[++i];
        else if (a == "--photos")
            photos = argv[++i];
        else if (a == "--answer")
            answers.push_back(argv[++i]);
        else {
            Usage();
            return 2;
        }
    }
    namespace fs = std::filesystem;
    if (files.empty())
        files = (fs::temp_directory_path() / "exam_site_peer-files").string();
    fs::create_directories(files);
    if (!sample.empty()) {
        fs::create_directories(sample);
        std::ofstream(sample + "/questions.docx", std::ios::binary) << "PK\x03\x04 sample template";
        testsupport::WriteFakeMp3(sample + "/listening-1.mp3", 64 * 1024);
        testsupport::WriteWav(sample + "/listening-2.wav", 2.0);
    }

    // Block the stop signals before any thread starts, then wait for one of them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    testsupport::ExamSitePeer peer(address, port);
    peer.SetQuestions(
        {{"听力第一题", {"listening-1.mp3"}, false}, {"听力第二题", {"listening-2.wav"}, false}});
    if (!photos.empty()) {
        std::vector<testsupport::PeerStudent> students;
        for (const auto& e : fs::directory_iterator(photos)) {
            std::string ext = e.path().extension().string();
            for (char& c : ext)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext != ".jpg" && ext != ".jpeg" && ext != ".png")
                continue;
            int n = static_cast<int>(students.size());
            students.push_back({1000 + n,
                                {{2, "考生" + std::to_string(n + 1)},
                                 {3, e.path().stem().string()},
                                 {4, "高三(" + std::to_string(n % 4 + 1) + ")班"}}});
        }
        peer.SetStudents({{"姓名", 2}, {"手机", 3}, {"班级", 4}}, 3, students);
        std::printf("%zu examinees with photos in %s\n", students.size(), photos.c_str());
    }
    for (const std::string& a : answers) {
        size_t eq = a.find('=');
        testsupport::PeerAnswer answer;
        bool once = false;
        if (eq == std::string::npos || !FaultyAnswer(a.substr(eq + 1), answer, once)) {
            Usage();
            return 2;
        }
        if (once)
            peer.QueueAnswer(a.substr(0, eq), answer);
        else
            peer.SetAnswer(a.substr(0, eq), answer);
    }
    peer.StartFileReceiver(files, {}, 15858);
    testsupport::PeerAccount account = peer.Account();
    std::printf("exam-site peer: web %s (type %s:%d as the server address), file service "
                "%s:15858\n"
                "log in as %s with the password %s; received files go to %s\n",
                peer.BaseURL().c_str(), address.c_str(), peer.Port(), address.c_str(),
                account.username.c_str(), account.password.c_str(), files.c_str());
    if (!sample.empty())
        std::printf("sample template %s/questions.docx with its media files in %s\n",
                    sample.c_str(), sample.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    std::printf("exam-site peer: %zu questions imported, %zu files received\n",
                peer.ImportedIndexes().size(), peer.Receiver()->Transfers().size());
    return 0;
}
