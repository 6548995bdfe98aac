// Helpers of the login dialogue (Session::Login, login.cpp).
#pragma once

#include <string>

#include "cloud/ezjson/ezjson.h"

namespace ks6api {

// "CustomObject" / "NextStep" of a reply, or "Error" when it is missing or not text.
std::string NextStep(const ezjson::JsonMap& replyDoc);

// Key (lower case) of the first domain row whose key equals `pkOrPhrase` or whose name contains
// it, ignoring case; empty when none matches. Rows are counted by "filteredRecords".
std::string searchForDomainKeyOrPhrase(const ezjson::JsonMap& domainListDoc, const std::string& pkOrPhrase);

}  // namespace ks6api
