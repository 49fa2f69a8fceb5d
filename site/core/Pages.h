// What the site serves to a browser besides the dashboard: the question template download.
#pragma once

#include "site/core/ClientTasks.h"

namespace site {

bool IsPageTask(const std::string& task);
WebAnswer RunPageTask(SiteContext& ctx, const std::string& task, const WebRequest& request);

} // namespace site
