#include "site/core/SiteError.h"
