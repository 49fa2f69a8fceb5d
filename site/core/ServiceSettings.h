// Settings of the backend program's two servers, from conf/web.json and conf/proxy.json.
//
// web.json:   {"listen": "0.0.0.0:5858", "fileListen": "0.0.0.0:15858", "headTimeoutMs",
//              "bodyTimeoutMs", "bodyMinBytesPerSecond", "maxHeadBytes", "maxHeadFields",
//              "maxConnectionsPerAddress", "maxConnections", "readTimeoutMs",
//              "writeTimeoutMs", "maxBodyBytes", "maxTemplateBodyBytes", "threads", "maxQueued",
//              "keepAliveMax", "keepAliveTimeoutMs", "keepAliveIdleMax" (read, no longer
//              used), "fileReadTimeoutMs", "fileMaxConnections"}
// proxy.json: {"listen", "upstream": "127.0.0.1:58580", "connectTimeoutMs", "idleTimeoutMs",
//              "maxConnections"}
// The web port's address comes from web.json "listen", else from proxy.json "listen" (where
// the forwarder kept it), else 0.0.0.0:5858.
#pragma once

#include "site/core/FileService.h"
#include "site/core/WebServer.h"

#include <string>

namespace site {

struct ServiceSettings {
    WebServerOptions web;
    FileServiceOptions files;
};

// Throws SiteError naming the file and the key at fault.
ServiceSettings LoadServiceSettings(const std::string& webJsonPath,
                                    const std::string& proxyJsonPath);

} // namespace site
