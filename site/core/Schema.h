// The site's tables, versioned. Migrate() brings any older database up to the latest version.
#pragma once

#include "site/core/Database.h"

namespace site {

constexpr int kSchemaLatest = 7;

// The version the database holds (0: none of our tables yet).
int SchemaVersion(DbConnection& c);
// Runs the missing migrations in order, up to target. Several backends may start together: a
// named server lock lets one migrate while the others wait. Each step is written so that a run
// cut off halfway can simply run again (table DDL commits on its own in MariaDB); the version
// row and the step's data changes are committed together. Throws SiteError when the database
// is newer than this program.
void Migrate(Database& db, int64_t adminQuotaBytes, int target = kSchemaLatest);

} // namespace site
