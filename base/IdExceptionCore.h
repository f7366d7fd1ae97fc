// The failure classes shared by several subsystems, each with its fixed message.
#pragma once

#include "base/IdException.h"

namespace lanvex {

// Declares class NAME : PARENT whose default message is MSG (empty for a pure base).
// NAME::Toss raises a NAME, not the parent it would otherwise inherit Toss from.
#define LANVEX_EXCEPTION(NAME, PARENT, MSG)                                 \
  class NAME : public PARENT {                                              \
   public:                                                                  \
    explicit NAME(String AMsg = String(MSG)) : PARENT(std::move(AMsg)) {}   \
    [[noreturn]] static void Toss(const String& AMsg) { throw NAME(AMsg); } \
  }

// Derives from the silent branch, so a peer's graceful close raises with this message and is never
// reported.
LANVEX_EXCEPTION(EIdConnClosedGracefully, EIdSilentException, u"Connection Closed Gracefully.");
// Base of the socket-handle failures: catching it also catches the bind, port-range, IP-version,
// size and send failures declared under it.
LANVEX_EXCEPTION(EIdSocketHandleError, EIdException, u"");
// The window adds the port's holder only for this class, and only when the message differs from
// the permission-refused text, so this default text is the port-in-use case.
LANVEX_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError,
                 u"Could not bind socket. Address and port are already in use.");
LANVEX_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError, u"");
LANVEX_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError, u"");
LANVEX_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError,
                 u"Cannot change IPVersion when connected");
LANVEX_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError, u"Package Size Too Big.");
LANVEX_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError, u"Not all bytes sent.");
LANVEX_EXCEPTION(EIdClosedSocket, EIdException, u"Disconnected.");
LANVEX_EXCEPTION(EIdReadTimeout, EIdException, u"Read timed out.");
LANVEX_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException, u"Max line length exceeded.");
LANVEX_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException,
                 u"Max line read attempts exceeded.");
// Base of the connection-level failures below; its own default message is empty.
LANVEX_EXCEPTION(EIdTCPConnectionError, EIdException, u"");
LANVEX_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError, u"Object type not supported.");
LANVEX_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError, u"No data to read.");
// The default keeps the %s placeholder as written; RSFileNotFound holds the same pattern for a
// Format call at the raise site.
LANVEX_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError, u"File \"%s\" not found");
LANVEX_EXCEPTION(EIdNotConnected, EIdException, u"Not Connected");
LANVEX_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException,
                 u"Maximum number of line allowed exceeded");
// Base of the scheduler failures; catching it also catches the thread-limit failure.
LANVEX_EXCEPTION(EIdSchedulerException, EIdException, u"");
LANVEX_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException,
                 u"The maximum number of threads for this scheduler is exceeded.");

// Messages with arguments, formatted at the raise site.
inline constexpr char16_t RSCannotBindRange[] = u"Can not bind in port range (%d - %d)";
// The two %d take the ends of the range: 1000 and 2000 give "Invalid Port Range (1000 - 2000)".
inline constexpr char16_t RSInvalidPortRange[] = u"Invalid Port Range (%d - %d)";
inline constexpr char16_t RSFileNotFound[] = u"File \"%s\" not found";

}  // namespace lanvex
