// Error bodies are shown to the user, so they are decoded the way a browser would: the charset
// label is looked up among the web's encoding labels, a byte-order mark wins over it, and bad
// bytes become U+FFFD instead of failing.
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/login.hpp"

namespace zorvane_ui::http {

namespace {

// How a body is turned into UTF-8: the UTF kinds are decoded here by hand, SingleByte and
// MultiByte go through iconv, Replacement collapses the whole body, and UserDefined maps each high
// byte to a private-use code point.
enum class Kind { Utf8, Utf16Le, Utf16Be, Replacement, UserDefined, SingleByte, MultiByte };

// One entry of the label table: a decoding kind, plus what iconv needs for the two iconv-backed
// kinds.
struct Encoding {
  Kind kind;
  // Passed to iconv_open as the source charset; if iconv cannot open it, the decoders fall back to
  // UTF-8.
  const char* iconv_name;  // for SingleByte and MultiByte
  // Only consulted for bytes that iconv refuses to convert; such a byte becomes the code point of
  // the same value instead of U+FFFD, e.g. 0x81 becomes U+0081.
  bool windows_c1;         // undefined bytes 0x80-0x9F map to the C1 controls
  // Lower-case labels, compared exactly after lookup_label has trimmed and lower-cased its input.
  std::vector<std::string_view> labels;
};

// The entries are searched in order and the first entry listing a label wins. The first entry must
// stay the UTF-8 one, because utf8_encoding returns front() as the fallback.
const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> table{
      {Kind::Utf8,
       nullptr,
       false,
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {Kind::SingleByte, "IBM866", false, {"866", "cp866", "csibm866", "ibm866"}},
      {Kind::SingleByte,
       "ISO-8859-2",
       false,
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
        "iso_8859-2:1987", "l2", "latin2"}},
      {Kind::SingleByte,
       "ISO-8859-3",
       false,
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
        "iso_8859-3:1988", "l3", "latin3"}},
      {Kind::SingleByte,
       "ISO-8859-4",
       false,
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
        "iso_8859-4:1988", "l4", "latin4"}},
      {Kind::SingleByte,
       "ISO-8859-5",
       false,
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
        "iso_8859-5", "iso_8859-5:1988"}},
      {Kind::SingleByte,
       "ISO-8859-6",
       false,
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
        "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
        "iso_8859-6", "iso_8859-6:1987"}},
      {Kind::SingleByte,
       "ISO-8859-7",
       false,
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
        "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {Kind::SingleByte,
       "ISO-8859-8",
       false,
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
        "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
        "iso-8859-8-i", "logical"}},
      {Kind::SingleByte,
       "ISO-8859-10",
       false,
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {Kind::SingleByte, "ISO-8859-13", false, {"iso-8859-13", "iso8859-13", "iso885913"}},
      {Kind::SingleByte, "ISO-8859-14", false, {"iso-8859-14", "iso8859-14", "iso885914"}},
      {Kind::SingleByte,
       "ISO-8859-15",
       false,
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {Kind::SingleByte, "ISO-8859-16", false, {"iso-8859-16"}},
      {Kind::SingleByte, "KOI8-R", false, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {Kind::SingleByte, "KOI8-U", false, {"koi8-ru", "koi8-u"}},
      {Kind::SingleByte, "MACINTOSH", false, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {Kind::SingleByte,
       "CP874",
       true,
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {Kind::SingleByte, "CP1250", true, {"cp1250", "windows-1250", "x-cp1250"}},
      {Kind::SingleByte, "CP1251", true, {"cp1251", "windows-1251", "x-cp1251"}},
      {Kind::SingleByte,
       "CP1252",
       true,
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
        "us-ascii", "windows-1252", "x-cp1252"}},
      {Kind::SingleByte, "CP1253", true, {"cp1253", "windows-1253", "x-cp1253"}},
      {Kind::SingleByte,
       "CP1254",
       true,
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {Kind::SingleByte, "CP1255", true, {"cp1255", "windows-1255", "x-cp1255"}},
      {Kind::SingleByte, "CP1256", true, {"cp1256", "windows-1256", "x-cp1256"}},
      {Kind::SingleByte, "CP1257", true, {"cp1257", "windows-1257", "x-cp1257"}},
      {Kind::SingleByte, "CP1258", true, {"cp1258", "windows-1258", "x-cp1258"}},
      {Kind::SingleByte, "MAC-CYRILLIC", false, {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {Kind::MultiByte,
       "GB18030",
       false,
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
        "iso-ir-58", "x-gbk", "gb18030"}},
      {Kind::MultiByte,
       "BIG5-HKSCS",
       false,
       {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {Kind::MultiByte, "EUC-JP", false, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {Kind::MultiByte, "ISO-2022-JP", false, {"csiso2022jp", "iso-2022-jp"}},
      {Kind::MultiByte,
       "CP932",
       false,
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
        "x-sjis"}},
      {Kind::MultiByte,
       "CP949",
       false,
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {Kind::Replacement,
       nullptr,
       false,
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
        "replacement"}},
      {Kind::Utf16Be, nullptr, false, {"unicodefffe", "utf-16be"}},
      {Kind::Utf16Le,
       nullptr,
       false,
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {Kind::UserDefined, nullptr, false, {"x-user-defined"}},
  };
  // Built once on first use; C++ makes that initialization safe when several threads call it at
  // the same time.
  return table;
}

// The white space trimmed from a charset label; vertical tab is not among it.
bool is_ascii_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

const Encoding& utf8_encoding() {
  return encodings().front();
}

// Returns the UTF-8 entry for any label the table lacks, so callers always get an encoding. For
// example, " Latin1 " becomes "latin1" and selects CP1252.
const Encoding& lookup_label(std::string_view label) {
  while (!label.empty() && is_ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_ws(label.back())) label.remove_suffix(1);
  // Only ASCII letters are folded, so a label with non-ASCII bytes can never match and falls back
  // to UTF-8.
  std::string lower(label);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& encoding : encodings()) {
    for (auto l : encoding.labels) {
      if (l == lower) return encoding;
    }
  }
  return utf8_encoding();
}

bool is_token_char(char c) {
  // Whether char is signed or not, control bytes, space, DEL and every byte of 0x80 and up are
  // rejected here.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// The charset parameter of a media type, or nothing when the value does not parse.
std::optional<std::string> charset_of(std::string_view value) {
  // Any byte other than tab or printable ASCII makes the whole value unparseable, so the caller
  // keeps UTF-8.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < value.size() && is_token_char(value[i])) ++i;
    return value.substr(start, i - start);
  };
  skip_ws();
  // A media type needs a non-empty type, a '/', and a non-empty subtype; anything else yields
  // nothing.
  if (token().empty()) return std::nullopt;
  if (i >= value.size() || value[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_ws();
    // Trailing white space, or a trailing ';' (caught at 734), ends the value without error, so
    // "text/plain;" parses with no charset.
    if (i >= value.size()) break;
    if (value[i] != ';') return std::nullopt;
    ++i;
    skip_ws();
    if (i >= value.size()) break;
    auto name = token();
    // A parameter without '=' rejects the whole value: "text/html; charset" gives nothing, not an
    // empty charset.
    if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
    ++i;
    std::string param;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next byte literally, so "a\"b" inside quotes yields a"b. A
        // backslash as the very last byte is kept as is, and the missing closing quote then
        // rejects the value.
        if (c == '\\' && i < value.size()) c = value[i++];
        param.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      auto v = token();
      if (v.empty()) return std::nullopt;
      param = std::string(v);
    }
    std::string lower_name(name);
    for (auto& c : lower_name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The first charset parameter wins: "text/plain;charset=a;charset=b" gives "a". Names are
    // matched without regard to case, but the value keeps its case for lookup_label.
    if (lower_name == "charset" && !charset) charset = std::move(param);
  }
  return charset;
}

// Encodes one code point in 1 to 4 bytes. For example, U+00E9 gives C3 A9 and U+FFFD gives EF BF
// BD. Callers only pass values up to U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 with one U+FFFD per maximal invalid subpart.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int needed;
    char32_t cp;
    // Bounds for the first continuation byte, narrowed below for E0, ED, F0 and F4. This rejects
    // overlong forms, surrogates and code points above U+10FFFF inside the loop.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
      needed = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
      needed = 3;
      cp = b & 0x07;
    } else {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    // On break, j is not advanced, so it points at the byte that failed, or at the end of the
    // input.
    for (int k = 0; k < needed; ++k, ++j) {
      if (j >= in.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) {
        ok = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      append_utf8(out, kReplacement);
      // For example, E2 82 41 gives one U+FFFD for E2 82, and then 'A' is decoded normally. A
      // sequence cut off at the end gives a single U+FFFD.
      i = j;  // the offending byte starts over
      continue;
    }
    append_utf8(out, cp);
    i = j;
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  char16_t lead = 0;  // a pending lead surrogate; 0 for none (leads are 0xD800 and up)
  std::size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    char16_t unit =
        big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Joins the surrogate pair. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // U+1F600.
        append_utf8(out, 0x10000 + ((char32_t(lead) - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      // A lead not followed by a trail becomes U+FFFD, and the current unit is then handled on its
      // own by the checks below.
      append_utf8(out, kReplacement);
      lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A lead still pending at the end, or an odd trailing byte, adds one U+FFFD; when both happen,
  // only one is added.
  if (lead || i < in.size()) append_utf8(out, kReplacement);
  return out;
}

// Owns one iconv descriptor converting to UTF-8. It cannot be copied, so the descriptor is closed
// once, and only if iconv_open succeeded.
class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as (iconv_t)-1.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::string decode_single_byte(std::string_view in, const Encoding& encoding) {
  Iconv cd(encoding.iconv_name);
  if (!cd.ok()) return decode_utf8(in);
  // Each of the 256 byte values is converted once, by itself, and the body is then mapped byte by
  // byte through this table. The table is rebuilt on every call.
  std::array<std::string, 256> map;
  for (int byte = 0; byte < 256; ++byte) {
    char src = static_cast<char>(byte);
    char dst[8];
    char* src_ptr = &src;
    char* dst_ptr = dst;
    std::size_t src_left = 1, dst_left = sizeof dst;
    // Resets the conversion state, so that no byte's result depends on the byte converted before
    // it.
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    // Success requires the single byte to be fully consumed; a byte iconv refuses, or only partly
    // takes, goes to the fallbacks below.
    if (iconv(cd.get(), &src_ptr, &src_left, &dst_ptr, &dst_left) != static_cast<std::size_t>(-1) &&
        src_left == 0) {
      map[byte].assign(dst, dst_ptr);
    } else if (encoding.windows_c1 && byte >= 0x80 && byte <= 0x9F) {
      append_utf8(map[byte], static_cast<char32_t>(byte));
    } else {
      append_utf8(map[byte], kReplacement);
    }
  }
  std::string out;
  for (char c : in) out += map[static_cast<unsigned char>(c)];
  return out;
}

std::string decode_multi_byte(std::string_view in, const char* name) {
  Iconv cd(name);
  if (!cd.ok()) return decode_utf8(in);
  std::string out;
  std::vector<char> buffer(4096);
  // iconv's interface takes a char** for its input.
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buffer.data();
    std::size_t room = buffer.size();
    // Converts as much as fits in the buffer. Whatever was produced is appended before the return
    // value is looked at, so output is never lost.
    std::size_t r = iconv(cd.get(), &src, &left, &dst, &room);
    out.append(buffer.data(), dst);
    if (r != static_cast<std::size_t>(-1)) continue;
    // The buffer was full: the bytes already produced were appended, so the loop simply converts
    // again from where it stopped.
    if (errno == E2BIG) continue;
    append_utf8(out, kReplacement);
    if (errno == EINVAL) break;  // truncated sequence at the end
    // An invalid sequence (EILSEQ or any other error) adds one U+FFFD and skips a single byte
    // before converting again.
    ++src;
    --left;
  }
  char* dst = buffer.data();
  std::size_t room = buffer.size();
  // A call with no input lets iconv write any final bytes it still holds, as stateful encodings
  // may need, before the descriptor is closed.
  iconv(cd.get(), nullptr, nullptr, &dst, &room);
  out.append(buffer.data(), dst);
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  // With no content type, or one whose charset cannot be parsed, the body is read as UTF-8.
  const Encoding* encoding = &utf8_encoding();
  if (content_type) {
    if (auto label = charset_of(*content_type)) encoding = &lookup_label(*label);
  }
  // A byte-order mark is checked after the label is found, so it overrides the label. The mark
  // itself is dropped from the text.
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (starts("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (starts("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  switch (encoding->kind) {
    case Kind::Utf8:
      return decode_utf8(bytes);
    case Kind::Utf16Le:
      return decode_utf16(bytes, false);
    case Kind::Utf16Be:
      return decode_utf16(bytes, true);
    case Kind::Replacement: {
      std::string out;
      // The whole body, whatever its length, becomes a single U+FFFD; an empty body stays empty.
      if (!bytes.empty()) append_utf8(out, kReplacement);
      return out;
    }
    case Kind::UserDefined: {
      std::string out;
      for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // ASCII stays as it is; a high byte maps into a private-use range, so 0x80 gives U+F780
        // and 0xFF gives U+F7FF.
        append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
      }
      return out;
    }
    case Kind::SingleByte:
      return decode_single_byte(bytes, *encoding);
    case Kind::MultiByte:
      return decode_multi_byte(bytes, encoding->iconv_name);
  }
  // Each Kind returns inside the switch; this line only serves a value outside the enumerators.
  return decode_utf8(bytes);
}

}  // namespace zorvane_ui::http
