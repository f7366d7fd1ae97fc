// A yarn is one slot of execution handed out by a scheduler; a task runs on it.
#pragma once

#include <cstdint>

namespace lanvex {

class TIdYarn {
 public:
  TIdYarn() = default;
  TIdYarn(const TIdYarn&) = delete;
  TIdYarn& operator=(const TIdYarn&) = delete;
  virtual ~TIdYarn() = default;

  // Whether the yarn can give its stack back between two steps of its task while the
  // connection waits for its next input (a fiber's can; a thread simply waits in the step).
  virtual bool CanPark() const { return false; }
  // Called by the task's step just before it returns true, on the yarn, when that step has
  // finished with the connection's buffered input and the next step begins by reading: the
  // yarn may then end the step's stack and wait for the connection to become readable, or
  // for ADeadlineTicks (TickCount64 milliseconds; 0: none), before running the next step.
  // When the deadline comes first, the next step's first timed wait on the connection times
  // out at once. A yarn that cannot park ignores it.
  virtual void ParkUntilReadable(std::uint64_t /*ADeadlineTicks*/) {}
};

}  // namespace lanvex
