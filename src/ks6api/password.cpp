/*
 * Changes the logged-in account's password in two exchanges and ends the server session in one.
 * The change fetches an empty form, fills in its fields and sends that same document back, so the
 * fetch must succeed first. A failure returns at once, with a prefix that tells which step it came
 * from.
 */
#include "ks6api/btcomm.h"
#include "ks6api/ksdoc.h"
#include "ks6api/session.h"

namespace ks6api {

errs::Error Session::ChangeUserPassword(const std::string& oldPassword, const std::string& newPassword,
                                        const std::string& /*userName*/) {
  auto [form, getErr] = GetDoc(NewParamListMap("ADM_PA_Change_My_Password_Get_Empty"));
  if (getErr) {
    return errs::Error::New("kfjuhe: " + getErr.Text());
  }
  if (!DocIsSuccess(form)) {
    return errs::Error::New("yeoid: Unable to get ADM_PA_Change_My_Password_Get_Empty: " + docError(form));
  }
  // A form lacking one of the fields is still sent with the others filled in.
  (void)SetFieldValForDoc(form, 0, "CurrentPassword", oldPassword);
  (void)SetFieldValForDoc(form, 0, "NewPassword", newPassword);
  (void)SetFieldValForDoc(form, 0, "repeatPassword", newPassword);

  auto pl = NewParamListMap("ADM_PA_Change_Password");
  (*pl)["Document"] = form;
  auto [reply, saveErr] = GetDoc(pl);
  if (saveErr) {
    return errs::Error::New("jkljji6: " + saveErr.Text());
  }
  // A refusal by the server arrives as a document without an exchange error, so saveErr alone
  // would miss it.
  if (!DocIsSuccess(reply)) {
    return errs::Error::New("ksue8o: ADM_PA_Change_Password failed " + docError(reply));
  }
  return errs::Error();
}

void Session::Logout() { GetDoc(NewParamListMap("SS_Disconnect")); }

}  // namespace ks6api
