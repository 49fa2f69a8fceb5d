// Papers in the dashboard: a teacher's own (the administrator's: all), built from questions
// picked from the bank and questions drawn per kind, published as a copy that later edits of
// the bank leave alone, with access codes for the examinees of their classes.
#pragma once

#include "site/core/Database.h"
#include "site/core/Routes.h"

#include <cstdint>
#include <string>

namespace site {

// The paper calls (dashboard.papers, .paper, .bank, .papersave, .paperstate, .paperdelete,
// .papercodes, .paperresults) into the site's table.
void AddPaperRoutes(RouteTable& table);

// The questions one examinee sees, drawn from a seed: attempts.layout, JSON
// [{"q": paper_questions id, "o": [option indexes in shown order]}]. The questions picked by
// hand come first, in their order (shuffled when asked), then each draw's count of its pool.
// The same seed gives the same layout for as long as the published copy stands.
std::string PaperLayout(DbConnection& c, int64_t paperId, uint64_t seed, bool shuffleQuestions,
                        bool shuffleOptions);

// The stored form of an access code as an examinee types it: case, blanks and dashes do not
// count. Hex HMAC-SHA-256 under the site's code key (made on first use, in site_secrets).
std::string AccessCodeHash(DbConnection& c, const std::string& typed);

} // namespace site
