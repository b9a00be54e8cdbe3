// bench-page-bridge [calls] [--url URL --cert PEM]: sequential page-to-host calls in a real WebKitGTK web
// view, through a script message handler with reply whose handler answers null at once. Reports p50 and p99
// of one call's round trip in microseconds.
//
// With --url the calls run in that page (trusting the PEM certificate for its host) instead of a blank one.
// In a cross-origin isolated page the page's clock is fine enough to time each call too, and the page-clock
// figures are reported beside the host's, so a page that times calls of another program the same way can be
// compared with this floor (bench/page_bridge/compare.py).
//
// The page awaits each call before making the next, so the time between the host receiving call k and call
// k+1 is one full round trip: the reply reaching the page, the page resuming and its next message reaching
// the host. It is measured on the host's steady clock, because the page's clock is coarsened to whole
// milliseconds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Bench {
  std::vector<Clock::time_point> arrivals;
  bool loaded = false;
  bool done = false;
  std::string error;
  std::string page;  // the page's figures, as JSON text
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  static_cast<Bench*>(data)->arrivals.push_back(Clock::now());
  JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, null_value);
  g_object_unref(null_value);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Bench*>(data)->loaded = true;
}

void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    bench->error = error->message;
    g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    bench->page = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  bench->done = true;
}

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 10000;
  std::string url, cert;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--cert" && i + 1 < argc) {
      cert = argv[++i];
    } else {
      calls = std::atoi(argv[i]);
    }
  }
  const int warmup = 500;
  if (calls < 1) {
    std::fprintf(stderr, "usage: bench-page-bridge [calls] [--url URL --cert PEM]\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench-page-bridge: no display (run it under xvfb-run)\n");
    return 1;
  }

  Bench bench;
  bench.arrivals.reserve(static_cast<std::size_t>(warmup + calls + 1));
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_message), &bench);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &bench);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  if (url.empty()) {
    webkit_web_view_load_html(view, "<!doctype html><title>bench</title>", "http://127.0.0.1/");
  } else {
    if (!cert.empty()) {
      GError* error = nullptr;
      GTlsCertificate* certificate = g_tls_certificate_new_from_file(cert.c_str(), &error);
      if (certificate == nullptr) {
        std::fprintf(stderr, "bench-page-bridge: %s\n", error->message);
        return 1;
      }
      GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
      if (parsed != nullptr) {
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, g_uri_get_host(parsed));
        g_uri_unref(parsed);
      }
      g_object_unref(certificate);
    }
    webkit_web_view_load_uri(view, url.c_str());
  }
  while (!bench.loaded) g_main_context_iteration(nullptr, TRUE);

  // One call more than measured, so that the last measured call's round trip ends too. Each call is also
  // timed on the page's clock, with the same nearest-rank percentiles.
  const std::string body =
      "const h = window.webkit.messageHandlers.bridge;\n"
      "for (let i = 0; i < " +
      std::to_string(warmup) +
      "; i++) await h.postMessage(null);\n"
      "const n = " +
      std::to_string(calls + 1) +
      ", times = new Float64Array(n);\n"
      "for (let i = 0; i < n; i++) { const t0 = performance.now(); await h.postMessage(null);"
      " times[i] = performance.now() - t0; }\n"
      "const sorted = times.slice(0, n - 1).sort();\n"
      "const rank = p => sorted[Math.min(Math.max(Math.ceil(p / 100 * sorted.length), 1), sorted.length) - "
      "1];\n"
      "return JSON.stringify({isolated: crossOriginIsolated, p50_us: rank(50) * 1000, p99_us: rank(99) * "
      "1000,"
      " mean_us: times.reduce((a, b) => a + b, 0) / n * 1000});";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_finished, &bench);
  while (!bench.done) g_main_context_iteration(nullptr, TRUE);

  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);

  if (!bench.error.empty()) {
    std::fprintf(stderr, "bench-page-bridge: the page failed: %s\n", bench.error.c_str());
    return 1;
  }
  const std::size_t expected = static_cast<std::size_t>(warmup + calls + 1);
  if (bench.arrivals.size() != expected) {
    std::fprintf(stderr, "bench-page-bridge: %zu calls arrived, %zu expected\n", bench.arrivals.size(),
                 expected);
    return 1;
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  for (std::size_t i = static_cast<std::size_t>(warmup); i + 1 < bench.arrivals.size(); ++i)
    us.push_back(
        std::chrono::duration<double, std::micro>(bench.arrivals[i + 1] - bench.arrivals[i]).count());
  std::sort(us.begin(), us.end());
  std::printf("bench-page-bridge: %d sequential calls, script message handler with reply, answer null\n",
              calls);
  std::printf("  p50 %.1f us\n  p99 %.1f us\n  min %.1f us  max %.1f us\n", percentile(us, 50),
              percentile(us, 99), us.front(), us.back());
  std::printf("  page clock: %s\n", bench.page.c_str());
  return 0;
}
