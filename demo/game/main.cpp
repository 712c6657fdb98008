// A demo game: a window that says which game and build it is, and closes on a
// click or a key.
//
//   vlt-demo-game TITLE BUILD-TEXT

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

gboolean close_window(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_destroy(window);
  return TRUE;
}

const char* kStyle = R"(
  window { background: linear-gradient(160deg, #1b2233, #07080c); }
  .title { color: #f2f4f8; font-size: 34px; font-weight: bold; }
  .build { color: #9fb0c8; font-size: 18px; }
  .hint  { color: #66758c; font-size: 13px; }
)";

GtkWidget* text(const std::string& value, const char* style_class) {
  GtkWidget* label = gtk_label_new(value.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
  return label;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: vlt-demo-game TITLE BUILD-TEXT\n");
    return 2;
  }
  const std::string title = argv[1];
  const std::string build = argv[2];

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), (title + " — " + build).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), text(title, "title"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text(build, "build"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text("Click anywhere to close", "hint"), FALSE, FALSE, 24);
  gtk_container_add(GTK_CONTAINER(window), box);

  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(close_window), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(close_window), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
