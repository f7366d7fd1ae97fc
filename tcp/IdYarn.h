// A yarn is one slot of execution handed out by a scheduler; a task runs on it.
#pragma once

namespace lanvex {

class TIdYarn {
 public:
  TIdYarn() = default;
  TIdYarn(const TIdYarn&) = delete;
  TIdYarn& operator=(const TIdYarn&) = delete;
  virtual ~TIdYarn() = default;
};

}  // namespace lanvex
