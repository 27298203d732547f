// The web view of the program's own window, for the benchmarks that read or
// drive its page from native code. Apart from window_bench_support.hpp, as
// only these benchmarks build against GTK and WebKitGTK themselves.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vx40b::bench {

inline WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) found = find_view(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// The first web view in a top-level window; null before the window has one.
inline WebKitWebView* the_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) found = find_view(GTK_WIDGET(it->data));
  g_list_free(windows);
  return found;
}

}  // namespace vx40b::bench
