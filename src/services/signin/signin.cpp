#include "services/signin/signin.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "context/config.hpp"
#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/origin.hpp"
#include "core/state.hpp"
#include "support/text/utf8.hpp"

namespace velmora {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// What the server thread owns: the application handle (used only from work posted to the main thread), the
// state, the verifier and the listener, which closes when the context goes.
struct ServerContext {
  App& app;
  Backend& backend;
  std::shared_ptr<St> st;
  std::string verifier;
  SocketId listener;
  LoginLimits limits;

  ServerContext(App& a, std::shared_ptr<St> s, std::string v, SocketId l, LoginLimits t)
      : app(a), backend(a.backend()), st(std::move(s)), verifier(std::move(v)), listener(l), limits(t) {}
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  ~ServerContext() { close_listener(); }
  void close_listener() {
    if (listener >= 0) backend.tcp_close(std::exchange(listener, -1));
  }
};

using Clock = std::chrono::steady_clock;

// One connection of the server, read a little at a time beside the others: each has its own limits, so that
// no peer delays another.
struct Connection {
  SocketId socket = -1;
  // The request line so far: bytes up to and including the first line feed.
  std::string line;
  // The end of the whole exchange, from its accept to its answer, never past the end of the wait; a
  // connection still unanswered then is closed unanswered.
  Clock::time_point until;
  // A silence that lasts until then ends the read with what came before it.
  Clock::time_point quiet_until;
};

enum class LineState { Reading, Whole, Dropped };

// Takes what the connection has sent so far, without waiting. Whole: the line is complete (a line feed, the
// end of the stream, a read error or a silence as long as the read limit ends it); a line longer than
// LOGIN_REQUEST_LINE_MAX becomes empty. Dropped: the connection's time ran out first, and what came so far is
// not a request. `moved` notes whether anything was read.
LineState take_request_bytes(Backend& backend, Connection& c, std::chrono::milliseconds read_limit,
                             std::vector<uint8_t>& buffer, bool& moved) {
  const auto now = backend.monotonic_now();
  if (now >= c.until) return LineState::Dropped;
  auto readable = backend.tcp_readable(c.socket);
  if (!readable) return LineState::Whole;
  if (!*readable) return now >= c.quiet_until ? LineState::Whole : LineState::Reading;
  moved = true;
  auto n = backend.tcp_read(c.socket, buffer, std::chrono::milliseconds::zero());
  if (!n || *n == 0) return LineState::Whole;
  std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
  const std::size_t lf = chunk.find('\n');
  c.line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
  if (c.line.size() > LOGIN_REQUEST_LINE_MAX) {
    c.line.clear();
    return LineState::Whole;
  }
  if (lf != std::string_view::npos) return LineState::Whole;
  c.quiet_until = std::min(now + read_limit, c.until);
  return LineState::Reading;
}

// Sends the main window to the finish address and brings it forward, on the main thread.
void return_to_app(ServerContext& context, const std::string& code) {
  auto finish = login_finish_url(app_url(), code, context.verifier);
  if (!finish) return;
  App& app = context.app;
  // Posted work runs only while the application is there, so the handle is safe to use in it.
  (void)app.post([&app, finish = std::move(*finish)] {
    const std::string label(MAIN_WINDOW_LABEL);
    if (!app.find_webview_window(label)) return;
    if (auto address = url::parse(finish)) (void)app.backend().webview_navigate(label, address->href());
    show_main_window(app);
  });
}

void login_callback_server(ServerContext& context) {
  Backend& backend = context.backend;
  const LoginLimits& limits = context.limits;
  (void)backend.tcp_set_nonblocking(context.listener, true);
  const auto deadline = backend.monotonic_now() + limits.wait;
  std::vector<Connection> connections;
  std::vector<uint8_t> buffer(LOGIN_REQUEST_BUFFER);
  bool done = false;
  while (!done && backend.monotonic_now() < deadline && backend.framework_attached()) {
    bool moved = false;
    // Every waiting connection up to the bound; more wait in the listener's backlog until one ends.
    while (connections.size() < LOGIN_CONNECTIONS_MAX) {
      auto accepted = backend.tcp_accept(context.listener);
      if (!accepted || !*accepted) break;
      moved = true;
      (void)backend.tcp_set_nonblocking(**accepted, false);
      const auto now = backend.monotonic_now();
      const auto until = std::min(now + limits.request, deadline);
      connections.push_back(Connection{**accepted, {}, until, std::min(now + limits.read, until)});
    }
    for (auto it = connections.begin(); it != connections.end() && !done;) {
      const LineState state = take_request_bytes(backend, *it, limits.read, buffer, moved);
      if (state == LineState::Reading) {
        ++it;
        continue;
      }
      if (state == LineState::Whole) {
        const auto code = callback_code(it->line);
        const std::string reply = login_reply(code.has_value());
        // The answer is under a kilobyte and goes into the connection's empty send buffer, so it never waits
        // for a peer that does not read.
        (void)backend.tcp_write(it->socket,
                                std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                                std::chrono::milliseconds::zero());
        if (code) {
          return_to_app(context, *code);
          done = true;
        }
      }
      backend.tcp_close(it->socket);
      it = connections.erase(it);
    }
    if (!moved && !done) backend.sleep_for(LOGIN_POLL_INTERVAL);
  }
  // The wait is over: whoever is still connected gets no answer.
  for (const auto& c : connections) backend.tcp_close(c.socket);
  *context.st->pending_login.lock() = std::nullopt;
  context.close_listener();
}

}  // namespace

std::optional<std::string> login_provider(std::string_view url, std::string_view app_url) {
  if (!same_origin(url, app_url)) return std::nullopt;
  auto parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  std::string path = parsed->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  constexpr std::string_view kPrefix = "/auth/", kSuffix = "/start";
  if (path.size() < kPrefix.size() + kSuffix.size() || !starts_with(path, kPrefix) ||
      !ends_with(path, kSuffix))
    return std::nullopt;
  const std::string_view name =
      std::string_view(path).substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  for (std::string_view provider : LOGIN_PROVIDERS)
    if (name == provider) return std::string(provider);
  return std::nullopt;
}

void start_login(App& app, std::string start_url, LoginLimits limits) {
  auto st = app.state_get<St>();
  if (!st) return;
  {
    auto pending = st->pending_login.lock();
    if (pending->has_value()) {
      // A sign-in waits already: its address opens again, and nothing new is made.
      open_external(app, **pending);
      return;
    }
  }
  Backend& backend = app.backend();

  std::array<uint8_t, 32> random{};
  if (!backend.os_random(random)) return;
  std::string verifier = hex_lower(random);
  const auto challenge = sha256_hex(verifier);
  if (challenge.empty()) return;

  auto listener = backend.tcp_listen(LOGIN_LISTEN_ADDRESS, LOGIN_LISTEN_BACKLOG);
  if (!listener) return;
  auto context = std::make_shared<ServerContext>(app, st, std::move(verifier), *listener, limits);
  uint16_t port = 0;
  if (auto local = backend.tcp_local_port(context->listener)) port = *local;

  auto start = url::parse(start_url);
  if (!start) return;  // the context goes, and the listener with it
  const std::string request = login_request_url(std::move(*start), port, challenge);

  *st->pending_login.lock() = request;
  open_external(app, request);
  auto started = backend.spawn_thread([context] { login_callback_server(*context); }, 0, "login-callback");
  if (!started) {
    // Without its server the sign-in can never finish: it must not hold every later attempt to this address.
    *st->pending_login.lock() = std::nullopt;
  }
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  if (sodium_init() < 0) return {};
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex_lower(digest);
}

std::optional<std::pair<std::string, std::string>> next_kept_query_pair(const url::QueryPairs& pairs,
                                                                        std::size_t& index) {
  while (index < pairs.size()) {
    const auto& pair = pairs[index++];
    if (pair.first == "v" || pair.first == "app" || pair.first == "port" || pair.first == "client") continue;
    return pair;
  }
  return std::nullopt;
}

std::string login_request_url(url::Url start, uint16_t port, const std::string& challenge) {
  const url::QueryPairs pairs = start.query_pairs();
  url::QueryPairs kept;
  std::size_t index = 0;
  while (auto pair = next_kept_query_pair(pairs, index)) kept.push_back(std::move(*pair));
  start.set_query(std::nullopt);
  for (const auto& [key, value] : kept) start.append_pair(key, value);
  start.append_pair("app", "desktop");
  start.append_pair("port", std::to_string(port));
  start.append_pair("v", challenge);
  return start.href();
}

std::optional<std::string> login_finish_url(std::string_view app_url, const std::string& code,
                                            const std::string& verifier) {
  auto finish = url::parse("/auth/app/finish", app_url);
  if (!finish) return std::nullopt;
  finish->append_pair("code", code);
  finish->append_pair("verifier", verifier);
  return finish->href();
}

std::optional<std::vector<std::string>> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = utf8_decode_one(text, i, c);
    if (len == 0) return std::nullopt;
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> callback_code(std::string_view request_line) {
  auto words = split_white_space(request_line);
  if (!words || words->size() < 2) return std::nullopt;
  auto target = url::parse("http://127.0.0.1" + (*words)[1]);
  if (!target) return std::nullopt;
  for (auto& [key, value] : target->query_pairs()) {
    if (key != "code") continue;
    if (value.empty()) return std::nullopt;
    return std::move(value);
  }
  return std::nullopt;
}

std::string login_reply(bool with_code) {
  const std::string heading = with_code ? "로그인했습니다" : "로그인을 마치지 못했습니다";
  const std::string message =
      with_code ? "이 창은 닫고 Velmora™ 앱으로 돌아가세요." : "Velmora™ 앱에서 다시 눌러 주세요.";
  std::string body = "<!doctype html><meta charset=utf-8><title>" + std::string(APP_TITLE) + "</title>";
  body +=
      "<body style=\"font:16px -apple-system,Segoe "
      "UI,sans-serif;padding:48px;text-align:center;color:#16181D\">";
  body += "<h2>" + heading + "</h2>";
  body += "<p style=\"color:#5B606B\">" + message + "</p></body>";
  std::string reply = "HTTP/1.1 " + std::string(with_code ? "200" : "400") + " OK\r\n";
  reply += "content-type: text/html; charset=utf-8\r\n";
  reply += "content-length: " + std::to_string(body.size()) + "\r\n";
  reply += "connection: close\r\n\r\n";
  return reply + body;
}

}  // namespace velmora
