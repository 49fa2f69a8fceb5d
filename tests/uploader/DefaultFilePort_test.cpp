// The uploader sends files to port 15858 of the server's host unless told otherwise. The test
// binds the real port (on a loopback address of its own), which a running stack's backend
// holds on every address: it runs with the stack's tests, one at a time.
#include "uploader/core/SocketUploader.h"

#include "tests/support/FileReceiver.h"
#include "tests/support/TestSupport.h"
#include "uploader/core/Session.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(SocketUploaderPort, DefaultPortIs15858) {
    const char* address = "127.0.0.5";
    testsupport::TempDir store, dir;
    testsupport::FileReceiver receiver(address, uploader::FileServicePort, store.path());
    uploader::SetFileServiceTargetPort(0);
    uploader::SetBaseURL(std::string("http://") + address + ":5858/");
    std::ofstream(dir / "b.mp3", std::ios::binary) << std::string(5000, 'b');
    EXPECT_FALSE(performUpload(dir / "b.mp3", "tok", "key", nullptr));
    ASSERT_TRUE(receiver.WaitForTransfers(1));
    EXPECT_TRUE(receiver.Transfers().at(0).complete);
}

} // namespace
