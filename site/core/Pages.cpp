#include "site/core/Pages.h"

#include "site/core/SampleTemplate.h"

namespace site {

bool IsPageTask(const std::string& task) {
    return task == "importquestion.template";
}

WebAnswer RunPageTask(SiteContext&, const std::string&, const WebRequest&) {
    WebAnswer a;
    a.contentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    a.body = SampleTemplateXlsx();
    a.headers.emplace_back("Content-Disposition", "attachment; filename=\"questions.xlsx\"");
    return a;
}

} // namespace site
