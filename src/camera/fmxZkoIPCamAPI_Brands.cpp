/*
 * Cuts values out of camera text replies, checks integers and dates, builds request URLs and hands
 * the brands' tables to the dispatcher. Reply text goes through one of two scanners, KoLineValue
 * or KoKeyValue, which split it differently but share the test for where a name starts and the
 * clean-up in ValueOf. An absent key and an empty value both come back as an empty string; only
 * Found tells them apart. The integer and date checks report failure by their result and then
 * leave the output parameter untouched.
 */
#include "camera/fmxZkoIPCamAPI_Brands.h"

#include <cctype>
#include <limits>

#include "camera/fmxZkoCamera_Commands.h"
#include "camera/fmxZkoCamera_Params.h"
#include "net/fmxZkoURL.h"

namespace kelvora {

namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool IsNameChar(char C) { return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '_'; }

bool EndsWithNoCase(std::string_view Text, std::string_view Tail) {
  if (Tail.empty() || Tail.size() > Text.size()) return false;
  const std::string_view end = Text.substr(Text.size() - Tail.size());
  for (size_t i = 0; i < Tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(end[i])) != std::tolower(static_cast<unsigned char>(Tail[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t' || S.back() == '\r')) S.remove_suffix(1);
  return S;
}

// A value as found: a CR at its end dropped, enclosing quotes removed.
std::string ValueOf(std::string_view Value) {
  // The CR has to go first, or the closing quote of 'abc' plus CR would not be the last character
  // and both quotes would stay.
  if (!Value.empty() && Value.back() == '\r') Value.remove_suffix(1);
  if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') && Value.back() == Value.front())
    Value = Value.substr(1, Value.size() - 2);
  return std::string(Value);
}

// Days from 1970-01-01 of a proleptic Gregorian date.
Int64 DaysFromCivil(Int64 Y, unsigned M, unsigned D) {
  // January and February count to the year before, which puts the leap day at the year's end.
  // 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
  // 719468 = 0.
  Y -= M <= 2;
  const Int64 era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned yoe = unsigned(Y - era * 400);
  const unsigned doy = (153 * (M > 2 ? M - 3 : M + 9) + 2) / 5 + D - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + Int64(doe) - 719468;
}

}  // namespace

bool KoCameraDateTime(Integer Year, Integer Month, Integer Day, Integer Hour, Integer Minute, Integer Second,
                      TDateTime& Value) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays; February passes with 29 here and the leap test
  // below settles it.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > kDays[Month - 1]) return false;
  const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  if (Month == 2 && Day == 29 && !leap) return false;
  if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59) return false;
  const Int64 unix = DaysFromCivil(Year, unsigned(Month), unsigned(Day)) * 86400 + Int64(Hour) * 3600 +
                     Int64(Minute) * 60 + Second;
  Value = TKoDateTimeParameter::UnixToDateTime(unix);
  return true;
}

std::string KoLineValue(std::string_view Text, std::string_view Key, bool* Found) {
  if (Found) *Found = false;
  size_t at = 0;
  while (at < Text.size()) {
    size_t end = Text.find('\n', at);
    if (end == std::string_view::npos) end = Text.size();
    std::string_view line = Text.substr(at, end - at);
    // Advanced before the tests, so that a skipped line still moves the scan on.
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, eq));
    if (!EndsWithNoCase(name, Key)) continue;
    if (name.size() > Key.size() && IsNameChar(name[name.size() - Key.size() - 1])) continue;
    // Split at the first "=", so later ones belong to the value. Blanks after it are kept.
    std::string_view value = line.substr(eq + 1);
    if (Found) *Found = true;
    return ValueOf(value);
  }
  return {};
}

std::string KoKeyValue(std::string_view Text, std::string_view Key, bool* Found) {
  if (Found) *Found = false;
  if (Key.empty()) return {};
  // The strict "<" leaves room for the "=" read behind the key.
  for (size_t at = 0; at + Key.size() < Text.size(); ++at) {
    if (at > 0 && IsNameChar(Text[at - 1])) continue;
    // Both texts have the same length here, so the tail test compares the whole key.
    if (Text[at + Key.size()] != '=' || !EndsWithNoCase(Text.substr(at, Key.size()), Key)) continue;
    std::string_view value = Text.substr(at + Key.size() + 1);
    value = value.substr(0, value.find_first_of(";\n"));
    if (Found) *Found = true;
    return ValueOf(value);
  }
  return {};
}

bool KoParseInteger(std::string_view Text, Integer& Value) {
  Text = Trim(Text);
  bool negative = false;
  if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) {
    negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  if (Text.empty()) return false;
  long long v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Stops long digit strings before v can overflow. The extra 1 admits the magnitude of the
    // minimum: with a 32-bit Integer, "-2147483648" passes, while the check after the loop rejects
    // "2147483648".
    if (v > Int64(std::numeric_limits<Integer>::max()) + 1) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<Integer>::max() || v < std::numeric_limits<Integer>::min()) return false;
  Value = Integer(v);
  return true;
}

std::string KoURLUserPart(const std::string& User, const std::string& Password) {
  if (User.empty()) return {};
  // Encoded separately, so a ":" or "@" inside either part cannot be taken for a separator.
  return URLEncodeComponent(User) + ":" + URLEncodeComponent(Password) + "@";
}

std::string KoCamRequestURL(const std::string& Host, Word Port, const std::string& Path,
                            const std::string& User, const std::string& Password, const std::string& Params) {
  std::string url = "http://" + KoURLUserPart(User, Password) + GetHTTPHost(Host, Port) + "/" + Path;
  if (!Params.empty()) url += "?" + Params;
  return url;
}

std::string KoCamReadReply(const IKoIPCamValues& Camera, const std::string& URL) {
  return KoCamExecuteStr(Camera, URL, false, std::numeric_limits<Cardinal>::max());
}

TKoCamProperties KoCamPropertyRange(TKoCamProperty First, TKoCamProperty Last) {
  TKoCamProperties result;
  // Counts in int because an enum has no "++"; a Last below First adds nothing.
  for (int p = First; p <= Last; ++p) result.Include(TKoCamProperty(p));
  return result;
}

void fmxZkoIPCamAPI_Startup() {
  KoRegisterIPCamProtocol(kocatFoscam_ver1, TKoFoscamAPI_Ver1::Protocol());
  KoRegisterIPCamProtocol(kocatFoscam_ver1_2, TKoFoscamAPI_Ver1_2::Protocol());
  KoRegisterIPCamProtocol(kocatPanasonic, TKoPanasonicAPI::Protocol());
  KoRegisterIPCamProtocol(kocatDLink, TKoDLinkAPI::Protocol());
  KoRegisterIPCamProtocol(kocatAxis, TKoAxisAPI::Protocol());
}

void fmxZkoIPCamAPI_Shutdown() {
  // Must list the same types as the start-up, or a type missing here would keep its table
  // registered.
  for (TKoIPCamAPIType t : {kocatFoscam_ver1, kocatFoscam_ver1_2, kocatPanasonic, kocatDLink, kocatAxis})
    KoRegisterIPCamProtocol(t, nullptr);
}

}  // namespace kelvora
