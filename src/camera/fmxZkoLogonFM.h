// The login dialog the camera shows when a stream asks for credentials and
// the application has no OnLogin handler: the realm as caption, user name,
// password with a show-password toggle, OK and Cancel. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fmx/Forms.h"
#include "fmx/StdCtrls.h"
#include "foundation/fmxZkoLocalize.h"

namespace kelvora {

class TfrmKoLogin : public TForm {
public:
  explicit TfrmKoLogin(TComponent* AOwner);

  void FormCreate(TObject* Sender);
  void btnHidePasswordClick(TObject* Sender);
  // Drops the first "&" of each label (the form has no mnemonics).
  void AssignFocusControls();
  // The texts in Language, without the labels' "&".
  void Localize(TKoxLanguage Language);

  // Where the installed font families come from (the screen's list unless a
  // test supplies one).
  static std::function<std::vector<std::string>()> FontList;
  // Called with the dialog once it is shown modally (tests answer it there).
  static std::function<void(TfrmKoLogin*)> OnShowing;

  // Shows the dialog modally; True on OK, with the two fields' texts.
  static bool Execute(TKoxLanguage Language, const std::string& ARealm, std::string& AUserName,
                      std::string& APassword);

  TLabel* lblUsername;
  TLabel* lblPassword;
  TEdit* txtUsername;
  TEdit* txtPassword;
  TSpeedButton* btnHidePassword;
  TButton* btnOK;
  TButton* btnCancel;
  // The toggle shows the eye symbol: pressed shows the password.
  bool FInvert = false;
};

// Registers the dialog with the camera; package start-up.
void fmxZkoLogonFM_Startup();
void fmxZkoLogonFM_Shutdown();

}  // namespace kelvora
