// The examinee's page: the server's root leads to it; its HTML, script and style sheet are built
// into the program from site/web (exam.*). The page talks to the examinee calls under /exam/api/.
#pragma once

#include "site/core/Routes.h"

#include <string>
#include <string_view>

namespace site {

// GET / and /exam (to the page), /exam/ (the page), /exam/asset/<name> (its script and style).
void AddExamPageRoutes(RouteTable& table);

// The file's bytes and its content type; empty when there is no such file.
std::string_view ExamAsset(const std::string& name, std::string& contentType);

} // namespace site
