// The least a program on this web view can show: a window with one web view that draws, without
// GL compositing, a page of one tinted colour. The start-up bench measures it beside the assistant
// and chromium, as the floor under any page and any shell built on the web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  // As the assistant's window does when it does not composite with GL.
  g_setenv("GDK_GL", "disable", TRUE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  gtk_init(&argc, &argv);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 880);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body style='margin:0;height:100vh;background:#ffb0a0'></body></html>",
                            "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
