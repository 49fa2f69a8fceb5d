// The exam site in this process for the browser tests: a private MariaDB and Redis, the
// site's request handler behind a small HTTP server on a free loopback port.
#pragma once

#include "site/core/ClientTasks.h"
#include "site/core/Database.h"
#include "site/core/ExamSite.h"
#include "tests/support/ChildRun.h"
#include "tests/support/SiteServers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace th::test {

inline site::WebRequest ToWebRequest(const httplib::Request& req) {
    site::WebRequest r;
    r.method = req.method;
    r.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) {
        httplib::Params params;
        httplib::detail::parse_query_text(req.target.substr(q + 1), params);
        r.query.assign(params.begin(), params.end());
    }
    if (req.is_multipart_form_data()) {
        for (const auto& [name, part] : req.files) {
            if (part.filename.empty())
                r.fields.emplace_back(name, part.content);
            else
                r.files.push_back({name, part.filename, part.content});
        }
    } else if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) ==
               0) {
        httplib::Params params;
        httplib::detail::parse_query_text(req.body, params);
        r.fields.assign(params.begin(), params.end());
    }
    std::string cookies = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < cookies.size()) {
        size_t end = cookies.find(';', at);
        std::string part = cookies.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? cookies.size() : end + 1;
        while (!part.empty() && part.front() == ' ')
            part.erase(0, 1);
        if (auto eq = part.find('='); eq != std::string::npos)
            r.cookies.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
    r.remoteAddr = req.remote_addr;
    r.host = req.get_header_value("Host");
    r.range = req.get_header_value("Range");
    return r;
}

class DashSite {
public:
    DashSite() {
        char tmpl[] = "/tmp/th-dashsite-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("no temporary folder");
        dir_ = tmpl;
        site::SiteConfig config;
        config.programDir = dir_;
        config.userDataDir = dir_ + "/userdata";
        std::filesystem::create_directories(config.userDataDir);
        auto& servers = testsupport::SiteServers::Get();
        config.dbPort = servers.DbPort();
        config.dbName = servers.NewDatabaseName();
        config.redisPort = servers.RedisPort();
        site_ = std::make_unique<site::ExamSite>(config);
        site_->Migrate();
        db_ = std::make_unique<site::Database>(site::DbOptions{
            config.dbHost, config.dbPort, config.dbUser, config.dbPassword, config.dbName});
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            // The site answers ranges itself; keep the server from cutting the body again.
            const_cast<httplib::Request&>(req).ranges.clear();
            auto answer = site_->Handle(ToWebRequest(req));
            if (!answer) {
                res.status = 404;
                res.set_content("not the site's", "text/plain");
                return;
            }
            res.status = answer->status;
            for (const auto& [k, v] : answer->headers)
                res.headers.emplace(k, v);
            res.set_content(answer->body, answer->contentType.c_str());
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.set_read_timeout(10, 0);
        server_.set_write_timeout(10, 0);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~DashSite() {
        server_.stop();
        thread_.join();
        db_.reset();
        site_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Url(const std::string& pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
    }
    std::string Task(const std::string& task) const {
        return Url("/index.php?option=com_exams&task=" + task);
    }
    int Port() const { return port_; }
    site::ExamSite& Site() { return *site_; }
    site::Database& Db() { return *db_; }

    // A question of the user with copies of the given media files under userdata; its id.
    int64_t AddQuestion(int64_t userId, const std::string& title,
                        const std::vector<std::string>& mediaFiles = {}) {
        auto c = db_->Acquire();
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis) VALUES (?, ?, ?, 'single', '', 'A', '')",
                {userId, title, std::string(64, '0')});
        int64_t id = static_cast<int64_t>(c->LastInsertId());
        int position = 0;
        for (const auto& f : mediaFiles) {
            std::string name = "media/q" + std::to_string(id) + "_" + std::to_string(position) +
                               std::filesystem::path(f).extension().string();
            std::filesystem::create_directories(UserData() + "/media");
            std::filesystem::copy_file(f, UserData() + "/" + name);
            auto size = static_cast<int64_t>(std::filesystem::file_size(f));
            c->Exec("INSERT INTO question_media (question_id, position, stored_path, mime, size)"
                    " VALUES (?, ?, ?, ?, ?)",
                    {id, static_cast<int64_t>(position++), name, site::MimeOfStored(name), size});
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
        auto c = db_->Acquire();
        c->Exec("UPDATE examinees SET photo_path = ?, photo_size = ?, photo_user = ?"
                " WHERE login = ?",
                {name, size, userId, login});
        c->Exec("UPDATE users SET space_used = space_used + ? WHERE id = ?", {size, userId});
        return name;
    }
    const std::string& Dir() const { return dir_; }
    std::string UserData() const { return dir_ + "/userdata"; }

private:
    std::string dir_;
    std::unique_ptr<site::ExamSite> site_;
    std::unique_ptr<site::Database> db_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace th::test

namespace th::test {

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
