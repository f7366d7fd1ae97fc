// Stacks for platform threads, kept for reuse.
//
// A stack that glibc allocates is handed back to the kernel page by page when its thread ends,
// so the next thread faults every page in again; on a server that starts one thread per
// connection that is a large part of a connection's cost. Threads therefore run on stacks of
// our own, and a finished thread's stack goes to the next thread of the same size. Threads
// are never reused, only their stacks.
//
// A stack is free once its thread has been joined: a joinable thread's stack is released by
// whoever joins it; a thread that frees itself retires its stack with its handle, and the
// cache joins it later (at once when it has ended, blocking only when too many are waiting).
// A bounded number of free stacks is kept; a server that stops hands them all back.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace lanvex {

// Free stacks kept for the next threads: enough for a few hundred connections starting at once
// on warm stacks (64 made 200 clients map, fault in and unmap a stack for every fourth
// connection); each holds only the pages its last thread touched.
inline constexpr std::size_t Id_MaxFreeThreadStacks = 256;
// Retired stacks beyond this are joined at once, so a burst of ending threads cannot pin
// thousands of stacks until the next thread starts.
inline constexpr std::size_t Id_MaxRetiredThreadStacks = 64;

struct TThreadStack {
  void* Base = nullptr;  // the usable stack, above its guard page
  std::size_t Size = 0;
  explicit operator bool() const { return Base != nullptr; }
};

// Page-rounded, never below PTHREAD_STACK_MIN. Raises EThread when no memory is left.
TThreadStack AcquireThreadStack(std::size_t ASize);
// For a stack whose thread was joined or never created.
void ReleaseThreadStack(TThreadStack AStack);
// For a self-freeing thread, from the thread itself: its stack becomes free once the cache
// has joined it.
void RetireThreadStack(pthread_t AThread, TThreadStack AStack);

// A thread that will free itself says so before it reports its end to anyone (Announce), and
// takes it back if it is not freed by itself after all (Withdraw); JoinRetiredThreads waits for
// every announced thread to retire, so that a process may end right after its last thread
// reported its end.
void AnnounceRetire();
void WithdrawRetire();

// Joins every retired thread (they are past their bodies, so this does not wait long). Runs
// by itself when the process exits normally; a process that ends with _exit calls it first,
// or the sanitizer counts the ended threads as leaked.
void JoinRetiredThreads();

// Joins every retired thread and gives every free stack back to the system. A server calls it
// once all of its threads have ended, so that a program that stopped serving holds none.
void ReleaseFreeThreadStacks();

// Free stacks waiting for a thread, and retired ones not yet joined (for tests).
std::size_t CachedThreadStackCount();
std::size_t RetiredThreadStackCount();

}  // namespace lanvex
