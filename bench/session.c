/* The settling benchmark's commands, shared by Varnel's probe and the streaming viewer. */
#include "session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What on_command needs, packed behind the one pointer that a watch can carry. */
typedef struct {
  GtkTreeView* view;
  void (*refresh)(gpointer);
  gpointer data;
} Session;

/* Returns the peak in KiB, or -1 when the status file cannot be opened or has no such line. */
static long peak_rss_kib(void) {
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  long peak = -1;
  while (status != NULL && fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      peak = atol(line + 6);
    }
  }
  if (status != NULL) {
    fclose(status);
  }
  return peak;
}

/* Handles one line per call; returning TRUE keeps the watch for the next one. */
static gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer data) {
  Session* session = data;
  gchar* line = NULL;
  /* A hang-up with nothing left to read ends the loop here, as does a read that meets the end of
     the input. */
  if ((condition & G_IO_IN) == 0 ||
      g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  const gint64 start = g_get_monotonic_time();
  gboolean go_on = TRUE;
  if (strncmp(line, "sort ", 5) == 0) {
    /* The click sorts before it returns, so the time covers the sort but not the repainting. */
    gtk_tree_view_column_clicked(gtk_tree_view_get_column(session->view, atoi(line + 5)));
    printf("sorted %.3f\n", (double)(g_get_monotonic_time() - start) / G_USEC_PER_SEC);
  } else if (strncmp(line, "scroll ", 7) == 0) {
    GtkAdjustment* rows = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(session->view));
    gtk_adjustment_set_value(rows, g_ascii_strtod(line + 7, NULL));
    printf("scrolled\n");
  } else if (strcmp(line, "where\n") == 0) {
    /* The line keeps its newline, which is why the comparisons include it. */
    GtkAdjustment* rows = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(session->view));
    printf("at %.0f of %.0f\n", gtk_adjustment_get_value(rows), gtk_adjustment_get_upper(rows));
  } else if (strcmp(line, "refresh\n") == 0) {
    session->refresh(session->data);
    printf("refresh %.3f\n", (double)(g_get_monotonic_time() - start) / G_USEC_PER_SEC);
  } else {
    /* Any line not recognised above ends the session, "quit" among them. */
    printf("peak %ld\n", peak_rss_kib());
    gtk_main_quit();
    go_on = FALSE;
  }
  fflush(stdout);
  g_free(line);
  return go_on;
}

void session_run(GtkTreeView* view, void (*refresh)(gpointer), gpointer data) {
  /* The watch points at this local, so it must not run after this function has returned. */
  Session session = {view, refresh, data};
  GIOChannel* input = g_io_channel_unix_new(0);
  /* The watch ends itself, and the loop with it, at "quit" or the end of the input. */
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, &session);
  gtk_main();
  g_io_channel_unref(input);
}
