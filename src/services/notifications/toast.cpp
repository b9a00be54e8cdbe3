/*
 * Builds the XML document for a system toast from a Toast description. The setters fill in the app
 * id, title, text and images, and toast_xml turns these into a small Element tree that it
 * serialises. Every attribute value and every piece of element text goes through escape, which
 * walks the bytes as code points, so invalid UTF-8 and characters that XML cannot carry come out
 * as U+FFFD.
 */
#include "services/notifications/toast.hpp"

#include <string_view>
#include <utility>

#include "support/text/utf8.hpp"

namespace velmora {

namespace {

constexpr char32_t kReplacement = kReplacementCharacter;

// Calls fn with each code point of the text; every maximal invalid subsequence gives one U+FFFD.
template <class F>
void for_each_code_point(std::string_view s, F fn) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t bad = 1;
    // n is the length of a valid sequence starting at i, or 0 when the bytes there are invalid; in
    // that case bad gives how many bytes to skip.
    const std::size_t n = utf8_decode_one(s, i, c, &bad);
    fn(n != 0 ? c : kReplacement);
    i += n != 0 ? n : bad;
  }
}

// XML 1.0's Char production.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

enum class Context { Text, Attribute };

// Escapes one value for its place in the document. For example, "a<b & c" becomes "a&lt;b &amp; c"
// in either context, and a tab stays a raw tab in text but becomes &#x9; in an attribute.
std::string escape(std::string_view s, Context context) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](char32_t c) {
    switch (c) {
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      default:
        break;
    }
    if (context == Context::Attribute) {
      // Attribute values keep their quotes and white space through a reader's normalisation.
      switch (c) {
        case '"':
          out += "&quot;";
          return;
        case '\t':
          out += "&#x9;";
          return;
        case '\n':
          out += "&#xA;";
          return;
        case '\r':
          out += "&#xD;";
          return;
        default:
          break;
      }
    } else if (c == '\r') {
      out += "&#xD;";
      return;
    }
    append_utf8(out, xml_char(c) ? c : kReplacement);
  });
  return out;
}

// A small document object model: elements with ordered attributes and either children or text.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  std::string text;

  Element& add(std::string child_name) {
    children.push_back(Element{std::move(child_name), {}, {}, {}});
    return children.back();
  }
  Element& set(std::string attribute, std::string value) {
    attributes.emplace_back(std::move(attribute), std::move(value));
    return *this;
  }

  // Text is written before the children, and an element with neither becomes a self-closing tag
  // such as <text id="1"/>.
  void write(std::string& out) const {
    out += '<';
    out += name;
    for (const auto& [key, value] : attributes) {
      out += ' ';
      out += key;
      out += "=\"";
      out += escape(value, Context::Attribute);
      out += '"';
    }
    if (children.empty() && text.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    out += escape(text, Context::Text);
    for (const auto& child : children) child.write(out);
    out += "</";
    out += name;
    out += '>';
  }
};

}  // namespace

Toast toast_new(std::string app_id) {
  Toast toast;
  toast.app_id = std::move(app_id);
  return toast;
}

void toast_title(Toast& toast, std::string title) {
  toast.title = std::move(title);
}

void toast_text(Toast& toast, std::string text) {
  toast.text = std::move(text);
}

void toast_image(Toast& toast, const std::filesystem::path& path) {
  toast.images.clear();
  toast.images.push_back(ToastImage{path_text_lossy(path), "", std::nullopt, false});
}

std::string path_text_lossy(const std::filesystem::path& path) {
  std::string out;
  for_each_code_point(path.native(), [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string toast_xml(const Toast& toast, uint32_t os_major_version) {
  // Version 7 and above take ToastGeneric. Below that, the template depends on whether there is an
  // image: version 6 with one image gives ToastImageAndText04, and with none it gives ToastText04.
  const bool generic = os_major_version >= 7;
  Element root{"toast", {}, {}, {}};
  Element& binding = root.add("visual").add("binding");
  binding.set("template", generic                 ? "ToastGeneric"
                          : !toast.images.empty() ? "ToastImageAndText04"
                                                  : "ToastText04");
  for (const auto& image : toast.images) {
    Element& e = binding.add("image");
    // The alt attribute is always written, and it is empty for images added by toast_image.
    e.set("id", "1").set("src", "file:///" + image.src).set("alt", image.alt);
    if (image.placement) e.set("placement", *image.placement);
    if (image.circle_crop) e.set("hint-crop", "circle");
  }
  // The title is always text 1 and the body text 2; an empty one still gets its element.
  binding.add("text").set("id", "1").text = toast.title;
  binding.add("text").set("id", "2").text = toast.text;
  std::string out;
  root.write(out);
  return out;
}

}  // namespace velmora
