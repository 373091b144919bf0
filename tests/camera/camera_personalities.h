// Test helper: personalities of the fake IP camera for the brand protocols.
// Each answers its brand's scripts from state of its own (a write then a
// read shows what was stored), logs every request with its decoded
// parameters, and can hold the reply of one script until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_ip_camera.h"
#include "net/fmxZkoURL.h"

namespace kelvora::test {

// Plays the HTTP side of several camera brands on top of a FakeIpCamera. The base class installs
// itself as the camera's handler, splits a request into script, decoded query and Basic login,
// logs it, waits while that script is held, and then passes it to the brand's Serve. Brands keep
// what a client writes in FState, so later reads give it back, and tests reach the same values
// through Get and Set. FLock guards the shared state and is not recursive: code that holds it must
// use FState directly and must not call Get, Set, Gate or LoginLevel.
class CameraPersonality {
public:
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Logged {
    std::string Script;     // the path without "/" and query
    Params Query;           // decoded, in order
    bool HasBasic = false;  // a Basic Authorization header came
    std::string BasicUser, BasicPassword;
    // A repeated key gives its first value. A missing key and an empty value both give an empty
    // string; Has tells them apart.
    std::string Value(const std::string& Key) const {
      for (const auto& [k, v] : Query)
        if (k == Key) return v;
      return {};
    }
    bool Has(const std::string& Key) const {
      for (const auto& kv : Query)
        if (kv.first == Key) return true;
      return false;
    }
  };

  // Camera is kept by reference and used again in the destructor, so it must outlive this object.
  explicit CameraPersonality(FakeIpCamera& Camera) : FCamera(Camera) {
    Camera.SetHandler(
        [this](const FakeIpCamera::Request& R, FakeIpCamera::Route& Reply) { return Answer(R, Reply); });
  }
  virtual ~CameraPersonality() {
    // Wakes a request still waiting on a held script, which would otherwise sit out its time
    // limit.
    Release();
    FCamera.SetHandler(nullptr);
  }
  // The installed handler holds this object's address. A copy would not be registered, yet its
  // destructor would remove the handler of the original.
  CameraPersonality(const CameraPersonality&) = delete;
  CameraPersonality& operator=(const CameraPersonality&) = delete;

  std::string Get(const std::string& Key) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FState.find(Key);
    // An unset key reads the same as one set to "". Brands use this for switches such as
    // "OldProbePage" and "noMJ", where an empty value means off.
    return it == FState.end() ? std::string() : it->second;
  }
  void Set(const std::string& Key, const std::string& Value) {
    std::lock_guard<std::mutex> lock(FLock);
    FState[Key] = Value;
  }
  std::vector<Logged> Log() {
    std::lock_guard<std::mutex> lock(FLock);
    // Handed out as a copy, so a test can walk it while further requests are being logged.
    return FLog;
  }
  // The requests of Script, in order.
  std::vector<Logged> LogOf(const std::string& Script) {
    std::vector<Logged> out;
    for (auto& l : Log())
      if (l.Script == Script) out.push_back(l);
    return out;
  }
  // Logins and their access levels (1 present, 2 visitor, 3 operator,
  // 4 admin, as the camera's levels). Without any, every page answers
  // everyone; with some, the discovery pages answer by the login's level.
  void AddLogin(const std::string& User, const std::string& Password, int Level) {
    std::lock_guard<std::mutex> lock(FLock);
    // Adding the same user again replaces the password and level.
    FLogins[User] = {Password, Level};
  }
  // Replies of Script wait until Release.
  void Hold(const std::string& Script) {
    std::lock_guard<std::mutex> lock(FLock);
    // One script is held at a time, and a second Hold replaces the first. The name must match
    // Logged::Script, so it has no leading "/" and no query.
    FHeld = Script;
  }
  void Release() {
    {
      // The lock ends before the notify, so a woken request can take it at once.
      std::lock_guard<std::mutex> lock(FLock);
      FHeld.clear();
    }
    FCond.notify_all();
  }
  // Splits first and decodes afterwards, so an encoded "&" or "=" stays inside its value. "a=1&b"
  // gives (a, 1) and (b, empty); a trailing "&" adds a pair with an empty key.
  static Params Decode(const std::string& Query) {
    Params out;
    size_t at = 0;
    // The "<=" lets the part after a final "&" be visited even when it is empty, while the second
    // test keeps an empty query from producing a pair.
    while (at <= Query.size() && !Query.empty()) {
      size_t end = Query.find('&', at);
      if (end == std::string::npos) end = Query.size();
      const std::string part = Query.substr(at, end - at);
      // Splits at the first "=" only, so "a=b=c" gives key "a" and value "b=c".
      const size_t eq = part.find('=');
      out.emplace_back(URLDecode(part.substr(0, eq)),
                       eq == std::string::npos ? std::string() : URLDecode(part.substr(eq + 1)));
      // After the last part this is one past the size, which ends the loop.
      at = end + 1;
    }
    return out;
  }

protected:
  // Answers one request of Script; False for a 404.
  virtual bool Serve(const Logged& Request, FakeIpCamera::Route& Reply) = 0;
  static void Text(FakeIpCamera::Route& Reply, const std::string& Body) {
    Reply.Status = 200;
    Reply.Body = Body;
  }
  // The level of a login: 4 while no logins are set, -1 for an unknown
  // user or a wrong password.
  int LoginLevel(const std::string& User, const std::string& Password) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FLogins.empty()) return 4;
    auto it = FLogins.find(User);
    return it != FLogins.end() && it->second.first == Password ? it->second.second : -1;
  }
  // A page behind HTTP Basic for logins of level Need and up: False with a
  // 401 challenge in Reply otherwise.
  bool Gate(const Logged& R, int Need, FakeIpCamera::Route& Reply) {
    // HasLogins and LoginLevel each lock FLock themselves, so Gate must be called without it.
    if (!HasLogins()) return true;
    // A wrong password scores -1 and a level 2 login misses a Need of 3; both end in the same 401,
    // so the client cannot tell them apart.
    if (R.HasBasic && LoginLevel(R.BasicUser, R.BasicPassword) >= Need) return true;
    Reply.Status = 401;
    Reply.Reason = "Unauthorized";
    Reply.Headers = "WWW-Authenticate: Basic realm=\"cam\"\r\n";
    Reply.Body = "";
    return false;
  }
  bool HasLogins() {
    std::lock_guard<std::mutex> lock(FLock);
    return !FLogins.empty();
  }
  // Brands guard their own account stores with this mutex too, so a test reading Accounts does not
  // see a half-made change.
  std::mutex FLock;
  std::map<std::string, std::string> FState;  // guarded by FLock

private:
  bool Answer(const FakeIpCamera::Request& R, FakeIpCamera::Route& Reply) {
    Logged l;
    const size_t q = R.Path.find('?');
    // For "/a.cgi?x=1" the "?" is at 6, so 5 characters from position 1 give "a.cgi".
    l.Script = R.Path.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    if (q != std::string::npos) l.Query = Decode(R.Path.substr(q + 1));
    const std::string basic = FakeIpCamera::HeaderValue(R.Head, "Authorization");
    // The scheme is matched with exact case and one space; any other Authorization header leaves
    // HasBasic false.
    if (basic.rfind("Basic ", 0) == 0) {
      const std::string pair = DecodeBase64(basic.substr(6));
      // The first colon separates the two, so a password may hold colons: "user:a:b" gives the
      // password "a:b". Without a colon the whole text is the user.
      const size_t colon = pair.find(':');
      l.HasBasic = true;
      l.BasicUser = pair.substr(0, colon);
      l.BasicPassword = colon == std::string::npos ? std::string() : pair.substr(colon + 1);
    }
    {
      std::unique_lock<std::mutex> lock(FLock);
      // Logged before the wait, so a test can see that a held request has arrived while its reply
      // is still pending.
      FLog.push_back(l);
      // The wait gives up FLock, so other requests and the test carry on meanwhile. The condition
      // is tested first, so a script that is not held passes straight through. After 20 seconds
      // the reply goes out anyway, which keeps a forgotten Release from blocking forever.
      FCond.wait_for(lock, std::chrono::seconds(20), [&] { return FHeld.empty() || FHeld != l.Script; });
    }
    // FLock is free again here, which Serve needs because Get, Set and Gate lock it.
    return Serve(l, Reply);
  }

  FakeIpCamera& FCamera;
  std::map<std::string, std::pair<std::string, int>> FLogins;  // guarded by FLock
  // Entries are only appended, so a position found in one copy of the log means the same request
  // in a later copy.
  std::vector<Logged> FLog;                                    // guarded by FLock
  std::string FHeld;                                           // guarded by FLock
  std::condition_variable FCond;
};

// D-Link: "isystem.cgi" lines (CR LF), "system.cgi" name writes, both
// probe pages and the snapshot of family 1; with logins, the probe pages
// need any login, the snapshot a visitor, "adv_lan.cgi" an operator and
// "tools_admin.cgi" an admin.
class DLinkPersonality : public CameraPersonality {
public:
  explicit DLinkPersonality(FakeIpCamera& Camera, bool OldProbePage = true) : CameraPersonality(Camera) {
    Set("Model", "DCS-932L");
    Set("FirmwareVersion", "1.02");
    Set("CameraName", "Hall");
    // Stored as text because FState holds strings; empty means off.
    Set("OldProbePage", OldProbePage ? "1" : "");
  }

protected:
  bool Serve(const Logged& R, FakeIpCamera::Route& Reply) override {
    if (R.Script == "isystem.cgi") {
      Text(Reply, "Model=" + Get("Model") + "\r\nFirmwareVersion=" + Get("FirmwareVersion") +
                      "\r\nCameraName=" + Get("CameraName") + "\r\n");
      return true;
    }
    // Without a CameraName parameter the script matches no branch and ends as a 404.
    if (R.Script == "system.cgi" && R.Has("CameraName")) {
      Set("CameraName", R.Value("CameraName"));
      Text(Reply, "OK");
      return true;
    }
    if (R.Script == "eng/admin/adv_lan.cgi" || R.Script == "eng/admin/tools_admin.cgi") {
      // True is returned either way, since a failed Gate has already put its 401 into Reply.
      if (Gate(R, R.Script == "eng/admin/adv_lan.cgi" ? 3 : 4, Reply))
        Text(Reply, "<cameraname>" + Get("CameraName") + "</cameraname>");
      return true;
    }
    // Handles refusals only. A request that passes its Gate falls through to the branches below,
    // which build the page. The login is thus checked before OldProbePage: a client without a
    // valid login gets 401 even where the page is switched off and a valid login would get 404.
    if ((R.Script == "eng/admin/st_device.cgi" || R.Script == "cgi-bin/admin/getparam.cgi" ||
         R.Script == "image/jpeg.cgi") &&
        !Gate(R, R.Script == "image/jpeg.cgi" ? 2 : 1, Reply))
      return true;
    if (R.Script == "eng/admin/st_device.cgi" && !Get("OldProbePage").empty()) {
      Text(Reply,
           "<product>" + Get("Model") + "</product><cameraname>" + Get("CameraName") + "</cameraname>");
      return true;
    }
    if (R.Script == "cgi-bin/admin/getparam.cgi") {
      Text(Reply, "system.modelname=" + Get("Model") + "\r\nsystem.serialnumber=0042\r\n");
      return true;
    }
    // The snapshot was gated above; the video script answers without a login.
    if (R.Script == "image/jpeg.cgi" || R.Script == "video/mjpg.cgi") {
      Text(Reply, "\xFF\xD8\xFF\xD9");
      return true;
    }
    return false;
  }
};

// Panasonic: brightness and focus codes ("Data:" replies), the title, the
// restart, moves and the probe page.
class PanasonicPersonality : public CameraPersonality {
public:
  explicit PanasonicPersonality(FakeIpCamera& Camera) : CameraPersonality(Camera) {
    Set("Bright", "5");
    Set("Title", "Door");
  }

protected:
  bool Serve(const Logged& R, FakeIpCamera::Route& Reply) override {
    if (R.Script == "Get" && R.Value("Func") == "Bright") {
      Text(Reply, "Data:" + Get("Bright") + "\r\n");
      return true;
    }
    // Stored only with "Save=OK" and a non-empty "Data"; otherwise the request ends as a 404 and
    // the old brightness stays.
    if (R.Script == "Set" && R.Value("Func") == "Bright" && R.Value("Save") == "OK" &&
        !R.Value("Data").empty()) {
      Set("Bright", R.Value("Data"));
      Text(Reply, "OK");
      return true;
    }
    if (R.Script == "Set" && R.Value("Func") == "Focus") {
      // Each value is stored only when sent, so a request with just "Dist" keeps the last
      // "FocusMode".
      if (R.Has("FocusMode")) Set("FocusMode", R.Value("FocusMode"));
      if (R.Has("Dist")) Set("Dist", R.Value("Dist"));
      Text(Reply, "OK");
      return true;
    }
    if (R.Script == "nphManipulateCamera" && R.Value("PAGE") == "NameTime") {
      Set("Title", R.Value("HeadingName"));
      Text(Reply, "OK");
      return true;
    }
    if (R.Script == "nphRestart" && R.Value("Restart") == "OK") {
      Text(Reply, "Restarting");
      return true;
    }
    // Moves change no state; a test checks them through the log.
    if (R.Script == "nphControlCamera") {
      Text(Reply, "OK");
      return true;
    }
    if (R.Script == "nphPanTiltControl" && R.Value("Mode") == "Disp") {
      // The page shows what the login may do: the picture size to a
      // visitor, the pan links to an operator.
      if (!Gate(R, 1, Reply)) return true;
      // Gate has passed, so a missing Basic header means that no logins are set, which counts as
      // level 4.
      const int level = R.HasBasic ? LoginLevel(R.BasicUser, R.BasicPassword) : 4;
      std::string page = "<title>nphPanTiltControl</title>";
      // Levels 3 and 4 get the pan link, level 2 the picture link, and level 1 the title alone, so
      // a client can work out its rights from the page text.
      if (level >= 3)
        page += "<a href=nphControlCamera?Direction=PanLeft&Resolution=320x240>";
      else if (level == 2)
        page += "<img src=nphMotionJpeg?Resolution=320x240>";
      Text(Reply, page);
      return true;
    }
    if (R.Script == "nphMotionJpeg") {
      Text(Reply, "\xFF\xD8\xFF\xD9");
      return true;
    }
    return false;
  }
};

// Axis: the parameter list of "param" (or only "view/param"), brightness
// through "com/ptz", moves, and accounts through "pwdgrp"; with logins, the
// list needs a visitor and "pwdgrp" an admin.
class AxisPersonality : public CameraPersonality {
public:
  struct Account {
    std::string Password, Groups;
  };
  explicit AxisPersonality(FakeIpCamera& Camera) : CameraPersonality(Camera) {
    // The list reply shows only keys that start with "root.", so helper keys such as "brightness"
    // and "refuse" stay out of it.
    Set("root.Brand.ProdFullName", "AXIS 214 PTZ Network Camera");
    Set("root.System.SerialNumber", "00408C123456");
    Set("root.Firmware.Version", "4.49");
    Set("root.Image.I0.Text.String", "Hi; there");
    Set("brightness", "5000");
    // These accounts are data that "pwdgrp" edits. They are separate from the logins of AddLogin,
    // so changing them does not affect what Gate accepts.
    FAccounts["root"] = {"pass", "viewer:operator:ptz:admin"};
  }
  std::map<std::string, Account> Accounts() {
    std::lock_guard<std::mutex> lock(FLock);
    return FAccounts;
  }
  // The add of this name fails (as a camera refuses a name it dislikes).
  void RefuseAdd(const std::string& Name) { Set("refuse", Name); }
  // Only "view/param" answers the list.
  bool OnlyViewParam = false;

protected:
  bool Serve(const Logged& R, FakeIpCamera::Route& Reply) override {
    // With OnlyViewParam set, the plain path ends as a 404 while the "view" path still answers.
    if ((R.Script == "axis-cgi/param.cgi" && !OnlyViewParam) || R.Script == "axis-cgi/view/param.cgi") {
      if (!Gate(R, 2, Reply)) return true;
      const std::string action = R.Value("action");
      if (action == "list") {
        std::string body = "root.Properties.API.HTTP.Version=3\r\n";
        // Taken after Gate, which locks on its own, and held while the loop reads FState directly.
        std::lock_guard<std::mutex> lock(FLock);
        for (const auto& [k, v] : FState)
          if (k.rfind("root.", 0) == 0) body += k + "=" + v + "\r\n";
        Text(Reply, body);
        return true;
      }
      if (action == "update") {
        // The client sends names without "root."; the prefix is put back so that the next list
        // shows the new value. "Image.I0.Text.String" overwrites "root.Image.I0.Text.String".
        for (const auto& [k, v] : R.Query)
          if (k != "action") Set("root." + k, v);
        Text(Reply, "OK");
        return true;
      }
      return false;
    }
    if (R.Script == "axis-cgi/com/ptz.cgi") {
      if (R.Value("info") == "1") {
        // A test that sets "brightness" to "" gets a reply with no brightness line.
        Text(Reply, Get("brightness").empty() ? "move=home\r\n" : "brightness=" + Get("brightness") + "\r\n");
        return true;
      }
      if (R.Has("brightness")) Set("brightness", R.Value("brightness"));
      Text(Reply, "");
      return true;
    }
    // When Gate refuses, this is true at once, with the 401 in Reply, and Users does not run.
    if (R.Script == "axis-cgi/pwdgrp.cgi") return !Gate(R, 4, Reply) || Users(R, Reply);
    if (R.Script == "axis-cgi/mjpg/video.cgi") {
      Text(Reply, "\xFF\xD8\xFF\xD9");
      return true;
    }
    return false;
  }

private:
  bool Users(const Logged& R, FakeIpCamera::Route& Reply) {
    const std::string action = R.Value("action"), user = R.Value("user");
    // Held to the end, so the check for an existing name and the change that follows are one step.
    // FState is read directly below for the same reason.
    std::lock_guard<std::mutex> lock(FLock);
    if (action == "get") {
      // Turns the accounts' group lists round into one list of names per group.
      std::map<std::string, std::string> groups;
      for (const auto& [name, a] : FAccounts) {
        // The added ":" closes the last group, so the loop needs no special case: "viewer:admin"
        // becomes "viewer:admin:" and gives "viewer", then "admin".
        std::string g = a.Groups + ":";
        for (size_t at = 0, c; (c = g.find(':', at)) != std::string::npos; at = c + 1) {
          std::string& list = groups[g.substr(at, c - at)];
          // FAccounts is a map, so names join in sorted order, as in "bob,root".
          list += (list.empty() ? "" : ",") + name;
        }
      }
      std::string body;
      // These five groups are listed in this order even when empty, as in anonymous="". Names in
      // other groups are dropped from the reply.
      for (const char* g : {"admin", "operator", "ptz", "viewer", "anonymous"})
        body += std::string(g) + "=\"" + groups[g] + "\"\r\n";
      Text(Reply, body);
      return true;
    }
    // An unset "refuse" is empty and cannot match, because user is not empty here. The refusal
    // lasts until "refuse" is changed.
    if (action == "add" && !user.empty() && R.Has("pwd") && !FAccounts.count(user) &&
        FState["refuse"] != user) {
      FAccounts[user] = {R.Value("pwd"), R.Value("sgrp")};
    } else if (action == "remove" && FAccounts.count(user)) {
      FAccounts.erase(user);
    } else if (action == "update" && FAccounts.count(user)) {
      // A field that is not sent keeps its value, so changing a password leaves the groups alone.
      if (R.Has("pwd")) FAccounts[user].Password = R.Value("pwd");
      if (R.Has("sgrp")) FAccounts[user].Groups = R.Value("sgrp");
    } else {
      // Reached by an unknown action, an add that is refused or already taken, and a change to a
      // missing account.
      Reply.Status = 400;
      Reply.Reason = "Bad Request";
      Reply.Body = "Error";
      return true;
    }
    Text(Reply, "Created account " + user);
    return true;
  }
  std::map<std::string, Account> FAccounts;  // guarded by FLock
};

// First-generation Foscam: "get_params" answers every stored key as
// "var key='value';" lines; the set scripts store what they carry under the
// keys the reads give back; "backup_params" answers the stored backup.
// "get_status" answers everyone; with logins (the query's "user" and "pwd"),
// "get_camera_params" needs a visitor, "camera_control" an operator and
// "get_params" an admin, and a refusal is the camera's "<html>" page.
class FoscamVer1Personality : public CameraPersonality {
public:
  explicit FoscamVer1Personality(FakeIpCamera& Camera) : CameraPersonality(Camera) {
    Set("id", "0062E0AB");
    Set("sys_ver", "11.37.2.49");
    Set("alias", "Porch");
    Set("backup", "PARAMS-BLOB");
  }

protected:
  bool Serve(const Logged& R, FakeIpCamera::Route& Reply) override {
    // Drops the last four characters, so "get_status.cgi" becomes "get_status"; the names below
    // are written without the ending.
    const std::string script = R.Script.size() > 4 ? R.Script.substr(0, R.Script.size() - 4) : R.Script;
    if (script == "get_status") {
      Text(Reply, "var id='" + Get("id") + "';\r\nvar sys_ver='" + Get("sys_ver") + "';\r\nvar alias='" +
                      Get("alias") + "';\r\n");
      return true;
    }
    static const std::map<std::string, int> kNeeds = {
        {"get_camera_params", 2}, {"camera_control", 3}, {"get_params", 4}};
    auto need = kNeeds.find(script);
    // The login comes from the query, not from Basic. LoginLevel gives 4 while no logins are set,
    // so everything passes then. The refusal goes out with status 200, so a client has to
    // recognize it by its body.
    if (need != kNeeds.end() && LoginLevel(R.Value("user"), R.Value("pwd")) < need->second) {
      Text(Reply, "<html><body>Unauthorized</body></html>");
      return true;
    }
    if (script == "get_camera_params") {
      // 128 is sent until a "brightness" key is stored; "camera_control" does not store one.
      Text(Reply,
           "var resolution=32;\r\nvar brightness=" + (Get("brightness").empty() ? "128" : Get("brightness")) +
               ";\r\nvar contrast=4;\r\nvar mode=1;\r\nvar flip=0;\r\n");
      return true;
    }
    if (script == "get_params") {
      std::string body;
      // Held while the loop reads FState directly; a Get in here would lock the same mutex twice.
      std::lock_guard<std::mutex> lock(FLock);
      for (const auto& [k, v] : FState)
        if (k != "backup") body += "var " + k + "='" + v + "';\r\n";
      Text(Reply, body);
      return true;
    }
    // The first text of a pair goes in front of each stored key: "port" sent to "set_ftp" is
    // stored as "ftp_port", which "get_params" then returns.
    static const std::map<std::string, std::pair<std::string, std::string>> kStores = {
        {"set_network", {"", ""}},     {"set_alias", {"", ""}},    {"set_users", {"", ""}},
        {"set_mail", {"mail_", ""}},   {"set_ftp", {"ftp_", ""}},  {"set_pppoe", {"pppoe_", ""}},
        {"set_alarm", {"alarm_", ""}}, {"set_datetime", {"", ""}}, {"set_misc", {"", ""}},
        {"set_wifi", {"wifi_", ""}}};
    auto it = kStores.find(script);
    if (it != kStores.end()) {
      for (const auto& [k, v] : R.Query) {
        // In the mail, FTP and PPPoE scripts "user" and "pwd" belong to the service being set up,
        // and the camera login travels as "cam_" keys. So "set_ftp" with user=bob and
        // cam_user=admin stores "ftp_user" as bob and drops the other. Elsewhere "user" and "pwd"
        // are the login and are not stored.
        if (k == "user" || k == "pwd" || k.rfind("cam_", 0) == 0) {
          if (script == "set_mail" || script == "set_ftp" || script == "set_pppoe") {
            if (k.rfind("cam_", 0) == 0) continue;  // the login
          } else {
            continue;  // the login
          }
        }
        std::string key = it->second.first + k;
        if (script == "set_users") {
          // userN / pwdN / priN as the read names them
          const size_t digit = k.find_first_of("0123456789");
          // "user1" becomes "user1_name", "pwd1" becomes "user1_pwd" and "pri1" becomes
          // "user1_pri". A key that reaches this line must contain a digit.
          key = "user" + k.substr(digit) + "_" + (k[0] == 'u' ? "name" : k.substr(0, digit));
        }
        if (script == "set_network" && k == "dns") key = "dns";
        Set(key, v);
      }
      Text(Reply, "ok.");
      return true;
    }
    if (script == "set_decoder") {
      Set("decoder_baud", R.Value("baud"));
      Text(Reply, "ok.");
      return true;
    }
    if (script == "get_wifi_scan_result") {
      Text(Reply,
           "var ap_number=2;\r\nvar ap_ssid[0]='Home';\r\nvar ap_mode[0]=0;\r\nvar ap_security[0]=4;\r\n"
           "var ap_ssid[1]='Cafe';\r\nvar ap_mode[1]=1;\r\nvar ap_security[1]=0;\r\n");
      return true;
    }
    if (script == "backup_params") {
      // A test that sets "backup" to "" makes the download end as a 404.
      if (Get("backup").empty()) return false;
      Text(Reply, Get("backup"));
      return true;
    }
    // Accepted without changing state, so a test sees these only in the log; "restore_factory"
    // leaves the stored values as they are.
    if (script == "reboot" || script == "decoder_control" || script == "camera_control" ||
        script == "get_log" || script == "restore_factory") {
      Text(Reply, script == "get_log" ? "log line\r\n" : "ok.");
      return true;
    }
    return false;
  }
};

// Foscam CGIProxy: every command through "cgi-bin/CGIProxy.fcgi?cmd=...",
// answered as "<CGI_Result>" XML. Each get command answers the elements of
// its group; the set commands store what they carry there (the login's
// "usr" and "pwd" aside). Accounts are kept apart, in order.
class FoscamCGIProxyPersonality : public CameraPersonality {
public:
  struct Account {
    std::string Name, Password;
    int Privilege;
  };
  explicit FoscamCGIProxyPersonality(FakeIpCamera& Camera) : CameraPersonality(Camera) {
    // Keys are written "group.element". The part before the dot decides which get command returns
    // the value, and the rest becomes the XML element name.
    Set("dev.productName", "FI9821W");
    Set("dev.firmwareVer", "1.11.1.8");
    Set("dev.devName", "Garden");
    Set("upnp.isEnable", "1");
    Set("main.streamType", "0");
    Set("sub.streamType", "1");
    Set("stream.resolution0", "128");
    Set("stream.bitRate0", "2097152");
    Set("stream.resolution1", "8");
    Set("stream.bitRate1", "262144");
    Set("ptz.speed", "3");
    Set("backup", "CONFIG-BLOB");
    // Order matters, since the user list numbers accounts by position. These are separate from the
    // logins of AddLogin.
    FAccounts = {{"admin", "secret", 2}, {"guest", "g1", 0}, {"op", "o1", 1}};
  }
  std::vector<Account> Accounts() {
    std::lock_guard<std::mutex> lock(FLock);
    return FAccounts;
  }
  void SetAccounts(std::vector<Account> A) {
    std::lock_guard<std::mutex> lock(FLock);
    FAccounts = std::move(A);
  }
  // The next add of this name fails (the camera's result -1).
  void RefuseAdd(const std::string& Name) { Set("refuse", Name); }
  // The commands of the log, in order.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (auto& l : LogOf("cgi-bin/CGIProxy.fcgi")) out.push_back(l.Value("cmd"));
    return out;
  }

protected:
  bool Serve(const Logged& R, FakeIpCamera::Route& Reply) override {
    // A request for "/" has an empty script and gets this title page without a login.
    if (R.Script.empty()) {
      Text(Reply, "<html><head><title>IPCam Client</title></head></html>");
      return true;
    }
    if (R.Script != "cgi-bin/CGIProxy.fcgi") return false;
    // With logins, the discovery ladder's commands answer by the login's
    // level (the camera's result -2 for a refusal).
    static const std::map<std::string, int> kNeeds = {
        {"getDevInfo", 2}, {"getPTZSpeed", 3}, {"getIOAlarmConfig", 4}};
    auto need = kNeeds.find(R.Value("cmd"));
    // Checked before Command runs. Commands outside the table need no login, and the refusal is an
    // ordinary 200 reply with -2 in its body.
    if (need != kNeeds.end() && LoginLevel(R.Value("usr"), R.Value("pwd")) < need->second) {
      Text(Reply, Result(-2));
      return true;
    }
    return Command(R, Reply);
  }

private:
  static std::string Result(int Code, const std::string& Elements = {}) {
    return "<CGI_Result>\n<result>" + std::to_string(Code) + "</result>\n" + Elements + "</CGI_Result>\n";
  }
  static std::string Element(const std::string& Key, const std::string& Value) {
    return "<" + Key + ">" + Value + "</" + Key + ">\n";
  }
  // The stored elements of Group, in key order.
  std::string GroupElements(const std::string& Group) {
    std::string out;
    std::lock_guard<std::mutex> lock(FLock);
    // The dot in the prefix keeps a group from matching a longer name that starts alike. In group
    // "dev", "dev.devName" becomes <devName>Garden</devName>.
    for (const auto& [k, v] : FState)
      if (k.rfind(Group + ".", 0) == 0) out += Element(k.substr(Group.size() + 1), v);
    return out;
  }
  void Store(const std::string& Group, const Logged& R) {
    for (const auto& [k, v] : R.Query) {
      // The command and the login are not settings. What remains is stored as sent: hue=50 with
      // "setHue" becomes "image.hue", which "getImageSetting" returns.
      if (k == "cmd" || k == "usr" || k == "pwd") continue;
      Set(Group + "." + k, v);
    }
  }
  // Looks in the get table, then the set table, then at commands with rules of their own. A
  // command that matches nothing still gets result 0, so a misspelled one shows up only in the
  // log.
  bool Command(const Logged& R, FakeIpCamera::Route& Reply) {
    const std::string cmd = R.Value("cmd");
    static const std::map<std::string, std::string> kGets = {{"getSystemTime", "time"},
                                                             {"getIPInfo", "ip"},
                                                             {"getWifiConfig", "wifi"},
                                                             {"getSMTPConfig", "smtp"},
                                                             {"getFtpConfig", "ftp"},
                                                             {"getLocalAlarmRecordConfig", "record"},
                                                             {"getSnapConfig", "snap"},
                                                             {"getIOAlarmConfig", "io"},
                                                             {"getMotionDetectConfig", "motion"},
                                                             {"getVideoStreamParam", "stream"},
                                                             {"getPTZSpeed", "ptz"},
                                                             {"getInfraLedConfig", "led"},
                                                             {"getDevInfo", "dev"},
                                                             {"getUPnPConfig", "upnp"},
                                                             {"getImageSetting", "image"},
                                                             {"getMirrorAndFlipSetting", "flip"}};
    // Several commands may share a group: brightness, hue, saturation and sharpness all land in
    // "image". Groups "power" and "format" have no get command above, so a test reads them through
    // Get, as with "power.freq".
    static const std::map<std::string, std::string> kSets = {
        {"setSystemTime", "time"},  {"setIpInfo", "ip"},
        {"setWifiSetting", "wifi"}, {"setSMTPConfig", "smtp"},
        {"setFtpConfig", "ftp"},    {"setLocalAlarmRecordConfig", "record"},
        {"setSnapConfig", "snap"},  {"setMotionDetectConfig", "motion"},
        {"setPTZSpeed", "ptz"},     {"setInfraLedConfig", "led"},
        {"setDevName", "dev"},      {"setUPnPConfig", "upnp"},
        {"setBrightness", "image"}, {"setHue", "image"},
        {"setSaturation", "image"}, {"setSharpness", "image"},
        {"mirrorVideo", "flip"},    {"flipVideo", "flip"},
        {"setPwrFreq", "power"},    {"setSubStreamFormat", "format"}};
    if (auto g = kGets.find(cmd); g != kGets.end()) {
      Text(Reply, Result(0, GroupElements(g->second)));
      return true;
    }
    if (auto g = kSets.find(cmd); g != kSets.end()) {
      Store(g->second, R);
      // Store has already kept the value as "receiver"; this adds it under the spelling
      // "reciever", so "getSMTPConfig" returns both elements.
      if (cmd == "setSMTPConfig" && R.Has("receiver")) Set("smtp.reciever", R.Value("receiver"));
      Text(Reply, Result(0));
      return true;
    }
    if (cmd == "setContrast") {
      Set("image.contrast", R.Value("constrast"));  // the camera's spelling
      Text(Reply, Result(0));
      return true;
    }
    if (cmd == "setVideoStreamParam") {
      // The stream number becomes a suffix: streamType=1 with resolution=8 sets
      // "stream.resolution1". An omitted resolution keeps its old value, while an omitted bitRate
      // is stored as empty.
      const std::string type = R.Value("streamType");
      if (R.Has("resolution")) Set("stream.resolution" + type, R.Value("resolution"));
      Set("stream.bitRate" + type, R.Value("bitRate"));
      Text(Reply, Result(0));
      return true;
    }
    // Both replies use the element name "streamType", so the two values are kept under separate
    // groups and picked by command.
    if (cmd == "getMainVideoStreamType" || cmd == "getSubVideoStreamType") {
      Text(Reply, Result(0, Element("streamType", Get(cmd == "getMainVideoStreamType" ? "main.streamType"
                                                                                      : "sub.streamType"))));
      return true;
    }
    if (cmd == "getWifiList") {
      // The second entry has "x" where the first has the number 80, so a client also meets a field
      // that is not numeric.
      Text(Reply, Result(0, Element("totalCnt", "2") + Element("curCnt", "2") +
                                Element("ap1", "Home+00:11:22:33:44:55+80+3") +
                                Element("ap2", "Cafe+66:77:88:99:AA:BB+x+0")));
      return true;
    }
    if (cmd == "exportConfig") {
      if (Get("backup").empty()) return false;
      Text(Reply, Get("backup"));
      return true;
    }
    if (cmd == "getLog") {
      Text(Reply, Result(0, Element("totalCnt", "1") + Element("log0", "login")));
      return true;
    }
    if (cmd == "GetMJStream") {
      // A test that stores any text under "noMJ" makes this command fail with result -1.
      if (!Get("noMJ").empty()) {
        Text(Reply, Result(-1));
        return true;
      }
      Text(Reply, "\xFF\xD8\xFF\xD9");
      return true;
    }
    if (cmd == "snapPicture2") {
      Text(Reply, "\xFF\xD8\xFF\xD9");
      return true;
    }
    if (cmd == "getUserList" || cmd == "getPassword" || cmd == "addAccount" || cmd == "delAccount" ||
        cmd == "changeUserNameAndPwdTogether")
      return Users(cmd, R, Reply);
    // Moves, reboot, restore, LEDs, scans and the rest: taken.
    Text(Reply, Result(0));
    return true;
  }
  bool Users(const std::string& Cmd, const Logged& R, FakeIpCamera::Route& Reply) {
    // Held for the whole command, so an index from find stays valid until it is used.
    std::lock_guard<std::mutex> lock(FLock);
    // Gives the position as an int so that -1 can mean not found; callers test it before indexing.
    auto find = [&](const std::string& Name) {
      for (size_t i = 0; i < FAccounts.size(); ++i)
        if (FAccounts[i].Name == Name) return int(i);
      return -1;
    };
    int code = 0;
    std::string elements;
    if (Cmd == "getUserList") {
      elements = "<usrCnt>" + std::to_string(FAccounts.size()) + "</usrCnt>\n";
      // Numbers start at 1, and a privilege of 0 is left out: the initial list gives "admin+2" as
      // usr1 and plain "guest" as usr2.
      for (size_t i = 0; i < FAccounts.size(); ++i)
        elements += "<usr" + std::to_string(i + 1) + ">" + FAccounts[i].Name +
                    (FAccounts[i].Privilege ? "+" + std::to_string(FAccounts[i].Privilege) : std::string()) +
                    "</usr" + std::to_string(i + 1) + ">\n";
    } else if (Cmd == "getPassword") {
      const int i = find(R.Value("usrName"));
      if (i < 0)
        code = -1;
      else
        elements = "<password>" + FAccounts[size_t(i)].Password + "</password>\n";
    } else if (Cmd == "addAccount") {
      // An unset "refuse" is empty and equals only an empty name, which would fail anyway.
      // Clearing it uses up the refusal, so a repeated add of that name can succeed.
      if (FState["refuse"] == R.Value("usrName")) {
        FState["refuse"].clear();  // once
        code = -1;
      } else if (find(R.Value("usrName")) >= 0 || R.Value("usrName").empty())
        code = -1;
      else
        FAccounts.push_back({R.Value("usrName"), R.Value("usrPwd"), std::atoi(R.Value("privilege").c_str())});
    } else if (Cmd == "delAccount") {
      // Removal moves the later accounts up, so their numbers in the next user list drop by one.
      const int i = find(R.Value("usrName"));
      if (i < 0)
        code = -1;
      else
        FAccounts.erase(FAccounts.begin() + i);
    } else {
      // Changes name and password together and needs the current password; the privilege and the
      // place in the list stay.
      const int i = find(R.Value("usrName"));
      if (i < 0 || FAccounts[size_t(i)].Password != R.Value("oldPwd")) {
        code = -1;
      } else {
        FAccounts[size_t(i)].Name = R.Value("newUsrName");
        FAccounts[size_t(i)].Password = R.Value("newPwd");
      }
    }
    // The camera answers 200 with its result code; a refusal is an HTTP
    // error here so the request's outcome shows it.
    if (code != 0) {
      Reply.Status = 400;
      Reply.Reason = "Bad Request";
      Reply.Body = Result(code);
      return true;
    }
    Text(Reply, Result(0, elements));
    return true;
  }
  std::vector<Account> FAccounts;  // guarded by FLock
};

}  // namespace kelvora::test
