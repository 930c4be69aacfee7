// desktop_shell_start.sh's peer: the least a GTK 3 program does to open the
// same WebKitGTK view as the desktop app's shell. A hidden 960 x 640 window
// whose view loads a small page from a scheme of its own out of memory; once
// its loop runs it takes the bus name org.zorvik.bench.BareWebView.p<pid>,
// which the benchmark waits for, and runs until it is killed.
#include <gtk/gtk.h>
#include <stdio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>peer</title></head>"
    "<body><pre id=\"view\">{}</pre></body></html>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
  g_object_unref(stream);
}

static gboolean running(gpointer data) {
  (void)data;
  char name[64];
  snprintf(name, sizeof name, "org.zorvik.bench.BareWebView.p%ld", (long)getpid());
  g_bus_own_name(G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_NONE, NULL, NULL, NULL, NULL, NULL);
  return G_SOURCE_REMOVE;
}

int main(void) {
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "peer", serve, NULL, NULL);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "peer://page/index.html");
  g_idle_add(running, NULL);
  gtk_main();
  return 0;
}
