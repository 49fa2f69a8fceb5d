// The pages the site serves to a browser: the administrator's dashboard (login, lists of
// users, questions with their media, examinees with photos), /students.html, the files behind
// them and the question template download.
#pragma once

#include "site/core/ClientTasks.h"

namespace site {

inline constexpr const char* kAdminCookie = "THADMIN";

bool IsPageTask(const std::string& task);
WebAnswer RunPageTask(SiteContext& ctx, const std::string& task, const WebRequest& request);
WebAnswer StudentsPage(SiteContext& ctx, const WebRequest& request);

} // namespace site
