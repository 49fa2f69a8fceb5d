// The one table of everything the site answers itself. The web server consults it as soon as a
// request's head has arrived: what is not in it goes to the web server behind; what is in it is
// admitted (or refused) before any body byte is read, then its body is read under the route's
// limit, in memory or into a temporary file.
//
// One line registers a route, for example
//   t.Add({.method = "GET", .path = "/exam/paper", .access = Access::Examinee, .handler = &Paper});
#pragma once

#include "site/core/WebMessage.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace site {

struct SiteContext;

// Who may call a route.
enum class Access {
    None,     // anybody (login pages, assets)
    Teacher,  // a live session of the uploader's login
    Upload,   // ... whose account holds the upload right
    Admin,    // a live dashboard session of an administrator; a POST also needs its form token
    Staff,    // a live dashboard session of a teacher or an administrator; the same form token
    Examinee, // a live examinee session
};

enum class BodyMode {
    Memory, // read whole into memory, then the form is parsed
    File,   // streamed into a temporary file; the form is parsed from the file
};

inline constexpr size_t kFormBody = 8u << 20;      // ordinary forms
inline constexpr size_t kTemplateBody = 65u << 20; // a 64 MiB question template and its form

using RouteHandler = WebAnswer (*)(SiteContext& ctx, const WebRequest& request);

// Why a request was refused.
enum class Denial {
    Method,          // the route takes another method
    Session,         // no live session of the route's kind
    Rights,          // the account lacks the right
    FormToken,       // a dashboard POST without its session's form token
    InitialPassword, // the administrator must first replace the initial password
    Replaced,        // a newer login of the same examinee ended this session
};

struct Route {
    const char* method = "GET";
    // index.php?option=com_exams&task=<task> when set; else the path ("/students.html"). A path
    // ending in '*' takes every path that starts with what stands before it.
    const char* task = "";
    const char* path = "";
    Access access = Access::None;
    size_t maxBody = kFormBody;
    BodyMode body = BodyMode::Memory;
    RouteHandler handler = nullptr;
    // An administrator who still has the initial password may call it.
    bool beforePasswordChange = false;
};

class RouteTable {
public:
    void Add(Route route);
    // The route of this method and target; when the target is known under another method only,
    // one of those (the caller refuses the method). nullptr: not the site's.
    const Route* Match(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query) const;
    const std::vector<Route>& All() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// What the web server needs of the site for each request it answers itself.
class WebSite {
public:
    virtual ~WebSite() = default;
    // No I/O (it runs on the server's I/O thread): the route of this head, nullptr to forward.
    virtual const Route* Match(const WebRequest& head) const = 0;
    // May block (runs on a worker): the answer that refuses the request before its body is
    // read, nullopt to go on. Loads the caller's session into the request.
    virtual std::optional<WebAnswer> Admit(const Route& route, WebRequest& head) = 0;
    // May block: the answer to the whole request. Never throws.
    virtual WebAnswer Run(const Route& route, WebRequest& request) = 0;
};

} // namespace site
