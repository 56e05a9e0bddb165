// What a tool leaves running when it ends: found among this process's
// children (it is their subreaper, on Linux), ended and reaped.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace faceattr {

// The tools of a batch run at once, each a child of this process. A tool
// is on the undo list from the moment it is started, and what a tool leaves
// behind is looked for only among children that are on no entry: both
// under this lock, so that one job never takes another's tool, just
// started, for what its own left.
std::mutex& children_lock();

// Ends and reaps what the tool left that moved out of its process group;
// true where any of it was still running. What they left in turn comes back
// to us as they go, so it is looked for again until nothing is left.
bool end_strays();

// This process's children, found in every process's status: where the
// kernel lists no thread's children (some Android kernels), what the tool
// left is looked for so.
std::vector<pid_t> children_in_proc();

}  // namespace faceattr
