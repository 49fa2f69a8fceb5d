// What the dashboard's calls for teachers and the administrator share: refusals with their
// own code and status, JSON answers that are never cached, the wrapper that answers a refusal,
// and their registration in the site's table.
#pragma once

#include "site/core/Routes.h"
#include "site/core/SiteError.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>

namespace site {

struct SiteContext;

// A refusal of a staff call; problems (when not null) goes into the answer as it is.
struct CallRefusal : SiteError {
    CallRefusal(std::string code, const std::string& message, int status,
                nlohmann::json problems = nullptr)
        : SiteError(message), code(std::move(code)), status(status), problems(std::move(problems)) {
    }
    std::string code;
    int status;
    nlohmann::json problems;
};

// A JSON answer of the dashboard's calls (nosniff, never cached).
WebAnswer StaffJson(nlohmann::json j, int status = 200);
// {"ok":false,"error","message"[,"problems"]} with the refusal's status.
WebAnswer StaffRefusal(const CallRefusal& e);

template <WebAnswer (*Handler)(SiteContext&, const WebRequest&)>
WebAnswer StaffCall(SiteContext& ctx, const WebRequest& r) {
    try {
        return Handler(ctx, r);
    } catch (const CallRefusal& e) {
        return StaffRefusal(e);
    }
}

struct StaffRoute {
    const char* method;
    const char* task;
    RouteHandler handler;
};
// Each a dashboard task of Access::Staff with bodies up to maxBody.
void AddStaffRoutes(RouteTable& table, std::initializer_list<StaffRoute> routes,
                    size_t maxBody = kFormBody);

} // namespace site
