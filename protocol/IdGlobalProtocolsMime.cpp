/*
 * Maps file extensions to MIME types and back for TIdMimeTable. Entries live in two parallel
 * string lists, FFileExt and FMIMEList, which share one index. FExtIndex and FTypeIndex map
 * lowercase extensions and types to that index; AddMimeType grows all four together and
 * LoadFromStrings clears them together. The table fills lazily: a lookup that misses calls
 * BuildCache, which runs the FOnBuildCache hook if one is set, or else, while the table is empty,
 * loads the built-in list, optionally overlaid by a file of type lines. SaveToStrings and
 * LoadFromStrings exchange the table as "extension=type" lines.
 */
#include "protocol/IdGlobalProtocolsMime.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace lanvex {

namespace {

// ".extension=type", in this order; where an extension is listed twice its first line counts.
constexpr const char16_t* Id_BuiltInTypes[] = {
    u".nml=animation/narrative",
    u".aac=audio/mp4",
    u".aif=audio/x-aiff",
    u".aifc=audio/x-aiff",
    u".aiff=audio/x-aiff",
    u".au=audio/basic",
    u".gsm=audio/x-gsm",
    u".kar=audio/midi",
    u".m3u=audio/mpegurl",
    u".m4a=audio/x-m4a",
    u".mid=audio/midi",
    u".midi=audio/midi",
    u".mpega=audio/x-mpeg",
    u".mp2=audio/x-mpg",
    u".mp3=audio/x-mpg",
    u".mpga=audio/mpeg",
    u".m3u=audio/x-mpegurl",
    u".pls=audio/x-scpls",
    u".qcp=audio/vnd.qcelp",
    u".ra=audio/x-realaudio",
    u".ram=audio/x-pn-realaudio",
    u".rm=audio/x-pn-realaudio",
    u".sd2=audio/x-sd2",
    u".sid=audio/prs.sid",
    u".snd=audio/basic",
    u".wav=audio/x-wav",
    u".wax=audio/x-ms-wax",
    u".wma=audio/x-ms-wma",
    u".mjf=audio/x-vnd.audioexplosion.mjuicemediafile",
    u".art=image/x-jg",
    u".bmp=image/bmp",
    u".cdr=image/x-coreldraw",
    u".cdt=image/x-coreldrawtemplate",
    u".cpt=image/x-corelphotopaint",
    u".djv=image/vnd.djvu",
    u".djvu=image/vnd.djvu",
    u".gif=image/gif",
    u".ief=image/ief",
    u".ico=image/x-icon",
    u".jng=image/x-jng",
    u".jpg=image/jpeg",
    u".jpeg=image/jpeg",
    u".jpe=image/jpeg",
    u".pat=image/x-coreldrawpattern",
    u".pcx=image/pcx",
    u".pbm=image/x-portable-bitmap",
    u".pgm=image/x-portable-graymap",
    u".pict=image/x-pict",
    u".png=image/x-png",
    u".pnm=image/x-portable-anymap",
    u".pntg=image/x-macpaint",
    u".ppm=image/x-portable-pixmap",
    u".psd=image/x-psd",
    u".qtif=image/x-quicktime",
    u".ras=image/x-cmu-raster",
    u".rf=image/vnd.rn-realflash",
    u".rgb=image/x-rgb",
    u".rp=image/vnd.rn-realpix",
    u".sgi=image/x-sgi",
    u".svg=image/svg+xml",
    u".svgz=image/svg+xml",
    u".targa=image/x-targa",
    u".tif=image/x-tiff",
    u".wbmp=image/vnd.wap.wbmp",
    u".webp=image/webp",
    u".xbm=image/xbm",
    u".xbm=image/x-xbitmap",
    u".xpm=image/x-xpixmap",
    u".xwd=image/x-xwindowdump",
    u".323=text/h323",
    u".xml=text/xml",
    u".uls=text/iuls",
    u".txt=text/plain",
    u".rtx=text/richtext",
    u".wsc=text/scriptlet",
    u".rt=text/vnd.rn-realtext",
    u".htt=text/webviewhtml",
    u".htc=text/x-component",
    u".vcf=text/x-vcard",
    u".asf=video/x-ms-asf",
    u".asx=video/x-ms-asf",
    u".avi=video/x-msvideo",
    u".dl=video/dl",
    u".dv=video/dv",
    u".flc=video/flc",
    u".fli=video/fli",
    u".gl=video/gl",
    u".lsf=video/x-la-asf",
    u".lsx=video/x-la-asf",
    u".mng=video/x-mng",
    u".mp2=video/mpeg",
    u".mp3=video/mpeg",
    u".mp4=video/mpeg",
    u".mpeg=video/x-mpeg2a",
    u".mpa=video/mpeg",
    u".mpe=video/mpeg",
    u".mpg=video/mpeg",
    u".ogv=video/ogg",
    u".moov=video/quicktime",
    u".mov=video/quicktime",
    u".mxu=video/vnd.mpegurl",
    u".qt=video/quicktime",
    u".qtc=video/x-qtc",
    u".rv=video/vnd.rn-realvideo",
    u".ivf=video/x-ivf",
    u".webm=video/webm",
    u".wm=video/x-ms-wm",
    u".wmp=video/x-ms-wmp",
    u".wmv=video/x-ms-wmv",
    u".wmx=video/x-ms-wmx",
    u".wvx=video/x-ms-wvx",
    u".rms=video/vnd.rn-realvideo-secure",
    u".asx=video/x-ms-asf-plugin",
    u".movie=video/x-sgi-movie",
    u".7z=application/x-7z-compressed",
    u".a=application/x-archive",
    u".aab=application/x-authorware-bin",
    u".aam=application/x-authorware-map",
    u".aas=application/x-authorware-seg",
    u".abw=application/x-abiword",
    u".ace=application/x-ace-compressed",
    u".ai=application/postscript",
    u".alz=application/x-alz-compressed",
    u".ani=application/x-navi-animation",
    u".arj=application/x-arj",
    u".asf=application/vnd.ms-asf",
    u".bat=application/x-msdos-program",
    u".bcpio=application/x-bcpio",
    u".boz=application/x-bzip2",
    u".bz=application/x-bzip",
    u".bz2=application/x-bzip2",
    u".cab=application/vnd.ms-cab-compressed",
    u".cat=application/vnd.ms-pki.seccat",
    u".ccn=application/x-cnc",
    u".cco=application/x-cocoa",
    u".cdf=application/x-cdf",
    u".cer=application/x-x509-ca-cert",
    u".chm=application/vnd.ms-htmlhelp",
    u".chrt=application/vnd.kde.kchart",
    u".cil=application/vnd.ms-artgalry",
    u".class=application/java-vm",
    u".com=application/x-msdos-program",
    u".clp=application/x-msclip",
    u".cpio=application/x-cpio",
    u".cpt=application/mac-compactpro",
    u".cqk=application/x-calquick",
    u".crd=application/x-mscardfile",
    u".crl=application/pkix-crl",
    u".csh=application/x-csh",
    u".dar=application/x-dar",
    u".dbf=application/x-dbase",
    u".dcr=application/x-director",
    u".deb=application/x-debian-package",
    u".dir=application/x-director",
    u".dist=vnd.apple.installer+xml",
    u".distz=vnd.apple.installer+xml",
    u".dll=application/x-msdos-program",
    u".dmg=application/x-apple-diskimage",
    u".doc=application/msword",
    u".dot=application/msword",
    u".dvi=application/x-dvi",
    u".dxr=application/x-director",
    u".ebk=application/x-expandedbook",
    u".eps=application/postscript",
    u".evy=application/envoy",
    u".exe=application/x-msdos-program",
    u".fdf=application/vnd.fdf",
    u".fif=application/fractals",
    u".flm=application/vnd.kde.kivio",
    u".fml=application/x-file-mirror-list",
    u".gzip=application/x-gzip",
    u".gnumeric=application/x-gnumeric",
    u".gtar=application/x-gtar",
    u".gz=application/x-gzip",
    u".hdf=application/x-hdf",
    u".hlp=application/winhlp",
    u".hpf=application/x-icq-hpf",
    u".hqx=application/mac-binhex40",
    u".hta=application/hta",
    u".ims=application/vnd.ms-ims",
    u".ins=application/x-internet-signup",
    u".iii=application/x-iphone",
    u".iso=application/x-iso9660-image",
    u".jar=application/java-archive",
    u".karbon=application/vnd.kde.karbon",
    u".kfo=application/vnd.kde.kformula",
    u".kon=application/vnd.kde.kontour",
    u".kpr=application/vnd.kde.kpresenter",
    u".kpt=application/vnd.kde.kpresenter",
    u".kwd=application/vnd.kde.kword",
    u".kwt=application/vnd.kde.kword",
    u".latex=application/x-latex",
    u".lha=application/x-lzh",
    u".lcc=application/fastman",
    u".lrm=application/vnd.ms-lrm",
    u".lz=application/x-lzip",
    u".lzh=application/x-lzh",
    u".lzma=application/x-lzma",
    u".lzo=application/x-lzop",
    u".lzx=application/x-lzx",
    u".m13=application/x-msmediaview",
    u".m14=application/x-msmediaview",
    u".mpp=application/vnd.ms-project",
    u".mvb=application/x-msmediaview",
    u".man=application/x-troff-man",
    u".mdb=application/x-msaccess",
    u".me=application/x-troff-me",
    u".ms=application/x-troff-ms",
    u".msi=application/x-msi",
    u".mpkg=vnd.apple.installer+xml",
    u".mny=application/x-msmoney",
    u".nix=application/x-mix-transfer",
    u".o=application/x-object",
    u".oda=application/oda",
    u".odb=application/vnd.oasis.opendocument.database",
    u".odc=application/vnd.oasis.opendocument.chart",
    u".odf=application/vnd.oasis.opendocument.formula",
    u".odg=application/vnd.oasis.opendocument.graphics",
    u".odi=application/vnd.oasis.opendocument.image",
    u".odm=application/vnd.oasis.opendocument.text-master",
    u".odp=application/vnd.oasis.opendocument.presentation",
    u".ods=application/vnd.oasis.opendocument.spreadsheet",
    u".ogg=application/ogg",
    u".odt=application/vnd.oasis.opendocument.text",
    u".otg=application/vnd.oasis.opendocument.graphics-template",
    u".oth=application/vnd.oasis.opendocument.text-web",
    u".otp=application/vnd.oasis.opendocument.presentation-template",
    u".ots=application/vnd.oasis.opendocument.spreadsheet-template",
    u".ott=application/vnd.oasis.opendocument.text-template",
    u".p10=application/pkcs10",
    u".p12=application/x-pkcs12",
    u".p7b=application/x-pkcs7-certificates",
    u".p7m=application/pkcs7-mime",
    u".p7r=application/x-pkcs7-certreqresp",
    u".p7s=application/pkcs7-signature",
    u".package=application/vnd.autopackage",
    u".pfr=application/font-tdpfr",
    u".pkg=vnd.apple.installer+xml",
    u".pdf=application/pdf",
    u".pko=application/vnd.ms-pki.pko",
    u".pl=application/x-perl",
    u".pnq=application/x-icq-pnq",
    u".pot=application/mspowerpoint",
    u".pps=application/mspowerpoint",
    u".ppt=application/mspowerpoint",
    u".ppz=application/mspowerpoint",
    u".ps=application/postscript",
    u".pub=application/x-mspublisher",
    u".qpw=application/x-quattropro",
    u".qtl=application/x-quicktimeplayer",
    u".rar=application/rar",
    u".rdf=application/rdf+xml",
    u".rjs=application/vnd.rn-realsystem-rjs",
    u".rm=application/vnd.rn-realmedia",
    u".rmf=application/vnd.rmf",
    u".rmp=application/vnd.rn-rn_music_package",
    u".rmx=application/vnd.rn-realsystem-rmx",
    u".rnx=application/vnd.rn-realplayer",
    u".rpm=application/x-redhat-package-manager",
    u".rsml=application/vnd.rn-rsml",
    u".rtsp=application/x-rtsp",
    u".rss=application/rss+xml",
    u".scm=application/x-icq-scm",
    u".ser=application/java-serialized-object",
    u".scd=application/x-msschedule",
    u".sda=application/vnd.stardivision.draw",
    u".sdc=application/vnd.stardivision.calc",
    u".sdd=application/vnd.stardivision.impress",
    u".sdp=application/x-sdp",
    u".setpay=application/set-payment-initiation",
    u".setreg=application/set-registration-initiation",
    u".sh=application/x-sh",
    u".shar=application/x-shar",
    u".shw=application/presentations",
    u".sit=application/x-stuffit",
    u".sitx=application/x-stuffitx",
    u".skd=application/x-koan",
    u".skm=application/x-koan",
    u".skp=application/x-koan",
    u".skt=application/x-koan",
    u".smf=application/vnd.stardivision.math",
    u".smi=application/smil",
    u".smil=application/smil",
    u".spl=application/futuresplash",
    u".ssm=application/streamingmedia",
    u".sst=application/vnd.ms-pki.certstore",
    u".stc=application/vnd.sun.xml.calc.template",
    u".std=application/vnd.sun.xml.draw.template",
    u".sti=application/vnd.sun.xml.impress.template",
    u".stl=application/vnd.ms-pki.stl",
    u".stw=application/vnd.sun.xml.writer.template",
    u".svi=application/softvision",
    u".sv4cpio=application/x-sv4cpio",
    u".sv4crc=application/x-sv4crc",
    u".swf=application/x-shockwave-flash",
    u".swf1=application/x-shockwave-flash",
    u".sxc=application/vnd.sun.xml.calc",
    u".sxi=application/vnd.sun.xml.impress",
    u".sxm=application/vnd.sun.xml.math",
    u".sxw=application/vnd.sun.xml.writer",
    u".sxg=application/vnd.sun.xml.writer.global",
    u".t=application/x-troff",
    u".tar=application/x-tar",
    u".tcl=application/x-tcl",
    u".tex=application/x-tex",
    u".texi=application/x-texinfo",
    u".texinfo=application/x-texinfo",
    u".tbz=application/x-bzip-compressed-tar",
    u".tbz2=application/x-bzip-compressed-tar",
    u".tgz=application/x-compressed-tar",
    u".tlz=application/x-lzip-compressed-tar",
    u".tr=application/x-troff",
    u".trm=application/x-msterminal",
    u".troff=application/x-troff",
    u".tsp=application/dsptype",
    u".torrent=application/x-bittorrent",
    u".ttz=application/t-time",
    u".txz=application/x-xz-compressed-tar",
    u".udeb=application/x-debian-package",
    u".uin=application/x-icq",
    u".urls=application/x-url-list",
    u".ustar=application/x-ustar",
    u".vcd=application/x-cdlink",
    u".vor=application/vnd.stardivision.writer",
    u".vsl=application/x-cnet-vsl",
    u".wcm=application/vnd.ms-works",
    u".wb1=application/x-quattropro",
    u".wb2=application/x-quattropro",
    u".wb3=application/x-quattropro",
    u".wdb=application/vnd.ms-works",
    u".wks=application/vnd.ms-works",
    u".wmd=application/x-ms-wmd",
    u".wms=application/x-ms-wms",
    u".wmz=application/x-ms-wmz",
    u".wp5=application/wordperfect5.1",
    u".wpd=application/wordperfect",
    u".wpl=application/vnd.ms-wpl",
    u".wps=application/vnd.ms-works",
    u".wri=application/x-mswrite",
    u".xfdf=application/vnd.adobe.xfdf",
    u".xls=application/x-msexcel",
    u".xlb=application/x-excel",
    u".xpi=application/x-xpinstall",
    u".xps=application/vnd.ms-xpsdocument",
    u".xsd=application/vnd.sun.xml.draw",
    u".xul=application/vnd.mozilla.xul+xml",
    u".z=application/x-compress",
    u".zoo=application/x-zoo",
    u".zip=application/x-zip-compressed",
    u".wbmp=image/vnd.wap.wbmp",
    u".wml=text/vnd.wap.wml",
    u".wmlc=application/vnd.wap.wmlc",
    u".wmls=text/vnd.wap.wmlscript",
    u".wmlsc=application/vnd.wap.wmlscriptc",
    u".asm=text/x-asm",
    u".p=text/x-pascal",
    u".pas=text/x-pascal",
    u".cs=text/x-csharp",
    u".c=text/x-csrc",
    u".c++=text/x-c++src",
    u".cpp=text/x-c++src",
    u".cxx=text/x-c++src",
    u".cc=text/x-c++src",
    u".h=text/x-chdr",
    u".h++=text/x-c++hdr",
    u".hpp=text/x-c++hdr",
    u".hxx=text/x-c++hdr",
    u".hh=text/x-c++hdr",
    u".java=text/x-java",
    u".css=text/css",
    u".js=text/javascript",
    u".htm=text/html",
    u".html=text/html",
    u".xhtml=application/xhtml+xml",
    u".xht=application/xhtml+xml",
    u".rdf=application/rdf+xml",
    u".rss=application/rss+xml",
    u".ls=text/javascript",
    u".mocha=text/javascript",
    u".shtml=server-parsed-html",
    u".xml=text/xml",
    u".sgm=text/sgml",
    u".sgml=text/sgml",
    u".mht=message/rfc822"};

// -1 marks an absent key. The getters use it to decide whether to build the table and look again.
int IndexIn(const std::unordered_map<String, int>& AIndex, const String& AKey) {
  const auto LFound = AIndex.find(AKey);
  return LFound == AIndex.end() ? -1 : LFound->second;
}

}  // namespace

// Merges a file of lines of the form "type ext ext ..." into "extension=type" lines. If the file
// cannot be opened, VLines is left as it was.
void OverlayMimeTypesFile(const std::string& APath, TStrings& VLines) {
  std::ifstream LFile(APath);
  if (!LFile) return;
  std::unordered_map<String, int> LIndexOfExt;
  // Walking backwards leaves each extension listed twice indexed at its first line, the one
  // LoadFromStrings keeps, so an override replaces the line that actually counts. A line without
  // '=' is keyed by its whole text.
  for (int i = VLines.Count() - 1; i >= 0; --i) {
    const String LLine = VLines.Get(i);
    LIndexOfExt[LowerCase(StringView(LLine).substr(0, LLine.find(u'=')))] = i;
  }
  std::string LRaw;
  while (std::getline(LFile, LRaw)) {
    // Empty lines and lines starting with '#' are skipped.
    if (LRaw.empty() || LRaw.front() == '#') continue;
    std::istringstream LFields(LRaw);
    std::string LType;
    std::string LExt;
    // The first whitespace-separated field is the type. A line holding only a type adds nothing,
    // because the extension loop below never runs.
    if (!(LFields >> LType)) continue;
    // The type is lowercased once and shared by every extension on the line.
    const String LMimeType = LowerCase(Utf8ToString(LType));
    while (LFields >> LExt) {
      String LKey = LowerCase(Utf8ToString(LExt));
      // Extensions get a leading dot and lower case, as in the built-in lines, so "PNG" and ".png"
      // hit the same key.
      if (LKey.front() != u'.') LKey.insert(0, 1, u'.');
      String LLine = LKey;
      LLine += u'=';
      LLine += LMimeType;
      const auto LFound = LIndexOfExt.find(LKey);
      // Example: "image/png png" replaces ".png=image/x-png" with ".png=image/png". An extension
      // named twice in the file overwrites the same slot each time, so the file's last line for it
      // wins.
      if (LFound != LIndexOfExt.end()) {
        VLines.Put(LFound->second, LLine);
      } else {
        // A new extension is appended, and the index returned by Add is recorded so later lines in
        // the file replace it.
        LIndexOfExt.emplace(LKey, VLines.Add(LLine));
      }
    }
  }
}

// Both lists exist from construction on, so every method can use them without a null check.
TIdMimeTable::TIdMimeTable(bool AAutoFill)
    : FMIMEList(std::make_unique<TStringList>()), FFileExt(std::make_unique<TStringList>()) {
  // The caller cannot set the hook or the file settings before this line runs, so auto-fill uses
  // their initial values. Without AAutoFill, the table fills on the first lookup that misses.
  if (AAutoFill) TIdMimeTable::BuildCache();
}

// Defaulted: the unique_ptr members release both lists.
TIdMimeTable::~TIdMimeTable() = default;

// With a hook set, the hook does all the filling and runs on every call, which means on every
// lookup miss. Without a hook, the built-in list loads only while the table is empty, so later
// misses cost just this check.
void TIdMimeTable::BuildCache() {
  if (FOnBuildCache) {
    FOnBuildCache(this);
  } else if (FFileExt->Count() == 0) {
    FillFromBuiltIn();
  }
}

// The built-in lines go into a temporary list so the file can overlay them before anything is
// loaded.
void TIdMimeTable::FillFromBuiltIn() {
  TStringList LLines;
  LLines.SetCapacity(static_cast<int>(std::size(Id_BuiltInTypes)));
  for (const char16_t* LLine : Id_BuiltInTypes) LLines.Add(LLine);
  // FOSMimeTypesFile is read only when FLoadTypesFromOS is set.
  if (FLoadTypesFromOS) OverlayMimeTypesFile(FOSMimeTypesFile, LLines);
  // LoadFromStrings clears the table first and adds each line without raising, so an extension
  // listed twice keeps its first line.
  LoadFromStrings(LLines, u'=');
}

void TIdMimeTable::AddMimeType(const String& AExt, const String& AMIMEType, bool ARaiseOnError) {
  // Both texts are lowercased so lookups can compare exactly: "HTML" and "text/HTML" are stored as
  // ".html" and "text/html".
  String LExt = LowerCase(AExt);
  const String LMimeType = LowerCase(AMIMEType);
  if (LExt.empty()) {
    // With ARaiseOnError false, an empty extension or type is ignored without notice.
    if (ARaiseOnError) EIdException::Toss(u"Extension is empty");
    return;
  }
  if (LMimeType.empty()) {
    if (ARaiseOnError) EIdException::Toss(u"Mimetype is empty");
    return;
  }
  // "html" and ".html" are stored alike, as ".html".
  if (LExt.front() != u'.') LExt.insert(0, 1, u'.');
  if (FExtIndex.find(LExt) == FExtIndex.end()) {
    // Adding to both lists together keeps them the same length, so the index taken from FFileExt
    // also locates the type in FMIMEList.
    const int LIndex = FFileExt->Add(LExt);
    FMIMEList->Add(LMimeType);
    FExtIndex.emplace(LExt, LIndex);
    // emplace leaves an existing type untouched, so a type keeps the index of its first extension.
    // The built-in list maps image/jpeg back to ".jpg", which comes before ".jpeg" and ".jpe".
    FTypeIndex.emplace(LMimeType, LIndex);
  } else if (ARaiseOnError) {
    EIdException::Toss(u"Extension already exits");
  }
}

String TIdMimeTable::GetFileMIMEType(const String& AFileName) {
  const std::size_t LNameStart = AFileName.rfind(u'/');
  const std::size_t LDot = AFileName.rfind(u'.');
  // The extension is the text from the last '.', provided no '/' comes after it. "a/b.tar.gz"
  // gives ".gz", while "dir.d/file" and "README" get the default type.
  if (LDot == String::npos || (LNameStart != String::npos && LDot < LNameStart)) {
    return Id_DefaultMIMEType;
  }
  // The dot stays in the key, matching the stored form ".ext".
  const String LExt = LowerCase(StringView(AFileName).substr(LDot));
  int i = IndexIn(FExtIndex, LExt);
  if (i < 0) {
    // A miss may only mean the table is not filled yet. BuildCache fills it, or runs the hook, and
    // the lookup is repeated once.
    BuildCache();
    i = IndexIn(FExtIndex, LExt);
  }
  // A type that is still unknown after building gives the default type.
  return i < 0 ? String(Id_DefaultMIMEType) : FMIMEList->Get(i);
}

// Reverse lookup, with the type lowercased to match the stored form. It returns the first
// extension added for the type, dot included, e.g. "image/JPEG" gives ".jpg".
String TIdMimeTable::GetDefaultFileExt(const String& AMIMEType) {
  const String LMimeType = LowerCase(AMIMEType);
  int i = IndexIn(FTypeIndex, LMimeType);
  if (i < 0) {
    BuildCache();
    i = IndexIn(FTypeIndex, LMimeType);
  }
  // An empty string means the type stayed unknown after BuildCache.
  return i < 0 ? String() : FFileExt->Get(i);
}

void TIdMimeTable::LoadFromStrings(const TStrings& AStrings, Char AMimeSeparator) {
  // Replaces the whole table: all four containers are emptied together so indices start again at 0
  // in both lists.
  FFileExt->Clear();
  FMIMEList->Clear();
  FExtIndex.clear();
  FTypeIndex.clear();
  for (int i = 0; i < AStrings.Count(); ++i) {
    const String LLine = AStrings.Get(i);
    const std::size_t p = LLine.find(AMimeSeparator);
    // Lines without the separator are skipped.
    if (p == String::npos) continue;
    // Each line splits at its first separator, so "a=b=c" adds ".a" with type "b=c". Because
    // AddMimeType runs without raising, a repeated extension keeps its first line.
    AddMimeType(LowerCase(StringView(LLine).substr(0, p)), LLine.substr(p + 1), false);
  }
}

// Writes one "extension, separator, type" line per entry in index order, which is the order the
// entries were added.
void TIdMimeTable::SaveToStrings(TStrings& AStrings, Char AMimeSeparator) const {
  AStrings.Clear();
  for (int i = 0; i < FFileExt->Count(); ++i) {
    // LoadFromStrings with the same separator reads these lines back into the same table, provided
    // no extension contains the separator.
    AStrings.Add(FFileExt->Get(i) + AMimeSeparator + FMIMEList->Get(i));
  }
}

}  // namespace lanvex
