#pragma once

namespace uploader {
// Version text of the uploader.
const char* Version();
} // namespace uploader
