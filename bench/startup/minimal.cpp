// The smallest program that does what the shell's start-up does for the user: one frameless 1280 x 840 window
// with a web view on the application's page. bench.py measures the real program against it.
//
//   velmora_bench_minimal URL [CERTIFICATE.pem]
// Writes "velmora-bench: load-finished main" to standard output when the page's first load has finished.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc < 2) {
    std::fprintf(stderr, "usage: velmora_bench_minimal URL [CERTIFICATE.pem] (with a display)\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc > 2) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], &error);
    if (certificate == nullptr) {
      std::fprintf(stderr, "%s\n", error->message);
      return 2;
    }
    GUri* uri = g_uri_parse(argv[1], G_URI_FLAGS_NONE, nullptr);
    if (uri != nullptr) {
      webkit_web_context_allow_tls_certificate_for_host(context, certificate, g_uri_get_host(uri));
      g_uri_unref(uri);
    }
    g_object_unref(certificate);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  static bool reported = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED || reported) return;
                     reported = true;
                     std::printf("velmora-bench: load-finished main\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
