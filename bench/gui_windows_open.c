/* The windows of gui_applications.sh: PROCESSES processes, each mapping
   WINDOWS top-level windows that name it (_NET_WM_PID), with a WM_CLASS of
   "Bench<n>" and a title; each process stays until it is killed. */
#include <X11/Xatom.h>
#include <signal.h>
#include <sys/types.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int windows_of(int n, int count) {
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 1;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const unsigned long pid = (unsigned long)getpid();
  char wm_class[64];
  const int class_len = snprintf(wm_class, sizeof wm_class, "bench%c" "Bench%d", 0, n) + 1;
  for (int i = 0; i < count; ++i) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10 * i, 10 * n, 200, 120, 0, 0, 0xffffff);
    char title[64];
    snprintf(title, sizeof title, "Bench %d window %d", n, i);
    XChangeProperty(d, w, pid_atom, XA_CARDINAL, 32, PropModeReplace, (const unsigned char*)&pid, 1);
    XChangeProperty(d, w, name_atom, utf8, 8, PropModeReplace, (const unsigned char*)title, (int)strlen(title));
    XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace, (const unsigned char*)wm_class, class_len);
    XMapWindow(d, w);
  }
  XSync(d, False);
  for (;;) pause();
}

/* The parent ends its window processes when it is told to end. */
static pid_t children[256];
static int child_count = 0;

static void end_children(int sig) {
  for (int i = 0; i < child_count; ++i) kill(children[i], SIGTERM);
  signal(sig, SIG_DFL);
  raise(sig);
}

int main(int argc, char** argv) {
  const int processes = argc > 1 ? atoi(argv[1]) : 10;
  const int windows = argc > 2 ? atoi(argv[2]) : 10;
  signal(SIGTERM, end_children);
  signal(SIGINT, end_children);
  for (int n = 0; n < processes && n < 256; ++n) {
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGTERM, SIG_DFL);
      signal(SIGINT, SIG_DFL);
      return windows_of(n, windows);
    }
    if (child > 0) children[child_count++] = child;
  }
  for (;;) pause();
}
