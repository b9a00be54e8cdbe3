// Sign-in through the system browser: a sign-in start address of the application is opened in the default
// browser with a loopback port and a challenge, and the one-time code that the browser brings back to that
// port takes the main window to the service's finish address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "support/url/url.hpp"

namespace velmora {

// The identity providers, in their compare order.
inline constexpr std::string_view LOGIN_PROVIDERS[] = {"google", "kakao", "naver"};
// How long a sign-in waits for the browser, from the start of its server thread.
inline constexpr std::chrono::seconds LOGIN_WAIT{300};
// The pause after an accept that found no connection.
inline constexpr std::chrono::milliseconds LOGIN_POLL_INTERVAL{200};
// The read buffer of the request line.
inline constexpr std::size_t LOGIN_REQUEST_BUFFER = 8192;
// The longest request line that is read; a longer one is answered as one without a code.
inline constexpr std::size_t LOGIN_REQUEST_LINE_MAX = 64 * 1024;
// How long a connection may stay silent while its request line is read: the silence ends the read with what
// came before it.
inline constexpr std::chrono::milliseconds LOGIN_READ_TIMEOUT{10'000};
// How long one connection may take from its accept to the end of its answer, however its bytes trickle in;
// never past the end of the wait. A connection over it is closed unanswered.
inline constexpr std::chrono::milliseconds LOGIN_REQUEST_LIMIT{10'000};
// The most connections read at once, each with its own limits; further ones wait to be accepted.
inline constexpr std::size_t LOGIN_CONNECTIONS_MAX = 64;
// Where the server listens: IPv4 loopback, a port the system picks.
inline constexpr const char* LOGIN_LISTEN_ADDRESS = "127.0.0.1:0";
inline constexpr int LOGIN_LISTEN_BACKLOG = 128;

// The provider of a sign-in start address of the application (/auth/<provider>/start, trailing slashes
// ignored), or none.
std::optional<std::string> login_provider(std::string_view url, std::string_view app_url);
// The time limits of one sign-in's server.
struct LoginLimits {
  std::chrono::milliseconds wait = LOGIN_WAIT;
  std::chrono::milliseconds request = LOGIN_REQUEST_LIMIT;
  std::chrono::milliseconds read = LOGIN_READ_TIMEOUT;
};

// Starts a sign-in in the browser, or reopens the one that waits. Main thread.
void start_login(App& app, std::string start_url, LoginLimits limits = {});

// Two lower-case hexadecimal digits per byte, the high half first.
std::string hex_lower(std::span<const uint8_t> bytes);
// The lower-case hexadecimal SHA-256 digest of the text.
std::string sha256_hex(std::string_view text);
// The next pair of `pairs` from `index` on whose key is none of v, app, port, client; none at the end.
std::optional<std::pair<std::string, std::string>> next_kept_query_pair(const url::QueryPairs& pairs,
                                                                        std::size_t& index);
// The start address with its query rebuilt: the kept pairs, then app=desktop, port and v=challenge.
std::string login_request_url(url::Url start, uint16_t port, const std::string& challenge);
// APP_URL's /auth/app/finish with code and verifier; none when it cannot be built.
std::optional<std::string> login_finish_url(std::string_view app_url, const std::string& code,
                                            const std::string& verifier);

// The words of a text split at Unicode White_Space (runs count as one separator); none when the text is not
// valid UTF-8.
std::optional<std::vector<std::string>> split_white_space(std::string_view text);
// The code that a loopback request line carries: the value of the first `code` pair of the request target's
// query, when it is not empty.
std::optional<std::string> callback_code(std::string_view request_line);
// The whole HTTP answer to the browser: 200 and the success page with a code, else 400 and the failure page.
std::string login_reply(bool with_code);

}  // namespace velmora
