#include "site/core/Pages.h"

#include "site/core/Accounts.h"
#include "site/core/SampleTemplate.h"
#include "site/core/SiteError.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace site {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBase = "index.php?option=com_exams&task=";
// Files larger than this are left to the web server (range requests).
constexpr std::uintmax_t kMaxServedBytes = 64u << 20;

std::string Html(const std::string& s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

WebAnswer Page(const std::string& title, const std::string& body, int status = 200) {
    WebAnswer a;
    a.status = status;
    a.contentType = "text/html; charset=utf-8";
    a.body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + Html(title) +
             "</title><style>body{font-family:sans-serif;margin:2em}table{border-collapse:"
             "collapse}td,th{border:1px solid #ccc;padding:4px 8px}img{max-height:64px}</style>"
             "</head><body><h1>" +
             Html(title) + "</h1>" + body + "</body></html>";
    a.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

std::string Value(const std::vector<std::pair<std::string, std::string>>& list,
                  const std::string& name) {
    const std::string* v = FindValue(list, name);
    return v ? *v : std::string();
}

std::string AdminKey(const std::string& sid) {
    return "adm:" + sid;
}

// The administrator of the browser's admin cookie, if that session is alive.
std::optional<User> Admin(SiteContext& ctx, const WebRequest& r) {
    const std::string* sid = FindValue(r.cookies, kAdminCookie);
    if (!sid || sid->size() != 32)
        return std::nullopt;
    auto stored = ctx.cache.Get(AdminKey(*sid));
    if (!stored)
        return std::nullopt;
    ctx.cache.Expire(AdminKey(*sid), ctx.config.sessionTtlSeconds);
    auto c = ctx.db.Acquire();
    auto user = UserById(*c, std::stoll(*stored));
    if (!user || !user->isAdmin)
        return std::nullopt;
    return user;
}

WebAnswer LoginForm(const std::string& message, bool firstUse, int status = 200) {
    std::string body;
    if (!message.empty())
        body += "<p><strong>" + Html(message) + "</strong></p>";
    if (firstUse)
        body += "<p>First use: the administrator is <code>admin</code> with the password "
                "<code>admin</code>.</p>";
    body += std::string("<form method=\"post\" action=\"") + kBase +
            "dashboard.login\"><p><label>User <input name=\"username\" value=\"admin\"></label>"
            "</p><p><label>Password <input type=\"password\" name=\"password\"></label></p>"
            "<p><button type=\"submit\">Log in</button></p></form>";
    return Page("Exam server dashboard", body, status);
}

WebAnswer Redirect(const std::string& to) {
    WebAnswer a;
    a.status = 303;
    a.contentType = "text/plain; charset=utf-8";
    a.body = "see " + to;
    a.headers.emplace_back("Location", to);
    return a;
}

std::string Size(int64_t bytes) {
    return std::to_string(bytes) + " B";
}

WebAnswer Dashboard(SiteContext& ctx, const WebRequest& r) {
    auto admin = Admin(ctx, r);
    if (!admin)
        return LoginForm("", Value(r.query, "firstuse") == "1");
    auto c = ctx.db.Acquire();
    std::ostringstream b;
    b << "<p>Logged in as " << Html(admin->name) << ". <form method=\"post\" action=\"" << kBase
      << "dashboard.logout\" style=\"display:inline\"><button>Log out</button></form> "
      << "<a href=\"students.html\">Examinees</a> <a href=\"" << kBase
      << "importquestion.template\">Question template</a></p>";
    b << "<h2>Users</h2><table><tr><th>Name</th><th>Upload</th><th>Quota</th><th>Used</th>"
         "<th>Admin</th></tr>";
    for (const auto& u : ListUsers(*c))
        b << "<tr><td>" << Html(u.name) << "</td><td>" << (u.canUpload ? "yes" : "no")
          << "</td><td>" << Size(u.quotaBytes) << "</td><td>" << Size(u.spaceUsed) << "</td><td>"
          << (u.isAdmin ? "yes" : "no") << "</td></tr>";
    b << "</table><h2>Questions</h2><table><tr><th>#</th><th>User</th><th>Title</th>"
         "<th>Type</th><th>Answer</th><th>Media</th></tr>";
    auto media = c->Query("SELECT m.question_id, m.id, m.mime FROM question_media m"
                          " JOIN (SELECT id FROM questions ORDER BY id DESC LIMIT 500) q"
                          " ON q.id = m.question_id ORDER BY m.question_id, m.position");
    std::map<std::string, std::string> links;
    for (const auto& m : media)
        links[m[0].value_or("")] += std::string("<a href=\"") + kBase +
                                    "dashboard.media&id=" + m[1].value_or("") + "\">" +
                                    Html(m[2].value_or("")) + "</a> ";
    for (const auto& q : c->Query("SELECT q.id, u.name, q.title, q.type, q.answer FROM questions q"
                                  " LEFT JOIN users u ON u.id = q.user_id ORDER BY q.id DESC"
                                  " LIMIT 500"))
        b << "<tr><td>" << Html(q[0].value_or("")) << "</td><td>" << Html(q[1].value_or(""))
          << "</td><td>" << Html(q[2].value_or("")) << "</td><td>" << Html(q[3].value_or(""))
          << "</td><td>" << Html(q[4].value_or("")) << "</td><td>" << links[q[0].value_or("")]
          << "</td></tr>";
    b << "</table>";
    return Page("Exam server dashboard", b.str());
}

WebAnswer DashboardLogin(SiteContext& ctx, const WebRequest& r) {
    if (r.method != "POST")
        return Redirect(std::string(kBase) + "dashboard.opn");
    std::string name = Value(r.fields, "username");
    std::string password = Value(r.fields, "password");
    if (name.empty() || name.size() > 64 || password.size() > 1024)
        return LoginForm("Wrong user name or password.", false, 403);
    auto c = ctx.db.Acquire();
    auto user = CheckLogin(*c, name, password);
    if (!user || !user->isAdmin)
        return LoginForm("Wrong user name or password.", false, 403);
    std::string sid = RandomToken(32);
    ctx.cache.SetEx(AdminKey(sid), std::to_string(user->id), ctx.config.sessionTtlSeconds);
    WebAnswer a = Redirect(std::string(kBase) + "dashboard.opn");
    a.headers.emplace_back("Set-Cookie", std::string(kAdminCookie) + "=" + sid +
                                             "; Path=/; HttpOnly; SameSite=Lax");
    return a;
}

WebAnswer DashboardLogout(SiteContext& ctx, const WebRequest& r) {
    if (const std::string* sid = FindValue(r.cookies, kAdminCookie); sid && sid->size() == 32)
        ctx.cache.Del(AdminKey(*sid));
    WebAnswer a = Redirect(std::string(kBase) + "dashboard.opn");
    a.headers.emplace_back("Set-Cookie", std::string(kAdminCookie) +
                                             "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    return a;
}

WebAnswer NotFound(const std::string& what) {
    return Page("Not found", "<p>" + Html(what) + "</p>", 404);
}

// A stored file by its record's id: the path comes from the database, never from the request.
WebAnswer StoredFile(SiteContext& ctx, const WebRequest& r, bool photo) {
    if (!Admin(ctx, r))
        return LoginForm("Log in to see this file.", false, 403);
    std::string id = Value(r.query, "id");
    if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
        return NotFound("No such file.");
    auto c = ctx.db.Acquire();
    auto row = photo ? c->QueryOne("SELECT photo_path FROM examinees WHERE id = ?",
                                   {static_cast<int64_t>(std::stoll(id))})
                     : c->QueryOne("SELECT stored_path FROM question_media WHERE id = ?",
                                   {static_cast<int64_t>(std::stoll(id))});
    if (!row || !(*row)[0])
        return NotFound("No such file.");
    fs::path path = fs::path(ctx.config.userDataDir) / *(*row)[0];
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec)
        return NotFound("The file is missing on the server.");
    if (size > kMaxServedBytes)
        return Page("Too large", "<p>This file is too large to be shown here.</p>", 413);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    WebAnswer a;
    a.contentType = MimeOfStored(path.string());
    a.body = data.str();
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "private, no-store");
    return a;
}

WebAnswer Template() {
    WebAnswer a;
    a.contentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    a.body = SampleTemplateXlsx();
    a.headers.emplace_back("Content-Disposition", "attachment; filename=\"questions.xlsx\"");
    return a;
}

} // namespace

bool IsPageTask(const std::string& task) {
    return task == "dashboard.opn" || task == "dashboard.login" || task == "dashboard.logout" ||
           task == "dashboard.media" || task == "dashboard.photo" ||
           task == "importquestion.template";
}

WebAnswer RunPageTask(SiteContext& ctx, const std::string& task, const WebRequest& request) {
    if (task == "dashboard.opn")
        return Dashboard(ctx, request);
    if (task == "dashboard.login")
        return DashboardLogin(ctx, request);
    if (task == "dashboard.logout")
        return request.method == "POST" ? DashboardLogout(ctx, request)
                                        : Redirect(std::string(kBase) + "dashboard.opn");
    if (task == "dashboard.media")
        return StoredFile(ctx, request, false);
    if (task == "dashboard.photo")
        return StoredFile(ctx, request, true);
    return Template();
}

WebAnswer StudentsPage(SiteContext& ctx, const WebRequest& request) {
    if (!Admin(ctx, request))
        return LoginForm("Log in as the administrator to see the examinees.", false);
    auto c = ctx.db.Acquire();
    std::ostringstream b;
    b << "<table><tr><th>Photo</th><th>Login</th><th>Name</th><th>Class</th></tr>";
    for (const auto& e : c->Query("SELECT id, login, name, class_name, photo_path FROM examinees"
                                  " ORDER BY login LIMIT 5000")) {
        b << "<tr><td>";
        if (e[4])
            b << "<img alt=\"\" src=\"" << kBase << "dashboard.photo&id=" << Html(e[0].value_or(""))
              << "\">";
        b << "</td><td>" << Html(e[1].value_or("")) << "</td><td>" << Html(e[2].value_or(""))
          << "</td><td>" << Html(e[3].value_or("")) << "</td></tr>";
    }
    b << "</table>";
    return Page("Examinees", b.str());
}

} // namespace site
