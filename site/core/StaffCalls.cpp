/*
 * Builds the JSON answers and refusals of the staff calls and enters their routes in the table; a
 * refusal passes through StaffJson too, so it carries the same two headers as a success.
 */
#include "site/core/StaffCalls.h"

#include "site/core/ClientTasks.h"

namespace site {

WebAnswer StaffJson(nlohmann::json j, int status) {
    WebAnswer a = JsonAnswer(std::move(j), status);
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

WebAnswer StaffRefusal(const CallRefusal& e) {
    nlohmann::json j{{"ok", false}, {"error", e.code}, {"message", e.what()}};
    // Without problems the key is left out altogether, not sent as null.
    if (!e.problems.is_null())
        j["problems"] = e.problems;
    return StaffJson(std::move(j), e.status);
}

void AddStaffRoutes(RouteTable& table, std::initializer_list<StaffRoute> routes, size_t maxBody) {
    for (const StaffRoute& r : routes)
        table.Add({.method = r.method,
                   .task = r.task,
                   .access = Access::Staff,
                   .maxBody = maxBody,
                   .handler = r.handler});
}

} // namespace site
