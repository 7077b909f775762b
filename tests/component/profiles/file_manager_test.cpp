/*
 * Drives the rule-set file downloader against a local TLS test backend and a temporary folder,
 * then checks what lands on disk, which requests were made and what was logged. Each test builds a
 * manager with testing::files_in over the fixture's RuleSets folder. Some pass options such as a
 * body limit or a timeout. testing::run drives the manager's coroutines to completion. download
 * yields the written path or an error whose message is compared verbatim, and download_all yields
 * a URL-to-path map of the entries that succeeded while reporting progress through a callback.
 */
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "profiles_test_support.hpp"

namespace tarvelo::service {
namespace {

using testing::Reply;
using testing::TestBackend;

class FileManagerTest : public ::testing::Test {
 protected:
  // Builds an absolute URL on the test backend, so tests name only the path.
  std::string url(std::string_view path) const { return backend_.origin() + std::string(path); }
  TestBackend backend_;
  testing::TempDir tmp_;
  // Declared after tmp_ because members are initialized in declaration order and this path is
  // built from it.
  std::filesystem::path dir_ = tmp_ / "Tarvelo" / "RuleSets";
};

TEST_F(FileManagerTest, DownloadsOnceAndCountsAFileInPlaceAsCached) {
  backend_.on("GET", "/f/a.srs", Reply::bytes(200, std::string("SRS\x01\x00\x02", 6)));
  auto files = testing::files_in(dir_);
  testing::LogCapture logs("debug");
  // All three entries name one file: the first two share a URL and the third uses another URL for
  // the same name. Only the first should reach the network, and the other two should count as
  // already cached.
  std::vector<DownloadEntry> entries = {{url("/f/a.srs"), "a.srs"}, {url("/f/a.srs"), "a.srs"},
                                        {url("/other/a.srs"), "a.srs"}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  // The callback receives (handled, total) after every entry, the cached ones included, which
  // gives the three steps checked below.
  auto done = testing::run(files->download_all(entries, [&](std::uint32_t h, std::uint32_t t) {
    progress.emplace_back(h, t);
  }));
  EXPECT_EQ(backend_.count("GET", "/f/a.srs"), 1u);
  EXPECT_EQ(backend_.count("GET", "/other/a.srs"), 0u);
  // The map is keyed by URL, so the repeated first URL collapses and two keys remain, both
  // pointing at the same file.
  EXPECT_EQ(done.size(), 2u);
  // The second URL is satisfied by the file already on disk, which is why its request count above
  // is zero.
  EXPECT_EQ(done.at(url("/other/a.srs")), dir_ / "a.srs");
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(testing::slurp(dir_ / "a.srs"), std::string("SRS\x01\x00\x02", 6));
  EXPECT_EQ(testing::names_in(dir_), (std::set<std::string>{"a.srs"}));  // no temporary file left
  EXPECT_EQ(logs.matching("Downloading SRS: ").size(), 1u);
  EXPECT_EQ(logs.matching("SRS file already cached: a.srs").size(), 2u);
  // No credentials go to file hosts.
  auto req = backend_.requests("GET", "/f/a.srs").at(0);
  EXPECT_FALSE(req.has_header("X-Device-API-Key"));
  EXPECT_FALSE(req.has_header("Authorization"));
}

TEST_F(FileManagerTest, FailuresLeaveNoFileAndSayWhatFailed) {
  backend_.on("GET", "/f/missing.srs", Reply::json(404, R"({"error":"nope"})"));
  backend_.on("GET", "/f/teapot.srs", Reply::empty(599));
  backend_.on("GET", "/f/big.srs", Reply::bytes(200, std::string(4096, 'x')));
  backend_.on("GET", "/f/empty.srs", Reply::empty(200));
  // With a 1024-byte limit the 4096-byte body is too large. The other replies cover a known error
  // status, a status with no standard reason phrase, and a success with no body.
  RuleSetFileManagerOptions options;
  options.max_body_bytes = 1024;
  auto files = testing::files_in(dir_, options);
  struct Case {
    std::string path;
    std::string error;
  };
  // Each message names the cause and the full URL; 599 has no reason phrase, so the text carries a
  // placeholder in its place.
  const std::vector<Case> cases = {
      {"/f/missing.srs", "HTTP 404 Not Found downloading " + url("/f/missing.srs")},
      {"/f/teapot.srs", "HTTP 599 <unknown status code> downloading " + url("/f/teapot.srs")},
      {"/f/big.srs", "body of " + url("/f/big.srs") + " exceeds 1024 bytes"},
      {"/f/empty.srs", "empty body downloading " + url("/f/empty.srs")},
  };
  for (const auto& c : cases) {
    auto r = testing::run(files->download(url(c.path), "x.srs"));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
    // Every failure, including one where part of a body was already read, must leave the folder
    // empty, with no partial or temporary file.
    EXPECT_TRUE(testing::names_in(dir_).empty()) << c.path;
  }
  // Names that are not plain file names never reach the file system.
  for (std::string name : {"../x.srs", "a/b.srs", ".srs", "x.txt", ""}) {
    auto r = testing::run(files->download(url("/f/big.srs"), name));
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find("unsafe rule-set file name"), std::string::npos);
  }
  // The one GET came from the big-body case; the five name checks added none, so unusable names
  // are rejected before any request is made.
  EXPECT_EQ(backend_.count("GET", "/f/big.srs"), 1u);
  // "../x.srs" would have resolved to the cache folder's parent, and nothing was written there.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "Tarvelo" / "x.srs"));
}

TEST_F(FileManagerTest, FollowsAtMostFiveRedirectsAndOnlyOverHttps) {
  backend_.on("GET", "/f/final.srs", Reply::bytes(200, "DATA"));
  // /r1 points at the final file and each /rN points at /r(N-1), so /rN needs N redirects. /r5
  // needs five and succeeds, while /r6 needs six, one more than allowed.
  for (int i = 1; i <= 6; ++i) {
    Reply hop = Reply::empty(302);
    hop.headers.emplace_back("Location", i == 1 ? url("/f/final.srs") : url("/r" + std::to_string(i - 1)));
    backend_.on("GET", "/r" + std::to_string(i), hop);
  }
  // A second backend without TLS, reached only through the redirect at /down.srs or by naming it
  // directly.
  TestBackend plain({.tls = false});
  plain.on("GET", "/p.srs", Reply::bytes(200, "PLAIN"));
  Reply downgrade = Reply::empty(301);
  downgrade.headers.emplace_back("Location", plain.origin() + "/p.srs");
  backend_.on("GET", "/down.srs", downgrade);

  auto files = testing::files_in(dir_);
  auto five = testing::run(files->download(url("/r5"), "five.srs"));
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(testing::slurp(*five), "DATA");
  auto six = testing::run(files->download(url("/r6"), "six.srs"));
  ASSERT_FALSE(six);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "six.srs"));

  auto down = testing::run(files->download(url("/down.srs"), "down.srs"));
  ASSERT_FALSE(down);  // https named, http not allowed on the way
  // The downgrade is refused before the plain backend is contacted at all.
  EXPECT_EQ(plain.count("GET", "/p.srs"), 0u);
  auto http = testing::run(files->download(plain.origin() + "/p.srs", "p.srs"));
  ASSERT_TRUE(http) << http.error().message();  // the rule itself names http
  EXPECT_EQ(testing::slurp(dir_ / "p.srs"), "PLAIN");
  // A scheme other than http or https is refused.
  auto other = testing::run(files->download("file:///etc/hostname.srs", "h.srs"));
  EXPECT_FALSE(other);
}

TEST_F(FileManagerTest, TheTimeOutCoversTheWholeRequest) {
  // The stalled route sends nothing, so only a timeout can end the request.
  backend_.on("GET", "/f/stall.srs", Reply::stall());
  // The trickle sends its 64 bytes one at a time in 50 ms steps, about 3.2 s in all. No single gap
  // reaches the 300 ms limit, so only a limit on the whole request stops it.
  backend_.on("GET", "/f/trickle.srs", Reply::bytes(200, std::string(64, 't')).slowly(1, std::chrono::milliseconds(50)));
  RuleSetFileManagerOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto files = testing::files_in(dir_, options);
  testing::LogCapture logs("warn");
  // A null callback is accepted. Both entries fail, so the map is empty, each failure is logged at
  // warn level, and no file is left.
  auto done = testing::run(files->download_all({{url("/f/stall.srs"), "stall.srs"}, {url("/f/trickle.srs"), "trickle.srs"}},
                                               nullptr));
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(logs.matching("Failed to download ").size(), 2u);
  EXPECT_TRUE(testing::names_in(dir_).empty());
}

TEST_F(FileManagerTest, RecreatesTheFolderAndRefetchesWhatIsNotAUsableFile) {
  backend_.on("GET", "/f/a.srs", Reply::bytes(200, "A"));
  auto files = testing::files_in(dir_);
  // The folder is removed after the manager exists, so the download has to create it again rather
  // than rely on setup.
  std::filesystem::remove_all(dir_);  // deleted while the service runs
  auto r = testing::run(files->download(url("/f/a.srs"), "a.srs"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::slurp(dir_ / "a.srs"), "A");

  // A zero-length file under the target name does not count as cached; it is fetched again and
  // overwritten.
  std::ofstream(dir_ / "empty.srs").close();  // left empty by an earlier failure
  backend_.on("GET", "/f/empty.srs", Reply::bytes(200, "E"));
  ASSERT_TRUE(testing::run(files->download(url("/f/empty.srs"), "empty.srs")));
  EXPECT_EQ(testing::slurp(dir_ / "empty.srs"), "E");

  // A directory under the target name is neither taken as cached nor replaced: the download fails
  // and the directory stays.
  std::filesystem::create_directory(dir_ / "dir.srs");  // a folder is not a cached file
  EXPECT_FALSE(testing::run(files->download(url("/f/a.srs"), "dir.srs")));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dir.srs"));
}

}  // namespace
}  // namespace tarvelo::service
