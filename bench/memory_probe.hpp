#pragma once

// Peak memory of loading, measured in a child process so that each figure starts clean.

#include <string>

namespace varnel::bench {

// Runs in the child: loads `path` the way `mode` names ("startup": as Varnel starts;
// "baseline": GTK's floor; "refresh": as Varnel starts, then "loaded", a press of the refresh
// button and "refresh SECONDS") and prints the peak resident memory in KiB; or, with
// "session", loads as Varnel starts, prints "loaded" and answers session_run's commands.
int memory_probe(const std::string& mode, const std::string& path);

// Starts `self` as such a child and returns what it printed, or -1.
long probe_in_child(const char* self, const std::string& mode, const std::string& path);

} // namespace varnel::bench
