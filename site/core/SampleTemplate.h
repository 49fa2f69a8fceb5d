// The question template teachers download as a starting point.
#pragma once

#include <string>

namespace site {

// A real .xlsx with the header row and two example rows (one audio question, one video
// question). Throws SiteError when it cannot be produced.
std::string SampleTemplateXlsx();

} // namespace site
