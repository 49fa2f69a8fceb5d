/*
 * Finds the route for a request by scanning the table in the order of registration, so an earlier
 * route wins over a later one that also fits.
 */
#include "site/core/Routes.h"

#include <cstring>

namespace site {

void RouteTable::Add(Route route) {
    routes_.push_back(route);
}

namespace {

const std::string* Find(const std::vector<std::pair<std::string, std::string>>& list,
                        const char* name) {
    for (const auto& [k, v] : list)
        if (k == name)
            return &v;
    return nullptr;
}

// "/a*" compares the first two characters, so it takes "/a" and "/a/b"; a path shorter than the
// prefix does not match.
bool PathMatches(const char* pattern, const std::string& path) {
    const size_t n = std::strlen(pattern);
    if (n > 0 && pattern[n - 1] == '*')
        return path.compare(0, n - 1, pattern, n - 1) == 0;
    return path == pattern;
}

} // namespace

const Route*
RouteTable::Match(const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& query) const {
    const std::string* task = nullptr;
    if (path == "/index.php") {
        const std::string* option = Find(query, "option");
        if (option && *option == "com_exams")
            task = Find(query, "task");
    }
    const Route* other = nullptr;
    for (const Route& r : routes_) {
        // A route with a task is matched by task alone and its path is ignored; task stays null
        // unless the request is /index.php with option=com_exams.
        const bool target = *r.task ? task && *task == r.task : PathMatches(r.path, path);
        if (!target)
            continue;
        if (method == r.method)
            return &r;
        // Remembers the first route with the right target but another method, while the scan goes
        // on for an exact one.
        if (!other)
            other = &r;
    }
    return other;
}

} // namespace site
