// The extension <-> media-type table. It fills itself on the first lookup miss from a built-in
// list, overlaid (when LoadTypesFromOS) with the system's registrations in /etc/mime.types, read
// only. No lock: shared use goes through a locked wrapper.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/IdExceptionCore.h"
#include "platform/Classes.h"

namespace lanvex {

class TIdMimeTable;
// Called instead of the built-in filling when set.
using TIdMimeTableBuildCacheEvent = std::function<void(TIdMimeTable* ASender)>;

// The system's media-type registrations on this platform.
inline constexpr char Id_OSMimeTypesFile[] = "/etc/mime.types";
inline constexpr char16_t Id_DefaultMIMEType[] = u"application/octet-stream";

class TIdMimeTable {
 public:
  // With AAutoFill the table is filled at once (BuildCache of this class, not of a descendant:
  // virtual calls do not reach descendants during construction).
  explicit TIdMimeTable(bool AAutoFill = true);
  TIdMimeTable(const TIdMimeTable&) = delete;
  TIdMimeTable& operator=(const TIdMimeTable&) = delete;
  virtual ~TIdMimeTable();

  // OnBuildCache when set; otherwise the built-in filling, only while the table is empty.
  virtual void BuildCache();
  // Adds one pair, both lower-cased, the extension with a leading ".". Raises EIdException
  // "Extension is empty", "Mimetype is empty" or "Extension already exits" when
  // ARaiseOnError; otherwise such a pair is ignored and an existing one kept.
  void AddMimeType(const String& AExt, const String& AMIMEType, bool ARaiseOnError = true);
  // "application/octet-stream" when the extension is unknown.
  String GetFileMIMEType(const String& AFileName);
  // The first extension registered for the type, "." included; empty when none.
  String GetDefaultFileExt(const String& AMIMEType);
  // Replaces the table with "ext<sep>type" lines; lines without the separator are skipped and
  // the first line of an extension wins.
  void LoadFromStrings(const TStrings& AStrings, Char AMimeSeparator = u'=');
  void SaveToStrings(TStrings& AStrings, Char AMimeSeparator = u'=') const;

  bool LoadTypesFromOS() const { return FLoadTypesFromOS; }
  void SetLoadTypesFromOS(bool AValue) { FLoadTypesFromOS = AValue; }
  const TIdMimeTableBuildCacheEvent& OnBuildCache() const { return FOnBuildCache; }
  void SetOnBuildCache(TIdMimeTableBuildCacheEvent AValue) { FOnBuildCache = std::move(AValue); }
  // Where the overlay is read from; Id_OSMimeTypesFile unless changed (tests point it elsewhere).
  const std::string& OSMimeTypesFile() const { return FOSMimeTypesFile; }
  void SetOSMimeTypesFile(std::string AValue) { FOSMimeTypesFile = std::move(AValue); }

  int Count() const { return FFileExt->Count(); }

 protected:
  virtual void FillFromBuiltIn();

 private:
  bool FLoadTypesFromOS = true;
  TIdMimeTableBuildCacheEvent FOnBuildCache;
  std::unique_ptr<TStringList> FMIMEList;
  std::unique_ptr<TStringList> FFileExt;
  // Lower-case key -> index into the two lists (first registration of a type); kept in step
  // with them so that lookups and filling do not scan.
  std::unordered_map<String, int> FExtIndex;
  std::unordered_map<String, int> FTypeIndex;
  std::string FOSMimeTypesFile = Id_OSMimeTypesFile;
};

// Sets the ".ext=type" line of every extension registered in the mime.types-format file APath
// (replacing that extension's first line in place, or appending). A missing or unreadable file
// changes nothing.
void OverlayMimeTypesFile(const std::string& APath, TStrings& VLines);

}  // namespace lanvex
