// Text encodings: conversion between String (UTF-16 code units) and bytes.
// Encodings are immutable and shared between threads; the shared instances are published without
// a lock. Only argument errors raise; bad data is replaced (U+FFFD when decoding, "?" when
// encoding).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/String.h"

namespace lanvex {

using TIdBytes = std::vector<std::uint8_t>;
using TIdWideChars = std::vector<Char>;

// The whole interface reduces to four conversion primitives (the Do* members) implemented by each
// encoding; every other form checks its range and calls them. Counts and indexes are 32-bit.
class IIdTextEncoding {
 public:
  virtual ~IIdTextEncoding() = default;

  int GetByteCount(const TIdWideChars& AChars) const;
  int GetByteCount(const TIdWideChars& AChars, int ACharIndex, int ACharCount) const;
  int GetByteCount(const Char* AChars, int ACharCount) const;
  int GetByteCount(StringView AString) const;
  // ACharIndex is 1-based for strings.
  int GetByteCount(StringView AString, int ACharIndex, int ACharCount) const;

  TIdBytes GetBytes(const TIdWideChars& AChars) const;
  TIdBytes GetBytes(const TIdWideChars& AChars, int ACharIndex, int ACharCount) const;
  // Writes into VBytes (not resized) from AByteIndex; returns the count written.
  int GetBytes(const TIdWideChars& AChars, int ACharIndex, int ACharCount, TIdBytes& VBytes,
               int AByteIndex) const;
  TIdBytes GetBytes(const Char* AChars, int ACharCount) const;
  int GetBytes(const Char* AChars, int ACharCount, TIdBytes& VBytes, int AByteIndex) const;
  // Writes at most AByteCount bytes; returns the count written.
  int GetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount) const;
  TIdBytes GetBytes(StringView AString) const;
  TIdBytes GetBytes(StringView AString, int ACharIndex, int ACharCount) const;
  int GetBytes(StringView AString, int ACharIndex, int ACharCount, TIdBytes& VBytes,
               int AByteIndex) const;

  int GetCharCount(const TIdBytes& ABytes) const;
  int GetCharCount(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const;
  int GetCharCount(const std::uint8_t* ABytes, int AByteCount) const;

  TIdWideChars GetChars(const TIdBytes& ABytes) const;
  TIdWideChars GetChars(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const;
  int GetChars(const TIdBytes& ABytes, int AByteIndex, int AByteCount, TIdWideChars& VChars,
               int ACharIndex) const;
  TIdWideChars GetChars(const std::uint8_t* ABytes, int AByteCount) const;
  int GetChars(const std::uint8_t* ABytes, int AByteCount, TIdWideChars& VChars,
               int ACharIndex) const;
  // Writes at most ACharCount characters; returns the count written.
  int GetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars, int ACharCount) const;

  String GetString(const TIdBytes& ABytes) const;
  String GetString(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const;
  String GetString(const std::uint8_t* ABytes, int AByteCount) const;

  virtual bool GetIsSingleByte() const = 0;
  virtual int GetMaxByteCount(int ACharCount) const = 0;
  virtual int GetMaxCharCount(int AByteCount) const = 0;
  virtual TIdBytes GetPreamble() const = 0;

 protected:
  // Counts and conversions of raw ranges; counts are > 0 and pointers valid when called.
  virtual int DoGetByteCount(const Char* AChars, int ACharCount) const = 0;
  virtual int DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                         int AByteCount) const = 0;
  virtual int DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const = 0;
  virtual int DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                         int ACharCount) const = 0;
};

using IIdTextEncodingPtr = std::shared_ptr<IIdTextEncoding>;

class TIdTextEncodingBase : public IIdTextEncoding {
 public:
  bool GetIsSingleByte() const override { return FIsSingleByte; }
  TIdBytes GetPreamble() const override { return {}; }

 protected:
  bool FIsSingleByte = false;
  std::int32_t FMaxCharSize = 0;
};

// 7-bit: bytes >= 128 decode to U+FFFD, characters >= 128 encode to "?".
class TIdASCIIEncoding : public TIdTextEncodingBase {
 public:
  TIdASCIIEncoding();
  int GetMaxByteCount(int ACharCount) const override { return ACharCount; }
  int GetMaxCharCount(int AByteCount) const override { return AByteCount; }

 protected:
  int DoGetByteCount(const Char* AChars, int ACharCount) const override;
  int DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                 int AByteCount) const override;
  int DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                 int ACharCount) const override;
};

// Bytes are code points 0..255; characters above 255 encode to "?".
class TId8BitEncoding : public TIdTextEncodingBase {
 public:
  TId8BitEncoding();
  int GetMaxByteCount(int ACharCount) const override { return ACharCount; }
  int GetMaxCharCount(int AByteCount) const override { return AByteCount; }

 protected:
  int DoGetByteCount(const Char* AChars, int ACharCount) const override;
  int DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                 int AByteCount) const override;
  int DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                 int ACharCount) const override;
};

// Code units copied as they are, low byte first; an odd last byte is ignored when decoding.
class TIdUTF16LittleEndianEncoding : public TIdTextEncodingBase {
 public:
  TIdUTF16LittleEndianEncoding();
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
  TIdBytes GetPreamble() const override;

 protected:
  int DoGetByteCount(const Char* AChars, int ACharCount) const override;
  int DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                 int AByteCount) const override;
  int DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                 int ACharCount) const override;
  virtual bool BigEndian() const { return false; }
};

class TIdUTF16BigEndianEncoding : public TIdUTF16LittleEndianEncoding {
 public:
  TIdBytes GetPreamble() const override;

 protected:
  bool BigEndian() const override { return true; }
};

// A code page of the platform's converter (iconv). Code page 0 is the code set of the user's
// locale. Each conversion opens its own converter, so instances are safe to share.
class TIdMBCSEncoding : public TIdTextEncodingBase {
 public:
  TIdMBCSEncoding();
  explicit TIdMBCSEncoding(std::uint32_t ACodePage);
  // Raises EIdException "Invalid codepage (%d)" for a code page without a converter.
  TIdMBCSEncoding(std::uint32_t ACodePage, std::uint32_t AMBToWCharFlags,
                  std::uint32_t AWCharToMBFlags);

  std::uint32_t CodePage() const { return FCodePage; }
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
  TIdBytes GetPreamble() const override;

 protected:
  int DoGetByteCount(const Char* AChars, int ACharCount) const override;
  int DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                 int AByteCount) const override;
  int DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                 int ACharCount) const override;

  std::uint32_t FCodePage = 0;
  std::uint32_t FMBToWCharFlags = 0;
  std::uint32_t FWCharToMBFlags = 0;

 private:
  const char* FCodeSet = nullptr;  // iconv name; static storage
  TIdBytes FReplacement{'?'};      // the code page's "?"
};

// Converted directly (code page 65000).
class TIdUTF7Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF7Encoding();
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
  TIdBytes GetPreamble() const override { return {}; }

 protected:
  explicit TIdUTF7Encoding(std::uint32_t ACodePage);
  int DoGetByteCount(const Char* AChars, int ACharCount) const override;
  int DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                 int AByteCount) const override;
  int DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                 int ACharCount) const override;
};

// Converted directly (code page 65001). Ill-formed input decodes to one U+FFFD per maximal
// ill-formed subsequence; a lone surrogate encodes as U+FFFD.
class TIdUTF8Encoding : public TIdUTF7Encoding {
 public:
  TIdUTF8Encoding();
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
  TIdBytes GetPreamble() const override;

 protected:
  int DoGetByteCount(const Char* AChars, int ACharCount) const override;
  int DoGetBytes(const Char* AChars, int ACharCount, std::uint8_t* ABytes,
                 int AByteCount) const override;
  int DoGetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int DoGetChars(const std::uint8_t* ABytes, int AByteCount, Char* AChars,
                 int ACharCount) const override;
};

// A fixed underlying type: a kind from outside the list is a value callers can hand in.
enum TIdTextEncodingKind : int {
  ekDefault = 0,
  ekOSDefault = 1,
  ek8Bit = 2,
  ekASCII = 3,
  ekUTF16BE = 4,
  ekUTF16LE = 5,
  ekUTF7 = 6,
  ekUTF8 = 7
};

// The kind ekDefault stands for; ekDefault itself means ASCII.
extern std::atomic<TIdTextEncodingKind> DefaultTextEncodingKind;

// The shared instance of a kind; a value outside the enumeration gives the OS default.
IIdTextEncodingPtr TextEncodingOfKind(TIdTextEncodingKind AKind);
// 1200, 1201, 20127, 65000 and 65001 give shared instances; any other code page a new one.
IIdTextEncodingPtr TextEncodingOfCodePage(std::uint32_t ACodePage);
// Fills an empty AEncoding with the shared instance of AKind.
void EnsureTextEncoding(IIdTextEncodingPtr& AEncoding, TIdTextEncodingKind AKind = ekDefault);
// AEncoding itself, or the default encoding when it is empty; no reference is taken.
const IIdTextEncoding& EncodingOrDefault(const IIdTextEncodingPtr& AEncoding);

// The code page of the user's locale code set (65001 for UTF-8), read once.
std::uint32_t OSDefaultCodePage();

}  // namespace lanvex
