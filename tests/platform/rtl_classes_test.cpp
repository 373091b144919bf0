// Components (ownership, free notification, state), persistent assignment,
// collections, lists, string lists and GUIDs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "rtl/Classes.h"

using namespace kelvora;

namespace {

// Records what it hears and when it dies.
class TProbe : public TComponent {
public:
  // Log is borrowed and written to as late as the destructor, so it must outlive the probe; the
  // tests declare it before any component. Tag marks the probe's own entries and is separate from
  // Name(), which stays empty until SetName is called.
  TProbe(TComponent* AOwner, std::vector<std::string>* Log, const std::string& Tag)
      : TComponent(AOwner), FLog(Log), FTagText(Tag) {}
  ~TProbe() override { FLog->push_back(FTagText + ":destroyed"); }

  // Borrowed pointer set by the test. Notification resets it, so a null here afterwards proves
  // that the removal notice arrived.
  TComponent* Watched = nullptr;
  bool SawDestroyingInBefore = false;

protected:
  // Handles removals only and logs them as "<own tag>:removed:<other's name>". The other
  // component's name is read during the call, so a component that was never named leaves nothing
  // after the last colon.
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove) {
      FLog->push_back(FTagText + ":removed:" + AComponent->Name());
      if (AComponent == Watched) Watched = nullptr;
    }
  }
  void BeforeDestruction() override {
    // Still whole here: the derived part can stop and unregister.
    SawDestroyingInBefore = true;
    // Logged before the base call, so this entry comes ahead of whatever the base shutdown
    // triggers. The ownership test relies on that when it expects "owner:before" first.
    FLog->push_back(FTagText + ":before");
    TComponent::BeforeDestruction();
  }

private:
  std::vector<std::string>* FLog;
  std::string FTagText;
};

TEST(Component, OwnerFreesOwnedComponentsAndTheyLeaveItsList) {
  std::vector<std::string> log;
  auto* owner = new TProbe(nullptr, &log, "owner");
  auto* a = new TProbe(owner, &log, "a");
  auto* b = new TProbe(owner, &log, "b");
  // Owned by a, not by owner, so owner still counts two components, yet freeing owner must reach
  // this one through a.
  auto* grandchild = new TProbe(a, &log, "g");
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(b->Owner(), owner);
  EXPECT_EQ(b->ComponentIndex(), 1);
  // Two components take indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_THROW(owner->Components(2), EListError);

  b->SetName("b");
  b->Free();  // an owned component freed on its own leaves the list
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(log.back(), "b:destroyed");

  // Drops the entries from b, so that the counts below cover the owner's teardown alone.
  log.clear();
  (void)grandchild;
  owner->Free();
  // A multiset because the order among owned components is left open here, while a count of
  // exactly 1 still catches a component destroyed twice or not at all.
  std::multiset<std::string> got(log.begin(), log.end());
  for (const char* expect :
       {"owner:destroyed", "a:destroyed", "g:destroyed", "owner:before", "a:before", "g:before"})
    EXPECT_EQ(got.count(expect), 1u) << expect;
  // The owner's own shutdown runs before any owned component goes.
  EXPECT_EQ(log.front(), "owner:before");
}

TEST(Component, FreeNotificationReachesObserversBothWays) {
  std::vector<std::string> log;
  auto* source = new TProbe(nullptr, &log, "source");
  source->SetName("src");
  auto* view1 = new TProbe(nullptr, &log, "view1");
  auto* view2 = new TProbe(nullptr, &log, "view2");
  // The source logs the observer's Name(), not its tag, so the entry searched for below ends in
  // "v1".
  view1->SetName("v1");
  view1->Watched = source;
  view2->Watched = source;
  source->FreeNotification(view1);
  source->FreeNotification(view2);
  source->FreeNotification(view2);  // twice is once
  EXPECT_TRUE(source->ComponentState().Contains(csFreeNotification));

  // An observer that dies first: the source hears of it and forgets it, so
  // its own destruction later does not reach a dead observer.
  view1->Free();
  EXPECT_NE(std::find(log.begin(), log.end(), "source:removed:v1"), log.end());

  // Starts afresh so that the count below sees just the notices sent by the source's destruction.
  log.clear();
  source->Free();
  EXPECT_EQ(view2->Watched, nullptr);
  // Exactly one entry although view2 registered twice: the second registration did not add a
  // second notice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "view2:removed:src"), 1);
  // The link went with the source: view2 dies without touching it.
  view2->Free();
}

TEST(Component, RemoveFreeNotificationCutsTheLink) {
  std::vector<std::string> log;
  auto* source = new TProbe(nullptr, &log, "source");
  auto* view = new TProbe(nullptr, &log, "view");
  source->FreeNotification(view);
  source->RemoveFreeNotification(view);
  source->Free();
  // The source has no name, so a notice would have been logged as exactly "view:removed:".
  // std::count compares whole strings, which makes this the entry to look for.
  EXPECT_EQ(std::count(log.begin(), log.end(), "view:removed:"), 0);
  view->Free();
}

TEST(Component, OwnerPassesRemovalOfOneOwnedComponentToTheOthers) {
  std::vector<std::string> log;
  // Camera and view are linked by this shared owner alone. There is no FreeNotification call in
  // this test, so a cleared Watched shows that the owner passed the removal on.
  auto* form = new TComponent(nullptr);
  auto* camera = new TProbe(form, &log, "camera");
  auto* view = new TProbe(form, &log, "view");
  camera->SetName("cam");
  view->Watched = camera;
  camera->Free();
  EXPECT_EQ(view->Watched, nullptr);
  // Frees view as well; camera has already left the list and is not freed again.
  form->Free();
}

TEST(Component, PlainDeleteStillNotifiesAndLeavesTheOwner) {
  std::vector<std::string> log;
  auto* owner = new TComponent(nullptr);
  auto* a = new TProbe(owner, &log, "a");
  auto* observer = new TProbe(nullptr, &log, "obs");
  a->SetName("a");
  a->FreeNotification(observer);
  // Uses delete instead of Free: leaving the owner and telling observers must also work when
  // destruction starts from the destructor.
  delete a;
  EXPECT_EQ(owner->ComponentCount(), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "obs:removed:a"), 1);
  // Takes the variable itself and sets it to null after freeing, unlike Free, which would leave
  // the pointer dangling.
  FreeAndNil(observer);
  EXPECT_EQ(observer, nullptr);
  // The static form accepts a null pointer and does nothing, so callers need no check of their
  // own.
  TObject::Free(nullptr);
  owner->Free();
}

TEST(Component, StateNamesAndTags) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  a->SetName("Camera1");
  // Names are unique within one owner with case ignored, so "camera1" collides with "Camera1".
  EXPECT_THROW(b->SetName("camera1"), EComponentError);
  EXPECT_EQ(owner.FindComponent("CAMERA1"), a);
  a->SetTag(-42);
  EXPECT_EQ(a->Tag(), -42);

  // Set on the owner after both children exist, and checked on b, which never had it set directly:
  // the flag spreads down to owned components.
  owner.SetDesigning(true);
  EXPECT_TRUE(b->ComponentState().Contains(csDesigning));
  a->SetLoading(true);
  EXPECT_TRUE(a->ComponentState().Contains(csLoading));
  // Ends loading by clearing csLoading and leaves other state flags alone; csDesigning, received
  // from the owner, is still set below.
  a->Loaded();
  EXPECT_FALSE(a->ComponentState().Contains(csLoading));
  EXPECT_TRUE(a->ComponentState().Contains(csDesigning));
  // owner is a stack object: its destructor frees a and b.
}

class TPoint2 : public TPersistent {
public:
  int X = 0, Y = 0;
  // Copies from another TPoint2 and hands anything else to the base class, which raises
  // EConvertError. A null Source takes the same route, because dynamic_cast of null gives null.
  void Assign(TPersistent* Source) override {
    if (auto* p = dynamic_cast<TPoint2*>(Source)) {
      X = p->X;
      Y = p->Y;
      return;
    }
    TPersistent::Assign(Source);
  }
};

// Shares only the TPersistent base with TPoint2, so the cast in TPoint2::Assign fails and the
// refusal path runs.
class TOther : public TPersistent {};

TEST(Persistent, AssignCopiesKnownClassesAndRefusesOthersWithTheirNames) {
  TPoint2 a, b;
  a.X = 3;
  a.Y = 4;
  b.Assign(&a);
  EXPECT_EQ(b.X, 3);
  EXPECT_EQ(b.Y, 4);
  TOther other;
  try {
    b.Assign(&other);
    // Reached only if Assign returned without throwing; without it the test would pass silently in
    // that case.
    FAIL();
  } catch (const EConvertError& e) {
    // The message names the source class first and the target second, each by its run-time class.
    EXPECT_STREQ(e.what(), "Cannot assign a TOther to a TPoint2");
  }
  EXPECT_THROW(b.Assign(nullptr), EConvertError);
}

// ---- collections ----

class TTestItem : public TCollectionItem {
public:
  // Alive counts living items across all collections, so a test can tell an item that was freed
  // from one that merely left its list.
  explicit TTestItem(TCollection* C) : TCollectionItem(C) { ++Alive; }
  ~TTestItem() override { --Alive; }
  std::string Value;
  // Copying a whole collection relies on this override for the items' content: the copy test below
  // expects Value to arrive in the new item.
  void Assign(TPersistent* Source) override {
    if (auto* i = dynamic_cast<TTestItem*>(Source)) {
      Value = i->Value;
      return;
    }
    TCollectionItem::Assign(Source);
  }
  static inline int Alive = 0;
};

class TTestCollection : public TOwnedCollection {
public:
  // Passes the item class to the base, so Add and Insert create TTestItem objects. The unchecked
  // static_casts in Items and in the tests depend on this.
  explicit TTestCollection(TPersistent* AOwner)
      : TOwnedCollection(AOwner, CollectionItemClass<TTestItem>()) {}
  TTestItem* Items(int i) const { return static_cast<TTestItem*>(TCollection::Items(i)); }
  // Arguments of the Update calls in order. A null entry stands for a change to the collection as
  // a whole rather than to one item.
  std::vector<TCollectionItem*> Updates;

protected:
  void Update(TCollectionItem* Item) override { Updates.push_back(Item); }
};

TEST(Collection, AddInsertDeleteReorderAndAssign) {
  TComponent owner(nullptr);
  {
    TTestCollection c(&owner);
    EXPECT_EQ(c.GetOwner(), &owner);
    auto* a = static_cast<TTestItem*>(c.Add());
    auto* b = static_cast<TTestItem*>(c.Add());
    // Inserting at 0 pushes the others up: the order is now first, a, b.
    auto* first = static_cast<TTestItem*>(c.Insert(0));
    a->Value = "a";
    b->Value = "b";
    first->Value = "first";
    EXPECT_EQ(c.Count(), 3);
    EXPECT_EQ(c.Items(0), first);
    EXPECT_EQ(a->Index(), 1);
    EXPECT_EQ(a->Collection(), &c);
    EXPECT_EQ(a->GetOwner(), &c);
    EXPECT_EQ(c.FindItemID(b->ID()), b);
    EXPECT_EQ(c.FindItemID(999), nullptr);
    EXPECT_EQ(a->DisplayName(), "TTestItem");

    // Moves b from index 2 to 0 and shifts the rest, giving b, first, a.
    b->SetIndex(0);
    EXPECT_EQ(c.Items(0), b);
    EXPECT_EQ(c.Items(1), first);
    // With three items the last valid index is 2; moving does not allow one past the end.
    EXPECT_THROW(b->SetIndex(3), EListError);

    // Read now because a is a dangling pointer once Delete has run.
    int idA = a->ID();
    c.Delete(2);  // a
    EXPECT_EQ(c.FindItemID(idA), nullptr);
    EXPECT_EQ(TTestItem::Alive, 2);
    delete first;  // an item freed on its own leaves the collection
    EXPECT_EQ(c.Count(), 1);

    TTestCollection copy(nullptr);
    // Gives the target an item of its own, so the copy has to replace content and not just append
    // to it.
    copy.Add()->SetDisplayName("to be replaced");
    // Forgets updates recorded so far, leaving just those caused by Assign.
    copy.Updates.clear();
    copy.Assign(&c);
    ASSERT_EQ(copy.Count(), 1);
    EXPECT_EQ(copy.Items(0)->Value, "b");
    // Held back during the copy: one whole-collection update at the end.
    EXPECT_EQ(copy.Updates, std::vector<TCollectionItem*>{nullptr});
  }
  // Both collections have gone out of scope, so their remaining items must have been freed with
  // them.
  EXPECT_EQ(TTestItem::Alive, 0);
}

// ---- lists ----

TEST(List, IndexesAndErrors) {
  TList<int> l;
  EXPECT_EQ(l.Add(10), 0);
  EXPECT_EQ(l.Add(20), 1);
  l.Insert(0, 5);
  EXPECT_EQ(l.IndexOf(20), 2);
  l.Move(0, 2);  // 10 20 5
  EXPECT_EQ(l[2], 5);
  l.Exchange(0, 1);  // 20 10 5
  EXPECT_EQ(l.First(), 20);
  EXPECT_EQ(l.Last(), 5);
  // Returns the index the value had: in 20 10 5 the value 10 sits at 1. A value that is absent
  // gives -1.
  EXPECT_EQ(l.Remove(10), 1);
  EXPECT_EQ(l.Remove(99), -1);
  // Returns the item itself, not its index, and takes it out, leaving just 20.
  EXPECT_EQ(l.Extract(5), 5);
  EXPECT_EQ(l.Count(), 1);
  EXPECT_THROW(l.Items(1), EListError);
  EXPECT_THROW(l.Delete(-1), EListError);
  // One item is left, so position 3 lies beyond even the end of the list.
  EXPECT_THROW(l.Insert(3, 1), EListError);
  l.Clear();
  EXPECT_THROW(l.First(), EListError);
}

// Counts its living instances in an int supplied by the test, which must outlive every instance.
struct TCounted : TObject {
  explicit TCounted(int* Alive) : FAlive(Alive) { ++*FAlive; }
  ~TCounted() override { --*FAlive; }
  int* FAlive;
};

TEST(ObjectList, OwnsItsObjectsExceptExtractedOnes) {
  int alive = 0;
  TCounted* kept;
  {
    TObjectList<TCounted> l;
    for (int i = 0; i < 4; ++i) l.Add(new TCounted(&alive));
    kept = l[3];
    l.Delete(0);
    EXPECT_EQ(alive, 3);
    // Extract gives ownership back to the caller: the object leaves the list alive, and the test
    // must delete it.
    EXPECT_EQ(l.Extract(kept), kept);
    // One object is created and one freed, so the count stays at 3: two in the list plus kept.
    l.SetItems(0, new TCounted(&alive));  // the replaced one is freed
    EXPECT_EQ(alive, 3);
  }
  // The list freed its two objects on leaving scope; kept is the one left.
  EXPECT_EQ(alive, 1);
  delete kept;
  // False turns ownership off. The list then holds a stack object, which Clear must not delete.
  TObjectList<TCounted> borrowed(false);
  TCounted c(&alive);
  borrowed.Add(&c);
  borrowed.Clear();
  EXPECT_EQ(alive, 1);
}

// ---- string lists ----

TEST(StringList, NamesAndValues) {
  TStringList l;
  // Mixes CRLF, LF and a lone CR, each ending one line, which gives five lines; the last needs no
  // break.
  l.SetText("Host=cam.local\r\nPort=8080\nflag\rEmpty=\nA=b=c");
  ASSERT_EQ(l.Count(), 5);
  // A line without a separator, such as "flag", has an empty name and an empty value. Only the
  // first separator splits, so "A=b=c" gives "A" and "b=c".
  struct {
    int Index;
    const char* Name;
    const char* Value;
  } rows[] = {{0, "Host", "cam.local"}, {1, "Port", "8080"}, {2, "", ""}, {3, "Empty", ""}, {4, "A", "b=c"}};
  for (auto& r : rows) {
    EXPECT_EQ(l.Names(r.Index), r.Name) << r.Index;
    EXPECT_EQ(l.ValueFromIndex(r.Index), r.Value) << r.Index;
  }
  EXPECT_EQ(l.Values("host"), "cam.local");  // names ignore case
  EXPECT_EQ(l.IndexOfName("PORT"), 1);
  EXPECT_EQ(l.Values("missing"), "");
  EXPECT_EQ(l.IndexOf("FLAG"), 2);
  // Case sensitivity governs the lookup by name as well as whole-line IndexOf, so "host" no longer
  // finds "Host".
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf("FLAG"), -1);
  EXPECT_EQ(l.Values("host"), "");
  l.SetCaseSensitive(false);

  // An existing name has its line replaced in place; a name not yet present, like "User" below, is
  // appended.
  l.SetValue("Port", "554");
  EXPECT_EQ(l[1], "Port=554");
  l.SetValue("User", "admin");
  EXPECT_EQ(l.Strings(l.Count() - 1), "User=admin");
  l.SetValue("Host", "");  // an empty value deletes the line
  EXPECT_EQ(l.IndexOfName("Host"), -1);
  // Five lines, plus "User", minus "Host", is five again.
  EXPECT_EQ(l.Count(), 5);

  l.SetNameValueSeparator(':');
  l.Clear();
  l.Add("a:1");
  EXPECT_EQ(l.Values("a"), "1");
  EXPECT_EQ(l.Text(), "a:1\n");
}

TEST(StringList, TextSplitsOnEveryLineBreakAndJoinsWithLF) {
  // A break ends a line rather than starting a new one, so "a\n" is one line and "\n" is one empty
  // line. Two breaks in a row keep the empty line between them.
  struct {
    const char* In;
    std::vector<std::string> Lines;
  } rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\r\rb\n", {"a", "", "b"}},
      {"\n", {""}},
  };
  for (auto& r : rows) {
    TStringList l;
    l.SetText(r.In);
    std::vector<std::string> got;
    for (int i = 0; i < l.Count(); ++i) got.push_back(l[i]);
    EXPECT_EQ(got, r.Lines) << '"' << r.In << '"';
  }
  TStringList l;
  l.Add("x");
  l.Add("y");
  EXPECT_EQ(l.Text(), "x\ny\n");
  l.SetLineBreak("\r\n");
  EXPECT_EQ(l.Text(), "x\r\ny\r\n");
}

TEST(StringList, CommaTextBothWays) {
  // Items holding a space, a comma or a quote are quoted, with inner quotes doubled. A lone empty
  // string is written as two quotes, since empty text already means a list with no lines.
  struct {
    std::vector<std::string> Lines;
    const char* Text;
  } out[] = {
      {{"a", "b"}, "a,b"}, {{"a b", "c"}, "\"a b\",c"}, {{"say \"hi\"", ""}, "\"say \"\"hi\"\"\","},
      {{""}, "\"\""},      {{"x,y"}, "\"x,y\""},        {{}, ""},
  };
  for (auto& r : out) {
    TStringList l;
    for (auto& s : r.Lines) l.Add(s);
    EXPECT_EQ(l.CommaText(), r.Text);
    TStringList back;
    back.SetCommaText(r.Text);
    // Compared through Text, which tells the two empty cases apart: one empty line gives "\n", no
    // lines give "".
    EXPECT_EQ(back.Text(), l.Text()) << r.Text;
  }
  // Input that is parsed but not in the written form. Spaces around a comma are dropped, an empty
  // item between or after commas is kept, an unclosed quote runs to the end, and a closing quote
  // ends its item, so x starts a new one.
  struct {
    const char* Text;
    std::vector<std::string> Lines;
  } in[] = {
      {"a b,c", {"a", "b", "c"}},  // without StrictDelimiter a space also separates
      {"  a , b ", {"a", "b"}},      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},      {"\"unterminated", {"unterminated"}},
      {"\"q\"x,y", {"q", "x", "y"}},
  };
  for (auto& r : in) {
    TStringList l;
    l.SetCommaText(r.Text);
    std::vector<std::string> got;
    for (int i = 0; i < l.Count(); ++i) got.push_back(l[i]);
    EXPECT_EQ(got, r.Lines) << r.Text;
  }
}

TEST(StringList, DelimitedTextWithStrictDelimiter) {
  TStringList l;
  l.SetDelimiter(';');
  l.SetQuoteChar('\'');
  // Only ';' separates now, so the space inside "a b" and the one before "c" stay part of the
  // items. The quotes keep the ';' in the third item from splitting it.
  l.SetStrictDelimiter(true);
  l.SetDelimitedText("a b; c;'d;e'");
  ASSERT_EQ(l.Count(), 3);
  EXPECT_EQ(l[0], "a b");
  EXPECT_EQ(l[1], " c");
  EXPECT_EQ(l[2], "d;e");
  // Spaces need no quoting in strict mode, so only the item containing the delimiter is quoted on
  // output.
  EXPECT_EQ(l.DelimitedText(), "a b; c;'d;e'");
}

TEST(StringList, SortedListsAndDuplicates) {
  TStringList l;
  l.Add("pear");
  l.Add("Apple");
  l.Add("fig");
  // Sorts the lines already present, with case ignored: "Apple" comes before "fig".
  l.SetSorted(true);
  EXPECT_EQ(l.CommaText(), "Apple,fig,pear");
  EXPECT_EQ(l.Add("apple"), 0);  // dupIgnore: the index of the one present
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.IndexOf("PEAR"), 2);
  // A sorted list chooses positions itself, so inserting at a given index is refused.
  EXPECT_THROW(l.Insert(0, "x"), EStringListError);
  l.SetDuplicates(dupError);
  EXPECT_THROW(l.Add("FIG"), EStringListError);
  l.SetDuplicates(dupAccept);
  // An equal line goes after those already there: "fig" is at 1, so "Fig" lands at 2. Adding
  // "banana" then moves both up by one.
  EXPECT_EQ(l.Add("Fig"), 2);
  EXPECT_EQ(l.Add("banana"), 1);
  EXPECT_EQ(l.CommaText(), "Apple,banana,fig,Fig,pear");
  int index = -1;
  // With equal lines present Find reports the first, "fig" at 2 rather than "Fig" at 3.
  EXPECT_TRUE(l.Find("FIG", index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(l.Find("cherry", index));
  // On failure index holds the place where the line would go: "cherry" belongs after "banana" at
  // 1, hence 2.
  EXPECT_EQ(index, 2);
}

TEST(StringList, ObjectsAssignAndFiles) {
  int alive = 0;
  {
    // True makes the list own the attached objects, so both Delete and the list's destructor free
    // them.
    TStringList owning(true);
    owning.AddObject("one", new TCounted(&alive));
    owning.AddObject("two", new TCounted(&alive));
    owning.Delete(0);
    EXPECT_EQ(alive, 1);
    EXPECT_NE(owning.Objects(0), nullptr);
    EXPECT_EQ(owning.IndexOfObject(owning.Objects(0)), 0);
  }
  EXPECT_EQ(alive, 0);

  TStringList a;
  a.SetCommaText("z,y");
  a.SetSorted(true);
  TStringList b;
  // Carries the sorted setting over along with the lines.
  b.Assign(&a);
  EXPECT_TRUE(b.Sorted());
  EXPECT_EQ(b.CommaText(), "y,z");
  b.AddStrings(&b);  // duplicates ignored in a sorted list
  EXPECT_EQ(b.Count(), 2);

  // The process id in the name keeps test processes running at the same time from sharing one
  // file.
  std::string path =
      (std::filesystem::temp_directory_path() / ("kelvora_" + std::to_string(getpid()) + "_lines.txt"))
          .string();
  b.SaveToFile(path);
  TStringList c;
  c.LoadFromFile(path);
  EXPECT_EQ(c.CommaText(), "y,z");
  // A byte-order mark at the start is not part of the first line.
  {
    // The inner scope closes the stream before the file is read again.
    TFileStream f(path, fmCreate);
    f.WriteBuffer("\xEF\xBB\xBFkey=v\r\n", 9);
  }
  c.LoadFromFile(path);
  // Had the mark been kept, it would be part of the name and the lookup for "key" would return an
  // empty string.
  EXPECT_EQ(c.Values("key"), "v");
  std::filesystem::remove(path);
}

// ---- GUIDs ----

TEST(GUID, TextRoundTripAndLayout) {
  TGUID g;
  g.D1 = 0x01234567;
  g.D2 = 0x89AB;
  g.D3 = 0xCDEF;
  const uint8_t d4[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  std::memcpy(g.D4, d4, 8);
  EXPECT_EQ(GUIDToString(g), "{01234567-89AB-CDEF-FEDC-BA9876543210}");
  // Lower-case digits are accepted on input, while GUIDToString writes upper case.
  EXPECT_EQ(StringToGUID("{01234567-89ab-cdef-fedc-ba9876543210}"), g);

  uint8_t bytes[16];
  g.ToBytes(bytes);
  // The first three fields are stored low byte first, so 0x01234567 becomes 67 45 23 01 and 0x89AB
  // becomes AB 89. The D4 bytes keep their order.
  const uint8_t expect[16] = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                              0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(0, std::memcmp(bytes, expect, 16));
  EXPECT_EQ(TGUID::FromBytes(expect), g);
  EXPECT_EQ(GUIDToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_TRUE(GUID_NULL.IsEmpty());
}

TEST(GUID, MalformedTextRaisesConvertError) {
  const char* bad[] = {
      "",
      "01234567-89AB-CDEF-FEDC-BA9876543210",     // no braces
      "{01234567-89AB-CDEF-FEDC-BA987654321}",    // short
      "{01234567-89AB-CDEF-FEDC-BA98765432100}",  // long
      "{0123456G-89AB-CDEF-FEDC-BA9876543210}",   // not hex
      "{01234567+89AB-CDEF-FEDC-BA9876543210}",   // wrong separator
      "{01234567-89AB-CDEF-FEDCBA-9876543210}",   // separator moved
      "(01234567-89AB-CDEF-FEDC-BA9876543210)",
  };
  for (const char* s : bad) {
    EXPECT_THROW(StringToGUID(s), EConvertError) << s;
    TGUID g;
    // Rejects the same texts as StringToGUID but reports failure by its return value instead of an
    // exception.
    EXPECT_FALSE(TryStringToGUID(s, g)) << s;
  }
}

TEST(GUID, CreatedGUIDsAreVersion4AndDistinct) {
  // Two containers, because one relies on the hash and equality of TGUID and the other on its
  // ordering.
  std::unordered_set<TGUID> seen;
  std::set<TGUID> ordered;
  for (int i = 0; i < 1000; ++i) {
    TGUID g = CreateGUID();
    // The top four bits of D3 hold the version number.
    EXPECT_EQ(g.D3 >> 12, 4);
    // The top two bits of the first D4 byte must be 10, the standard variant, so that byte lies
    // between 0x80 and 0xBF.
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
    EXPECT_NE(g, GUID_NULL);
    EXPECT_TRUE(IsEqualGUID(g, StringToGUID(GUIDToString(g))));
    seen.insert(g);
    ordered.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(ordered.size(), 1000u);
}

}  // namespace
