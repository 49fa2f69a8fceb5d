// What the site serves to a browser besides the dashboard: the question template download.
#pragma once

#include "site/core/ClientTasks.h"

namespace site {

void AddPageRoutes(RouteTable& table);

} // namespace site
