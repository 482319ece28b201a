/* What a user does with a shown table, on command, for the settling benchmark: both Varnel's
 * probe and the streaming viewer answer the same lines on standard input once loaded. */
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

/* Runs the main loop, answering each line of standard input:
 *   "sort N"  a click on column N's header; prints "sorted SECONDS" once the click returned
 *   "refresh" refresh(data); prints "refresh SECONDS"
 *   "scroll Y" scrolls the table to Y pixels from its top; prints "scrolled"
 *   "where"   prints "at Y of HEIGHT": where the table is scrolled to, of its whole height
 *   "quit"    prints "peak KIB" (the peak resident memory) and returns.
 * The caller measures the settling from outside, by the process's CPU time. */
void session_run(GtkTreeView* view, void (*refresh)(gpointer), gpointer data);

G_END_DECLS
