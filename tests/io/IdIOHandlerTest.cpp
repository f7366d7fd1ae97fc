/*
 * Tests the generic IO handler's buffered reading and writing against TSocketPairIOHandler. That
 * handler feeds bytes from a peer end, caps successive receives at listed sizes, counts receives
 * and records each send's size. Parametrised cases check that ReadLn and the max-line-length rules
 * give the same lines however the input is split across receives. Other tests cover timeouts,
 * header capture, intercepts, counted and typed reads, write buffering, stream and file writes,
 * marker waits and RFC dot handling. The idle-release path is tested with a subclass whose first
 * wait finds nothing.
 */
#include "io/IdIOHandler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/Streams.h"
#include "tests/io/SocketPairIOHandler.h"

namespace lanvex {
namespace {

using testing::TSocketPairIOHandler;

// Guards against a read that waits for ever when a test is wrong.
constexpr int Id_TestReadTimeout = 5000;

// H is bound after FHandler, in declaration order, so the constructor body can set the 5-second
// timeout through it for every TEST_F.
class IOHandlerTest : public ::testing::Test {
 protected:
  IOHandlerTest() { H.SetReadTimeout(Id_TestReadTimeout); }
  TComponentPtr<TSocketPairIOHandler> FHandler = CreateComponent<TSocketPairIOHandler>(nullptr);
  TSocketPairIOHandler& H = *FHandler;
};

// --- ReadLn ----------------------------------------------------------------------------------

struct LineCase {
  const char* Name;
  std::string Input;
  std::vector<String> Lines;
};

// Only a CR directly before the LF is stripped: "a\r\r\n" keeps one CR, and a lone CR inside a
// line stays.
const LineCase Id_LineCases[] = {
    {"LF", "abc\n", {u"abc"}},
    {"CRLF", "abc\r\n", {u"abc"}},
    {"LoneCRStaysInLine", "a\rb\n", {u"a\rb"}},
    {"EmptyLineCRLF", "\r\n", {u""}},
    {"SeveralLines", "GET / HTTP/1.1\r\nHost: x\n\r\n", {u"GET / HTTP/1.1", u"Host: x", u""}},
    {"CRBeforeCRLFStays", "a\r\r\n", {u"a\r"}},
};

void PrintTo(const LineCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class ReadLnCaseTest : public ::testing::TestWithParam<LineCase> {};

// Every case is fed split into two receives at every byte offset, and also one byte per receive.
TEST_P(ReadLnCaseTest, SameLinesWhereverTheInputIsSplit) {
  const LineCase& c = GetParam();
  for (std::size_t LSplit = 0; LSplit <= c.Input.size(); ++LSplit) {
    SCOPED_TRACE("split at " + std::to_string(LSplit));
    const auto LOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
    TSocketPairIOHandler& h = *LOwned;
    h.SetReadTimeout(Id_TestReadTimeout);
    // A split of 0 stands for the whole input in one receive. Otherwise the first receive is
    // capped at LSplit bytes and the rest follows in the next receive.
    h.LimitReceives({static_cast<std::int32_t>(LSplit == 0 ? c.Input.size() : LSplit)});
    h.Feed(c.Input);
    for (const String& LExpected : c.Lines) {
      EXPECT_EQ(h.ReadLn(), LExpected);
      EXPECT_FALSE(h.ReadLnTimedout());
    }
    // No bytes may be left over once the expected lines are read.
    EXPECT_TRUE(h.InputBufferIsEmpty());
  }
  const auto LOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
  TSocketPairIOHandler& h = *LOwned;
  h.SetReadTimeout(Id_TestReadTimeout);
  // One cap of one byte per input byte. A receive count of at least the input size shows that
  // every byte arrived alone.
  h.LimitReceives(std::vector<std::int32_t>(c.Input.size(), 1));
  h.Feed(c.Input);
  for (const String& LExpected : c.Lines) EXPECT_EQ(h.ReadLn(), LExpected);
  EXPECT_GE(h.ReceiveCalls(), static_cast<int>(c.Input.size()));
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadLnCaseTest, ::testing::ValuesIn(Id_LineCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(IOHandlerTest, CustomCRLFTerminatorSplitAcrossReceivesIsFound) {
  // The first receive ends in "abc\r", so the terminator's CR and LF arrive in different receives.
  H.LimitReceives({4, 10});
  H.Feed("abc\r\nrest\r\n");
  EXPECT_EQ(H.ReadLn(u"\r\n"), u"abc");
  EXPECT_EQ(H.ReadLn(u"\r\n"), u"rest");
}

// The fragment, including its CR, must stay buffered after the graceful-close exception.
TEST_F(IOHandlerTest, PeerClosingMidLineRaisesAndKeepsTheFragmentBuffered) {
  H.Feed("abc\r");
  H.PeerShutdownWrite();
  EXPECT_THROW(H.ReadLn(), EIdConnClosedGracefully);
  EXPECT_EQ(H.InputBuffer()->Size(), 4);
  EXPECT_TRUE(H.ClosedGracefully());
  EXPECT_EQ(H.InputBufferAsString(), u"abc\r");
}

// Lines already buffered are still served after the peer closes; only the read after them raises.
TEST_F(IOHandlerTest, BufferedLinesAreServedAfterThePeerClosed) {
  H.Feed("one\ntwo\n");
  H.PeerShutdownWrite();
  EXPECT_EQ(H.ReadLn(), u"one");
  EXPECT_EQ(H.ReadLn(), u"two");
  EXPECT_THROW(H.ReadLn(), EIdConnClosedGracefully);
}

// --- The maximum line length -----------------------------------------------------------------

constexpr std::int32_t Id_Max = 16;

// The limit counts content without the line ending. Under maSplit, input of 33 bytes gives pieces
// of 16, 16 and 1, and ReadLnSplit is true for each piece but the last.
struct MaxLineCase {
  const char* Name;
  std::int32_t ContentLength;
  std::string Ending;
  TIdMaxLineAction Action;
  bool Raises;
  std::vector<std::size_t> SplitLengths;  // lengths of the lines returned, in order
};

const MaxLineCase Id_MaxLineCases[] = {
    {"ExactLF", Id_Max, "\n", maException, false, {Id_Max}},
    {"ExactCRLF", Id_Max, "\r\n", maException, false, {Id_Max}},
    {"OneMoreLF", Id_Max + 1, "\n", maException, true, {}},
    {"OneMoreCRLF", Id_Max + 1, "\r\n", maException, true, {}},
    {"SplitLF", Id_Max + 4, "\n", maSplit, false, {Id_Max, 4}},
    {"SplitCRLF", Id_Max + 4, "\r\n", maSplit, false, {Id_Max, 4}},
    {"SplitTwice", 2 * Id_Max + 1, "\n", maSplit, false, {Id_Max, Id_Max, 1}},
};

void PrintTo(const MaxLineCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class MaxLineLengthTest : public ::testing::TestWithParam<MaxLineCase> {};

TEST_P(MaxLineLengthTest, CountsTheLineWithoutItsEnding) {
  const MaxLineCase& c = GetParam();
  const std::string LContent(static_cast<std::size_t>(c.ContentLength), 'x');
  const std::string LInput = LContent + c.Ending;
  // Split everywhere: the decision must not depend on how much has arrived.
  for (std::size_t LSplit = 1; LSplit <= LInput.size(); ++LSplit) {
    SCOPED_TRACE("split at " + std::to_string(LSplit));
    const auto LOwned = CreateComponent<TSocketPairIOHandler>(nullptr);
    TSocketPairIOHandler& h = *LOwned;
    h.SetReadTimeout(Id_TestReadTimeout);
    h.SetMaxLineLength(Id_Max);
    h.SetMaxLineAction(c.Action);
    h.LimitReceives({static_cast<std::int32_t>(LSplit)});
    h.Feed(LInput);
    if (c.Raises) {
      EXPECT_THROW(h.ReadLn(), EIdReadLnMaxLineLengthExceeded);
      continue;
    }
    for (std::size_t i = 0; i < c.SplitLengths.size(); ++i) {
      EXPECT_EQ(h.ReadLn(), String(c.SplitLengths[i], u'x'));
      // ReadLnSplit() reports whether the previous ReadLn returned a piece of a longer line.
      EXPECT_EQ(h.ReadLnSplit(), i + 1 < c.SplitLengths.size());
    }
    EXPECT_TRUE(h.InputBufferIsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, MaxLineLengthTest, ::testing::ValuesIn(Id_MaxLineCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The handler must raise as soon as more than 16 bytes are buffered without an ending, instead of
// waiting out the 5-second timeout, and the bytes stay buffered.
TEST_F(IOHandlerTest, OverLongLineWithoutTerminatorRaisesWithoutWaitingAndStaysBuffered) {
  H.SetMaxLineLength(Id_Max);
  H.Feed(std::string(Id_Max + 1, 'x'));  // no line end, and the peer stays silent
  EXPECT_THROW(H.ReadLn(), EIdReadLnMaxLineLengthExceeded);
  EXPECT_EQ(H.InputBuffer()->Size(), Id_Max + 1);
}

TEST_F(IOHandlerTest, FullLengthLineEndingInCRWaitsForItsLF) {
  H.SetMaxLineLength(Id_Max);
  H.SetReadTimeout(100);
  // Here 16 x's and a CR: the CR may begin a CRLF, so it does not count as a 17th character. The
  // read times out with "" and no error, and the full line is returned once the LF arrives.
  H.Feed(std::string(Id_Max, 'x') + "\r");
  EXPECT_EQ(H.ReadLn(), u"");
  EXPECT_TRUE(H.ReadLnTimedout());
  H.Feed("\n");
  EXPECT_EQ(H.ReadLn(), String(Id_Max, u'x'));
}

// --- Timeouts ----------------------------------------------------------------------------------

TEST_F(IOHandlerTest, ReadLnTimeoutReturnsEmptyAndKeepsTheFragment) {
  H.Feed("par");
  // A zero timeout with only a fragment buffered returns "", sets ReadLnTimedout and keeps all
  // three bytes.
  EXPECT_EQ(H.ReadLn(u"\n", 0, -1), u"");
  EXPECT_TRUE(H.ReadLnTimedout());
  EXPECT_EQ(H.InputBuffer()->Size(), 3);

  H.SetReadTimeout(50);
  EXPECT_EQ(H.ReadLn(), u"");
  EXPECT_TRUE(H.ReadLnTimedout());
  H.Feed("tial\n");
  EXPECT_EQ(H.ReadLn(), u"partial");
  EXPECT_FALSE(H.ReadLnTimedout());
}

TEST_F(IOHandlerTest, CompleteLineIsReturnedWithZeroTimeout) {
  H.Feed("ok\n");
  // CheckForDataOnSource pulls the line into the buffer, so the zero-timeout ReadLn finds it
  // complete.
  ASSERT_TRUE(H.CheckForDataOnSource(Id_TestReadTimeout));
  EXPECT_EQ(H.ReadLn(u"\n", 0, -1), u"ok");
  EXPECT_FALSE(H.ReadLnTimedout());
}

TEST_F(IOHandlerTest, CountedReadsRaiseReadTimeout) {
  H.SetReadTimeout(50);
  H.Feed("ab");
  TIdBytes LBytes;
  // ReadBytes leaves the two bytes buffered on timeout, while ReadStream has already written them
  // to the stream.
  EXPECT_THROW(H.ReadBytes(LBytes, 4), EIdReadTimeout);
  EXPECT_EQ(H.InputBuffer()->Size(), 2);
  TMemoryStream LStream;
  EXPECT_THROW(H.ReadStream(&LStream, 10), EIdReadTimeout);
  EXPECT_EQ(LStream.Size(), 2);
}

TEST_F(IOHandlerTest, CheckForDataOnSourceOnIdleConnectionIsFalse) {
  EXPECT_FALSE(H.CheckForDataOnSource(1));
  H.PeerShutdownWrite();
  // Even after the peer shuts down its write side, CheckForDataOnSource returns false, and
  // Connected turns false.
  EXPECT_FALSE(H.CheckForDataOnSource(Id_TestReadTimeout));
  EXPECT_FALSE(H.Connected());
}

// --- Capture -----------------------------------------------------------------------------------

TEST_F(IOHandlerTest, CaptureHeaderBlockHonoursMaxCapturedLines) {
  H.SetMaxCapturedLines(2);
  H.Feed("A: 1\r\nB: 2\r\nC: 3\r\n\r\nnext\r\n");
  TStringList LLines;
  std::int32_t LCount = 0;
  // The empty delimiter ends the block at the empty line, which is not added to the list. With a
  // limit of 2, the three-line block is captured and "next" stays unread, while the four-line
  // block below raises.
  H.Capture(&LLines, LCount, u"", false);
  EXPECT_EQ(LCount, 3);
  EXPECT_EQ(LLines.Text(), u"A: 1\r\nB: 2\r\nC: 3\r\n");
  EXPECT_EQ(H.ReadLn(), u"next");

  H.Feed("A\r\nB\r\nC\r\nD\r\n\r\n");
  TStringList LMore;
  EXPECT_THROW(H.Capture(&LMore, u"", false), EIdMaxCaptureLineExceeded);
}

TEST_F(IOHandlerTest, CaptureStoppedByTheLineLimitRaises) {
  H.SetMaxLineLength(Id_Max);
  H.Feed("Short: 1\r\n" + std::string(Id_Max + 1, 'h') + "\r\n\r\n");
  TStringList LLines;
  EXPECT_THROW(H.Capture(&LLines, u"", false), EIdReadLnMaxLineLengthExceeded);
  // The first, short line is kept in the list before the long line raises.
  EXPECT_EQ(LLines.Count(), 1);
}

TEST_F(IOHandlerTest, CaptureStoppedByATimeoutRaisesInsteadOfReturningAPartialBlock) {
  H.SetReadTimeout(50);
  H.Feed("Host: a\r\nAccept: b\r\n");
  TStringList LLines;
  // Without an empty line, the block never ends, and the timeout raises instead of returning the
  // two lines read.
  EXPECT_THROW(H.Capture(&LLines, u"", false), EIdReadTimeout);
}

TEST_F(IOHandlerTest, CaptureToStreamUndoesDotStuffing) {
  H.Feed("one\r\n..two\r\n.\r\n");
  TStringStream LStream;
  H.Capture(&LStream);
  // The default capture ends at the "." line and turns "..two" into ".two"; a null target raises.
  EXPECT_EQ(LStream.DataString(), "one\r\n.two\r\n");
  EXPECT_THROW(H.Capture(nullptr), EIdObjectTypeNotSupported);
}

TEST_F(IOHandlerTest, CaptureReportsProgressByBytesConsumed) {
  std::vector<std::int64_t> LCounts;
  int LEnds = 0;
  H.SetOnWork([&](TComponent*, TWorkMode AMode, std::int64_t ACount) {
    if (AMode == wmRead) LCounts.push_back(ACount);
  });
  H.SetOnWorkEnd([&](TComponent*, TWorkMode) { ++LEnds; });
  H.Feed("A: 1\r\nB: 22\r\n\r\n");
  TStringList LLines;
  H.Capture(&LLines, u"", false);
  // Counts are cumulative bytes consumed, including line endings: 6 for "A: 1\r\n", plus 7 for "B:
  // 22\r\n" gives 13, plus 2 for the empty line gives 15.
  EXPECT_EQ(LCounts, (std::vector<std::int64_t>{6, 13, 15}));
  EXPECT_EQ(LEnds, 1);
}

TEST_F(IOHandlerTest, InterceptSeesEveryReceivedAndSentChunk) {
  TComponentPtr<TIdConnectionIntercept> LIntercept(
      CreateComponent<TIdConnectionIntercept>(nullptr));
  LIntercept->SetOnReceive([](TIdConnectionIntercept*, TIdBytes& VBuffer) {
    for (std::uint8_t& b : VBuffer) b = static_cast<std::uint8_t>(std::toupper(b));
  });
  LIntercept->SetOnSend(
      [](TIdConnectionIntercept*, TIdBytes& VBuffer) { VBuffer.insert(VBuffer.begin(), '>'); });
  H.SetIntercept(LIntercept.get());
  H.Feed("quiet\n");
  EXPECT_EQ(H.ReadLn(), u"QUIET");
  H.Write(String(u"out"));
  EXPECT_EQ(H.PeerReadAvailable(), ">out");
  // Destroying the intercept clears the handler's pointer to it.
  LIntercept.reset();
  EXPECT_EQ(H.Intercept(), nullptr);
}

// --- Counted reads -----------------------------------------------------------------------------

TEST_F(IOHandlerTest, ReadBytesShortOfTheCountRaisesAndKeepsTheBytes) {
  H.Feed("abcd");
  H.PeerShutdownWrite();
  TIdBytes LBytes;
  // A counted read that falls short returns nothing and leaves all four bytes buffered.
  EXPECT_THROW(H.ReadBytes(LBytes, 10), EIdConnClosedGracefully);
  EXPECT_TRUE(LBytes.empty());
  EXPECT_EQ(H.InputBuffer()->Size(), 4);
}

TEST_F(IOHandlerTest, TypedReadsAreBigEndianOnTheWire) {
  // Each value is read most significant byte first: FF FF FF FE is -2 as Int32, and 00…01 00 is
  // 256 as UInt64.
  H.Feed(std::string("\x12\x34\xFF\xFF\xFF\xFE\x00\x00\x00\x00\x00\x00\x01\x00\x7F", 15));
  EXPECT_EQ(H.ReadUInt16(), 0x1234);
  EXPECT_EQ(H.ReadInt32(), -2);
  EXPECT_EQ(H.ReadUInt64(), 256u);
  EXPECT_EQ(H.ReadByte(), 0x7F);
}

TEST_F(IOHandlerTest, ReadStreamShortOfTheCountKeepsWhatArrivedAndCutsTheStream) {
  H.Feed(std::string(60, 'z'));
  H.PeerShutdownWrite();
  TMemoryStream LStream;
  // Unlike ReadBytes, ReadStream keeps the 60 bytes it received, with the position at their end; a
  // count of 0 reads nothing.
  EXPECT_THROW(H.ReadStream(&LStream, 100), EIdConnClosedGracefully);
  EXPECT_EQ(LStream.Size(), 60);
  EXPECT_EQ(LStream.Position(), 60);

  TMemoryStream LEmpty;
  H.ReadStream(&LEmpty, 0);
  EXPECT_EQ(LEmpty.Size(), 0);
}

// A stream that records the largest size it was asked to take.
class TSizeRecordingStream : public TMemoryStream {
 public:
  void SetSize(std::int64_t ANewSize) override {
    MaxSize = std::max(MaxSize, ANewSize);
    TMemoryStream::SetSize(ANewSize);
  }
  std::int64_t MaxSize = 0;
};

TEST_F(IOHandlerTest, PeerAnnouncedCountDoesNotReserveMemoryUpFront) {
  // The length prefix is near the signed 32-bit maximum, but only 10 bytes follow. The stream must
  // never be presized beyond Id_MaxReadPresize.
  H.Feed(std::string("\x7F\xFF\xFF\xF0", 4) + "0123456789");
  H.PeerShutdownWrite();
  TSizeRecordingStream LStream;
  EXPECT_THROW(H.ReadStream(&LStream), EIdConnClosedGracefully);
  EXPECT_LE(LStream.MaxSize, TIdIOHandler::Id_MaxReadPresize);
  EXPECT_EQ(LStream.Size(), 10);
}

TEST_F(IOHandlerTest, ByteCountBelowMinusOneRaises) {
  H.Feed(std::string("\xFF\xFF\xFF\xFB", 4));  // -5 announced by the peer
  TMemoryStream LStream;
  EXPECT_THROW(H.ReadStream(&LStream), EIdIOHandlerInvalidByteCount);
  // An explicit count of -2 is rejected just as the peer-sent -5 is.
  EXPECT_THROW(H.ReadStream(&LStream, -2, true), EIdIOHandlerInvalidByteCount);
}

TEST_F(IOHandlerTest, ReadStreamLargerThanOneChunkAndUntilDisconnect) {
  H.SetRecvBufferSize(1000);
  std::string LPayload;
  for (int i = 0; i < 5000; ++i) LPayload.push_back(static_cast<char>('a' + i % 26));
  // The prefix announces 5000 bytes, which take several 1000-byte receive chunks; the bytes after
  // them are read until disconnect.
  H.Feed(std::string("\x00\x00\x13\x88", 4) + LPayload + "tail");
  H.PeerShutdownWrite();
  TStringStream LCounted;
  H.ReadStream(&LCounted);
  EXPECT_EQ(LCounted.DataString(), LPayload);
  TStringStream LRest;
  H.ReadStream(&LRest, -1, true);
  EXPECT_EQ(LRest.DataString(), "tail");
}

// The receive chunk starts small for idle connections and grows while receives fill it.
TEST_F(IOHandlerTest, ReceiveChunkGrowsWhileReceivesFillIt) {
  std::string LPayload;
  for (int i = 0; i < 65536; ++i) LPayload.push_back(static_cast<char>('a' + i % 26));
  H.Feed(LPayload);
  TIdBytes LBytes;
  // The false argument keeps the buffer from being appended to; the handler must still read all
  // 65536 bytes.
  H.ReadBytes(LBytes, static_cast<std::int32_t>(LPayload.size()), false);
  EXPECT_EQ(std::string(LBytes.begin(), LBytes.end()), LPayload);
  // 1 KiB, 4 KiB, 16 KiB, then whole receive sizes; a chunk that stayed small would take 64.
  EXPECT_LE(H.ReceiveCalls(), 6);
}

// --- Writing -----------------------------------------------------------------------------------

TEST_F(IOHandlerTest, WriteLnSendsTextAndLineEndInOneSend) {
  H.WriteLn(u"abc");
  EXPECT_EQ(H.PeerReadAvailable(), "abc\r\n");
  EXPECT_EQ(H.SendSizes(), std::vector<std::int32_t>{5});
}

// Each time the buffer reaches 10 bytes, a 10-byte piece is sent; of 25 bytes, two pieces of 10 go
// out while writing and the last 5 on close.
TEST_F(IOHandlerTest, WriteBufferThresholdSendsWholePieces) {
  H.WriteBufferOpen(10);
  H.Write(String(25, u'w'));
  EXPECT_EQ(H.SendSizes(), (std::vector<std::int32_t>{10, 10}));
  EXPECT_EQ(H.PeerReadAvailable(), std::string(20, 'w'));
  H.WriteBufferClose();
  EXPECT_EQ(H.SendSizes().back(), 5);
  EXPECT_FALSE(H.WriteBufferingActive());
}

TEST_F(IOHandlerTest, StringListWriteWithCountInsideAnOpenBufferWaitsForTheCaller) {
  TStringList LLines;
  LLines.Add(u"a");
  LLines.Add(u"b");
  LLines.Add(u"c");
  H.WriteBufferOpen();
  // The 4-byte count and the three lines stay buffered until WriteBufferClose, then leave in a
  // single send.
  H.Write(LLines, true);
  EXPECT_TRUE(H.SendSizes().empty());
  H.WriteBufferClose();
  EXPECT_EQ(H.PeerReadAvailable(), std::string("\0\0\0\x03"
                                               "a\r\nb\r\nc\r\n",
                                               13));
  EXPECT_EQ(H.SendSizes().size(), 1u);
}

TEST_F(IOHandlerTest, WriteThatFailsWhileBufferedSendsNothing) {
  // The caller's pattern: open buffering, write, cancel on failure.
  TStringStream LShortStream("only");
  H.WriteBufferOpen();
  try {
    H.WriteLn(u"HTTP/1.1 200 OK");
    // The stream holds 4 bytes but 100 are announced, so EIdNoDataToRead is raised; cancelling
    // drops the status line already buffered.
    H.Write(LShortStream, 100);  // announces more than the stream holds
    FAIL() << "the short stream must raise";
  } catch (const EIdNoDataToRead&) {
    H.WriteBufferCancel();
  }
  EXPECT_TRUE(H.SendSizes().empty());
  EXPECT_EQ(H.PeerReadAvailable(), "");

  // A peer that has gone: flushing the buffer raises before any byte leaves.
  H.WriteBufferOpen();
  H.WriteLn(u"late");
  H.PeerShutdownWrite();
  // This lets the handler notice the peer's close before flushing.
  EXPECT_FALSE(H.CheckForDataOnSource(Id_TestReadTimeout));
  EXPECT_THROW(H.WriteBufferClose(), EIdConnClosedGracefully);
  EXPECT_FALSE(H.WriteBufferingActive());
  EXPECT_TRUE(H.SendSizes().empty());
}

TEST_F(IOHandlerTest, SendFailureClosesTheHandlerAndRaises) {
  // After a full peer close, the first write fails with a socket error and closes the handler.
  // Later writes report a graceful close, and an empty write raises nothing.
  H.PeerClose();
  EXPECT_THROW(H.Write(String(u"x")), EIdSocketError);
  EXPECT_TRUE(H.ClosedGracefully());
  EXPECT_FALSE(H.Opened());
  EXPECT_THROW(H.Write(String(u"y")), EIdConnClosedGracefully);
  H.Write(String());  // nothing to send touches nothing
}

TEST_F(IOHandlerTest, StreamWritesWithAndWithoutCount) {
  TStringStream LStream("0123456789");
  LStream.SetPosition(4);
  // A count of 0 sends the whole stream from its start with a 4-byte size prefix (10 here). A
  // count of -1 sends from the current position with no prefix, and LargeStream widens the prefix
  // to 8 bytes.
  H.Write(LStream, 0, true);  // 0: the whole stream, rewound
  EXPECT_EQ(H.PeerReadAvailable(), std::string("\0\0\0\x0A"
                                               "0123456789",
                                               14));
  LStream.SetPosition(7);
  H.Write(LStream, -1);
  EXPECT_EQ(H.PeerReadAvailable(), "789");
  H.SetLargeStream(true);
  LStream.SetPosition(0);
  H.Write(LStream, 2, true);
  EXPECT_EQ(H.PeerReadAvailable(), std::string("\0\0\0\0\0\0\0\x02"
                                               "01",
                                               10));
}

// A stream that claims a size it does not hold.
class THugeStream : public TMemoryStream {
 public:
  // Reports 3 GiB while holding no data.
  std::int64_t Size() override { return 3LL * 1024 * 1024 * 1024; }
};

TEST_F(IOHandlerTest, StreamOver2GBNeedsLargeStreamBeforeAnythingIsSent) {
  THugeStream LHuge;
  // A size beyond 32 bits is rejected before any send when LargeStream is off.
  EXPECT_THROW(H.Write(LHuge, 0, true), EIdIOHandlerRequiresLargeStream);
  EXPECT_TRUE(H.SendSizes().empty());
}

TEST_F(IOHandlerTest, WriteFileSendsTheFileOrRaisesNotFound) {
  const String LMissing = u"/nonexistent/lanvex-iobuf-test";
  try {
    H.WriteFile(LMissing);
    FAIL();
  } catch (const EIdFileNotFound& E) {
    EXPECT_EQ(E.Message(), u"File \"/nonexistent/lanvex-iobuf-test\" not found");
  }
  char LPath[] = "/tmp/lanvex-iobuf-XXXXXX";
  const int LFd = ::mkstemp(LPath);
  ASSERT_GE(LFd, 0);
  ASSERT_EQ(::write(LFd, "file body", 9), 9);
  ::close(LFd);
  // WriteFile returns the number of bytes sent, 9 here; mkstemp fills in the XXXXXX to make a
  // unique file name.
  EXPECT_EQ(H.WriteFile(Utf8ToString(LPath)), 9);
  ::unlink(LPath);
  EXPECT_EQ(H.PeerReadAvailable(), "file body");
}

TEST_F(IOHandlerTest, WriteLnRFCStuffsALeadingDot) {
  TStringList LLines;
  LLines.Add(u".hidden");
  LLines.Add(u"plain");
  // A leading dot is doubled, and the list ends with a "." line.
  H.WriteRFCStrings(LLines);
  EXPECT_EQ(H.PeerReadAvailable(), "..hidden\r\nplain\r\n.\r\n");
}

TEST_F(IOHandlerTest, DefStringEncodingIsNeverEmpty) {
  H.SetDefStringEncoding(nullptr);
  ASSERT_NE(H.DefStringEncoding(), nullptr);
  // A null encoding is replaced by a default: the default decodes the lone byte E9 as U+FFFD,
  // while an explicit UTF-8 decodes C3 A9 as é.
  H.Feed("\xE9\n");
  EXPECT_EQ(H.ReadLn(), u"\uFFFD");
  H.Feed("\xC3\xA9\n");
  EXPECT_EQ(H.ReadLn(TextEncodingOfKind(ekUTF8)), u"\u00E9");
}

// --- Further reads -----------------------------------------------------------------------------

TEST_F(IOHandlerTest, DotTerminatedLines) {
  H.Feed(".\n..x\n");
  bool LEnd = false;
  // A lone "." sets the end flag and is returned as "."; "..x" is unstuffed to ".x" and leaves the
  // flag false.
  EXPECT_EQ(H.ReadLnRFC(LEnd), u".");
  EXPECT_TRUE(LEnd);
  EXPECT_EQ(H.ReadLnRFC(LEnd), u".x");
  EXPECT_FALSE(LEnd);
}

TEST_F(IOHandlerTest, ReadLnSplitForcesSplittingForOneCallOnly) {
  H.SetMaxLineLength(Id_Max);
  H.Feed(std::string(Id_Max + 2, 's') + "\n" + std::string(Id_Max + 2, 't') + "\n");
  bool LSplit = false;
  // The split applies to this call only: MaxLineAction stays maException, the rest "ss" comes as
  // its own line, and the next over-long line raises.
  EXPECT_EQ(H.ReadLnSplit(LSplit), String(Id_Max, u's'));
  EXPECT_TRUE(LSplit);
  EXPECT_EQ(H.MaxLineAction(), maException);
  EXPECT_EQ(H.ReadLn(), u"ss");
  EXPECT_THROW(H.ReadLn(), EIdReadLnMaxLineLengthExceeded);
}

TEST_F(IOHandlerTest, WaitForMarker) {
  // The reads are capped at 3 and 3 bytes, so the marker arrives across receives. The first call
  // returns the text before the marker and leaves the marker buffered, the second returns the
  // marker itself, and the third returns "body" without it.
  H.LimitReceives({3, 3});
  H.Feed("head--body");
  EXPECT_EQ(H.WaitFor(u"--", false, false), u"head");
  EXPECT_EQ(H.InputBuffer()->PeekByte(0), '-');
  EXPECT_EQ(H.WaitFor(u"--", true, true), u"--");
  H.Feed("--");
  EXPECT_EQ(H.WaitFor(u"--", true, false), u"body");
  H.SetReadTimeout(50);
  EXPECT_THROW(H.WaitFor(u"never"), EIdReadTimeout);
}

TEST_F(IOHandlerTest, ReadCharDecodesMultiByteCharacters) {
  H.Feed("a\xD0\x96");
  EXPECT_EQ(H.ReadChar(), u'a');
  // D0 96 decodes as UTF-8 to one character, U+0416.
  EXPECT_EQ(H.ReadChar(TextEncodingOfKind(ekUTF8)), u'\u0416');
}

TEST_F(IOHandlerTest, InputLnEditsAndEchoes) {
  H.Feed(
      "ab\x08"
      "c\n");
  // A backspace removes the previous character. It is echoed as backspace, space, backspace so the
  // peer's display erases it, and the line end is echoed as CRLF.
  EXPECT_EQ(H.InputLn(), u"ac");
  EXPECT_EQ(H.PeerReadAvailable(),
            "ab\x08 \x08"
            "c\r\n");
}

TEST_F(IOHandlerTest, ReadStringsWithCountFromThePeer) {
  H.Feed(
      std::string("\0\0\0\x02"
                  "x\ny\n",
                  8));
  TStringList LLines;
  // A 4-byte count of 2 is read first, then that many lines.
  H.ReadStrings(LLines);
  EXPECT_EQ(LLines.Text(), u"x\r\ny\r\n");
}

TEST_F(IOHandlerTest, DiscardAndAllData) {
  H.Feed("0123456789rest");
  H.Discard(10);
  EXPECT_EQ(H.ReadString(4), u"rest");
  H.Feed("everything");
  H.PeerShutdownWrite();
  // AllData reads until the peer's close and returns everything received.
  EXPECT_EQ(H.AllData(), u"everything");
}

TEST_F(IOHandlerTest, DiscardAllEndsQuietlyAtTheEndOfTheStream) {
  H.Feed(std::string(100, 'd'));
  H.PeerShutdownWrite();
  // DiscardAll ends without raising when the peer's close ends the data.
  H.DiscardAll();
  EXPECT_TRUE(H.InputBufferIsEmpty());
}

// --- Release when idle -----------------------------------------------------------------------

// Records the waits asked for; the first one finds nothing, as a peer that stays silent longer
// than the grace would.
class TIdleIOHandler : public TSocketPairIOHandler {
 public:
  std::vector<int> FWaits;

 protected:
  using TSocketPairIOHandler::TSocketPairIOHandler;
  ~TIdleIOHandler() override = default;

  // The first wait returns false at once, as if the grace had passed in silence; every later wait
  // is real.
  bool WaitToReceive(int ATimeout) override {
    FWaits.push_back(ATimeout);
    return FWaits.size() > 1 && TSocketPairIOHandler::WaitToReceive(ATimeout);
  }
};

TEST(IOHandlerIdleTest, ReleaseAfterTheGraceLeavesTheNextReadIntact) {
  const auto LOwned = CreateComponent<TIdleIOHandler>(nullptr);
  TIdleIOHandler& LHandler = *LOwned;
  LHandler.SetReadTimeout(Id_TestReadTimeout);
  LHandler.Feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // With release armed, the first wait uses Id_IdleGrace. Once it finds nothing, the handler
  // releases and waits the rest of the 5-second timeout, so the second wait lies in (4000, 5000].
  LHandler.ReleaseWhenIdle();
  EXPECT_EQ(LHandler.ReadLn(), u"GET / HTTP/1.1");
  ASSERT_EQ(LHandler.FWaits.size(), 2u);
  EXPECT_EQ(LHandler.FWaits[0], TIdIOHandler::Id_IdleGrace);
  EXPECT_GT(LHandler.FWaits[1], Id_TestReadTimeout - 1000);
  EXPECT_LE(LHandler.FWaits[1], Id_TestReadTimeout);
  // The receive chunk and the stack pages below the wait were released: what follows runs
  // deeper again and reads on as before, once per ask.
  EXPECT_EQ(LHandler.ReadLn(), u"Host: x");
  EXPECT_EQ(LHandler.ReadLn(), u"");
  // The remaining lines were already buffered, so no further waits happen.
  EXPECT_EQ(LHandler.FWaits.size(), 2u);
}

TEST(IOHandlerIdleTest, WaitNoLongerThanTheGraceEndsWithoutRelease) {
  const auto LOwned = CreateComponent<TIdleIOHandler>(nullptr);
  TIdleIOHandler& LHandler = *LOwned;
  // When the read timeout is shorter than the grace, the first wait is just the timeout, and the
  // read times out without any release.
  LHandler.SetReadTimeout(TIdIOHandler::Id_IdleGrace / 2);
  LHandler.ReleaseWhenIdle();
  EXPECT_EQ(LHandler.ReadLn(), u"");
  EXPECT_TRUE(LHandler.ReadLnTimedout());
  ASSERT_FALSE(LHandler.FWaits.empty());
  EXPECT_EQ(LHandler.FWaits[0], TIdIOHandler::Id_IdleGrace / 2);
}

}  // namespace
}  // namespace lanvex
