/*
 * Implements string lists with an object beside each string, and their text forms. TStrings builds
 * searching, name and value pairs, line text, delimited text and stream transfer on a few basic
 * operations such as Strings, Insert and Delete. TStringList supplies those over a vector and adds
 * sorted order, where Find gives both the match and the insertion point. CompareStrings decides
 * equality and order throughout, so its case setting affects lookup, sorting and duplicates alike.
 * Loading goes from stream to text to SetText, which adds line by line.
 */
#include "rtl/Collections.h"

#include <algorithm>

#include "rtl/Streams.h"

namespace kelvora {

// Does not return, so callers place it straight after a range test and go on as if the index were
// valid.
void KoxListIndexError(int64_t Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

namespace {

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
// count as control characters.
bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

int AsciiLower(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

}  // namespace

// ---- TStrings ----

int TStrings::CompareStrings(const std::string& S1, const std::string& S2) const {
  // Only the sign of the result matters. Without case, "ab" against "ABC" agrees for two
  // characters, and the shorter string then sorts first.
  if (FCaseSensitive) return S1.compare(S2);
  // ASCII case folding; other UTF-8 bytes compare as they are.
  size_t n = std::min(S1.size(), S2.size());
  for (size_t i = 0; i < n; ++i) {
    int a = AsciiLower(S1[i]), b = AsciiLower(S2[i]);
    if (a != b) return a - b;
  }
  return S1.size() < S2.size() ? -1 : S1.size() > S2.size() ? 1 : 0;
}

void TStrings::InsertObject(int Index, const std::string& S, TObject* Obj) {
  Insert(Index, S);
  SetObjects(Index, Obj);
}

int TStrings::Add(const std::string& S) { return AddObject(S, nullptr); }

int TStrings::AddObject(const std::string& S, TObject* Obj) {
  int i = Count();
  InsertObject(i, S, Obj);
  return i;
}

void TStrings::AddStrings(const TStrings* Strings) {
  if (!Strings) return;
  // A copy first: Strings may be this list.
  std::vector<std::pair<std::string, TObject*>> items;
  // Reading from the live list while adding to it would chase a Count() that grows with each step.
  for (int i = 0; i < Strings->Count(); ++i) items.emplace_back(Strings->Strings(i), Strings->Objects(i));
  for (auto& [s, obj] : items) AddObject(s, obj);
}

void TStrings::Assign(TPersistent* Source) {
  auto* source = dynamic_cast<TStrings*>(Source);
  if (!source) {
    TPersistent::Assign(Source);
    return;
  }
  // Clear below would empty the source as well.
  if (source == this) return;
  FLineBreak = source->FLineBreak;
  FNameValueSeparator = source->FNameValueSeparator;
  FDelimiter = source->FDelimiter;
  FQuoteChar = source->FQuoteChar;
  FStrictDelimiter = source->FStrictDelimiter;
  Clear();
  AddStrings(source);
}

int TStrings::IndexOf(const std::string& S) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(Strings(i), S) == 0) return i;
  return -1;
}

int TStrings::IndexOfObject(const TObject* Obj) const {
  for (int i = 0; i < Count(); ++i)
    if (Objects(i) == Obj) return i;
  return -1;
}

void TStrings::Exchange(int Index1, int Index2) {
  std::string s1 = Strings(Index1), s2 = Strings(Index2);
  TObject *o1 = Objects(Index1), *o2 = Objects(Index2);
  SetStrings(Index1, s2);
  SetObjects(Index1, o2);
  SetStrings(Index2, s1);
  SetObjects(Index2, o1);
}

void TStrings::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  std::string s = Strings(CurIndex);
  TObject* obj = Objects(CurIndex);
  // Tested before anything is taken out, so a bad NewIndex leaves the list as it was.
  if (NewIndex < 0 || NewIndex >= Count()) KoxListIndexError(NewIndex);
  // Clear the object first so an owning list does not free it on Delete.
  SetObjects(CurIndex, nullptr);
  Delete(CurIndex);
  InsertObject(NewIndex, s, obj);
}

// The first separator splits the line: with '=' as separator, "a=b=c" has the name "a" and the
// value "b=c". A line without one has an empty name.
std::string TStrings::Names(int Index) const {
  const std::string& s = Strings(Index);
  size_t p = s.find(FNameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

int TStrings::IndexOfName(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = Strings(i);
    size_t p = s.find(FNameValueSeparator);
    // Lines without a separator are passed over, so even an empty Name does not match them.
    if (p != std::string::npos && CompareStrings(s.substr(0, p), Name) == 0) return i;
  }
  return -1;
}

// An absent name and a line with nothing after the separator both give an empty string;
// IndexOfName tells them apart.
std::string TStrings::Values(const std::string& Name) const {
  int i = IndexOfName(Name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValue(const std::string& Name, const std::string& Value) {
  int i = IndexOfName(Name);
  if (!Value.empty()) {
    if (i < 0) i = Add("");
    SetStrings(i, Name + FNameValueSeparator + Value);
  } else if (i >= 0) {
    // An empty value removes the line rather than storing a bare name.
    Delete(i);
  }
}

std::string TStrings::ValueFromIndex(int Index) const {
  // Accepts the -1 that IndexOfName returns for a missing name.
  if (Index < 0) return std::string();
  const std::string& s = Strings(Index);
  size_t p = s.find(FNameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

void TStrings::SetValueFromIndex(int Index, const std::string& Value) {
  if (Value.empty()) {
    if (Index >= 0) Delete(Index);
    return;
  }
  // The added line has no name, so with '=' as separator the value "x" is stored as "=x".
  if (Index < 0) Index = Add("");
  SetStrings(Index, Names(Index) + FNameValueSeparator + Value);
}

// The last line gets a break too, so a trailing empty line survives SetText as long as FLineBreak
// is a break SetText knows.
std::string TStrings::Text() const {
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    r += Strings(i);
    r += FLineBreak;
  }
  return r;
}

// CR, LF and the pair CR LF each end one line: "a\r\n\nb" gives "a", "" and "b".
void TStrings::SetText(const std::string& Value) {
  Clear();
  size_t start = 0, i = 0, n = Value.size();
  while (i < n) {
    char c = Value[i];
    if (c == '\r' || c == '\n') {
      Add(Value.substr(start, i - start));
      i += (c == '\r' && i + 1 < n && Value[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  // Only an unfinished last line is left here; text that ends in a break adds no extra empty line.
  if (start < n) Add(Value.substr(start));
}

std::string TStrings::DelimitedText() const {
  int count = Count();
  // One empty item is written as two quote characters, because an empty result already stands for
  // a list with no items.
  if (count == 1 && Strings(0).empty()) return std::string(2, FQuoteChar);
  std::string r;
  for (int i = 0; i < count; ++i) {
    const std::string& s = Strings(i);
    bool quote = false;
    for (char c : s) {
      // Quotes whatever SetDelimitedText would otherwise split or stop at. With comma and double
      // quote, the items a b and c"d become "a b","c""d"; with FStrictDelimiter set, the first
      // stays unquoted.
      if (c == FQuoteChar || c == FDelimiter || c == '\0' || (!FStrictDelimiter && IsSpaceOrControl(c))) {
        quote = true;
        break;
      }
    }
    if (i > 0) r += FDelimiter;
    if (quote) {
      r += FQuoteChar;
      for (char c : s) {
        if (c == FQuoteChar) r += FQuoteChar;
        r += c;
      }
      r += FQuoteChar;
    } else {
      r += s;
    }
  }
  return r;
}

// Unless FStrictDelimiter is set, blanks separate items just as the delimiter does: "a b,c" gives
// three items, or two in strict mode. Outside quotes a NUL ends the parse.
void TStrings::SetDelimitedText(const std::string& Value) {
  Clear();
  const size_t n = Value.size();
  size_t p = 0;
  auto skipBlanks = [&] {
    if (!FStrictDelimiter)
      while (p < n && Value[p] != '\0' && IsSpaceOrControl(Value[p])) ++p;
  };
  skipBlanks();
  while (p < n && Value[p] != '\0') {
    std::string s;
    if (Value[p] == FQuoteChar) {
      // Quoted item: a doubled quote stands for one; an unclosed quote runs
      // to the end.
      ++p;
      while (p < n) {
        if (Value[p] == FQuoteChar) {
          if (p + 1 < n && Value[p + 1] == FQuoteChar) {
            s += FQuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s += Value[p++];
      }
    } else {
      size_t start = p;
      while (p < n && Value[p] != '\0' && Value[p] != FDelimiter &&
             (FStrictDelimiter || !IsSpaceOrControl(Value[p])))
        ++p;
      s = Value.substr(start, p - start);
    }
    // Two delimiters in a row reach this with s empty, so "a,,b" keeps its middle item.
    Add(s);
    skipBlanks();
    if (p < n && Value[p] == FDelimiter) {
      // A delimiter at the very end stands for one more, empty, item.
      if (p + 1 >= n || Value[p + 1] == '\0') Add("");
      ++p;
      skipBlanks();
    }
  }
}

// Lends DelimitedText the comma and double quote for one call, then puts the list's own characters
// back. FStrictDelimiter is left alone and still decides whether blanks force quotes.
std::string TStrings::CommaText() const {
  TStrings* self = const_cast<TStrings*>(this);
  char d = FDelimiter, q = FQuoteChar;
  self->FDelimiter = ',';
  self->FQuoteChar = '"';
  std::string r = DelimitedText();
  self->FDelimiter = d;
  self->FQuoteChar = q;
  return r;
}

void TStrings::SetCommaText(const std::string& Value) {
  char d = FDelimiter, q = FQuoteChar;
  FDelimiter = ',';
  FQuoteChar = '"';
  // Adding an item may throw, and the list must not be left with the borrowed characters.
  try {
    SetDelimitedText(Value);
  } catch (...) {
    FDelimiter = d;
    FQuoteChar = q;
    throw;
  }
  FDelimiter = d;
  FQuoteChar = q;
}

void TStrings::LoadFromStream(TStream* Stream) {
  // Loading starts at the current position, not at the start of the stream; a position past the
  // end counts as no text.
  int64_t size = Stream->Size() - Stream->Position();
  std::string text(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  if (!text.empty()) Stream->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first line.
  // SaveToStream writes none.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  SetText(text);
}

void TStrings::SaveToStream(TStream* Stream) const {
  std::string text = Text();
  Stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStrings::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&file);
}

void TStrings::SaveToFile(const std::string& FileName) const {
  TFileStream file(FileName, fmCreate);
  SaveToStream(&file);
}

// ---- TStringList ----

TStringList::~TStringList() { Clear(); }

void TStringList::Check(int Index) const {
  if (Index < 0 || Index >= Count()) KoxListIndexError(Index);
}

const std::string& TStringList::Strings(int Index) const {
  Check(Index);
  return FList[static_cast<size_t>(Index)].S;
}

void TStringList::SetStrings(int Index, const std::string& S) {
  // New text in place could break the order that Find's binary search depends on.
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  Check(Index);
  FList[static_cast<size_t>(Index)].S = S;
}

TObject* TStringList::Objects(int Index) const {
  Check(Index);
  return FList[static_cast<size_t>(Index)].Obj;
}

// Allowed on a sorted list, since objects play no part in the order. Setting the same object again
// returns early, before it could reach FreeObject while still stored.
void TStringList::SetObjects(int Index, TObject* Obj) {
  Check(Index);
  TObject*& slot = FList[static_cast<size_t>(Index)].Obj;
  if (slot == Obj) return;
  TObject* old = slot;
  slot = Obj;
  FreeObject(old);
}

void TStringList::Insert(int Index, const std::string& S) { InsertObject(Index, S, nullptr); }

void TStringList::InsertObject(int Index, const std::string& S, TObject* Obj) {
  if (FSorted) throw EStringListError("Operation not allowed on sorted list");
  if (Index < 0 || Index > Count()) KoxListIndexError(Index);
  FList.insert(FList.begin() + Index, TItem{S, Obj});
}

void TStringList::Delete(int Index) {
  Check(Index);
  TObject* obj = FList[static_cast<size_t>(Index)].Obj;
  FList.erase(FList.begin() + Index);
  // The entry is gone before the object is released, so code run by the release no longer finds it
  // in the list.
  FreeObject(obj);
}

void TStringList::Clear() {
  std::vector<TItem> old;
  // The list is already empty when the objects are released, and they are released from a separate
  // vector that later changes to FList cannot disturb.
  old.swap(FList);
  for (auto& item : old) FreeObject(item.Obj);
}

// Duplicates matter only in a sorted list; an unsorted one appends. If Find fails, index is
// already the place that keeps the order.
int TStringList::AddObject(const std::string& S, TObject* Obj) {
  int index;
  if (!FSorted) {
    index = Count();
  } else if (Find(S, index)) {
    switch (FDuplicates) {
      case dupIgnore:
        // Obj is not stored in this case; the existing entry keeps its own object.
        return index;
      case dupError:
        throw EStringListError("String list does not allow duplicates");
      case dupAccept:
        // After the equal ones, so equal strings keep their order of arrival.
        while (index < Count() && CompareStrings(FList[static_cast<size_t>(index)].S, S) == 0) ++index;
        break;
    }
  }
  FList.insert(FList.begin() + index, TItem{S, Obj});
  return index;
}

int TStringList::IndexOf(const std::string& S) const {
  if (!FSorted) return TStrings::IndexOf(S);
  int index;
  return Find(S, index) ? index : -1;
}

// Needs a list sorted under the current CompareStrings. Index ends at the first entry not below S:
// in a, b, b, d, searching b gives 1 and true, searching c gives 3 and false.
bool TStringList::Find(const std::string& S, int& Index) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c = CompareStrings(FList[static_cast<size_t>(mid)].S, S);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;  // keep going left to the first match
    }
  }
  Index = lo;
  return found;
}

void TStringList::Sort() {
  // Stable, so equal strings keep their relative order, as dupAccept does on adding.
  std::stable_sort(FList.begin(), FList.end(),
                   [this](const TItem& a, const TItem& b) { return CompareStrings(a.S, b.S) < 0; });
}

void TStringList::SetSorted(bool Value) {
  // Sorting happens only when the setting turns on; turning it off leaves the lines where they
  // are. Duplicates already present stay.
  if (Value && !FSorted) Sort();
  FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (Value == CaseSensitive()) return;
  TStrings::SetCaseSensitive(Value);
  // The case setting changes the order itself: "B" comes before "a" with case and after it
  // without.
  if (FSorted) Sort();
}

// The list is emptied first so that FSorted is not switched on over unsorted lines. Assigning a
// list to itself skips this block, and TStrings::Assign then returns at once.
void TStringList::Assign(TPersistent* Source) {
  if (auto* list = dynamic_cast<TStringList*>(Source); list && list != this) {
    // Settings first, so the copied lines land in the same order.
    Clear();
    FSorted = list->FSorted;
    FDuplicates = list->FDuplicates;
    TStrings::SetCaseSensitive(list->CaseSensitive());
  }
  TStrings::Assign(Source);
}

}  // namespace kelvora
