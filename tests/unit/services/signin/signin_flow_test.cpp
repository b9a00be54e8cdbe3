// The browser sign-in end to end on the in-memory backend, with a real loopback client: the start from the
// navigation policy and from the page, the waiting server, the code coming back, the time limit, and what
// other local processes can send to the port.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/origin.hpp"
#include "core/state.hpp"
#include "services/signin/signin.hpp"
#include "shell/program.hpp"
#include "shell/shell.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::kHome;
using testing::Shell;

constexpr const char* kStart = "https://app.velmora.example/auth/google/start?next=%2Fhome";

// A client of the loopback port: connects, sends, ends its side of the stream, and reads the answer to its
// end.
struct Exchange {
  bool connected = false;
  std::string answer;
};

int connect_to(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

Exchange exchange(uint16_t port, const std::string& request) {
  Exchange out;
  int s = connect_to(port);
  if (s < 0) return out;
  out.connected = true;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(s);
  return out;
}

// Whether the port refuses connections (the listener closes just after the waiting address is given up).
bool port_closed(uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    int s = connect_to(port);
    if (s < 0) return true;
    ::close(s);
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

class Signin : public ::testing::Test {
 protected:
  Shell shell;

  std::optional<std::string> pending() { return *shell.app->state_get<St>()->pending_login.lock(); }

  // The address the browser was last given.
  std::string browser_address() {
    auto processes = shell.backend.processes();
    if (processes.empty() || processes.back().args.size() != 2) return {};
    return processes.back().args[1];
  }

  static std::string query_value(const std::string& address, const std::string& key) {
    auto parsed = url::parse(address);
    if (!parsed) return {};
    for (const auto& [k, v] : parsed->query_pairs())
      if (k == key) return v;
    return {};
  }

  uint16_t port() { return static_cast<uint16_t>(std::stoi(query_value(browser_address(), "port"))); }

  // Runs a client while the virtual clock moves on whenever the server waits between accepts (slowly
  // enough that a few seconds of real time stay well inside the sign-in's time limit).
  template <class F>
  auto serving(F client) {
    auto result = std::async(std::launch::async, std::move(client));
    while (result.wait_for(20ms) != std::future_status::ready)
      if (shell.backend.sleepers() > 0) shell.backend.advance(LOGIN_POLL_INTERVAL);
    return result.get();
  }

  Exchange send(const std::string& request) {
    const uint16_t p = port();
    return serving([p, request] { return exchange(p, request); });
  }

  // Waits until the server has given up the waiting address, moving the virtual clock on when asked to.
  bool wait_idle(bool move_clock = false) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pending().has_value()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (move_clock && shell.backend.sleepers() > 0) shell.backend.advance(LOGIN_POLL_INTERVAL);
      std::this_thread::sleep_for(1ms);
    }
    while (shell.backend.pump() > 0) {
    }
    return true;
  }

  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& e : shell.backend.log()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(Signin, TheCodeFromTheBrowserTakesTheMainWindowToTheFinishAddress) {
  ASSERT_TRUE(shell.backend.window_hide("main"));
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  EXPECT_EQ(shell.backend.window("main")->url, kHome);

  // The browser gets the start address with the port and the challenge; the address waits in the state.
  const std::string request = browser_address();
  ASSERT_EQ(request.rfind("https://app.velmora.example/auth/google/start?next=%2Fhome&app=desktop&port=", 0),
            0u)
      << request;
  EXPECT_EQ(shell.backend.processes().back(), testing::browser(request));
  EXPECT_EQ(pending(), request);
  EXPECT_NE(port(), 0);
  const std::string challenge = query_value(request, "v");
  EXPECT_EQ(challenge.size(), 64u);
  EXPECT_TRUE(shell.backend.logged("tcp_listen 127.0.0.1:0 128"));
  EXPECT_TRUE(shell.backend.logged("spawn_thread login-callback 0"));

  // The browser comes back with a code holding a plus sign and an escape.
  auto answer = send("GET /?code=4%2F0A+b&scope=email HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(answer.connected);
  EXPECT_EQ(status_line(answer.answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.answer, login_reply(true));
  ASSERT_TRUE(wait_idle());

  const auto main = shell.backend.window("main");
  const std::string verifier = query_value(main->url, "verifier");
  EXPECT_EQ(main->url, "https://app.velmora.example/auth/app/finish?code=4%2F0A+b&verifier=" + verifier);
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(sha256_hex(verifier), challenge);
  EXPECT_EQ(request.find(verifier), std::string::npos);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);

  // The port is closed once the code has come.
  EXPECT_TRUE(port_closed(port()));
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(Signin, ASecondStartWhileOneWaitsOnlyReopensTheWaitingAddress) {
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  const std::string first = browser_address();
  EXPECT_FALSE(shell.backend.web_navigation("main", "https://app.velmora.example/auth/kakao/start"));
  // The page asks for a sign-in too: it goes to the sign-in, not through the window.
  const auto before = shell.mark();
  auto outcome = shell.call("main", "open_link", {{"url", "https://app.velmora.example/auth/naver/start/"}});
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  EXPECT_EQ(outcome.value, nullptr);
  for (const auto& e : shell.log_since(before)) EXPECT_NE(e.rfind("webview_navigate", 0), 0u) << e;

  const auto processes = shell.backend.processes();
  ASSERT_EQ(processes.size(), 3u);
  for (const auto& p : processes) EXPECT_EQ(p.args.at(1), first);
  EXPECT_EQ(count("tcp_listen"), 1);
  EXPECT_EQ(count("spawn_thread login-callback"), 1);
  EXPECT_EQ(shell.backend.window("main")->url, kHome);
}

TEST_F(Signin, AfterTheTimeLimitThePortClosesAndTheNextStartIsNew) {
  const std::size_t sleepers = shell.backend.sleepers();
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  const std::string first = browser_address();
  const uint16_t first_port = port();
  ASSERT_TRUE(shell.backend.wait_sleepers(sleepers + 1));
  shell.backend.advance(LOGIN_WAIT - 1s);
  // A second before the end the server still answers and waits.
  EXPECT_EQ(status_line(send("GET /favicon.ico HTTP/1.1\r\n\r\n").answer), "HTTP/1.1 400 OK");
  EXPECT_EQ(pending(), first);
  shell.backend.advance(1s);
  ASSERT_TRUE(wait_idle(true)) << "the server did not end at its time limit";
  EXPECT_TRUE(port_closed(first_port));
  EXPECT_EQ(shell.backend.window("main")->url, kHome);

  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  const std::string second = browser_address();
  EXPECT_EQ(pending(), second);
  EXPECT_NE(query_value(second, "v"), query_value(first, "v"));
  EXPECT_EQ(count("tcp_listen"), 2);
}

TEST_F(Signin, RequestsWithoutAUsableCodeAreRefusedAndTheWaitGoesOn) {
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  const std::string request = browser_address();
  for (const std::string& line : {
           std::string("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
           std::string("GET /?code=&code=stolen HTTP/1.1\r\n\r\n"), std::string("GET\r\n"),
           std::string("\r\n"), std::string("GET /?code=x\xFF HTTP/1.1\r\n\r\n"),
           std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),  // a TLS hello
           std::string(100 * 1024, 'A') + " /?code=x HTTP/1.1\r\n",      // longer than any request line
           std::string(),                                                // connects and closes at once
       }) {
    auto answer = send(line);
    ASSERT_TRUE(answer.connected);
    EXPECT_EQ(answer.answer.empty() ? "" : status_line(answer.answer), "HTTP/1.1 400 OK")
        << line.substr(0, 40);
    EXPECT_EQ(pending(), request);
  }
  EXPECT_EQ(shell.backend.window("main")->url, kHome);

  auto answer = send("GET /?code=good HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer.answer), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(query_value(shell.backend.window("main")->url, "code"), "good");
}

TEST_F(Signin, AConnectionThatSendsNothingDoesNotHoldTheServerForever) {
  constexpr auto kRead = 300ms;
  start_login(*shell.app, kStart, LoginLimits{.read = kRead});
  const uint16_t p = port();
  const int idle = connect_to(p);
  ASSERT_GE(idle, 0);
  const auto began = std::chrono::steady_clock::now();
  auto answer = send("GET /?code=late HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer.answer), "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - began, kRead + 60s);
  ::close(idle);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(query_value(shell.backend.window("main")->url, "code"), "late");
}

// A local process that sends its request a byte at a time, each byte moving the virtual clock on by `step`
// (each read of the server then gets its byte well inside its read time-out), until the server ends the
// connection or the whole request is out; then it reads whatever answer comes.
struct Trickled {
  std::size_t sent = 0;
  std::string answer;
};

Trickled trickle(memory::MemoryBackend& backend, uint16_t port, const std::string& request,
                 std::chrono::milliseconds step) {
  Trickled out;
  const int s = connect_to(port);
  if (s < 0) return out;
  bool ended = false;
  for (char c : request) {
    if (::send(s, &c, 1, MSG_NOSIGNAL) != 1) break;
    ++out.sent;
    std::this_thread::sleep_for(10ms);
    backend.advance(step);
    char buffer[4096];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) out.answer.append(buffer, static_cast<std::size_t>(n));
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ::shutdown(s, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
      out.answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(s);
  return out;
}

const std::string kTrickledRequest = "GET /?code=trickled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(Signin, ATrickledRequestIsDroppedAtItsTimeLimitAndTheRealCallbackFollows) {
  start_login(*shell.app, kStart, LoginLimits{.request = 1s});
  const std::string request = browser_address();
  // Ten steps of the clock fill the request's second, well before the line is whole.
  const auto trickled = trickle(shell.backend, port(), kTrickledRequest, 100ms);
  EXPECT_LT(trickled.sent, kTrickledRequest.find('\n'));
  EXPECT_EQ(trickled.answer, "");
  EXPECT_EQ(pending(), request);

  auto answer = send("GET /?code=good HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer.answer), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(query_value(shell.backend.window("main")->url, "code"), "good");
}

TEST_F(Signin, ACrowdOfTricklingConnectionsDoesNotDelayTheRealCallback) {
  // Limits far beyond the test's length: no connection of the crowd ends on its own meanwhile, so the
  // callback gets through only because connections are read side by side.
  start_login(*shell.app, kStart, LoginLimits{.wait = 1h, .request = 1h, .read = 1h});
  const uint16_t p = port();
  std::vector<int> crowd;
  for (int i = 0; i < 30; ++i) {
    const int s = connect_to(p);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::send(s, "G", 1, MSG_NOSIGNAL), 1);
    crowd.push_back(s);
  }
  auto answer = send("GET /?code=real HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer.answer), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(query_value(shell.backend.window("main")->url, "code"), "real");
  // The wait is over, and the crowd's connections ended with it, unanswered.
  for (const int s : crowd) {
    char buffer[64];
    EXPECT_EQ(::recv(s, buffer, sizeof buffer, MSG_DONTWAIT), 0);
    ::close(s);
  }
}

TEST_F(Signin, ARequestStillTricklingAtTheEndOfTheWaitIsDroppedAndTheWaitEnds) {
  const std::size_t sleepers = shell.backend.sleepers();
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  const uint16_t p = port();
  ASSERT_TRUE(shell.backend.wait_sleepers(sleepers + 1));
  shell.backend.advance(LOGIN_WAIT - 500ms);
  // The request's own limit (10 s) would let the line finish; the end of the wait comes first.
  const auto trickled = trickle(shell.backend, p, kTrickledRequest, 100ms);
  EXPECT_LT(trickled.sent, kTrickledRequest.find('\n'));
  EXPECT_EQ(trickled.answer, "");
  ASSERT_TRUE(wait_idle(true));
  EXPECT_TRUE(port_closed(p));
  EXPECT_EQ(shell.backend.window("main")->url, kHome);
}

TEST_F(Signin, WithoutAMainWindowTheBrowserStillHearsOfSuccessAndTheCodeIsDropped) {
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  ASSERT_TRUE(shell.backend.window_destroy("main"));
  const auto before = shell.mark();
  auto answer = send("GET /?code=c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer.answer), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_idle());
  for (const auto& e : shell.log_since(before)) {
    EXPECT_EQ(e.rfind("webview_navigate", 0), std::string::npos) << e;
    EXPECT_EQ(e.rfind("window_show", 0), std::string::npos) << e;
  }
}

TEST_F(Signin, FailuresBeforeTheWaitLeaveNothingBehind) {
  struct Case {
    const char* fail;
    bool browser_opened;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"tcp_listen", false},
           {"os_random", false},
           {"spawn_thread", true},
       }) {
    shell.backend.fail(c.fail);
    const std::size_t processes = shell.backend.processes().size();
    EXPECT_FALSE(shell.backend.web_navigation("main", kStart)) << c.fail;
    EXPECT_EQ(shell.backend.window("main")->url, kHome);
    EXPECT_EQ(shell.backend.processes().size(), processes + (c.browser_opened ? 1 : 0)) << c.fail;
    EXPECT_EQ(pending(), std::nullopt) << c.fail;
    shell.backend.clear_failures();
  }
  // The listener of a sign-in whose thread could not start is closed: its port refuses.
  EXPECT_TRUE(port_closed(port()));

  // A start address that does not parse: the listener closes again and nothing is opened.
  const std::size_t processes = shell.backend.processes().size();
  const int closes = count("tcp_close");
  start_login(*shell.app, "https://[broken/auth/google/start");
  EXPECT_EQ(count("tcp_close"), closes + 1);
  EXPECT_EQ(shell.backend.processes().size(), processes);
  EXPECT_EQ(pending(), std::nullopt);

  // A later attempt starts afresh.
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  EXPECT_EQ(pending(), browser_address());
}

TEST_F(Signin, AnUnreadablePortIsSentAsZero) {
  shell.backend.fail("tcp_local_port");
  EXPECT_FALSE(shell.backend.web_navigation("main", kStart));
  EXPECT_EQ(query_value(browser_address(), "port"), "0");
  EXPECT_EQ(pending(), browser_address());
}

TEST(SigninProgram, QuittingWhileASignInWaitsEndsTheProgram) {
  testing::Program program;
  program.start();
  EXPECT_FALSE(program.backend.web_navigation("main", kStart));
  ASSERT_TRUE(program.backend.wait_sleepers(1));
  EXPECT_EQ(program.quit().code, 0);
}

}  // namespace
}  // namespace velmora
