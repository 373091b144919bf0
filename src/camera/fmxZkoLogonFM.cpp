/*
 * Builds and runs a small modal dialog for a user name and a password, and offers it to the camera
 * code through a registered callback. Execute creates the form, puts in the texts of the chosen
 * language, then the realm and the current credentials, and copies the fields back when OK closes
 * it. The constructor creates the controls and ends with FormCreate, which picks the toggle's
 * symbol by the installed fonts; FInvert carries that choice to the click handler.
 */
#include "camera/fmxZkoLogonFM.h"

#include <algorithm>
#include <cctype>

#include "camera/fmxZkoCamera.h"

namespace kelvora {

// Both hooks may stay empty, so they are tested before the call: calling an empty std::function
// throws std::bad_function_call.
std::function<std::vector<std::string>()> TfrmKoLogin::FontList;
std::function<void(TfrmKoLogin*)> TfrmKoLogin::OnShowing;

namespace {

bool SameText(const std::string& A, const std::string& B) {
  // With both ends given, std::equal also compares the lengths. The parameters are unsigned char
  // because tolower is undefined for negative values other than EOF.
  return std::equal(A.begin(), A.end(), B.begin(), B.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The installed families, neighbours that differ only in case counted once.
std::vector<std::string> InstalledFonts() {
  std::vector<std::string> out;
  std::vector<std::string> all;
  if (TfrmKoLogin::FontList) {
    all = TfrmKoLogin::FontList();
  } else if (Screen) {
    TStringList* fonts = Screen->Fonts();
    for (int i = 0; i < fonts->Count(); ++i) all.push_back(fonts->Strings(i));
  }
  // Compares with the last family kept, so repeats must be neighbours: Arial, arial, Symbola gives
  // two names, but Arial, Symbola, arial gives three.
  for (const std::string& f : all)
    if (out.empty() || !SameText(out.back(), f)) out.push_back(f);
  return out;
}

std::string WithoutFirstAmpersand(std::string S) {
  const size_t at = S.find('&');
  if (at != std::string::npos) S.erase(at, 1);
  return S;
}

}  // namespace

TfrmKoLogin::TfrmKoLogin(TComponent* AOwner) : TForm(AOwner) {
  SetBorderStyle(TFormBorderStyle::Single);
  SetCaption("Login");
  SetClientWidth(382);
  SetClientHeight(126);
  SetFormPosition(TFormPosition::DesktopCenter);
  auto label = [this](Single Y, const char* Text) {
    auto* l = new TLabel(this);
    l->SetParent(this);
    l->SetBounds(8, Y, 120, 17);
    l->SetText(Text);
    return l;
  };
  lblUsername = label(24, "&Username:");
  lblPassword = label(48, "&Password:");
  txtUsername = new TEdit(this);
  txtUsername->SetParent(this);
  txtUsername->SetBounds(128, 24, 241, 22);
  txtUsername->SetTabOrder(0);
  txtPassword = new TEdit(this);
  txtPassword->SetParent(this);
  txtPassword->SetBounds(128, 48, 193, 22);
  txtPassword->SetTabOrder(1);
  txtPassword->SetPassword(true);
  btnHidePassword = new TSpeedButton(this);
  btnHidePassword->SetParent(this);
  // Reaches past the client area; the form clips it.
  btnHidePassword->SetBounds(332, 48, 80, 22);
  btnHidePassword->SetStaysPressed(true);
  btnHidePassword->SetText("*");
  btnHidePassword->OnClick = [this](TObject* Sender) { btnHidePasswordClick(Sender); };
  auto button = [this](Single X, const char* Text, Integer Result, Integer Tab) {
    auto* b = new TButton(this);
    b->SetParent(this);
    b->SetBounds(X, 88, 80, 22);
    b->SetText(Text);
    b->SetModalResult(Result);
    b->SetTabOrder(Tab);
    return b;
  };
  btnOK = button(208, "OK", mrOk, 2);
  btnOK->SetDefault(true);
  btnCancel = button(296, "Cancel", mrCancel, 3);
  btnCancel->SetCancel(true);
  // Must stay last: FormCreate changes btnHidePassword and both labels, which have to exist by
  // then.
  FormCreate(this);
}

void TfrmKoLogin::FormCreate(TObject*) {
  const std::vector<std::string> fonts = InstalledFonts();
  bool found = false;
  // The first of these fonts that is installed wins; the name must match exactly, including case.
  for (const char* symbol : {"Segoe UI Symbol", "Segoe UI Emoji", "Symbola"}) {
    for (const std::string& f : fonts)
      if (f == symbol) found = true;
    if (!found) continue;
    btnHidePassword->Font()->SetFamily(symbol);
    btnHidePassword->SetText("\U0001F441");
    FInvert = true;
    break;
  }
  // Without a symbol font the "*" stays and FInvert is false, so pressed means hidden; the button
  // starts pressed to agree with the masked field.
  if (!found) btnHidePassword->SetIsPressed(true);
  AssignFocusControls();
}

void TfrmKoLogin::btnHidePasswordClick(TObject*) {
  // With the eye, unpressed gives false != true, so the text is masked, and pressed shows it; with
  // the star the two cases swap.
  txtPassword->SetPassword(btnHidePassword->IsPressed() != FInvert);
}

void TfrmKoLogin::AssignFocusControls() {
  lblUsername->SetText(WithoutFirstAmpersand(lblUsername->Text()));
  lblPassword->SetText(WithoutFirstAmpersand(lblPassword->Text()));
}

void TfrmKoLogin::Localize(TKoxLanguage Language) {
  SetCaption(KoxGetMessage(Language, komm_ld_Caption));
  lblUsername->SetText(KoxGetMessage(Language, komm_ld_Username));
  lblPassword->SetText(KoxGetMessage(Language, komm_ld_Password));
  btnOK->SetText(KoxGetMessage(Language, komm_dlg_OK));
  btnCancel->SetText(KoxGetMessage(Language, komm_dlg_Cancel));
  // The table's texts carry the "&" again.
  AssignFocusControls();
}

bool TfrmKoLogin::Execute(TKoxLanguage Language, const std::string& ARealm, std::string& AUserName,
                          std::string& APassword) {
  auto* form = new TfrmKoLogin(Application);
  form->Localize(Language);
  // Has to follow Localize, which sets a caption of its own that the realm replaces.
  form->SetCaption(ARealm);
  form->txtUsername->SetText(AUserName);
  form->txtPassword->SetText(APassword);
  if (OnShowing) {
    const auto hook = OnShowing;
    form->OnShow = [form, hook](TObject*) { hook(form); };
  }
  const bool ok = form->ShowModal() == mrOk;
  // After Cancel the caller's strings keep their old values.
  if (ok) {
    AUserName = form->txtUsername->Text();
    APassword = form->txtPassword->Text();
  }
  form->Free();
  return ok;
}

void fmxZkoLogonFM_Startup() {
  KoxRegisterLoginDialog(
      [](TKoxLanguage Language, const std::string& ARealm, std::string& AUserName, std::string& APassword) {
        return TfrmKoLogin::Execute(Language, ARealm, AUserName, APassword);
      });
}

void fmxZkoLogonFM_Shutdown() { KoxRegisterLoginDialog(nullptr); }

}  // namespace kelvora
