// The tests' GTK 3 application (zorvik-gtk-test-app): a main window with a
// button, a text field and a password field, a second window with a file
// chooser, and a dialog on request, all reachable through GTK's own
// accessibility bridge. It records what happens to them as JSON lines on
// standard output (or the file given with --out) and takes commands on
// standard input, one a line:
//
//   minimize 1|2       iconify a window            -> {"reply":"minimize"}
//   present 1|2        show and raise it           -> {"reply":"present"}
//   dialog             show the dialog             -> {"reply":"dialog"}
//   label <hex>        the button's label, UTF-8 as hexadecimal -> {"reply":"label"}
//   title 1|2 <hex>    a window's title            -> {"reply":"title"}
//   block              stop the main loop (so accessibility calls go
//                      unanswered) until "go"      -> {"reply":"block"}, then
//                                                     {"reply":"go"} once running again
//   quit                                           -> {"reply":"quit"}, exit 0
//
// Records: {"ready":true,"pid":n} once both windows are mapped;
// {"event":"press","widget":"button"}; {"event":"text","widget":"name"|"password","length":n}
// (and "text" for the name field); {"event":"paste","widget":..,"text":..};
// {"event":"chosen","path":..}. The end of standard input quits.
//
// Options: --title1 <text> --title2 <text> (the two windows' titles),
// --out <file>.

#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

FILE* out = stdout;
std::mutex out_mu;

void emit(const nlohmann::json& line) {
  std::lock_guard lock(out_mu);
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

struct App {
  GtkWidget* windows[2] = {nullptr, nullptr};
  GtkWidget* button = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* password = nullptr;
  GtkWidget* chooser = nullptr;
  GtkWidget* dialog = nullptr;
  int mapped = 0;
  // The block command: the main thread waits here until the reader says go.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
};

App app;

std::string unhex(const std::string& hex) {
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return text;
}

GtkWidget* window_arg(const std::string& which) {
  if (which == "1") return app.windows[0];
  if (which == "2") return app.windows[1];
  return nullptr;
}

// Runs one command on the main thread.
void run(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "minimize" || verb == "present") {
    GtkWidget* w = window_arg(rest);
    if (w == nullptr) return emit({{"error", line}});
    if (verb == "minimize")
      gtk_window_iconify(GTK_WINDOW(w));
    else
      gtk_window_present(GTK_WINDOW(w));
    emit({{"reply", verb}});
  } else if (verb == "dialog") {
    gtk_widget_show_all(app.dialog);
    emit({{"reply", verb}});
  } else if (verb == "label") {
    gtk_button_set_label(GTK_BUTTON(app.button), unhex(rest).c_str());
    emit({{"reply", verb}});
  } else if (verb == "title") {
    const auto gap = rest.find(' ');
    GtkWidget* w = window_arg(rest.substr(0, gap));
    if (w == nullptr || gap == std::string::npos) return emit({{"error", line}});
    gtk_window_set_title(GTK_WINDOW(w), unhex(rest.substr(gap + 1)).c_str());
    emit({{"reply", verb}});
  } else if (verb == "block") {
    emit({{"reply", verb}});
    std::unique_lock lock(app.mu);
    app.cv.wait(lock, [] { return app.go; });
    app.go = false;
    emit({{"reply", "go"}});
  } else if (verb == "quit") {
    emit({{"reply", verb}});
    std::fflush(out);
    _exit(0);
  } else {
    emit({{"error", line}});
  }
}

gboolean run_idle(gpointer data) {
  auto* line = static_cast<std::string*>(data);
  run(*line);
  delete line;
  return G_SOURCE_REMOVE;
}

// Standard input on a thread of its own, so that "go" reaches a blocked
// main loop.
void read_commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "go") {
      std::lock_guard lock(app.mu);
      app.go = true;
      app.cv.notify_all();
      continue;
    }
    g_idle_add(run_idle, new std::string(line));
  }
  g_idle_add(run_idle, new std::string("quit"));
}

void on_press(GtkButton*, gpointer) {
  emit({{"event", "press"}, {"widget", "button"}});
}

void on_changed(GtkEditable* editable, gpointer data) {
  const char* widget = static_cast<const char*>(data);
  const std::string text = gtk_entry_get_text(GTK_ENTRY(editable));
  nlohmann::json line{{"event", "text"}, {"widget", widget}, {"length", g_utf8_strlen(text.c_str(), -1)}};
  if (std::strcmp(widget, "name") == 0) line["text"] = text;
  emit(line);
}

void on_paste(GtkEntry*, gpointer data) {
  // What the paste is about to insert.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  emit({{"event", "paste"}, {"widget", static_cast<const char*>(data)}, {"text", text != nullptr ? text : ""}});
  g_free(text);
}

void on_chosen(GtkFileChooser* chooser, gpointer) {
  gchar* path = gtk_file_chooser_get_filename(chooser);
  if (path != nullptr) emit({{"event", "chosen"}, {"path", path}});
  g_free(path);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  if (++app.mapped == 2) emit({{"ready", true}, {"pid", static_cast<int>(::getpid())}});
  return FALSE;
}

void name_accessible(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

GtkWidget* entry(const char* name, const char* placeholder, bool secret) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder);
  if (secret) gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
  name_accessible(e, name);
  g_signal_connect(e, "changed", G_CALLBACK(on_changed), const_cast<char*>(secret ? "password" : "name"));
  g_signal_connect(e, "paste-clipboard", G_CALLBACK(on_paste), const_cast<char*>(secret ? "password" : "name"));
  return e;
}

GtkWidget* top_level(const std::string& title, int x, int width, int height) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  gtk_window_move(GTK_WINDOW(w), x, 40);
  gtk_widget_add_events(w, GDK_STRUCTURE_MASK);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(w, "delete-event", G_CALLBACK(gtk_true), nullptr);  // windows close only with quit
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title1 = "Zorvik Test Main";
  std::string title2 = "Zorvik Test Files";
  std::string out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--title1")
      title1 = argv[i + 1];
    else if (option == "--title2")
      title2 = argv[i + 1];
    else if (option == "--out")
      out_path = argv[i + 1];
  }
  if (!out_path.empty()) {
    out = std::fopen(out_path.c_str(), "a");
    if (out == nullptr) return 2;
  }
  gtk_init(&argc, &argv);

  app.windows[0] = top_level(title1, 40, 420, 260);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  app.button = gtk_button_new_with_label("Press Me");
  g_signal_connect(app.button, "clicked", G_CALLBACK(on_press), nullptr);
  app.name = entry("Name", "Your name", false);
  app.password = entry("Password", "Secret", true);
  gtk_box_pack_start(GTK_BOX(box), app.button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), app.name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), app.password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(app.windows[0]), box);

  app.windows[1] = top_level(title2, 520, 560, 420);
  app.chooser = gtk_file_chooser_widget_new(GTK_FILE_CHOOSER_ACTION_OPEN);
  g_signal_connect(app.chooser, "selection-changed", G_CALLBACK(on_chosen), nullptr);
  gtk_container_add(GTK_CONTAINER(app.windows[1]), app.chooser);

  app.dialog = gtk_dialog_new_with_buttons("Zorvik Test Dialog", GTK_WINDOW(app.windows[0]),
                                           GTK_DIALOG_DESTROY_WITH_PARENT, "OK", GTK_RESPONSE_OK, nullptr);
  g_signal_connect(app.dialog, "response", G_CALLBACK(gtk_widget_hide), nullptr);
  g_signal_connect(app.dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  gtk_widget_show_all(app.windows[0]);
  gtk_widget_show_all(app.windows[1]);
  std::thread(read_commands).detach();
  gtk_main();
  return 0;
}
