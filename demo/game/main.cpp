// A demo game: a window that says which game and build it is, beside the
// build the launcher said it started, and closes on a click or a key.
//
//   vlt-demo-game TITLE BUILD-TEXT [-VLT...=VALUE...]
//
// The launcher adds its own arguments after the manifest's two
// (-VLTDistribution=, -VLTBuild=, -VLTLauncher=1, maybe more): every argument
// that starts with "-VLT" is one of those.

#include <gtk/gtk.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Returning TRUE stops the event here; destroying the window fires "destroy", which ends the main
// loop.
gboolean close_window(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_destroy(window);
  return TRUE;
}

const char* kStyle = R"(
  window { background: linear-gradient(160deg, #1b2233, #07080c); }
  .title { color: #f2f4f8; font-size: 34px; font-weight: bold; }
  .build { color: #9fb0c8; font-size: 18px; }
  .told  { color: #7f93ad; font-size: 14px; }
  .hint  { color: #66758c; font-size: 13px; }
)";

// The class picks one of the rules in kStyle.
GtkWidget* text(const std::string& value, const char* style_class) {
  GtkWidget* label = gtk_label_new(value.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(label), style_class);
  return label;
}

struct Arguments {
  std::vector<std::string> plain;
  std::optional<std::string> launcher_build;  // -VLTBuild=
  bool from_launcher = false;                 // any -VLT argument
};

// Skips argv[0] and keeps the plain arguments in order. A later -VLTBuild= replaces an earlier
// one. "Demo 1.2 -VLTLauncher=1" gives plain {Demo, 1.2}, from_launcher true and no
// launcher_build.
Arguments read_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("-VLT")) {
      out.plain.emplace_back(arg);
      continue;
    }
    out.from_launcher = true;
    if (constexpr std::string_view build = "-VLTBuild="; arg.starts_with(build))
      out.launcher_build = std::string(arg.substr(build.size()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // gtk_init runs first so it can take its own options out of argv before they are counted as
  // plain arguments.
  gtk_init(&argc, &argv);
  const Arguments args = read_arguments(argc, argv);
  if (args.plain.size() != 2) {
    std::fprintf(stderr, "usage: vlt-demo-game TITLE BUILD-TEXT [-VLT...=VALUE...]\n");
    return 2;
  }
  const std::string& title = args.plain[0];
  const std::string& build = args.plain[1];
  // Without any -VLT argument, say no launcher; with -VLTBuild=, show its value; otherwise say
  // only that the launcher started it.
  const std::string told = !args.from_launcher ? "Started without the launcher"
                           : args.launcher_build
                               ? "The launcher started build " + *args.launcher_build
                               : "Started by the launcher";

  GtkCssProvider* css = gtk_css_provider_new();
  // -1 means kStyle is NUL-terminated; a parse error is not reported.
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider, so this one can go.
  g_object_unref(css);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), (title + " — " + build).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), text(title, "title"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text(build, "build"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text(told, "told"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text("Click anywhere to close", "hint"), FALSE, FALSE, 24);
  gtk_container_add(GTK_CONTAINER(window), box);

  // Without these masks the window would not receive the presses that close it.
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(close_window), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(close_window), nullptr);
  // Ends gtk_main, so main returns 0 once the window closes.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
