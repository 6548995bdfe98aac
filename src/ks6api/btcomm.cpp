/*
 * Builds request bodies and opens reply bodies for the document API. A caller starts a list with
 * NewParamListMap, adds to it with SetParam and turns it into text with PackPl. ReplyDocOf goes
 * the other way, and DocIsSuccess and docError read the document it gives.
 */
#include "ks6api/btcomm.h"

#include <iostream>

namespace ks6api {

std::string PackPl(const ezjson::JsonMap& pl) {
  auto inner = ezjson::NewMap();
  (*inner)["i"] = pl;
  auto envelope = ezjson::NewMap();
  (*envelope)["o"] = inner;
  auto [body, err] = ezjson::Byteify(envelope, true);
  if (err) {
    return "";
  }
  return body;
}

errs::Result<ezjson::JsonMap> ReplyDocOf(std::string_view replyDoc, std::ostream* report) {
  auto [decoded, decodeErr] = ezjson::DecodeStr(replyDoc);
  if (decodeErr) {
    if (report) {
      *report << decodeErr.Text() << std::endl;
    }
    // An empty map goes with the error, so a caller that asks DocIsSuccess without looking at the
    // error still gets false.
    return {ezjson::NewMap(), decodeErr};
  }
  auto [cmds, cmdsErr] = ezjson::GetArrayOfMaps(decoded, {"o", "i", "cmds"});
  if (cmdsErr) {
    if (report) {
      *report << cmdsErr.Text() << std::endl;
    }
    return {ezjson::NewMap(), cmdsErr};
  }
  // No document and several are refused alike. From here on a failure reaches the caller only as
  // the returned error and is not written to `report`.
  if (cmds.size() != 1) {
    return {ezjson::NewMap(), errs::Error::New("cmds can only contain 1 element")};
  }
  return ezjson::GetMap(cmds[0], {"o", "i"});
}

errs::Result<ezjson::JsonMap> UnPackBtReplyDoc(std::string_view replyDoc) { return ReplyDocOf(replyDoc, &std::cout); }

ezjson::JsonMap NewParamListMap(std::string_view docId) {
  auto params = ezjson::NewMap();
  (*params)["requestedDocumentID"] = docId;
  auto pl = ezjson::NewMap();
  (*pl)["T>"] = "jParameterList";
  (*pl)["params"] = params;
  return pl;
}

void SetParam(const ezjson::JsonMap& paramListMap, const std::string& key, ezjson::Value value) {
  // A list without its "params" map is sent as it is; the server answers what is missing.
  (void)ezjson::SetIface(paramListMap, std::move(value), {"params", key});
}

bool DocIsSuccess(const ezjson::JsonMap& doc) {
  auto [success, err] = ezjson::GetBool(doc, {"Success"});
  return !err && success;
}

std::string docError(const ezjson::JsonMap& doc) { return ezjson::GetString(doc, {"documentError"}).first; }

}  // namespace ks6api
