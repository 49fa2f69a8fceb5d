/*
 * Gives callers the uploader's version text, taken from TH_VERSION.
 */
#include "uploader/core/UploaderVersion.h"

namespace uploader {
const char* Version() {
    return TH_VERSION;
}
} // namespace uploader
