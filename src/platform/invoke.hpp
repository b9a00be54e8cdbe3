// The page bridge's call record: one call of a page command, with its one reply slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.hpp"

namespace velmora {

class App;

// What the page receives: a resolved value, or a rejection with its text.
struct InvokeOutcome {
  bool rejected = false;
  json value;          // the answer when resolved
  std::string reason;  // the text when rejected
};

// One reply slot: takes exactly one answer or one rejection, from any thread. The backend's deliver function
// carries it to the page (and is itself responsible for reaching the main thread). Later answers are ignored.
class ReplySlot {
 public:
  explicit ReplySlot(std::function<void(InvokeOutcome)> deliver) : deliver_(std::move(deliver)) {}
  bool respond(json value) { return finish({false, std::move(value), {}}); }
  bool reject(std::string reason) { return finish({true, nullptr, std::move(reason)}); }
  bool answered() const { return done_.load(); }

 private:
  bool finish(InvokeOutcome outcome) {
    if (done_.exchange(true)) return false;
    if (deliver_) deliver_(std::move(outcome));
    return true;
  }
  std::function<void(InvokeOutcome)> deliver_;
  std::atomic<bool> done_{false};
};

struct InvokeCall {
  std::string name;                   // the command name as the page wrote it (any bytes)
  std::variant<json, Bytes> payload;  // JSON arguments, or a raw bytes payload
  std::string window_label;           // empty when the caller is not a web-view window
  std::string webview_label;
  std::string page_url;  // address of the calling page
  std::shared_ptr<ReplySlot> reply;
  App* app = nullptr;  // the application handle; every call has one
};

}  // namespace velmora
