// An exam made ready the way a school makes it, over the site's own calls: a teacher's
// questions imported through the uploader's client tasks, a paper built, published and given
// access codes through the dashboard's calls; and answers a script can give to any question.
// Header only: its users link th_site_core.
#pragma once

#include "site/core/ClientTasks.h"
#include "site/core/Dashboard.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// One row of the question template.
struct TemplateQuestion {
    std::string title, type, options, answer;
};

// n questions of the five kinds a script can answer (single, multiple, true/false, fill in
// the blank with two blanks, short answer), in turn.
inline std::vector<TemplateQuestion> ScriptableQuestions(int n) {
    static const TemplateQuestion kinds[] = {
        {"pick one", "单选", "A. one\nB. two\nC. three\nD. four", "B"},
        {"pick some", "多选", "A. red\nB. green\nC. blue\nD. grey", "AC"},
        {"true or false", "判断", "", "对"},
        {"fill in ___ and ___", "填空", "", "first;second|2nd"},
        {"say why", "问答", "", "because"},
    };
    std::vector<TemplateQuestion> out;
    for (int i = 0; i < n; ++i) {
        TemplateQuestion q = kinds[i % std::size(kinds)];
        q.title = "Question " + std::to_string(i + 1) + ": " + q.title;
        out.push_back(std::move(q));
    }
    return out;
}

// The template as a real .xlsx file at path; its bytes.
inline std::string QuestionTemplateXlsx(const std::string& path,
                                        const std::vector<TemplateQuestion>& rows) {
    lxw_workbook* wb = workbook_new(path.c_str());
    if (!wb)
        throw std::runtime_error("cannot create " + path);
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    const char* header[] = {"题目", "题型", "选项", "答案", "解析", "媒体文件"};
    for (lxw_col_t c = 0; c < 6; ++c)
        worksheet_write_string(ws, 0, c, header[c], nullptr);
    lxw_row_t row = 1;
    for (const auto& q : rows) {
        const std::string* cells[] = {&q.title, &q.type, &q.options, &q.answer};
        for (lxw_col_t c = 0; c < 4; ++c)
            if (!cells[c]->empty())
                worksheet_write_string(ws, row, c, cells[c]->c_str(), nullptr);
        ++row;
    }
    if (workbook_close(wb) != LXW_NO_ERROR)
        throw std::runtime_error("cannot write " + path);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answer a script gives to a question of an attempt's paper (as /exam/api/attempt lists
// it) at sequence seq: a different one for each seq, already in the form the server keeps.
inline std::string ScriptedAnswer(const nlohmann::json& question, int64_t seq) {
    const std::string kind = question.value("kind", "");
    std::vector<std::string> letters;
    if (question.contains("options") && question["options"].is_array())
        for (const auto& o : question["options"])
            letters.push_back(o.value("letter", ""));
    if (kind == "single" && !letters.empty())
        return letters[static_cast<size_t>(seq) % letters.size()];
    if (kind == "multiple" && !letters.empty()) {
        std::vector<std::string> pick = {letters[static_cast<size_t>(seq) % letters.size()],
                                         letters[static_cast<size_t>(seq + 1) % letters.size()]};
        std::sort(pick.begin(), pick.end());
        pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
        std::string out;
        for (const auto& l : pick)
            out += l;
        return out;
    }
    if (kind == "truefalse")
        return seq % 2 ? "T" : "F";
    if (kind == "fill") {
        nlohmann::json blanks = nlohmann::json::array();
        for (int64_t b = 0; b < question.value("blanks", int64_t{1}); ++b)
            blanks.push_back("w" + std::to_string(seq) + "-" + std::to_string(b));
        return blanks.dump();
    }
    return "Answer number " + std::to_string(seq) + ", written by a script.";
}

// A paper as the dashboard's editor sends it.
struct PaperSpec {
    std::string title = "Exam";
    int timeLimitMin = 60;
    std::string className;
    int points = 2;      // per question
    bool shuffle = true; // questions and options
};

struct PublishedPaper {
    int64_t id = 0;
    std::map<std::string, std::string> codes; // examinee's login -> access code
};

// The site's calls over HTTP at host:port, with time limits; every failure throws
// std::runtime_error saying which call failed and how.
class ExamSetup {
public:
    ExamSetup(const std::string& host, int port) : web_(host, port) {
        web_.set_connection_timeout(10);
        web_.set_read_timeout(60);
        web_.set_write_timeout(60);
    }

    // The teacher's questions through the uploader's calls: login, the template, its import.
    // Returns how many questions came into the bank.
    int ImportQuestions(const std::string& teacher, const std::string& password,
                        const std::string& clientToken, const std::string& xlsx) {
        auto login = web_.Post(Task("clientapi.login"),
                               httplib::Params{{"username", teacher},
                                               {"password", password},
                                               {"token", clientToken},
                                               {"action", "upload-audio-video-questions"},
                                               {"ver", "2.0"}});
        nlohmann::json j = Parsed(login, "clientapi.login");
        if (j.value("status", "") != "ok")
            throw std::runtime_error("clientapi.login: " + j.dump());
        const std::string field = j.value("sessiontoken", "");
        const httplib::Headers cookie = {{"Cookie", CookieOf(*login, site::kSessionCookie)}};
        httplib::MultipartFormDataItems form = {
            {field, "1", "", ""},
            {"questions", xlsx, "questions.xlsx",
             "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}};
        j = Parsed(web_.Post(Task("importquestion.parserfile"), cookie, form),
                   "importquestion.parserfile");
        if (j.value("status", "") != "ok")
            throw std::runtime_error("importquestion.parserfile: " + j.dump());
        const std::string token = j.value("token", "");
        j = Parsed(web_.Post(Task("importquestion.import"), cookie,
                             httplib::Params{{field, "1"},
                                             {"start", "0"},
                                             {"limit", "300"},
                                             {"eid", "0"},
                                             {"token", token}}),
                   "importquestion.import");
        if (j.value("status", "") != "ok" || j.value("action", "") != "finished")
            throw std::runtime_error("importquestion.import: " + j.dump());
        return j.value("count", 0);
    }

    // A dashboard session as a browser opens it: the login form's cookie, the login, then the
    // page that carries the session's form token.
    void DashboardLogin(const std::string& user, const std::string& password) {
        auto page = web_.Get(Task("dashboard.opn"));
        Parsed(page, "dashboard.opn", false);
        const std::string pre = CookieOf(*page, site::kDashPreCookie);
        auto r = web_.Post(Task("dashboard.login"), {{"Cookie", pre}},
                           httplib::Params{{"username", user},
                                           {"password", password},
                                           {"csrf", pre.substr(pre.find('=') + 1)}});
        if (!r)
            throw std::runtime_error("dashboard.login: " + httplib::to_string(r.error()));
        dash_ = CookieOf(*r, site::kDashCookie);
        if (dash_.empty())
            throw std::runtime_error("dashboard.login refused: " + std::to_string(r->status));
        page = web_.Get(Task("dashboard.opn"), {{"Cookie", dash_}});
        Parsed(page, "dashboard.opn", false);
        const std::string meta = "<meta name=\"csrf\" content=\"";
        size_t at = page->body.find(meta);
        if (at == std::string::npos)
            throw std::runtime_error("the dashboard page carries no form token");
        at += meta.size();
        csrf_ = page->body.substr(at, page->body.find('"', at) - at);
    }

    nlohmann::json DashGet(const std::string& task, const std::string& query = "") {
        return Answer(web_.Get(Task(task) + query, {{"Cookie", dash_}}), task);
    }
    nlohmann::json DashPost(const std::string& task, httplib::Params fields) {
        fields.emplace("csrf", csrf_);
        return Answer(web_.Post(Task(task), {{"Cookie", dash_}}, fields), task);
    }

    // Every question of the bank the session sees, oldest first.
    std::vector<int64_t> BankQuestions() {
        std::vector<int64_t> ids;
        for (int page = 1;; ++page) {
            nlohmann::json j = DashGet("dashboard.bank", "&q=&kind=&page=" + std::to_string(page));
            const auto& list = j["questions"];
            for (const auto& q : list)
                ids.push_back(q["id"].get<int64_t>());
            if (list.empty() || static_cast<int64_t>(ids.size()) >= j.value("total", int64_t{0}))
                break;
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // A new paper of these questions, published, with an access code for every examinee of
    // its class.
    PublishedPaper Publish(const PaperSpec& spec, const std::vector<int64_t>& questions) {
        nlohmann::json picks = nlohmann::json::array();
        for (int64_t q : questions)
            picks.push_back({{"questionId", q}, {"points", spec.points}});
        const std::string shuffle = spec.shuffle ? "1" : "0";
        nlohmann::json saved =
            DashPost("dashboard.papersave", {{"id", "0"},
                                             {"title", spec.title},
                                             {"timeLimitMin", std::to_string(spec.timeLimitMin)},
                                             {"opensAt", ""},
                                             {"closesAt", ""},
                                             {"playLimit", "0"},
                                             {"shuffleQuestions", shuffle},
                                             {"shuffleOptions", shuffle},
                                             {"partialCredit", "0"},
                                             {"caseSensitive", "0"},
                                             {"classes", spec.className},
                                             {"picks", picks.dump()},
                                             {"draws", "[]"}});
        if (saved.contains("problems") && !saved["problems"].empty())
            throw std::runtime_error("dashboard.papersave: " + saved.dump());
        PublishedPaper out;
        out.id = saved["id"].get<int64_t>();
        const std::string id = std::to_string(out.id);
        nlohmann::json state =
            DashPost("dashboard.paperstate", {{"id", id}, {"state", "published"}});
        if (state.value("state", "") != "published")
            throw std::runtime_error("dashboard.paperstate: " + state.dump());
        nlohmann::json codes = DashPost("dashboard.papercodes", {{"id", id}});
        for (const auto& c : codes["codes"])
            out.codes[c["login"].get<std::string>()] = c["code"].get<std::string>();
        return out;
    }

private:
    static std::string Task(const std::string& task) {
        return "/index.php?option=com_exams&task=" + task + "&format=raw";
    }
    static std::string CookieOf(const httplib::Response& r, const std::string& name) {
        for (const auto& [key, value] : r.headers)
            if (key == "Set-Cookie" && value.rfind(name + "=", 0) == 0)
                return value.substr(0, value.find(';'));
        return {};
    }
    // The answer's JSON (or nothing when json is false); throws unless it came with 200.
    static nlohmann::json Parsed(const httplib::Result& r, const std::string& what,
                                 bool json = true) {
        if (!r)
            throw std::runtime_error(what + ": " + httplib::to_string(r.error()));
        if (r->status != 200)
            throw std::runtime_error(what + ": " + std::to_string(r->status) + " " +
                                     r->body.substr(0, 400));
        if (!json)
            return nullptr;
        nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
        if (!j.is_object())
            throw std::runtime_error(what + ": not JSON: " + r->body.substr(0, 400));
        return j;
    }
    static nlohmann::json Answer(const httplib::Result& r, const std::string& what) {
        nlohmann::json j = Parsed(r, what);
        if (!j.value("ok", false))
            throw std::runtime_error(what + ": " + j.dump());
        return j;
    }

    httplib::Client web_;
    std::string dash_, csrf_;
};

} // namespace testsupport
