// Hands the stack pages a thread no longer uses back to the kernel.
#pragma once

namespace lanvex {

// Releases the calling code's stack pages (its fiber's or its thread's) below the caller's frame.
// They stay mapped: deeper calls later fault in zeroed pages again. For a thread about to wait
// long, as it costs a system call and the faults after it.
void ReleaseStackBelowCaller();

}  // namespace lanvex
