// Run-time library stand-in: the generic list, the owning object list and the
// string lists. Not thread-safe: a list shared between threads is guarded by
// its user.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtl/Persistent.h"
#include "rtl/System.h"

namespace kelvora {

class TStream;

class EStringListError : public EListError {
public:
  using EListError::EListError;
};

[[noreturn]] void KoxListIndexError(int64_t Index);

// A list of values over std::vector, with the run-time library's names.
// Out-of-range indexes raise EListError.
template <class T>
class TList : public TObject {
public:
  TList() = default;
  ~TList() override = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  // Appends and returns the index.
  int Add(const T& Value) {
    FItems.push_back(Value);
    return Count() - 1;
  }
  void Insert(int Index, const T& Value) {
    if (Index < 0 || Index > Count()) KoxListIndexError(Index);
    FItems.insert(FItems.begin() + Index, Value);
  }
  void Delete(int Index) {
    Check(Index);
    T item = std::move(FItems[static_cast<size_t>(Index)]);
    FItems.erase(FItems.begin() + Index);
    Dispose(item);
  }
  // Deletes the first equal item; returns its index or -1.
  int Remove(const T& Value) {
    int i = IndexOf(Value);
    if (i >= 0) Delete(i);
    return i;
  }
  // Takes the first equal item out without disposing of it; returns it, or
  // a default value when absent.
  T Extract(const T& Value) {
    int i = IndexOf(Value);
    if (i < 0) return T{};
    T item = std::move(FItems[static_cast<size_t>(i)]);
    FItems.erase(FItems.begin() + i);
    return item;
  }
  int IndexOf(const T& Value) const {
    auto it = std::find(FItems.begin(), FItems.end(), Value);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
  }
  bool Contains(const T& Value) const { return IndexOf(Value) >= 0; }
  const T& Items(int Index) const {
    Check(Index);
    return FItems[static_cast<size_t>(Index)];
  }
  T& Items(int Index) {
    Check(Index);
    return FItems[static_cast<size_t>(Index)];
  }
  void SetItems(int Index, const T& Value) {
    Check(Index);
    T old = std::move(FItems[static_cast<size_t>(Index)]);
    FItems[static_cast<size_t>(Index)] = Value;
    if (!(old == Value)) Dispose(old);
  }
  const T& operator[](int Index) const { return Items(Index); }
  T& operator[](int Index) { return Items(Index); }
  void Clear() {
    std::vector<T> old;
    old.swap(FItems);
    for (T& item : old) Dispose(item);
  }
  const T& First() const { return Items(0); }
  const T& Last() const { return Items(Count() - 1); }
  void Exchange(int Index1, int Index2) {
    Check(Index1);
    Check(Index2);
    std::swap(FItems[static_cast<size_t>(Index1)], FItems[static_cast<size_t>(Index2)]);
  }
  // Moves the item at CurIndex so that it ends up at NewIndex.
  void Move(int CurIndex, int NewIndex) {
    Check(CurIndex);
    Check(NewIndex);
    if (CurIndex == NewIndex) return;
    T item = std::move(FItems[static_cast<size_t>(CurIndex)]);
    FItems.erase(FItems.begin() + CurIndex);
    FItems.insert(FItems.begin() + NewIndex, std::move(item));
  }
  template <class Less = std::less<T>>
  void Sort(Less less = Less()) {
    std::stable_sort(FItems.begin(), FItems.end(), less);
  }

  auto begin() { return FItems.begin(); }
  auto end() { return FItems.end(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  std::vector<T>& Vector() { return FItems; }
  const std::vector<T>& Vector() const { return FItems; }

protected:
  // Called for items that leave the list by Delete, Remove, Clear or being
  // replaced (not by Extract).
  virtual void Dispose(T& Item) { (void)Item; }
  void Check(int Index) const {
    if (Index < 0 || Index >= Count()) KoxListIndexError(Index);
  }

  std::vector<T> FItems;
};

// A list of objects that frees them (through Free when they are TObjects)
// on Delete, Remove, Clear and its own destruction while OwnsObjects is set.
template <class T>
class TObjectList : public TList<T*> {
public:
  explicit TObjectList(bool AOwnsObjects = true) : FOwnsObjects(AOwnsObjects) {}
  ~TObjectList() override { this->Clear(); }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }

protected:
  void Dispose(T*& Item) override {
    if (!FOwnsObjects || !Item) return;
    if constexpr (std::is_base_of_v<TObject, T>)
      Item->Free();
    else
      delete Item;
  }

private:
  bool FOwnsObjects;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };
using enum TDuplicates;

// A list of UTF-8 strings, each with an optional object. Line-oriented text
// uses LF between lines by default (the platform's line break); SetText reads
// CRLF, LF and CR alike. Comparisons (IndexOf, names, sorting) ignore ASCII
// case unless CaseSensitive is set.
class TStrings : public TPersistent {
public:
  virtual int Count() const = 0;
  virtual const std::string& Strings(int Index) const = 0;
  virtual void SetStrings(int Index, const std::string& S) = 0;
  virtual TObject* Objects(int Index) const = 0;
  virtual void SetObjects(int Index, TObject* Obj) = 0;
  virtual void Insert(int Index, const std::string& S) = 0;
  virtual void InsertObject(int Index, const std::string& S, TObject* Obj);
  virtual void Delete(int Index) = 0;
  virtual void Clear() = 0;
  // Appends (a sorted list puts it in order); returns the index.
  virtual int Add(const std::string& S);
  virtual int AddObject(const std::string& S, TObject* Obj);
  void Append(const std::string& S) { Add(S); }
  void AddStrings(const TStrings* Strings);
  // From another TStrings: copies its strings, objects and text settings.
  void Assign(TPersistent* Source) override;
  virtual int IndexOf(const std::string& S) const;
  int IndexOfObject(const TObject* Obj) const;
  void Exchange(int Index1, int Index2);
  void Move(int CurIndex, int NewIndex);
  const std::string& operator[](int Index) const { return Strings(Index); }
  bool Empty() const { return Count() == 0; }

  // "name=value" lines: the name part (empty without a separator), the value
  // of the first line with that name, the value part of a line.
  std::string Names(int Index) const;
  std::string Values(const std::string& Name) const;
  // Sets the value of the first line with that name, appending one when
  // absent; an empty value deletes the line.
  void SetValue(const std::string& Name, const std::string& Value);
  std::string ValueFromIndex(int Index) const;
  void SetValueFromIndex(int Index, const std::string& Value);
  int IndexOfName(const std::string& Name) const;
  char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char Value) { FNameValueSeparator = Value; }

  // Every line followed by LineBreak.
  std::string Text() const;
  void SetText(const std::string& Value);
  const std::string& LineBreak() const { return FLineBreak; }
  void SetLineBreak(const std::string& Value) { FLineBreak = Value; }

  // Delimited text: items joined by Delimiter, quoted with QuoteChar when
  // they hold the delimiter, the quote or (unless StrictDelimiter) a space or
  // control character. When parsing without StrictDelimiter, spaces also
  // separate items.
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& Value);
  // DelimitedText with ',' and '"'.
  std::string CommaText() const;
  void SetCommaText(const std::string& Value);
  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char Value) { FDelimiter = Value; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char Value) { FQuoteChar = Value; }
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool Value) { FStrictDelimiter = Value; }

  bool CaseSensitive() const { return FCaseSensitive; }
  virtual void SetCaseSensitive(bool Value) { FCaseSensitive = Value; }

  // Reads UTF-8 text (a leading byte-order mark is skipped) replacing the
  // lines; writes Text without a byte-order mark.
  void LoadFromStream(TStream* Stream);
  void SaveToStream(TStream* Stream) const;
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const;

  // <0, 0 or >0 as S1 sorts before, with or after S2 under CaseSensitive.
  int CompareStrings(const std::string& S1, const std::string& S2) const;

private:
  std::string FLineBreak = "\n";
  char FNameValueSeparator = '=';
  char FDelimiter = ',';
  char FQuoteChar = '"';
  bool FStrictDelimiter = false;
  bool FCaseSensitive = false;
};

class TStringList : public TStrings {
public:
  TStringList() = default;
  explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
  ~TStringList() override;

  int Count() const override { return static_cast<int>(FList.size()); }
  const std::string& Strings(int Index) const override;
  // Raises EStringListError on a sorted list.
  void SetStrings(int Index, const std::string& S) override;
  TObject* Objects(int Index) const override;
  void SetObjects(int Index, TObject* Obj) override;
  // Raises EStringListError on a sorted list.
  void Insert(int Index, const std::string& S) override;
  void InsertObject(int Index, const std::string& S, TObject* Obj) override;
  void Delete(int Index) override;
  void Clear() override;
  int AddObject(const std::string& S, TObject* Obj) override;
  int IndexOf(const std::string& S) const override;
  // Also takes Sorted, Duplicates and CaseSensitive from a TStringList.
  void Assign(TPersistent* Source) override;

  // Binary search of a sorted list: true when found; Index is the first
  // match or where S would go.
  bool Find(const std::string& S, int& Index) const;
  void Sort();
  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  void SetCaseSensitive(bool Value) override;
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }

private:
  struct TItem {
    std::string S;
    TObject* Obj = nullptr;
  };
  void Check(int Index) const;
  void FreeObject(TObject* Obj) {
    if (FOwnsObjects && Obj) Obj->Free();
  }
  std::vector<TItem> FList;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FOwnsObjects = false;
};

}  // namespace kelvora
