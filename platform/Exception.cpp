/*
 * Builds the UTF-8 form of an exception's message on the first what() call.
 */
#include "platform/Exception.h"

namespace lanvex {

const char* Exception::what() const noexcept {
  try {
    if (FWhat.empty()) FWhat = StringToUtf8(FMessage);
    return FWhat.c_str();
  } catch (...) {
    return "lanvex::Exception";
  }
}

}  // namespace lanvex
