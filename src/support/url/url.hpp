// A URL parser after the WHATWG URL Standard (https://url.spec.whatwg.org/): the basic URL parser with and
// without a base, serialisation of the whole URL and of each component, origins, and the
// application/x-www-form-urlencoded parser and serializer. Hosts go to ASCII through libidn2 (UTS #46).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// An origin: a tuple (scheme, host, port) or opaque. Two opaque origins are never equal, even to themselves
// when parsed separately; equality holds only between tuples.
struct Origin {
  bool opaque = true;
  std::string scheme;            // lower case, without ":"
  std::string host;              // serialised host (ASCII; IPv6 in brackets)
  std::optional<uint16_t> port;  // none when the port is the scheme's default
  // The ASCII serialisation: "null" for an opaque origin, else scheme "://" host [":" port].
  std::string serialize() const;
  // Same origin: both tuples with equal scheme, host and port.
  bool same_origin(const Origin& other) const;
};

class Url {
 public:
  // Serialisations as the URL Standard's API gives them (the attributes of the URL class).
  std::string href() const;      // the whole URL
  std::string protocol() const;  // scheme + ":"
  std::string username() const;
  std::string password() const;
  std::string host() const;  // host [":" port]
  std::string hostname() const;
  std::string port() const;      // "" or the decimal port
  std::string pathname() const;  // the serialised (percent-encoded) path
  std::string search() const;    // "" or "?" + query
  std::string hash() const;      // "" or "#" + fragment
  Origin origin() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  std::optional<uint16_t> port_number() const { return port_; }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // The query read as application/x-www-form-urlencoded pairs (names and values decoded); no query gives
  // none.
  QueryPairs query_pairs() const;
  // Replaces the query (none removes it, including the "?").
  void set_query(std::optional<std::string> query);
  // Appends one pair to the query with the form-urlencoded serializer (as URLSearchParams.append does).
  void append_pair(std::string_view name, std::string_view value);

 private:
  friend struct Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host; none for a URL without host
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;  // segments, each already percent-encoded
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser. Gives none on failure. Input of any bytes is accepted: invalid UTF-8 is read with
// U+FFFD in place of each bad sequence, as a browser decodes it.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses the input against a base given as text; none when the base or the input fails.
std::optional<Url> parse(std::string_view input, std::string_view base);

// application/x-www-form-urlencoded (https://url.spec.whatwg.org/#application/x-www-form-urlencoded).
QueryPairs form_urlencoded_parse(std::string_view input);
std::string form_urlencoded_serialize(const QueryPairs& pairs);

// The segments of a path (as pathname() serialises it) between its leading and trailing slashes, views into
// `path`: "/s/a/chat/" gives "s", "a", "chat"; empty segments inside stay; "" and "/" give one empty segment.
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace velmora::url
