// The page bridge: its script, its messages and replies, and the calls that arrive through it.
#include "platform/desktop/desktop.bridge.hpp"

#include "platform/desktop/desktop.impl.hpp"

#include "support/base64/base64.hpp"
#include "support/text/replace.hpp"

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

// The reply of one page call. It may be answered from any thread and is completed on the main thread; the
// WebKit objects it holds are released there too. Released unanswered, WebKit sends its automatic reply
// (undefined), on which the bridge leaves the page's promise pending.
class PendingReply {
 public:
  // Takes its own reference to the JavaScript context and to the reply, held by the two Ref
  // members, so both stay valid after the script-message handler returns and until the call is
  // answered.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<MainQueue> queue)
      : context_(JSC_CONTEXT(g_object_ref(context))),
        reply_(webkit_script_message_reply_ref(reply)),
        queue_(std::move(queue)) {}
  // Each PendingReply holds exactly one reference to each WebKit object, so a copy would release
  // them twice; it is shared through std::shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Off the main thread the references are moved into a posted task, so that the task's Refs, not
  // these members, release them on the main thread; on the main thread the members release them
  // directly.
  ~PendingReply() {
    // Once the loop has ended the process is on its way out and the objects go with it.
    if (!queue_->is_main_thread()) {
      // release() empties the members, so nothing is released here on the calling thread.
      queue_->post([reply = reply_.release(), context = context_.release()] {
        Ref<WebKitScriptMessageReply> release_reply(reply);
        Ref<JSCContext> release_context(context);
      });
    }
  }

  // On the main thread the reply is completed at once. Otherwise the posted task holds a copy of
  // `self`, which keeps the reply alive until the task runs, so the last release usually happens
  // on the main thread.
  static void deliver(const std::shared_ptr<PendingReply>& self, InvokeOutcome outcome) {
    if (self->queue_->is_main_thread()) {
      self->complete(outcome);
    } else {
      self->queue_->post([self, outcome = std::move(outcome)] { self->complete(outcome); });
    }
  }

 private:
  // The two outcomes take different shapes for the bridge script's isArray test. A value {"a":1}
  // is sent as the string {"a":1}, which the script parses and resolves with. A rejection "no" is
  // sent as the array ["\"no\""]; the script takes element 0, parses it to "no", and rejects with
  // it.
  void complete(const InvokeOutcome& outcome) {
    Ref<JSCValue> value;
    if (outcome.rejected) {
      const std::string text = encode_bridge_rejection(outcome.reason);
      value.reset(jsc_value_new_array(context_.get(), G_TYPE_STRING, text.c_str(), G_TYPE_NONE));
    } else {
      const std::string text = encode_bridge_reply(outcome.value);
      value.reset(jsc_value_new_string(context_.get(), text.c_str()));
    }
    // This settles the page's postMessage promise, whose then-handler in the bridge script turns
    // it into the invoke promise's result.
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

  // Released in the reverse order: the reply, then its context.
  Ref<JSCContext> context_;
  Ref<WebKitScriptMessageReply> reply_;
  std::shared_ptr<MainQueue> queue_;
};

}  // namespace

// Both placeholders become JSON string literals, so the handler name and the token are quoted and
// escaped before they enter the script text.
std::string bridge_script(std::string_view token) {
  std::string script(kBridgeTemplate);
  replace_all(script, "@HANDLER@", json(kBridgeHandler).dump());
  replace_all(script, "@TOKEN@", json(std::string(token)).dump());
  return script;
}

// Parsing never throws: bad JSON gives a discarded value and a "malformed" error. Only a message
// whose "t" equals this backend's token exactly is accepted. "b" wins over "a", and a message with
// neither, such as {"t":token,"c":"ping"}, gives the name "ping" with a null payload.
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
  // A "b" that is present but unusable is an error; the decoder does not fall back to "a".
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

// The output is compact and keeps non-ASCII characters as they are. Invalid UTF-8 in strings is
// replaced with U+FFFD instead of throwing, so every value can be sent.
std::string encode_bridge_reply(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The reason is wrapped as a JSON string, so the bridge's parse gives back a string and the page
// rejects with that text.
std::string encode_bridge_rejection(std::string_view reason) {
  return encode_bridge_reply(json(std::string(reason)));
}

// Each early exit answers with a WebKit error message, which rejects postMessage; the bridge then
// rejects the page's promise with that message. The checks run in order: message type, then token
// and shape, then an attached sink.
void DesktopBackend::script_message(DesktopWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  // A null conversion becomes empty text, which fails to parse and is answered as malformed.
  const Ref<char> text(jsc_value_to_string(value));
  auto decoded = decode_bridge_message(text ? text.get() : "", bridge_token_);
  if (!decoded) {
    webkit_script_message_reply_return_error_message(reply, decoded.error().message.c_str());
    return;
  }
  if (sink_ == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the application is not running");
    return;
  }
  // From here the reply is answered only through the ReplySlot callback, which captures this
  // shared PendingReply.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), queue_);
  InvokeCall call;
  call.name = std::move(decoded->name);
  call.payload = std::move(decoded->payload);
  // Here a window and its web view carry the same label.
  call.window_label = w.label;
  call.webview_label = w.label;
  // The URL is read at the moment of the call; when WebKit reports none, page_url is empty.
  const char* uri = webkit_web_view_get_uri(w.view);
  call.page_url = uri != nullptr ? uri : "";
  call.reply = std::make_shared<ReplySlot>(
      [pending](InvokeOutcome outcome) { PendingReply::deliver(pending, std::move(outcome)); });
  sink_->invoke(std::move(call));
}

}  // namespace velmora::desktop
