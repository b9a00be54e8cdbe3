#include "platform/desktop/helpers.hpp"

#include "platform/gate.hpp"
#include "support/base64/base64.hpp"
#include "support/text/replace.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

namespace velmora::desktop {

namespace {

// The bridge, run at the start of every top-frame document before any other script. It keeps its own
// references to what it uses, so page scripts that run later cannot redirect a call.
constexpr std::string_view kBridgeTemplate = R"js((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[@HANDLER@];
  if (!handler || window.__velmoraInvoke) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse, toBase64 = window.btoa.bind(window);
  var fromCharCode = String.fromCharCode, isView = ArrayBuffer.isView, Buffer = ArrayBuffer, Bytes = Uint8Array;
  var PromiseCtor = Promise, isArray = Array.isArray;
  var token = @TOKEN@;
  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return toBase64(text);
  }
  function message(command, args) {
    var name = String(command);
    if (args instanceof Buffer) return stringify({t: token, c: name, b: base64(new Bytes(args))});
    if (isView(args)) {
      return stringify({t: token, c: name, b: base64(new Bytes(args.buffer, args.byteOffset, args.byteLength))});
    }
    return stringify({t: token, c: name, a: args === undefined ? null : args});
  }
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var text;
      try {
        text = message(command, args);
      } catch (e) {
        reject(String(e && e.message !== undefined ? e.message : e));
        return;
      }
      post(text).then(function (reply) {
        var rejected = isArray(reply);
        if (rejected) reply = reply[0];
        if (typeof reply !== 'string') return;  // dropped unanswered: the call stays pending
        var value;
        try {
          value = parse(reply);
        } catch (e) {
          reject('malformed answer');
          return;
        }
        if (rejected) {
          reject(typeof value === 'string' ? value : 'malformed answer');
        } else {
          resolve(value);
        }
      }, function (error) {
        reject(error && typeof error.message === 'string' ? error.message : String(error));
      });
    });
  }
  Object.defineProperty(window, '__velmoraInvoke', {value: invoke, writable: false, configurable: false});
})();
)js";

// Premultiplied RGBA in floating point, for resampling and compositing.
struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;
};

Pixel premultiplied(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  double a = p[3] / 255.0;
  return {p[0] / 255.0 * a, p[1] / 255.0 * a, p[2] / 255.0 * a, a};
}

// Area-averaging resample of an image to width x height, premultiplied.
std::vector<Pixel> resample(const Image& src, uint32_t width, uint32_t height) {
  std::vector<Pixel> out(static_cast<std::size_t>(width) * height);
  const double sx = static_cast<double>(src.width) / width;
  const double sy = static_cast<double>(src.height) / height;
  for (uint32_t y = 0; y < height; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (uint32_t x = 0; x < width; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      Pixel sum;
      double weight = 0;
      for (auto yy = static_cast<uint32_t>(y0); yy < src.height && yy < y1; ++yy) {
        const double wy = std::min<double>(yy + 1, y1) - std::max<double>(yy, y0);
        for (auto xx = static_cast<uint32_t>(x0); xx < src.width && xx < x1; ++xx) {
          const double w = wy * (std::min<double>(xx + 1, x1) - std::max<double>(xx, x0));
          if (w <= 0) continue;
          Pixel p = premultiplied(src, xx, yy);
          sum.r += p.r * w;
          sum.g += p.g * w;
          sum.b += p.b * w;
          sum.a += p.a * w;
          weight += w;
        }
      }
      if (weight > 0)
        out[static_cast<std::size_t>(y) * width + x] = {sum.r / weight, sum.g / weight, sum.b / weight,
                                                        sum.a / weight};
    }
  }
  return out;
}

uint8_t to_byte(double v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeTemplate);
  replace_all(script, "@HANDLER@", json(kBridgeHandler).dump());
  replace_all(script, "@TOKEN@", json(std::string(token)).dump());
  return script;
}

Result<BridgeMessage> decode_bridge_message(std::string_view text, std::string_view token) {
  json message = json::parse(text.begin(), text.end(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return make_error("malformed bridge message");
  auto t = message.find("t");
  if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != token) {
    return make_error("the caller is not this window's page");
  }
  auto c = message.find("c");
  if (c == message.end() || !c->is_string()) return make_error("malformed bridge message: no command name");
  BridgeMessage out;
  out.name = c->get<std::string>();
  if (auto b = message.find("b"); b != message.end()) {
    if (!b->is_string()) return make_error("malformed bridge message: bytes are not base64 text");
    auto bytes = base64::decode(b->get_ref<const std::string&>());
    if (!bytes) return make_error("malformed bridge message: bytes are not base64 text");
    out.payload = std::move(*bytes);
  } else if (auto a = message.find("a"); a != message.end()) {
    out.payload = std::move(*a);
  } else {
    out.payload = json(nullptr);
  }
  return out;
}

std::string encode_bridge_reply(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_bridge_rejection(std::string_view reason) {
  return encode_bridge_reply(json(std::string(reason)));
}

std::optional<std::string> local_page_path(std::string_view uri) {
  // Exactly kLocalScheme://kLocalHost, then the path; no user, no port, no other host.
  const std::string origin = std::string(kLocalScheme) + "://" + std::string(kLocalHost);
  if (uri.substr(0, origin.size()) != origin) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path.empty()) return std::string("/");
  return std::string(path);
}

std::string local_page_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},       {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension(name.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : kTypes)
    if (extension == ext) return std::string(type);
  return "application/octet-stream";
}

std::string safe_file_name(std::string_view suggested) {
  std::string_view last = suggested;
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string name;
  for (char ch : last) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) continue;
    name.push_back(ch);
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

Result<ProcessSpec> process_for_linux(const ProcessSpec& spec) {
  std::string program = spec.program;
  std::transform(program.begin(), program.end(), program.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const bool browser_launch = (program == "rundll32" || program == "rundll32.exe") && spec.args.size() == 2 &&
                              spec.args[0] == "url.dll,FileProtocolHandler";
  if (!browser_launch) return spec;
  const std::string& url = spec.args[1];
  if (url.empty() || url[0] == '-') return make_error("refusing to open an address that starts with '-'");
  return ProcessSpec{"xdg-open", {url}, spec.no_window};
}

std::filesystem::path xdg_base_dir(const char* value, const std::filesystem::path& home,
                                   std::string_view fallback) {
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return home / std::filesystem::path(fallback);
}

bool image_is_valid(const Image& image) {
  return image.width > 0 && image.height > 0 && image.width <= 4096 && image.height <= 4096 &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

Image compose_overlay(const std::optional<Image>& base, const Image& badge) {
  Image out;
  if (base && image_is_valid(*base)) {
    out = *base;
  } else {
    out.width = std::max<uint32_t>(badge.width, 2);
    out.height = std::max<uint32_t>(badge.height, 2);
    out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  }
  if (!image_is_valid(badge)) return out;
  const uint32_t bw = std::max<uint32_t>(out.width / 2, 1), bh = std::max<uint32_t>(out.height / 2, 1);
  const uint32_t ox = out.width - bw, oy = out.height - bh;
  std::vector<Pixel> scaled = resample(badge, bw, bh);
  for (uint32_t y = 0; y < bh; ++y) {
    for (uint32_t x = 0; x < bw; ++x) {
      const Pixel& s = scaled[static_cast<std::size_t>(y) * bw + x];
      Pixel d = premultiplied(out, ox + x, oy + y);
      Pixel r{s.r + d.r * (1 - s.a), s.g + d.g * (1 - s.a), s.b + d.b * (1 - s.a), s.a + d.a * (1 - s.a)};
      uint8_t* p = &out.rgba[(static_cast<std::size_t>(oy + y) * out.width + ox + x) * 4];
      if (r.a <= 0) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else {
        p[0] = to_byte(r.r / r.a);
        p[1] = to_byte(r.g / r.a);
        p[2] = to_byte(r.b / r.a);
        p[3] = to_byte(r.a);
      }
    }
  }
  return out;
}

}  // namespace velmora::desktop
