/*
 * Sets up a photo upload on the local machine: temporary folders, an exam-site peer with its file
 * receiver, and an HTTP client, with the uploader's base URL and file port pointed at them. Tests
 * register students, log in and write photos, then run the uploader and compare what arrived.
 * Received content is matched to a photo through the token, which appears both in the peer's
 * issued tickets and in the receiver's transfers. RecordingPhotoView stands in for the user
 * interface and keeps what it is told for later checks.
 */
#include "tests/support/PhotoSite.h"

#include "uploader/core/HttpClient.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"
#include "uploader/core/VraUpload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace testsupport {

PhotoSite::PhotoSite(const std::string& address) {
    folder = dir / "photos";
    received = dir / "received";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(received);
    peer = std::make_unique<ExamSitePeer>(address, 0);
    // The receiver must be running before the next line can ask for its port. The pointer refers
    // to an object obtained from the peer and is not owned here.
    receiver = &peer->StartFileReceiver(received, {}, 0);
    uploader::SetFileServiceTargetPort(receiver->Port());
    uploader::SetBaseURL(peer->BaseURL());
    uploader::HttpClient::Options o;
    // Finite limits make a test against an unresponsive peer fail instead of hanging.
    o.connectTimeout = std::chrono::seconds(2);
    o.totalTimeout = std::chrono::seconds(20);
    o.workers = 2;
    http = std::make_shared<uploader::HttpClient>(o);
}

PhotoSite::~PhotoSite() {
    // The port setting lives outside this object, so it is reset and does not go on naming a
    // receiver that is about to stop.
    uploader::SetFileServiceTargetPort(0);
    peer->Stop();
}

// Two logins give students 100 and 101, named 考生0 and 考生1, with the login stored in field 3.
void PhotoSite::SetStudents(const std::vector<std::string>& logins) {
    std::vector<PeerStudent> students;
    for (size_t i = 0; i < logins.size(); ++i)
        students.push_back(
            {static_cast<int>(100 + i), {{2, "考生" + std::to_string(i)}, {3, logins[i]}}});
    peer->SetStudents({{"姓名", 2}, {"手机", 3}}, 3, std::move(students));
}

// Turns the callback-based login into a blocking call. Without a client of its own the caller gets
// the site's http.
void PhotoSite::Login(std::shared_ptr<uploader::HttpClient> via) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    TNWLoginState state = lsFailed;
    {
        // The inner scope destroys the client before the mutex, condition variable and flags that
        // its callback refers to.
        TNwLANUploader client(TNwClientOptions{via ? via : http, std::chrono::hours(1)});
        client.login(peer->Account().username, peer->Account().password,
                     [&](TNWLoginState s, const std::string&) {
                         std::lock_guard lock(m);
                         state = s;
                         done = true;
                         cv.notify_all();
                     });
        std::unique_lock lock(m);
        // The predicate also covers a callback that ran before this wait began, whose notification
        // would otherwise be missed.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    }
    if (!done || state != lsSuccess)
        throw std::runtime_error("login at the exam-site peer failed");
}

std::string JpegHeader() {
    // Start of image, a JFIF segment and a baseline frame header of a 1 x 1 grey image.
    static const unsigned char bytes[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                          'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                          0x00, 0x00, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01,
                                          0x00, 0x01, 0x01, 0x01, 0x11, 0x00};
    // The length is passed explicitly because the data contains zero bytes, at which a C string
    // would end.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string PhotoSite::WritePhoto(const std::string& name, const std::string& content) {
    std::string path = folder + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // when the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// With prefix "s" and count 3 the ids are s1000, s1001 and s1002; starting at 1000 keeps them
// equally long for up to 9000 photos.
std::vector<std::string> PhotoSite::WritePhotos(int count, const std::string& prefix) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        std::string id = prefix + std::to_string(1000 + i);
        // The id makes each content distinct, so mixed-up files show. The 0 to 6 trailing stars
        // vary the length: i = 8 adds one.
        WritePhoto(id + ".jpg",
                   JpegHeader() + "photo of " + id + std::string(static_cast<size_t>(i % 7), '*'));
        ids.push_back(id);
    }
    return ids;
}

// Takes the first complete match in the order transfers ended. An empty result means either no
// match or an empty file.
std::string PhotoSite::ReceivedWithToken(const std::string& token) const {
    for (const auto& t : receiver->Transfers())
        if (t.token == token && t.complete)
            return ReadFile(t.path);
    return {};
}

// Pairs come in the order transfers ended, and a photo received twice appears twice.
std::vector<std::pair<std::string, std::string>> PhotoSite::ReceivedById() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto tickets = peer->IssuedTickets();
    for (const auto& t : receiver->Transfers()) {
        if (!t.complete)
            continue;
        for (const auto& k : tickets)
            if (k.token == t.token && k.forWhat.rfind("photo/", 0) == 0)
                out.emplace_back(k.forWhat.substr(6), ReadFile(t.path));
    }
    return out;
}

void RecordingPhotoView::CheckRunning(bool running) {
    events.push_back(running ? "check-running" : "check-idle");
}

void RecordingPhotoView::ShowStudents(const std::vector<TNwStudentField>& f,
                                      const std::vector<TNwStudentWithPhoto>& s,
                                      const uploader::TNwPhotoFolder& folder) {
    events.push_back("students");
    fields = f;
    students = s;
    // Cleared so that a repeated call does not append to old results; photoFiles[i] then always
    // belongs to students[i].
    photoFiles.clear();
    for (const auto& st : s)
        photoFiles.push_back(folder.PhotoFileOf(st.loginSfidValue));
}

void RecordingPhotoView::UploadStarted() {
    events.push_back("upload-started");
}

void RecordingPhotoView::UploadProgress(const std::string& text, double fraction) {
    // The hook runs before this step is stored, so it sees only earlier entries in progress. Steps
    // are kept out of events, whose sequence therefore does not depend on how many there were.
    if (onProgress)
        onProgress();
    progress.emplace_back(text, fraction);
}

void RecordingPhotoView::UploadSucceeded(const std::string& s, size_t up, size_t fail) {
    events.push_back("succeeded");
    summary = s;
    uploaded = up;
    failed = fail;
}

void RecordingPhotoView::UploadStopped(const std::string& msg) {
    events.push_back("stopped");
    stopped = msg;
}

// Answers with the value the test chose beforehand, so either choice can be played through without
// a user.
bool RecordingPhotoView::ConfirmFailed(const std::string& text) {
    events.push_back("confirm-failed");
    confirmText = text;
    return offersConfirmRetry;
}

bool RecordingPhotoView::Has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

} // namespace testsupport
