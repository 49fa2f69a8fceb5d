#include "site/core/ExamPage.h"

#include "site/core/ClientTasks.h"

namespace site {

namespace {

// The page loads its own script and style only, talks to its own server only, and may show
// the server's media and its own recordings (blob: URLs of the recorder).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

void Harden(WebAnswer& a, const char* cache) {
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", cache);
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
}

WebAnswer ToPage(SiteContext&, const WebRequest&) {
    WebAnswer a;
    a.status = 303;
    a.contentType = "text/plain; charset=utf-8";
    a.body = "see /exam/";
    a.headers.emplace_back("Location", "/exam/");
    Harden(a, "no-store");
    return a;
}

WebAnswer Page(SiteContext&, const WebRequest&) {
    WebAnswer a;
    a.body = std::string(ExamAsset("exam.html", a.contentType));
    a.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    // The microphone is for the spoken answers of this page only; nothing else is asked for.
    a.headers.emplace_back("Permissions-Policy",
                           "microphone=(self), camera=(), geolocation=(), payment=()");
    Harden(a, "no-store");
    return a;
}

WebAnswer Asset(SiteContext&, const WebRequest& r) {
    constexpr std::string_view prefix = "/exam/asset/";
    const std::string name = r.path.substr(prefix.size());
    WebAnswer a;
    std::string_view body =
        name == "exam.html" ? std::string_view() : ExamAsset(name, a.contentType);
    if (body.empty()) {
        a = JsonAnswer({{"ok", false}, {"error", "not-found"}, {"message", "No such file."}}, 404);
        Harden(a, "no-store");
        return a;
    }
    a.body = std::string(body);
    // Revalidated on every load, so a new program's page never runs an old script.
    Harden(a, "no-cache");
    return a;
}

} // namespace

void AddExamPageRoutes(RouteTable& t) {
    t.Add({.method = "GET", .path = "/", .handler = &ToPage});
    t.Add({.method = "GET", .path = "/exam", .handler = &ToPage});
    t.Add({.method = "GET", .path = "/exam/", .handler = &Page});
    t.Add({.method = "GET", .path = "/exam/asset/*", .handler = &Asset});
}

} // namespace site
