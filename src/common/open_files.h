// Open files as a resource of the process: the limit a batch needs, and a
// failure that comes of their running out, which is neither the image's,
// the network's nor a certificate's.
#pragma once

#include "common/status.h"

namespace faceattr {

// Whether `error` (an errno value) says that open files ran out: the
// process's (EMFILE) or the system's (ENFILE).
bool files_ran_out(int error);

// Whether they are running out now: the process cannot open a few more.
bool files_running_out();

// The failure for it, with status 4: a retry, with fewer jobs or a higher
// limit, may work. "ran out of open files (ulimit -n 64): Too many open files".
Failure files_ran_out_failure(int error);

// Raises the soft limit on open files towards the hard one, as far as
// `jobs` need (as servers do for their workers); where the hard limit is
// too low for them, a settings failure that names jobs and ulimit -n.
Expected<Done> make_room_for(long jobs);

}  // namespace faceattr
