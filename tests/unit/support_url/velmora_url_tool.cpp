// velmora-url: reads one JSON object per line from standard input, {"input": text, "base": text or null}, and
// prints one compact JSON object per line: the URL's href, origin and components, or {"failure": true} when
// the URL (or its base) does not parse or the line is not such an object.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/url/url.hpp"

namespace {

std::string answer(const std::string& line) {
  static const std::string kFailure = R"({"failure":true})";
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    return kFailure;
  }
  if (!request.is_object()) return kFailure;
  const auto input = request.find("input");
  if (input == request.end() || !input->is_string()) return kFailure;
  const auto base = request.find("base");
  std::optional<velmora::url::Url> url;
  if (base == request.end() || base->is_null()) {
    url = velmora::url::parse(input->get_ref<const std::string&>());
  } else if (base->is_string()) {
    url = velmora::url::parse(input->get_ref<const std::string&>(), base->get_ref<const std::string&>());
  } else {
    return kFailure;
  }
  if (!url) return kFailure;
  nlohmann::ordered_json out;
  out["href"] = url->href();
  out["origin"] = url->origin().serialize();
  out["protocol"] = url->protocol();
  out["username"] = url->username();
  out["password"] = url->password();
  out["host"] = url->host();
  out["hostname"] = url->hostname();
  out["port"] = url->port();
  out["pathname"] = url->pathname();
  out["search"] = url->search();
  out["hash"] = url->hash();
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << answer(line) << '\n';
  }
  std::cout.flush();
  return 0;
}
