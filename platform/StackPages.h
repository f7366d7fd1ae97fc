// Hands the stack pages a thread no longer uses back to the kernel.
#pragma once

namespace lanvex {

// Releases the calling thread's stack pages below the caller's frame. They stay mapped: deeper
// calls later fault in zeroed pages again. For a thread about to wait long, as it costs a
// system call and the faults after it.
void ReleaseStackBelowCaller();

}  // namespace lanvex
