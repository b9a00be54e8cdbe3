// The update cycle of the whole program on the memory backend: the loop's schedule, checks from the tray and
// the page, what a check stores and what it writes to standard error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "context/app_context.hpp"
#include "context/assets/asset_table.hpp"
#include "core/state.hpp"
#include "platform/app.hpp"
#include "platform/memory/memory_backend.hpp"
#include "platform/updater.hpp"
#include "release.hpp"
#include "services/updates/updates.hpp"
#include "shell/dispatcher.hpp"
#include "shell/windows.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::kManifestUrl;
using testing::kPackageUrl;
using testing::manifest_for;
using testing::ReleaseHost;
using testing::Signer;

// The line a check writes to standard error when it ends without a new release, either because
// there is none or because the check failed. failed_lines counts how often it appears, so each
// ended check can be counted.
const std::string kFailedLine = "업데이트: 새 판 없음 또는 확인 실패\n";
// These are 21 bytes: "MZ", one byte, a NUL and 17 letters. The explicit length keeps the embedded
// NUL, which the const char* constructor would stop at. The tests can then compare stored bytes
// exactly.
const std::string kPackage = std::string("MZ\x90\0the new installer", 21);

// The program as run() starts it, with the release key of the test in place of the built-in one, on a main
// thread of its own.
class UpdatingProgram {
 public:
  // The backend and host are public so that tests can drive the clock, the tray, page calls and
  // the host's answers directly.
  memory::MemoryBackend backend;
  ReleaseHost host;

  // Every HTTP request of the backend goes to host.serve through this. The lambda captures this,
  // so the object must outlive the program, which the destructor ensures by ending it.
  explicit UpdatingProgram(std::string pubkey) : pubkey_(std::move(pubkey)) {
    backend.set_http_handler([this](const HttpRequest& r) { return host.serve(r); });
  }

  // Runs the program on the backend's own main thread. It returns once setup has run and the App
  // pointer is known, so the tests can reach the state right after start.
  void start() {
    // The promise is shared because the outer lambda and the setup lambda both copy it. The setup
    // lambda may run after start's locals would otherwise be gone.
    auto ready = std::make_shared<std::promise<App*>>();
    auto app_future = ready->get_future();
    // The future is kept so the destructor can wait for the program to end.
    ended_ = backend.start_program([this, ready] {
      AppBuilder builder(backend);
      (void)builder.state_register(std::make_shared<St>());
      builder.invoke_handler(handle_invoke);
      // The promise is set only after setup_app returns, so a test never sees an App whose setup
      // is still running.
      builder.setup([ready](App& app) {
        auto done = setup_app(app);
        ready->set_value(&app);
        return done;
      });
      auto context = build_app_context(make_asset_table(), IconMetrics{32, 32});
      // If the context cannot be built, the program exits with 101 instead of running.
      if (!context) backend.process_exit(101);
      // Replaces the updater's public key with the test key, so packages signed by the test's
      // Signer verify and no built-in key is used.
      context->config.plugin_settings["updater"]["pubkey"] = pubkey_;
      auto app = App::build(std::move(builder), std::move(context).value());
      if (!app) backend.process_exit(101);
      // The value run returns becomes the program's exit code.
      backend.process_exit((*app)->run(handle_run_event));
    });
    // The 60 s are measured on the real clock, not on the backend's clock, which the tests advance
    // by hand.
    ASSERT_EQ(app_future.wait_for(60s), std::future_status::ready) << "the program did not start";
    app_ = app_future.get();
    // Gives the main window a page address before any test makes a page call to it.
    backend.set_page_url("main", "https://app.velmora.example/home");
  }

  // Releasing the host first lets a check that is blocked in serve on a held manifest return. Only
  // then is the tray's quit chosen, and the program's end is awaited only if start got an App.
  ~UpdatingProgram() {
    host.release();
    if (app_ != nullptr) {
      backend.menu_select("quit");
      EXPECT_EQ(ended_.wait_for(60s), std::future_status::ready) << "the program did not end";
    }
  }

  // The state registered in start. It is valid only after start has returned an App.
  St& st() { return *app_->state_get<St>(); }
  App& app() { return *app_; }

  // Counts each full occurrence of kFailedLine in everything written to standard error so far. For
  // example, two ended checks give 2.
  std::size_t failed_lines() const {
    const std::string text = backend.stderr_text();
    std::size_t n = 0;
    // Searching again from at + 1 finds the next occurrence. The line starts with a non-newline
    // character and ends with a newline, so two occurrences cannot overlap.
    for (auto at = text.find(kFailedLine); at != std::string::npos; at = text.find(kFailedLine, at + 1)) ++n;
    return n;
  }
  // The pauses of six hours that the loop has begun.
  std::size_t pauses() const { return backend.sleeps_begun(6h); }
  // Waits until the loop has begun its n-th pause and sleeps in it.
  bool wait_pause(std::size_t n) { return backend.wait_sleeps_begun(6h, n); }
  // Waits until no check runs.
  bool wait_idle() {
    // The deadline is on the real clock. The flag is read under its lock once a millisecond until
    // it is false or 10 s have passed.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (!*st().update_check_running.lock()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Copies the waiting version and package bytes out while the lock is held, so the caller gets a
  // snapshot and never holds the lock.
  std::optional<std::pair<std::string, std::string>> pending() {
    auto slot = st().pending_update.lock();
    if (!slot->has_value()) return std::nullopt;
    return std::pair{(*slot)->update.version, std::string((*slot)->bytes.begin(), (*slot)->bytes.end())};
  }

 private:
  // The key put into the updater settings in start.
  std::string pubkey_;
  // Null until start has received the App from setup. The destructor uses this to tell whether
  // there is a program to quit.
  App* app_ = nullptr;
  // Becomes ready when the program's main thread has ended.
  std::future<memory::ProcessEnded> ended_;
};

// The program is built in SetUp but not started, so each test can set up the host before the first
// check runs at start.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here needs real signatures, so it is skipped when the minisign tool is missing.
    if (!signer.ready()) GTEST_SKIP() << "the minisign tool is not installed";
    program = std::make_unique<UpdatingProgram>(signer.pubkey());
  }
  // Serves a release of `version` whose package is signed by the test's key.
  void publish(const std::string& version) {
    // The manifest entry carries a signature of kPackage made with the same key the program was
    // given, so this release passes verification.
    program->host.set_manifest(200, manifest_for(version, signer.sign(kPackage)).dump());
    program->host.set_package(200, kPackage);
  }

  Signer signer;
  std::unique_ptr<UpdatingProgram> program;
};

// ---- The schedule

TEST_F(UpdateCheck, ChecksAtStartThenSixHoursAfterEachCheckEnds) {
  auto& p = *program;
  // A 204 means no release is offered, so each check ends with the failed line.
  p.host.set_manifest(204, "");
  p.start();
  // The first pause begins only after the check at start has ended, so by now exactly one manifest
  // request and one line are expected.
  ASSERT_TRUE(p.wait_pause(1));
  EXPECT_EQ(p.host.count(kManifestUrl), 1u);
  EXPECT_EQ(p.backend.stderr_text(), kFailedLine);
  // Counts bytes in UTF-8, not characters.
  EXPECT_EQ(kFailedLine.size(), 50u);

  // 21599 s is 6 h less 1 s. The 50 ms of real time give the loop a chance to check early if it
  // were going to.
  p.backend.advance(21599s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.host.count(kManifestUrl), 1u) << "checked before six hours had passed";
  // This brings the pause to exactly 6 h, so the second check runs and the loop begins its second
  // pause.
  p.backend.advance(1s);
  ASSERT_TRUE(p.wait_pause(2));
  EXPECT_EQ(p.host.count(kManifestUrl), 2u);
  EXPECT_EQ(p.failed_lines(), 2u);
}

TEST_F(UpdateCheck, TheIntervalRunsFromTheEndOfALongCheck) {
  auto& p = *program;
  // The first manifest request takes an hour of the clock.
  std::atomic<bool> first = true;
  // The handler replaces the one installed by the constructor for this test only.
  p.backend.set_http_handler([&](const HttpRequest& r) {
    // exchange(false) makes only the first request advance the clock. The check at start therefore
    // ends at hour 1, which is where the first pause begins.
    if (first.exchange(false)) p.backend.advance(1h);
    return p.host.serve(r);
  });
  p.host.set_manifest(204, "");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  // This is 6 h since the check started but only 5 h into the pause, so no check is expected.
  p.backend.advance(5h);  // six hours after the check started
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.host.count(kManifestUrl), 1u);
  // 5 h plus 59 min 59 s is 1 s short of 6 h since the check ended.
  p.backend.advance(59min + 59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.host.count(kManifestUrl), 1u);
  p.backend.advance(1s);  // six hours after it ended
  ASSERT_TRUE(p.wait_pause(2));
  EXPECT_EQ(p.host.count(kManifestUrl), 2u);
}

// At hour 3 a tray check and a page check each make a request, and neither starts or restarts the
// loop's pause. The loop's next check still comes 6 h after the first one ended: no check at 6 h
// less 1 s, one at 6 h.
TEST_F(UpdateCheck, TrayAndPageChecksRunInBetweenWithoutMovingTheSchedule) {
  auto& p = *program;
  p.host.set_manifest(204, "");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  p.backend.advance(3h);

  // Waiting for the tray check's request and then for its end keeps it from overlapping the page
  // check. A check that starts while another runs ends at once without a request.
  p.backend.menu_select("check");
  ASSERT_TRUE(p.host.wait_count(kManifestUrl, 2));
  ASSERT_TRUE(p.wait_idle());
  auto call = p.backend.page_call("main", "check_update", json::object());
  // The page call's answer is null and not a rejection.
  auto outcome = p.backend.settle(call);
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  EXPECT_EQ(outcome.value, json(nullptr));
  ASSERT_TRUE(p.host.wait_count(kManifestUrl, 3));
  ASSERT_TRUE(p.wait_idle());
  // Still 1: the two checks in between did not begin a pause of their own.
  EXPECT_EQ(p.pauses(), 1u);

  p.backend.advance(3h - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.host.count(kManifestUrl), 3u);
  p.backend.advance(1s);
  ASSERT_TRUE(p.wait_pause(2));
  EXPECT_EQ(p.host.count(kManifestUrl), 4u);
  // Every one of the four checks got a 204, so each wrote the line.
  EXPECT_EQ(p.failed_lines(), 4u);
}

// With the host held, the page check blocks in its manifest request. The page is still answered,
// while only the line of the check at start has been written. The second line comes only once the
// host lets the request finish.
TEST_F(UpdateCheck, ThePageIsAnsweredBeforeTheCheckGetsAnAnswer) {
  auto& p = *program;
  p.host.set_manifest(204, "");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  // While the host is held, manifest requests wait in serve until release.
  p.host.hold();
  auto call = p.backend.page_call("main", "check_update", json::object());
  auto outcome = p.backend.settle(call);
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  EXPECT_EQ(outcome.value, json(nullptr));
  ASSERT_TRUE(p.host.wait_count(kManifestUrl, 2));
  EXPECT_EQ(p.failed_lines(), 1u);
  p.host.release();
  ASSERT_TRUE(p.wait_idle());
  EXPECT_EQ(p.failed_lines(), 2u);
}

// ---- What a check stores

TEST_F(UpdateCheck, StoresANewerReleaseWithItsBytesAndWritesNothing) {
  // A release with a leading "v" is stored without it, together with the exact package bytes. A
  // successful check writes nothing, fetches the package once and clears the running flag.
  auto& p = *program;
  publish("v1.0.8");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  auto pending = p.pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->first, "1.0.8");
  EXPECT_EQ(pending->second, kPackage);
  EXPECT_EQ(p.backend.stderr_text(), "");
  EXPECT_EQ(p.host.count(kPackageUrl), 1u);
  EXPECT_FALSE(*p.st().update_check_running.lock());
}

// While an update waits, checks from the tray, the page, a direct call and two turns of the loop
// send no request at all. Standard error stays empty and the waiting update stays 1.0.8, even
// though the host now offers 1.0.9.
TEST_F(UpdateCheck, WithAnUpdateWaitingLaterChecksOnlyAnnounceIt) {
  auto& p = *program;
  publish("1.0.8");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  ASSERT_TRUE(p.pending().has_value());
  publish("1.0.9");  // a later release changes nothing while one waits

  p.backend.menu_select("check");
  auto call = p.backend.page_call("main", "check_update", json::object());
  (void)p.backend.settle(call);
  // This runs the check on the test's own thread.
  check_for_update(p.app());
  p.backend.advance(6h);
  ASSERT_TRUE(p.wait_pause(2));
  p.backend.advance(6h);
  ASSERT_TRUE(p.wait_pause(3));
  // The real-time pause gives the tray and page checks time to run before the counts are read.
  std::this_thread::sleep_for(50ms);

  EXPECT_EQ(p.host.count(kManifestUrl), 1u);
  EXPECT_EQ(p.host.count(kPackageUrl), 1u);
  EXPECT_EQ(p.backend.stderr_text(), "");
  auto pending = p.pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->first, "1.0.8");
  EXPECT_EQ(pending->second, kPackage);
}

// Emptying the slot under its lock makes the next check fetch the manifest and download the
// package again. The count is read as soon as check_for_update returns, so the download is
// expected to be done by then.
TEST_F(UpdateCheck, AfterTheWaitingUpdateIsTakenTheNextCheckDownloadsAgain) {
  auto& p = *program;
  publish("1.0.8");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  p.st().pending_update.lock()->reset();
  check_for_update(p.app());
  EXPECT_EQ(p.host.count(kPackageUrl), 2u);
  ASSERT_TRUE(p.pending().has_value());
}

// One way for the check at start to fail or find nothing. Each field sets one part of the host or
// of the signature.
struct FailureCase {
  const char* name;
  long manifest_status;
  // Any other text is served as the body unchanged.
  std::string manifest;  // "{signed}" is replaced by a manifest of 1.0.8 signed by the test key
  long package_status;
  // When true, the host answers every request with a connection error.
  bool network_down;
  // The trusted comment given to the signer when the manifest is "{signed}".
  std::string trusted_comment;
  // When true, the package is signed by a second key the program does not know.
  bool other_key;
};

// Prints only the case name in test output instead of the whole struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateCheckFailure : public UpdateCheck, public ::testing::WithParamInterface<FailureCase> {};

// Each case must end the check at start with exactly one failed line. Nothing may be left pending
// and the running flag must be cleared.
TEST_P(UpdateCheckFailure, EndsWithTheLineAndStoresNothing) {
  const auto& c = GetParam();
  auto& p = *program;
  std::string body = c.manifest;
  if (body == "{signed}") {
    std::string signature;
    if (c.other_key) {
      // A second key, made under the name "other", so its signature cannot verify against the
      // program's key.
      Signer other;
      ASSERT_TRUE(other.ready("other"));
      signature = other.sign(kPackage, c.trusted_comment);
    } else {
      signature = signer.sign(kPackage, c.trusted_comment);
    }
    body = manifest_for("1.0.8", signature).dump();
  }
  p.host.set_manifest(c.manifest_status, body);
  p.host.set_package(c.package_status, kPackage);
  p.host.set_network_down(c.network_down);
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  EXPECT_EQ(p.backend.stderr_text(), kFailedLine);
  EXPECT_FALSE(p.pending().has_value());
  EXPECT_FALSE(*p.st().update_check_running.lock());
}

// A trusted comment with no version field, so it does not limit which release the signature fits.
const std::string kPlain = "timestamp:1\tfile:setup.exe";

// "same_version" offers 1.0.7 and is expected to count as nothing new. "no_platform_entry" has
// only an entry for another platform. "signed_for_another_version" signs the 1.0.8 package with a
// comment naming 1.0.9. The signature "s" in the first cases is never reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckFailure,
    ::testing::Values(
        FailureCase{"no_update_204", 204, "", 200, false, kPlain, false},
        FailureCase{"same_version", 200, manifest_for("1.0.7", "s").dump(), 200, false, kPlain, false},
        FailureCase{"manifest_404", 404, "{signed}", 200, false, kPlain, false},
        FailureCase{"manifest_500", 500, "{signed}", 200, false, kPlain, false},
        FailureCase{"manifest_not_json", 200, "<html>", 200, false, kPlain, false},
        FailureCase{"no_platform_entry", 200,
                    json{{"version", "1.0.8"},
                         {"platforms", {{"linux-x86_64", {{"url", kPackageUrl}, {"signature", "s"}}}}}}
                        .dump(),
                    200, false, kPlain, false},
        FailureCase{"network_down", 200, "{signed}", 200, true, kPlain, false},
        FailureCase{"package_403", 200, "{signed}", 403, false, kPlain, false},
        FailureCase{"another_key", 200, "{signed}", 200, false, kPlain, true},
        FailureCase{"signed_for_another_version", 200, "{signed}", 200, false, "timestamp:1\tversion:1.0.9",
                    false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A first manifest request that fails in one of these ways, then a host that offers 1.0.8.
struct FirstFailure {
  const char* name;
  // Replaces the host's answer for the first manifest request only. It gets the host so it can
  // still record the request.
  std::function<Result<HttpResponse>(ReleaseHost&, const HttpRequest&)> serve;
};

void PrintTo(const FirstFailure& c, std::ostream* os) {
  *os << c.name;
}

class UpdateCheckAfterAFailure : public UpdateCheck, public ::testing::WithParamInterface<FirstFailure> {};

// After a first check fails in one of these ways, a page check must reach the server again and
// store 1.0.8. The failure must leave nothing behind, such as the running flag, that stops the
// next check.
TEST_P(UpdateCheckAfterAFailure, TheNextCheckReachesTheServerAgain) {
  auto& p = *program;
  std::atomic<bool> first = true;
  p.backend.set_http_handler([&](const HttpRequest& r) -> Result<HttpResponse> {
    // Testing the address as well as the flag keeps the package request from using up the failing
    // answer.
    if (r.url == kManifestUrl && first.exchange(false)) return GetParam().serve(p.host, r);
    return p.host.serve(r);
  });
  publish("1.0.8");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));
  EXPECT_EQ(p.backend.stderr_text(), kFailedLine);
  EXPECT_FALSE(p.pending().has_value());

  auto call = p.backend.page_call("main", "check_update", json::object());
  EXPECT_FALSE(p.backend.settle(call).rejected);
  ASSERT_TRUE(p.host.wait_count(kManifestUrl, 2));
  ASSERT_TRUE(p.wait_idle());
  // Still 1: the successful second check writes no line.
  EXPECT_EQ(p.failed_lines(), 1u);
  ASSERT_TRUE(p.pending().has_value());
  EXPECT_EQ(p.pending()->first, "1.0.8");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckAfterAFailure,
    ::testing::Values(
        // What a stalled server comes to once the request's time limit ends it.
        FirstFailure{"timed_out",
                     [](ReleaseHost& host, const HttpRequest& r) -> Result<HttpResponse> {
                       (void)host.serve(r);
                       // The host records the request, so counts and waits see it, but the check
                       // gets an error.
                       return make_error("GET " + r.url + ": Operation too slow");
                     }},
        FirstFailure{"over_the_manifest_cap",
                     [](ReleaseHost& host, const HttpRequest& r) -> Result<HttpResponse> {
                       // A host error is passed through unchanged. Otherwise the served body is
                       // padded to one byte over kManifestMaxBytes.
                       auto served = host.serve(r);
                       if (!served) return served;
                       return HttpResponse{
                           200, testing::padded_manifest(json::parse(served->body), kManifestMaxBytes + 1)};
                     }},
        FirstFailure{"thrown",
                     [](ReleaseHost& host, const HttpRequest& r) -> Result<HttpResponse> {
                       (void)host.serve(r);
                       // The exception comes out of the HTTP handler itself. The test expects the
                       // check to end with the failed line and the next check to work.
                       throw std::runtime_error("out of memory");
                     }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Checks at the same time

TEST_F(UpdateCheck, ACheckWhileAnotherRunsEndsAtOnceWithoutARequestOrALine) {
  // The check at start blocks on the held host with the running flag set. Two more checks on the
  // test's thread return at once, with no request and no line. Once the host is released, the
  // first check finishes alone, with one manifest and one package request.
  auto& p = *program;
  publish("1.0.8");
  p.host.hold();
  p.start();
  ASSERT_TRUE(p.host.wait_count(kManifestUrl, 1));
  ASSERT_TRUE(*p.st().update_check_running.lock());

  // A manifest request would block on the held host, so returning at all shows these calls sent
  // none.
  check_for_update(p.app());
  check_for_update(p.app());
  EXPECT_EQ(p.host.count(kManifestUrl), 1u);
  EXPECT_EQ(p.backend.stderr_text(), "");

  p.host.release();
  ASSERT_TRUE(p.wait_pause(1));
  EXPECT_EQ(p.host.count(kManifestUrl), 1u);
  EXPECT_EQ(p.host.count(kPackageUrl), 1u);
  EXPECT_EQ(p.backend.stderr_text(), "");
  ASSERT_TRUE(p.pending().has_value());
}

// The loop's check comes at 6 h while a held tray check runs, so it ends at once without a request
// or a line. The loop then waits a full 6 h from that moment, not from when the tray check ends.
TEST_F(UpdateCheck, TheLoopsCheckDuringATrayCheckEndsAndWaitsAFullInterval) {
  auto& p = *program;
  p.host.set_manifest(204, "");
  p.start();
  ASSERT_TRUE(p.wait_pause(1));

  p.host.hold();
  p.backend.menu_select("check");
  ASSERT_TRUE(p.host.wait_count(kManifestUrl, 2));
  // The loop's check comes while the tray's check still waits for the host.
  p.backend.advance(6h);  // the loop's check comes while the tray's waits for the host
  ASSERT_TRUE(p.wait_pause(2));
  EXPECT_EQ(p.host.count(kManifestUrl), 2u);
  EXPECT_EQ(p.failed_lines(), 1u);

  p.host.release();
  ASSERT_TRUE(p.wait_idle());
  // The tray check's line appears only after the host lets its request finish.
  EXPECT_EQ(p.failed_lines(), 2u);
  // This is 6 h less 1 s after the loop's skipped check, and no request is expected yet.
  p.backend.advance(6h - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.host.count(kManifestUrl), 2u);
  p.backend.advance(1s);
  ASSERT_TRUE(p.wait_pause(3));
  EXPECT_EQ(p.host.count(kManifestUrl), 3u);
}

}  // namespace
}  // namespace velmora
