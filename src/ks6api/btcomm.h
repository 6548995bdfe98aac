// The wire format of the document API: parameter lists, the request envelope {"o":{"i":list}}
// and the reply envelope, whose one document sits at o, i, cmds[0], o, i.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"

namespace ks6api {

// The request body: the envelope in pretty form (tabs). An encoding failure gives an empty body.
std::string PackPl(const ezjson::JsonMap& pl);

// The one document of a reply body. Decoding and envelope failures are also written as one line
// to standard output.
errs::Result<ezjson::JsonMap> UnPackBtReplyDoc(std::string_view replyDoc);
// The same, writing those failures to `report` (nowhere when it is null).
errs::Result<ezjson::JsonMap> ReplyDocOf(std::string_view replyDoc, std::ostream* report);

// {"T>": "jParameterList", "params": {"requestedDocumentID": docId}}; the session's identity travels
// in its cookies, never in the list.
ezjson::JsonMap NewParamListMap(std::string_view docId);

// Puts `value` under `key` inside "params".
void SetParam(const ezjson::JsonMap& paramListMap, const std::string& key, ezjson::Value value);

// True only when the document's "Success" is the boolean true.
bool DocIsSuccess(const ezjson::JsonMap& doc);

// The document's "documentError", or the empty text when it is missing or not text.
std::string docError(const ezjson::JsonMap& doc);

}  // namespace ks6api
