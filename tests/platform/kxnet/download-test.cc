// The download functions against the local stand-in web service: what arrives, and that every
// kind of failure is reported as one and leaves nothing half-written behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/kxnet/xo-client.h"
#include "tests/support/webstub/web-stub.h"

namespace {

// Write callback for the memory form: appends size*count bytes to the std::string in user_data and
// returns that count, meaning every byte was taken (compare the callback returning 0 below).
size_t Append(const void* data, size_t size, size_t count, Xo_Client::XoNet::DownCb* record) {
  static_cast<std::string*>(record->user_data)->append(static_cast<const char*>(data), size * count);
  return size * count;
}

// True when stat() succeeds, that is, when something exists at path.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DownloadTest : public ::testing::Test {
 protected:
  // Init gives the client a web host before any download, and the stub must be running. Each test
  // gets a fresh mkdtemp folder, so the file checks see only that test's output.
  void SetUp() override {
    Xo_Client::Init("http://127.0.0.1");
    ASSERT_TRUE(stub_.running());
    char pattern[] = "/tmp/xo-download-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the temporary folder with everything in it, including files a failed test left behind.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Downloads url into *body through Append. cap is the size limit passed to downLoad; the tests
  // use 0 where no limit should apply.
  Xo_Client::XoResponse ToMemory(const std::string& url, std::string* body, int64_t cap = 0) {
    Xo_Client::XoNet::DownCb record;
    record.write = &Append;
    record.user_data = body;
    return Xo_Client::XoNet::downLoad(url, &record, cap, 0);
  }

  webstub::WebStub stub_;
  std::string dir_;
};

TEST_F(DownloadTest, MemoryFormDeliversTheWholeBody) {
  std::string body;
  const auto response = ToMemory(stub_.api_base() + "/webConfigs", &body);
  EXPECT_EQ(response.status_code, 200) << response.error;
  // The memory form returns the whole JSON body, so the "configs" key is found in it.
  EXPECT_NE(body.find("\"configs\""), std::string::npos) << body;

  std::string image;
  EXPECT_EQ(ToMemory(stub_.base_url() + "/image/logo.png", &image).status_code, 200);
  // Bytes 1 to 3 of a PNG file spell "PNG", so a binary body also arrives intact.
  EXPECT_EQ(image.substr(1, 3), "PNG");
}

TEST_F(DownloadTest, MemoryFormFailures) {
  struct Case {
    const char* mode;
    int64_t cap;
    long status;  // what the response reports
  };
  // A server error (its status kept for the log), a body cut short, a body over the cap, a
  // redirect to a local file.
  for (const Case& c : {Case{"error500", 0, 500}, Case{"truncated", 0, 0},
                        Case{"huge", 1024 * 1024, 0}, Case{"redirect-file", 0, 0}}) {
    // Each mode switches what the stub answers on this path until it is changed again.
    ASSERT_TRUE(stub_.SetMode("/goapi/webConfigs", c.mode));
    std::string body;
    const auto response = ToMemory(stub_.api_base() + "/webConfigs", &body, c.cap);
    // Only the server error keeps its status; the other failures report 0, and every one sets an
    // error message.
    EXPECT_EQ(response.status_code, c.status) << c.mode;
    EXPECT_FALSE(response.error.empty()) << c.mode;
    // A redirect to a local file must not pull that file's contents into the body.
    EXPECT_EQ(body.find("/etc/passwd"), std::string::npos);
  }
  std::string body;
  // Other schemes, an empty URL and one without a scheme all fail, and body stays empty across the
  // loop, so none of them wrote anything.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "", "127.0.0.1/x"}) {
    EXPECT_NE(ToMemory(url, &body).status_code, 200) << url;
  }
  EXPECT_TRUE(body.empty());
}

TEST_F(DownloadTest, WriteFunctionTakingLessAbortsTheTransfer) {
  Xo_Client::XoNet::DownCb record;
  // Returning fewer bytes than offered, here 0, must end the transfer as a failure.
  record.write = [](const void*, size_t, size_t, Xo_Client::XoNet::DownCb*) -> size_t { return 0; };
  EXPECT_NE(Xo_Client::XoNet::downLoad(stub_.api_base() + "/webConfigs", &record, 0, 0).status_code,
            200);
}

// Records the progress callbacks: how many came, the last fraction, whether a fraction ever went
// down, and after how many calls to ask for a stop (-1 for never).
struct Progress {
  int calls = 0;
  double last = -1;
  bool monotonic = true;
  int stop_after = -1;
};

int OnProgress(void* context, double fraction) {
  auto* progress = static_cast<Progress*>(context);
  if (fraction < progress->last) progress->monotonic = false;
  progress->last = fraction;
  ++progress->calls;
  // A nonzero return asks the download to stop: with stop_after 0, the first call already returns
  // 1.
  return progress->stop_after >= 0 && progress->calls > progress->stop_after ? 1 : 0;
}

// The file form takes a destination path, whether an existing file may be replaced, the size cap,
// and an optional progress callback with its context.
TEST_F(DownloadTest, FileFormWritesTheFileAndReportsProgress) {
  const std::string path = dir_ + "/XoNotes.exe";
  Progress progress;
  const auto response = Xo_Client::XoNet::downLoad(stub_.base_url() + "/download/XoNotes.exe", path,
                                                   true, 0, &OnProgress, &progress);
  ASSERT_EQ(response.status_code, 200) << response.error;
  // The served file holds exactly this short text, and the progress fractions must rise to exactly
  // 1.0.
  EXPECT_EQ(ReadFile(path), "MZXoNotes.exe");
  EXPECT_GT(progress.calls, 0);
  EXPECT_TRUE(progress.monotonic);
  EXPECT_DOUBLE_EQ(progress.last, 1.0);

  // Replacing an existing file works; refusing to replace leaves it alone.
  ASSERT_EQ(Xo_Client::XoNet::downLoad(stub_.base_url() + "/download/XoNotes.exe", path, true, 0,
                                       nullptr, nullptr)
                .status_code,
            200);
  // Replaces the download with local content so the refused replace below can be seen to leave it
  // untouched.
  std::ofstream(path) << "mine";
  EXPECT_NE(Xo_Client::XoNet::downLoad(stub_.base_url() + "/download/XoNotes.exe", path, false, 0,
                                       nullptr, nullptr)
                .status_code,
            200);
  EXPECT_EQ(ReadFile(path), "mine");
}

TEST_F(DownloadTest, FailedFileDownloadsLeaveNoFile) {
  const std::string url = stub_.base_url() + "/download/XoPlayer.exe";
  const std::string path = dir_ + "/XoPlayer.exe";
  // A server error and a body cut short must both fail.
  for (const char* mode : {"error500", "truncated"}) {
    ASSERT_TRUE(stub_.SetMode("/download/XoPlayer.exe", mode));
    EXPECT_NE(Xo_Client::XoNet::downLoad(url, path, true, 0, nullptr, nullptr).status_code, 200)
        << mode;
  }
  ASSERT_TRUE(stub_.SetMode("/download/XoPlayer.exe", "ok"));
  // Over the cap, and stopped by the progress function.
  EXPECT_NE(Xo_Client::XoNet::downLoad(url, path, true, 4, nullptr, nullptr).status_code, 200);
  Progress stop;
  // stop_after 0 makes OnProgress ask for a stop on its first call.
  stop.stop_after = 0;
  EXPECT_NE(Xo_Client::XoNet::downLoad(url, path, true, 0, &OnProgress, &stop).status_code, 200);
  // No destination, partial or temporary file is left in the folder.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir_ + "')\"").c_str()), 0);
  EXPECT_FALSE(Exists(path));
}

}  // namespace
