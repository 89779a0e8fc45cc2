// Errors of the staging area that accepts pushed files.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace tarnel::staging {

// Carries a snake_case code, a message and the HTTP status to answer with;
// its text is the message alone.
struct Error {
  std::string Code;
  std::string Message;
  int Status = 0;
  base::Error ToError() const { return base::Error::WithPayload(Message, *this); }
};

}  // namespace tarnel::staging
