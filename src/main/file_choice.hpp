#pragma once

#include "object_ref.hpp"

#include <gtk/gtk.h>
#include <string>

namespace varnel {

struct FileChoice {
  ObjectRef<GtkWidget> chooser; // hidden, kept until the end of the run
  std::string path;             // the file name's bytes as the file system has them
};

// Asks for the inventory file in a modal chooser over the still hidden `parent`.
FileChoice choose_inventory_file(GtkWindow* parent);

} // namespace varnel
