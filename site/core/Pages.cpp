/*
 * Serves the sample question workbook as a download named questions.xlsx. The route sets no access
 * level, so the default None applies and anybody may fetch it.
 */
#include "site/core/Pages.h"

#include "site/core/SampleTemplate.h"

namespace site {

namespace {

WebAnswer Template(SiteContext&, const WebRequest&) {
    WebAnswer a;
    a.contentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    a.body = SampleTemplateXlsx();
    a.headers.emplace_back("Content-Disposition", "attachment; filename=\"questions.xlsx\"");
    return a;
}

} // namespace

void AddPageRoutes(RouteTable& t) {
    t.Add({.method = "GET", .task = "importquestion.template", .handler = &Template});
}

} // namespace site
