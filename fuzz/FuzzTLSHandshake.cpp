// The server side of a TLS handshake: the bytes are a client's TLS records (its whole side of
// the connection, then its end of stream), read by a server-side TIdSSLIOHandlerSocketOpenSSL
// over a real loopback connection, through the same BIO, waits and lazy handshake a server
// connection uses, until the handshake fails or the input ends. Whatever the bytes, the read
// must end in the network failure family or an end of stream: no crash, hang or leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "io/IdSSLOpenSSL.h"
#include "stack/IdSocketHandle.h"

using namespace lanvex;

namespace {

// The input goes into the connection before the server reads; the loopback socket's buffers
// take this much without the sender waiting.
constexpr std::size_t Id_MaxInput = 32 * 1024;
// A guard only: the input ends with the end of stream, so no wait should come near it.
constexpr std::int32_t Id_ReadTimeoutMs = 5000;

struct TFuzzSetup {
  TComponentPtr<TIdServerIOHandlerSSLOpenSSL> Server{
      CreateComponent<TIdServerIOHandlerSSLOpenSSL>(nullptr)};
  TIdSocketHandle Listener;
  std::uint16_t Port = 0;

  TFuzzSetup() {
    Server->SSLOptions().SetCertificate(TIdX509::MakeSelfSigned({u"fuzz.example"}, {u"127.0.0.1"}));
    Server->Init();
    Listener.SetIP(u"127.0.0.1");
    Listener.AllocateSocket();
    Listener.Bind();
    Listener.Listen(16);
    Port = Listener.Port();
  }
};

int ConnectTo(std::uint16_t APort) {
  const int LFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FuzzCheck(LFd >= 0);
  sockaddr_in LAddr{};
  LAddr.sin_family = AF_INET;
  LAddr.sin_port = htons(APort);
  LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FuzzCheck(::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) == 0);
  return LFd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize > Id_MaxInput) return 0;
  static TFuzzSetup* LSetup = new TFuzzSetup();  // kept to process end

  const int LClient = ConnectTo(LSetup->Port);
  std::size_t LDone = 0;
  while (LDone < ASize) {
    const ssize_t LSent = ::send(LClient, AData + LDone, ASize - LDone, MSG_NOSIGNAL);
    FuzzCheck(LSent > 0);
    LDone += static_cast<std::size_t>(LSent);
  }
  ::shutdown(LClient, SHUT_WR);
  {
    TComponentPtr<TIdSSLIOHandlerSocketOpenSSL> LIO(
        static_cast<TIdSSLIOHandlerSocketOpenSSL*>(LSetup->Server->MakeClientIOHandler()));
    LIO->Open();
    FuzzCheck(LIO->Binding()->Accept(LSetup->Listener.Handle()));
    LIO->SetReadTimeout(Id_ReadTimeoutMs);
    LIO->SetPassThrough(false);
    try {
      // The first read runs the handshake; a handshake cannot succeed (the input does not
      // know the server's key share), so every input ends in one of the failures below.
      while (true) LIO->ReadLn();
    } catch (const EIdReadTimeout&) {
      FuzzCheck(false);  // a wait that outlived the input's end
    } catch (const EIdException&) {
      // A refused handshake, the end of stream, a reset: what a server connection reports.
    }
  }
  ::close(LClient);
  return 0;
}
