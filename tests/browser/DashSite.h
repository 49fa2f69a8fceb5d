// The exam site in this process for the browser tests: a private MariaDB and Redis, the site's
// web server on a free loopback port with Apache behind it.
#pragma once

#include "site/core/ClientTasks.h"
#include "site/core/QuestionSearch.h"
#include "tests/support/SiteFront.h"

#include "common/Helpers.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace th::test {

// The site with its web server in front, and data the tests put in place as the site's own
// code would.
class DashSite : public SiteFront {
public:
    explicit DashSite(SiteFrontOptions options = {}) : SiteFront(std::move(options)) {}

    // A question of the user with copies of the given media files under userdata; its id.
    int64_t AddQuestion(int64_t userId, const std::string& title,
                        const std::vector<std::string>& mediaFiles = {}) {
        return AddQuestionOf(userId, title, "single", {}, "A", mediaFiles);
    }
    // The same with the template's columns: type (题型), options (one a line) and answer.
    int64_t AddQuestionOf(int64_t userId, const std::string& title, const std::string& type,
                          const std::vector<std::string>& options, const std::string& answer,
                          const std::vector<std::string>& mediaFiles = {}) {
        auto c = Db().Acquire();
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis) VALUES (?, ?, ?, ?, ?, ?, '')",
                {userId, title, std::string(64, '0'), type,
                 options.empty() ? std::string() : nlohmann::json(options).dump(), answer});
        int64_t id = static_cast<int64_t>(c->LastInsertId());
        site::IndexQuestions(*c, " WHERE q.id = ?", {id});
        int position = 0;
        for (const auto& f : mediaFiles) {
            std::string name = "media/q" + std::to_string(id) + "_" + std::to_string(position) +
                               std::filesystem::path(f).extension().string();
            std::filesystem::create_directories(UserData() + "/media");
            std::filesystem::copy_file(f, UserData() + "/" + name);
            auto size = static_cast<int64_t>(std::filesystem::file_size(f));
            c->Exec("INSERT INTO question_media (question_id, position, stored_path, mime, size)"
                    " VALUES (?, ?, ?, ?, ?)",
                    {id, static_cast<int64_t>(position++), name, GetMimeType(name), size});
            c->Exec("UPDATE users SET space_used = space_used + ? WHERE id = ?", {size, userId});
        }
        return id;
    }
    // Gives the examinee a photo (a copy of the file) as an upload would; the stored path.
    std::string AddPhoto(const std::string& login, const std::string& file, int64_t userId) {
        std::string name = "photos/" + login + std::filesystem::path(file).extension().string();
        std::filesystem::create_directories(UserData() + "/photos");
        std::filesystem::copy_file(file, UserData() + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
        auto size = static_cast<int64_t>(std::filesystem::file_size(file));
        auto c = Db().Acquire();
        c->Exec("UPDATE examinees SET photo_path = ?, photo_size = ?, photo_user = ?"
                " WHERE login = ?",
                {name, size, userId, login});
        c->Exec("UPDATE users SET space_used = space_used + ? WHERE id = ?", {size, userId});
        return name;
    }
};

// Small real media made by ffmpeg in dir: a.mp3 (2 s sine), v.mp4 (2 s H.264), p.png.
struct SampleMedia {
    std::string mp3, mp4, png;
};
inline SampleMedia MakeSampleMedia(const std::string& dir) {
    SampleMedia m{dir + "/a.mp3", dir + "/v.mp4", dir + "/p.png"};
    auto run = [&](std::vector<std::string> argv) {
        StartAndAwait(argv, dir + "/ffmpeg.log", "", 60000);
    };
    std::filesystem::create_directories(dir);
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
         "-b:a", "64k", m.mp3});
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=duration=2:size=160x120:rate=10", "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-movflags", "+faststart", m.mp4});
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
         "color=c=green:size=48x64:duration=1", "-frames:v", "1", m.png});
    return m;
}

} // namespace th::test
